#pragma once

#include "runtime/helper/helper_wire.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <deque>
#include <optional>

// The application's side of the root helper: finding it, starting it once
// per session (through the elevation program unless the application already
// has administrator rights), sending requests and collecting its events.
namespace quorvel {

// How the helper gets administrator rights. `automatic`: directly when the
// application already runs as root (POSIX), else through the elevation
// program; `direct` and `elevated` force one way.
enum class HelperElevation { automatic, direct, elevated };

inline constexpr char kDefaultElevationProgram[] = "/usr/bin/pkexec";

struct HelperStartOptions {
    HelperElevation elevation = HelperElevation::automatic;
    QString elevationProgram = QString::fromLatin1(kDefaultElevationProgram);
};

// True when the process already has administrator rights (POSIX: effective
// user id 0). Always false on Windows, where the prompt decides.
bool runningWithAdministratorRights();

// "quorvel-helper.exe" on Windows, "quorvel-helper" elsewhere.
QString helperFileName();

// Where the helper is looked for, in order: beside the program (the
// installation), then, on Linux, the copy a folder installation placed
// under /usr/local/lib/quorvel/<version> (helperSystemFolder). Builds with
// test settings first take $QUORVEL_HELPER, and take that folder from
// $QUORVEL_HELPER_SYSTEM_FOLDER when set.
QStringList helperCandidates();
QString helperSystemFolder();

// The helper to start, or why there is none that may run as root: the
// helper and the core beside it must belong to root and be writable by no
// one else, in folders of the same kind (a folder installation unpacked by
// the user has neither; see helperSystemFolder).
struct HelperLocation {
    QString path;    // empty when none may run
    QString reason;  // why the last candidate was refused
};
HelperLocation findHelper();

struct HelperCommand {
    QString program;
    QStringList arguments;
    friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};
HelperCommand helperCommand(const QString& helperPath, const QStringList& helperArguments,
                            const HelperStartOptions& options = {});

// A folder installation (unpacked by the user, so the user owns its helper
// and core) cannot hand either to root. With the user's consent, given in
// the system's prompt, copies of both owned by root go into
// helperSystemFolder(), where findHelper() finds them; root runs only those
// copies, never the user's files.
// The helper such a copy is made from: the first candidate that exists,
// whoever owns it; empty when there is none.
QString helperSource();
// `install` (a system program) copying the helper and the core there, owned
// by root, through the elevation program unless already root.
HelperCommand helperInstallCommand(const QString& helperPath, const QString& corePath, const HelperStartOptions& options = {});

// One running helper. Events arrive in order and wait in a queue until taken;
// arrived() is emitted for every new one, and when the helper ends.
class HelperClient : public QObject {
    Q_OBJECT
public:
    explicit HelperClient(QObject* parent = nullptr);
    // Closes the helper's input (the helper then stops its core and ends)
    // and waits for it within timing().helperEndWait.
    ~HelperClient() override;

    void start(const HelperCommand& command);
    void send(const helper::Message& request);
    // Ends the conversation: the helper stops its core and ends.
    void close();

    // The next event, if one waits.
    std::optional<helper::Message> takeEvent();
    bool hasEvents() const { return !events_.empty(); }
    bool ready() const { return ready_; }
    bool ended() const { return ended_; }
    int exitCode() const { return exitCode_; }
    qint64 processId() const;
    // What the helper wrote outside its frames (the elevation program's
    // complaints) and why its stream broke, its last 16384 characters.
    QString diagnostics() const;

signals:
    void arrived();

private:
    void read();
    void finish();

    QPointer<QProcess> process_;
    helper::FrameReader reader_{helper::kMaxEventFrameBytes};
    std::deque<helper::Message> events_;
    QByteArray errors_;
    bool ready_ = false;
    bool ended_ = false;
    int exitCode_ = -1;
};

}  // namespace quorvel
