#pragma once

// The updater program: it takes an installation plan written by the
// application, verifies everything in it again, waits for the application to
// exit, replaces the installation, starts the new version and keeps it only
// when the new version proves that it runs; otherwise it puts the previous
// installation back and starts that. Every failure is an UpdateFailure whose
// code is a short word ("hash_mismatch", "install_rolled_back", ...) or the
// text of a file system or process error.

#include "common/json.h"
#include "update/manifest/release_manifest.h"
#include "update/manifest/update_failure.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel::updater {

// The installation plan ("plan.json" in the session folder).
struct Plan {
    Json Envelope = Json::object();   // the release envelope exactly as signed
    QString Format;                   // "EXE", "DEB", "TAR.GZ" or "ZIP"
    QString Package;                  // absolute path of the package file
    QString Target;                   // absolute path of the installation folder (cleaned)
    QString Session;                  // absolute path of the session folder "install-<32 hex>"
    qint64 Parent = 0;                // process id of the application
    qint64 OldBuild = 0;              // build of the installation being replaced
    std::optional<Json> RollbackEnvelope;  // accepted, not acted on
    QString RollbackPackage;               // accepted, not acted on
    QString path;                     // where the plan was read from
};

// One package entry of a release, with exactly the keys of the manifest.
struct Asset {
    QString OS, Arch, Format, Name, URL, SHA;
    qint64 Size = 0;
};

// The decoded release object.
struct Release {
    qint64 Schema = 0;
    QString Version;
    qint64 Build = 0;
    QString Channel;
    qint64 Expires = 0;
    QList<Asset> Artifacts;
};

// A build description ("update-build.json" of an installation, and the
// receipt of a freshly started version).
struct BuildInfo {
    QString appId;
    QString os;
    QString version;
    qint64 build = 0;
};

inline constexpr qint64 kPlanReadLimit = 131072;
inline constexpr qint64 kBuildReadLimit = 8192;

// What the command line asked for.
struct Invocation {
    QString planPath;
    bool verifyOnly = false;
    bool apply = false;
    bool restore = false;
    bool debRoot = false;
    bool anyMode() const { return apply || restore || debRoot; }
};

// Parses "--plan <path>" (also "-plan", "--plan=<path>") and the switches
// "verify-only", "apply", "restore", "deb-root" (one or two dashes). None and
// a usage text on stderr for anything else; `help` is set for -h/--help.
std::optional<Invocation> parseArguments(const QStringList& arguments, bool* help = nullptr);
QString usageText();

// Everything the program takes from its surroundings, so that tests can run
// each route in-process. The defaults are the product's.
struct Options {
    // System word used to choose the package entry: "windows", "linux" or
    // "macos". Empty: the running system.
    QString platform;

    // Linux package route.
    QString debTarget = QStringLiteral("/opt/quorvel");
    QString debHelper = QStringLiteral("/usr/bin/pkexec");
    QStringList debHelperArguments = {QStringLiteral("/opt/quorvel/quorvel-updater"), QStringLiteral("--deb-root")};
    QString dpkg = QStringLiteral("/usr/bin/dpkg");
    bool debRootNeedsRoot = true;
    // "deb-root": one answer line from the standard input, one line to the
    // standard output. Empty: the process's own streams.
    std::function<QString()> readAnswer;
    std::function<void(const QString&)> announce;

    // Windows installer route: run the installer silently into the folder
    // (default runNSIS; throws on failure), and set the version shown by the
    // system (default reg.exe on Windows, nothing elsewhere).
    std::function<void(const QString& installer, const QString& target)> runInstaller;
    std::function<void(const QString& version)> setDisplayVersion;

    // The recovery message after a failed roll-back (default showRecovery).
    std::function<void(const QString& session)> recovery;

    QString system() const;        // platform, or the running system's word
    QString architecture() const;  // "universal" for macOS, "x64" otherwise
};

// --- Plan and envelope (plan.cpp) ---

struct LoadedPlan {
    Plan plan;
    Release release;
    Asset asset;  // the package entry chosen for this system and format
};

LoadedPlan loadPlan(const QString& path, const Options& options);
// Verifies an envelope against the key table given as JSON text
// {"key id": "<Base64 public key>"}. Words: unknown_key, invalid_key,
// invalid_manifest, invalid_signature, expired_manifest, invalid_asset.
Release verify(const Json& envelope, const QByteArray& keyTableJson, bool checkExpiry = true);
// -1, 0 or 1 over the first three "."-separated decimal pieces.
int versionCompare(const QString& a, const QString& b);
// The last path element is "install-" and 32 lowercase hex digits.
bool isSessionName(const QString& name);

// --- Files (files.cpp) ---

// Opens a file for reading only when it is a plain regular file (not a link,
// folder, pipe, socket or device) that was not swapped while being opened.
// Words: not_regular, file_changed; errors of opening pass through.
std::unique_ptr<QFile> regular(const QString& path);
// Reads at most `limit` bytes.
QByteArray readAtMost(QFile& file, qint64 limit);
// The file's size and SHA-256 match the entry ("hash_mismatch" otherwise).
void verifyFile(const QString& path, const Asset& asset);
// Copies to a new owner-only file while checking size ("size_mismatch") and
// SHA-256 ("hash_mismatch"); the copy is what gets installed.
void verifiedCopy(const QString& source, const QString& destination, const Asset& asset);
// The folder's "update-build.json" ("invalid_installation" when invalid).
BuildInfo readBuild(const QString& folder);
// A build description from JSON text, or none.
std::optional<BuildInfo> decodeBuild(const QByteArray& text);
// Writes "<path>.new" (owner read and write only) and renames it into place.
void putJSON(const QString& path, const Json& value);
// Copies a folder tree (folders, links and regular files; anything else is
// "unexpected_file") over the destination.
void copyTree(const QString& source, const QString& destination);
// Creates a folder and its missing parents with the given permission bits.
void makeFolders(const QString& path, int mode);
// Deletes a path with all its content, without following links.
void removeTree(const QString& path);
// Renames a file or folder; throws the system's error text.
void renamePath(const QString& from, const QString& to);
// True when something (also a dangling link) exists at the path.
bool pathPresent(const QString& path);

// --- Archives (archive.cpp) ---

struct ArchiveLimits {
    qint64 entries = 50000;
    qint64 totalBytes = 2147483648LL;
    qint64 fileBytes = 536870912;
    qint64 zipLinkBytes = 4096;
};

enum class EntryKind { Folder, File, Link, Other };

// Unpacks a "ZIP" archive, or (any other format) a gzip-compressed tar
// archive, into the destination folder. Nothing is written outside it.
void extract(const QString& archive, const QString& destination, const QString& format, const ArchiveLimits& limits = {});
// The safe destination of an entry name inside root ("unsafe_archive",
// "symlink_parent").
QString cleanEntry(const QString& root, const QString& name);
// Writes one entry; `read` delivers a regular file's content (bytes read,
// 0 at the end, negative on error).
void writeEntry(const QString& root, const QString& name, EntryKind kind, int mode,
                const std::function<qint64(char*, qint64)>& read, qint64 size, const QString& linkTarget,
                const ArchiveLimits& limits = {});

// --- Installation (install.cpp) ---

// The single-update lock "install.lock" next to the session folder; released
// when the object ends.
class InstallLock {
public:
    explicit InstallLock(const QString& path);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    QString path_;
};

// Waits until the application's process has ended ("parent_did_not_exit").
void waitForParent(qint64 pid);
// Starts the installation's desktop program with the receipt path in its
// environment; returns its process id. With a release, `healthy` expects it.
qint64 launch(const Plan& plan);
// True when the started version wrote a valid receipt for the release in time.
bool healthy(qint64 pid, const Plan& plan, const Release& release);
QString backupPath(const Plan& plan);
void installTree(const Plan& plan, const Asset& asset, const Release& release);
void restoreTree(const Plan& plan, const Release& release);
void restoreWin(const Plan& plan, const Options& options);
void runDeb(const Plan& plan, const Release& release, const Asset& asset, const Options& options);
// The elevated half of the Linux package transaction.
void debRoot(const LoadedPlan& loaded, const Options& options);
// The standard installation: lock, ready marker, wait, then the format's route.
void standardInstall(const LoadedPlan& loaded, const Options& options);

// Runs the requested mode (throws UpdateFailure).
void execute(const Invocation& invocation, const Options& options);
// The whole program: parses the arguments, runs, writes "result.json", shows
// the recovery message after a failed roll-back; returns the exit status.
int run(const QStringList& arguments, const Options& options);

// --- System (platform.cpp) ---

bool pidAlive(qint64 pid);
// Ends a process at once and waits (bounded) until it is gone.
void killProcess(qint64 pid);
// Starts a program without waiting for it; returns its process id.
qint64 startDetached(const QString& program, const QStringList& arguments, const QString& folder,
                     const QStringList& environment);
void showRecovery(const QString& session);
void runNSIS(const QString& installer, const QString& target);
// The installer's raw command line: the path quoted by the Windows argument
// rules, then " /S /D=" and the target folder unquoted (it must come last).
QString nsisCommandLine(const QString& installer, const QString& target);
// A Windows command-line argument quoted the way CommandLineToArgvW reads it.
QString quoteWindowsArgument(const QString& argument);
// The arguments of "reg.exe" that set the version shown by the system.
QStringList displayVersionArguments(const QString& version);
void setDisplayVersion(const QString& version);
// The recovery message's text and title.
QString recoveryText();
QString desktopProgramName();  // "Quorvel.exe" on Windows, "Quorvel" elsewhere

// Reads the updater's test settings file named by QUORVEL_UPDATER_TEST_SETTINGS
// (builds with QUORVEL_ALLOW_TEST_SETTINGS only): extra keys, the system word
// and shortened time limits.
bool applyTestSettings(Options& options);

}  // namespace quorvel::updater
