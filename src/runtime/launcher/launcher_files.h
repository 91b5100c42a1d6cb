#pragma once

#include <QByteArray>
#include <QString>

// The files through which the application and the elevated launcher talk.
// The application writes the configuration, "run" and "stop" into its private
// state folder; the elevated launcher writes its status, its error text and
// the core's output only into a folder it creates itself inside the state
// folder (kElevatedFolderName), never into files the user's processes could
// have replaced with links. The unelevated prompt wrapper writes its own
// status and error text into the state folder itself.
namespace quorvel {

inline constexpr char kElevatedFolderName[] = "launcher";

inline constexpr char kConfigFileName[] = "config.json";
inline constexpr char kRunFileName[] = "run";
inline constexpr char kStopFileName[] = "stop";
inline constexpr char kLauncherStatusFileName[] = "launcher.status";
inline constexpr char kLauncherErrorFileName[] = "launcher.err";
inline constexpr char kCoreLogFileName[] = "core.log";
inline constexpr char kCoreErrorFileName[] = "core.err";

// The words the launcher writes into "launcher.status".
namespace launcher_status {
inline constexpr char starting[] = "starting";
inline constexpr char coreStarted[] = "core-started";
inline constexpr char paused[] = "paused";
inline constexpr char startFailed[] = "start-failed";
inline constexpr char authorizationDenied[] = "authorization-denied";
}  // namespace launcher_status

// A state file read is cut to its last this many bytes.
inline constexpr qint64 kStateFileTailBytes = 16384;

// The paths of one state folder's files.
struct LauncherFiles {
    QString folder;

    QString path(const char* name) const;
    QString elevatedFolder() const { return path(kElevatedFolderName); }
    QString elevatedPath(const char* name) const;
    QString config() const { return path(kConfigFileName); }
    QString run() const { return path(kRunFileName); }
    QString stop() const { return path(kStopFileName); }
    // Written by the elevated launcher.
    QString status() const { return elevatedPath(kLauncherStatusFileName); }
    QString error() const { return elevatedPath(kLauncherErrorFileName); }
    QString coreLog() const { return elevatedPath(kCoreLogFileName); }
    QString coreError() const { return elevatedPath(kCoreErrorFileName); }
    // Written by the unelevated wrapper when the elevated launcher never ran.
    QString promptStatus() const { return path(kLauncherStatusFileName); }
    QString promptError() const { return path(kLauncherErrorFileName); }
};

// The elevated launcher's error text followed by the prompt wrapper's.
QString readLauncherError(const LauncherFiles& files);

// The last kStateFileTailBytes bytes of a file decoded as UTF-8 with bad
// bytes replaced (a leading byte-order mark dropped); "" when the file does
// not exist or cannot be opened.
QString readStateFileTail(const QString& path);

// The launcher's status word with surrounding whitespace removed: the
// elevated launcher's, or the prompt wrapper's when the launcher wrote none.
QString readLauncherStatus(const LauncherFiles& files);

// Writes the whole content and renames it into place; false on failure.
bool writeStateFile(const QString& path, const QByteArray& content);

}  // namespace quorvel
