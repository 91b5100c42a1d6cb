/*
 * Picks the helper binary, builds the command line that runs it with or without elevation, and
 * talks to the running process over its standard streams. findHelper() supplies a path,
 * helperCommand() turns it into a program and arguments, and start() launches that. Requests leave
 * through send() as frames on standard input; read() decodes standard output into a queue that
 * takeEvent() empties. Closing standard input is how either side of the shutdown begins, and
 * finish() marks the end once the last output has been read.
 */
#include "runtime/helper/helper_client.h"

#include "common/timing.h"
#include "common/version.h"
#include "runtime/helper/trusted_file.h"

#include <QCoreApplication>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// diagnostics() returns up to 16384 characters and a UTF-8 character takes at most 4 bytes, so
// this many bytes always covers the part it shows.
constexpr qsizetype kDiagnosticsBytes = 4 * 16384;

// The core is expected in the helper's own folder, which is why helperInstallCommand() copies both
// into one target.
QString coreFileBeside(const QString& helperPath) {
#ifdef Q_OS_WIN
    return QFileInfo(helperPath).absolutePath() + QStringLiteral("/sing-box.exe");
#else
    return QFileInfo(helperPath).absolutePath() + QStringLiteral("/sing-box");
#endif
}

}  // namespace

bool runningWithAdministratorRights() {
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

QString helperFileName() {
#ifdef Q_OS_WIN
    return QStringLiteral("quorvel-helper.exe");
#else
    return QStringLiteral("quorvel-helper");
#endif
}

QString helperSystemFolder() {
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    if (qEnvironmentVariableIsSet("QUORVEL_HELPER_SYSTEM_FOLDER")) return qEnvironmentVariable("QUORVEL_HELPER_SYSTEM_FOLDER");
#endif
    return QStringLiteral("/usr/local/lib/quorvel/") + QString::fromLatin1(kVersion);
}

QStringList helperCandidates() {
    QStringList candidates;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    if (qEnvironmentVariableIsSet("QUORVEL_HELPER")) candidates << qEnvironmentVariable("QUORVEL_HELPER");
#endif
    candidates << QCoreApplication::applicationDirPath() + QLatin1Char('/') + helperFileName();
#ifdef Q_OS_LINUX
    candidates << helperSystemFolder() + QLatin1Char('/') + helperFileName();
#endif
    return candidates;
}

// The first acceptable candidate wins. A refused one only leaves its reason and the search goes
// on, so a later candidate can still be returned, with an empty reason.
HelperLocation findHelper() {
    HelperLocation found;
    for (const QString& candidate : helperCandidates()) {
        if (candidate.isEmpty() || !QFileInfo(candidate).isFile()) continue;
        const QString path = QFileInfo(candidate).absoluteFilePath();
#ifdef Q_OS_WIN
        // The elevated helper checks the core's digest itself.
        return HelperLocation{path, {}};
#else
        // pkexec runs it as root: a file the user could change would hand
        // root to any of the user's processes. The helper checks the core
        // again before every start.
        std::string why = helper::untrustedReason(path.toStdString());
        bool coreBeside = true;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
        // Tests hand the helper the core they chose; it checks that one.
        coreBeside = !qEnvironmentVariableIsSet("QUORVEL_CORE");
#endif
        // The core is looked at only when the helper passed, so a reason about the helper is not
        // overwritten by one about its core.
        if (why.empty() && coreBeside) why = helper::untrustedReason(coreFileBeside(path).toStdString());
        if (why.empty()) return HelperLocation{path, {}};
        found.reason = QString::fromStdString(why);
#endif
    }
    // Still empty here means no candidate was an existing file, since each refusal stores a
    // non-empty text.
    if (found.reason.isEmpty()) found.reason = QStringLiteral("no %1 was found").arg(helperFileName());
    return found;
}

HelperCommand helperCommand(const QString& helperPath, const QStringList& helperArguments, const HelperStartOptions& options) {
    bool direct = runningWithAdministratorRights();
    if (options.elevation == HelperElevation::direct) direct = true;
    if (options.elevation == HelperElevation::elevated) direct = false;
    if (direct) return {helperPath, helperArguments};
    // The elevation program becomes the program and the helper its first argument: helper /a/h
    // with argument x gives /usr/bin/pkexec with /a/h, x by default, where the direct form is /a/h
    // with x.
    return {options.elevationProgram, QStringList{helperPath} + helperArguments};
}

// Candidates in helperSystemFolder() are skipped because that folder is the target of the copy,
// not a source for it.
QString helperSource() {
    for (const QString& candidate : helperCandidates())
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile() &&
            QFileInfo(candidate).absolutePath() != QFileInfo(helperSystemFolder()).absoluteFilePath())
            return QFileInfo(candidate).absoluteFilePath();
    return {};
}

HelperCommand helperInstallCommand(const QString& helperPath, const QString& corePath, const HelperStartOptions& options) {
    // install -D makes the folder; -o/-g/-m give both copies to root, writable
    // by root alone. The core keeps its name, which the helper looks for.
    const QStringList install{QStringLiteral("/usr/bin/install"), QStringLiteral("-D"), QStringLiteral("-o"), QStringLiteral("root"),
                              QStringLiteral("-g"), QStringLiteral("root"), QStringLiteral("-m"), QStringLiteral("0755"),
                              QStringLiteral("-t"), helperSystemFolder(), helperPath, corePath};
    return helperCommand(install.first(), install.mid(1), options);
}

// ---- the client ---------------------------------------------------------------

HelperClient::HelperClient(QObject* parent) : QObject(parent) {}

// End of input comes first so the helper can stop its core in order; killing is the fallback after
// a bounded wait.
HelperClient::~HelperClient() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->closeWriteChannel();
        if (!process_->waitForFinished(int(timing().helperEndWait.count()))) {
            // The helper ends its core when it dies too (the core's parent
            // death signal).
            process_->kill();
            process_->waitForFinished(1000);
        }
    }
}

// Meant for one run per object: the queue, the reader and ended_ are not reset here. The signals
// are connected before the process starts, so an early failure is not missed.
void HelperClient::start(const HelperCommand& command) {
    auto* process = new QProcess(this);
    process_ = process;
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
    QObject::connect(process, &QProcess::readyReadStandardOutput, this, &HelperClient::read);
    QObject::connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        errors_.append(process->readAllStandardError());
        // Drops the oldest bytes: at 65636 bytes the first 100 go.
        if (errors_.size() > kDiagnosticsBytes) errors_.remove(0, errors_.size() - kDiagnosticsBytes);
    });
    QObject::connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // A crash gives -1, which is also the value before any exit.
        exitCode_ = status == QProcess::NormalExit ? code : -1;
        finish();
    });
    QObject::connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // QProcess emits no finished() when the program could not start, so the end is reported
        // from here. Other errors leave that to finished().
        if (error == QProcess::FailedToStart && process->state() == QProcess::NotRunning) {
            errors_.append(process->errorString().toUtf8() + '\n');
            finish();
        }
    });
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->start(QIODevice::ReadWrite);
}

void HelperClient::send(const helper::Message& request) {
    // Requests made before start() or after the end are dropped silently.
    if (!process_ || ended_) return;
    const std::string frame = helper::encodeFrame(request);
    process_->write(frame.data(), qint64(frame.size()));
}

void HelperClient::close() {
    // Only the input closes; output can still be read, so final events still arrive.
    if (process_ && process_->state() != QProcess::NotRunning) process_->closeWriteChannel();
}

std::optional<helper::Message> HelperClient::takeEvent() {
    if (events_.empty()) return std::nullopt;
    helper::Message next = std::move(events_.front());
    events_.pop_front();
    return next;
}

qint64 HelperClient::processId() const { return process_ ? process_->processId() : 0; }

QString HelperClient::diagnostics() const {
    QString text = QString::fromUtf8(errors_);
    if (reader_.broken()) text += QStringLiteral("helper: ") + QString::fromStdString(reader_.error()) + QLatin1Char('\n');
    // The stream error is appended last, so cutting from the front keeps it.
    return text.right(16384);
}

void HelperClient::read() {
    if (!process_) return;
    const QByteArray bytes = process_->readAllStandardOutput();
    // Output is drained even after the stream broke, but no longer decoded.
    if (reader_.broken()) return;
    const bool whole = reader_.feed(std::string_view(bytes.constData(), size_t(bytes.size())));
    bool any = false;
    while (auto message = reader_.next()) {
        // Set on arrival, so ready() can be true while the event still waits in the queue.
        if (helper::textMember(*message, "event") == helper::event::ready) ready_ = true;
        events_.push_back(std::move(*message));
        any = true;
    }
    if (!whole) {
        // A helper that speaks out of turn is not believed any further.
        close();
    }
    // One signal covers the whole batch, so a receiver has to call takeEvent() until it returns
    // none.
    if (any || !whole) emit arrived();
}

void HelperClient::finish() {
    if (ended_) return;
    // Takes in remaining output before ended_ is set, so the last events are queued by the time
    // ended() is true.
    if (process_) read();
    ended_ = true;
    emit arrived();
}

}  // namespace quorvel
