#include "update/client/update_backend.h"

#include "common/crypto.h"
#include "common/timing.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QCryptographicHash>
#include <QDateTime>
#include <QSet>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <filesystem>
#include <utility>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <system_error>

namespace quorvel {
namespace {

constexpr qint64 kStateReadLimit = 4096;
constexpr qint64 kResultReadLimit = 65536;

[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

}  // namespace

// The updater copy this application started, held so that it can be ended
// later without ever signalling another process that got its id: a process
// handle on Windows, a pidfd on Linux (where that is missing, the start time
// the kernel gives the id is compared first).
class UpdaterProcess {
public:
    explicit UpdaterProcess(qint64 pid) : pid_(pid) {
#if defined(Q_OS_WIN)
        handle_ = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
#elif defined(Q_OS_LINUX)
#ifdef SYS_pidfd_open
        fd_ = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#endif
        if (fd_ < 0) started_ = startTime();
#endif
    }
    ~UpdaterProcess() {
#if defined(Q_OS_WIN)
        if (handle_) CloseHandle(handle_);
#elif defined(Q_OS_LINUX)
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    // Ends the process when it still runs and waits until it is gone, at most
    // `limit`, looking every timing().updateReadyPoll with the event loop
    // running in between.
    QCoro::Task<void> end(std::chrono::milliseconds limit) {
#if defined(Q_OS_WIN)
        if (!handle_ || gone()) co_return;
        TerminateProcess(handle_, 1);
#elif defined(Q_OS_LINUX)
        if (fd_ >= 0) {
#ifdef SYS_pidfd_send_signal
            // Fails (ESRCH) for a process that has ended: never reaches
            // another one.
            if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) co_return;
#endif
        } else {
            if (!started_ || gone()) co_return;  // gone, or the id is another process's now
            if (::kill(pid_t(pid_), SIGKILL) != 0) co_return;
        }
#else
        // No way here to tell the updater from a process that took over its
        // id: it is left alone. Without its session folder it installs
        // nothing.
        Q_UNUSED(limit);
        co_return;
#endif
#if defined(Q_OS_WIN) || defined(Q_OS_LINUX)
        QElapsedTimer waited;
        waited.start();
        while (!gone() && waited.elapsed() < limit.count()) co_await QCoro::sleepFor(timing().updateReadyPoll);
#endif
    }

private:
#if defined(Q_OS_LINUX)
    // "/proc/<pid>/stat" after the command name: state, then 18 more fields
    // up to the start time.
    QList<QByteArray> statFields() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
        if (!stat.open(QIODevice::ReadOnly)) return {};
        const QByteArray text = stat.read(1024);
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0) return {};
        return text.mid(close + 2).split(' ');
    }
    std::optional<QByteArray> startTime() const {
        const auto fields = statFields();
        if (fields.size() < 20) return std::nullopt;
        return fields[19];
    }
    bool gone() const {
        if (fd_ >= 0) {
            // A pidfd reads as ready once its process has ended.
            pollfd entry{fd_, POLLIN, 0};
            return ::poll(&entry, 1, 0) > 0;
        }
        // The updater is detached: the system reaps it, and until then only
        // its exit status is left.
        const auto fields = statFields();
        return fields.size() < 20 || fields[19] != *started_ || fields[0] == "Z";
    }
    int fd_ = -1;
    std::optional<QByteArray> started_;
#endif
#if defined(Q_OS_WIN)
    bool gone() const { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
    HANDLE handle_ = nullptr;
#endif
    qint64 pid_;
};

namespace {

bool isSessionFolderName(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("\\Ainstall-[a-f0-9]{32}\\z"));
    return pattern.match(name).hasMatch();
}

// A plain regular file: links and anything else do not count.
bool isRegularFile(const QString& path) {
    const QFileInfo info(path);
    return info.exists() && !info.isSymLink() && info.isFile();
}

std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
    if (!isRegularFile(path)) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > limit) return std::nullopt;
    return bytes;
}

// True when the file is a regular file of the size and SHA-256 (runs on a
// pool thread: it touches nothing but the file).
bool fileMatches(const QString& path, qint64 size, const QString& sha256) {
    if (!isRegularFile(path) || QFileInfo(path).size() != size) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) return false;
    return QString::fromLatin1(hash.result().toHex()) == sha256;
}

// Both copies of a session (runs on a pool thread).
bool copyBoth(const QString& fromA, const QString& toA, const QString& fromB, const QString& toB) {
    return QFile::copy(fromA, toA) && QFile::copy(fromB, toB);
}

// Writes the JSON text to "<path>.new" and renames it over the path, so the
// file is replaced whole or not at all.
void replaceJsonFile(const QString& path, const Json& value) {
    const QString temporary = path + QStringLiteral(".new");
    QFile::remove(temporary);
    {
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) fail("storage_failed");
        const QByteArray text = compactJsonBytes(value);
        const bool written = file.write(text) == text.size() && file.flush();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            QFile::remove(temporary);
            fail("storage_failed");
        }
    }
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(temporary).toStdString(), QFile::encodeName(path).toStdString(), error);
    if (error) {
        QFile::remove(temporary);
        fail("storage_failed");
    }
}

QString canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

}  // namespace

QString updaterProgramName() {
#ifdef Q_OS_WIN
    return QStringLiteral("quorvel-updater.exe");
#else
    return QStringLiteral("quorvel-updater");
#endif
}

QString supportFolderPath() {
#if defined(Q_OS_WIN)
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return local.isEmpty() ? QString() : QDir::fromNativeSeparators(local) + QStringLiteral("/Quorvel");
#else
    const QString home = qEnvironmentVariable("HOME");
#if defined(Q_OS_MACOS)
    return home.isEmpty() ? QString() : home + QStringLiteral("/Library/Application Support/Quorvel");
#else
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data)) {
        if (home.isEmpty()) return {};
        data = home + QStringLiteral("/.local/share");
    }
    return data + QStringLiteral("/quorvel");
#endif
#endif
}

QString updatesFolderPath() {
    const QString support = supportFolderPath();
    return support.isEmpty() ? QString() : support + QStringLiteral("/updates");
}

// ---- NativeUpdates ----

NativeUpdates::NativeUpdates(QString supportFolder, QString programFile, qint64 currentBuild)
    : supportFolder_(std::move(supportFolder)),
      programFile_(std::move(programFile)),
      currentBuild_(currentBuild < 0 ? kBuildNumber : currentBuild) {}

void NativeUpdates::initialize() {
    const QString support = supportFolder_.isEmpty() ? supportFolderPath() : supportFolder_;
    if (support.isEmpty()) fail("storage_failed");
    const QString updates = support + QStringLiteral("/updates");
    if (!QDir().mkpath(updates)) fail("storage_failed");
    root_ = canonical(updates);
    if (root_.isEmpty() || !QFileInfo(root_).isDir()) fail("storage_failed");

    const QString program = programFile_.isEmpty() ? QCoreApplication::applicationFilePath() : programFile_;
    const QString resolvedProgram = canonical(program);
    target_ = QFileInfo(resolvedProgram.isEmpty() ? program : resolvedProgram).absolutePath();
    helper_ = target_ + QLatin1Char('/') + updaterProgramName();
    supported_ = isRegularFile(helper_) && isRegularFile(target_ + QStringLiteral("/update-build.json"));

    // The highest build ever accepted; anything unreadable counts as the
    // running build, and nothing below it is kept.
    highestBuild_ = currentBuild_;
    if (const auto text = readSmallFile(root_ + QStringLiteral("/state.json"), kStateReadLimit)) {
        if (const auto doc = tryParseJson(*text, 8); doc && doc->is_object()) {
            const auto it = doc->find("highest_build");
            if (it != doc->end() && it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
                highestBuild_ = qMax(currentBuild_, it->get<qint64>());
        }
    }
}

QString NativeUpdates::packageOs() const { return updatePlatformName(); }

QString NativeUpdates::packageFormat() const {
#if defined(Q_OS_WIN)
    return QStringLiteral("EXE");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("ZIP");
#else
    // The system package owns /opt/quorvel; any other folder is a folder
    // installation unpacked from the archive.
    return target_ == QLatin1String("/opt/quorvel") ? QStringLiteral("DEB") : QStringLiteral("TAR.GZ");
#endif
}

std::optional<Json> NativeUpdates::lastResult() {
    if (root_.isEmpty()) return std::nullopt;
    const auto active = readSmallFile(root_ + QStringLiteral("/active.json"), kResultReadLimit);
    if (!active) return std::nullopt;
    const auto doc = tryParseJson(*active, 16);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto session = doc->find("session");
    if (session == doc->end() || !session->is_string()) return std::nullopt;
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(toQ(session->get_ref<const std::string&>())));
    const QFileInfo info(path);
    if (!info.isAbsolute() || !isSessionFolderName(info.fileName()) || canonical(info.absolutePath()) != root_)
        return std::nullopt;
    const auto result = readSmallFile(path + QStringLiteral("/result.json"), kResultReadLimit);
    if (!result) return std::nullopt;
    auto outcome = tryParseJson(*result, 16);
    if (!outcome || !outcome->is_object()) return std::nullopt;
    return outcome;
}

QString NativeUpdates::sessionInProgress() const {
    if (root_.isEmpty()) return {};
    const auto active = readSmallFile(root_ + QStringLiteral("/active.json"), kResultReadLimit);
    const auto doc = active ? tryParseJson(*active, 16) : std::nullopt;
    if (!doc || !doc->is_object() || !doc->contains("session") || !(*doc)["session"].is_string()) return {};
    const QString path = canonical(QDir::cleanPath(QDir::fromNativeSeparators(jsonText((*doc)["session"]))));
    if (path.isEmpty() || isRegularFile(path + QStringLiteral("/result.json"))) return {};
    return path;
}

namespace {
// Outcome words after which the installation is known to be whole: the
// updater stopped before touching it, or put the old version back.
bool installationWholeAfter(const QString& code) {
    static const QSet<QString> words{
        QStringLiteral("install_rolled_back"), QStringLiteral("install_failed"),
        QStringLiteral("not_regular"), QStringLiteral("file_changed"), QStringLiteral("unknown_key"),
        QStringLiteral("invalid_key"), QStringLiteral("invalid_signature"), QStringLiteral("invalid_manifest"),
        QStringLiteral("expired_manifest"), QStringLiteral("invalid_asset"), QStringLiteral("unsupported_platform"),
        QStringLiteral("invalid_plan"), QStringLiteral("invalid_target"), QStringLiteral("invalid_deb_target"),
        QStringLiteral("hash_mismatch"), QStringLiteral("size_mismatch"), QStringLiteral("invalid_installation"),
        QStringLiteral("downgrade_rejected"), QStringLiteral("root_required"), QStringLiteral("update_in_progress"),
        QStringLiteral("parent_did_not_exit"), QStringLiteral("parent_still_running"), QStringLiteral("unexpected_file"),
        QStringLiteral("package_version_mismatch"), QStringLiteral("backup_exists"), QStringLiteral("archive_too_large"),
        QStringLiteral("hardlink_not_allowed"), QStringLiteral("unsafe_archive"), QStringLiteral("symlink_parent"),
        QStringLiteral("unsafe_symlink"), QStringLiteral("archive_write_failed"),
    };
    return words.contains(code);
}

struct FinishedSession {
    QString path;
    QDateTime at;  // when its outcome was written
    bool installed = false;
    // The back-up of the old version and the checked installer are what the
    // user repairs the installation with (the recovery message points at
    // them): after "rollback_failed", and after an error the updater did not
    // name, when nothing says the installation is whole.
    bool recovery = false;
};
}  // namespace

void NativeUpdates::pruneSessions() {
    if (root_.isEmpty()) return;
    const QString running = sessionInProgress();
    const auto sessions = QDir(root_).entryInfoList({QStringLiteral("install-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    QList<FinishedSession> finished;
    for (const QFileInfo& entry : sessions) {
        if (entry.isSymLink() || !isSessionFolderName(entry.fileName())) continue;
        const QString path = entry.absoluteFilePath();
        if (!running.isEmpty() && canonical(path) == running) continue;
        const QString resultPath = path + QStringLiteral("/result.json");
        if (!isRegularFile(resultPath)) {
            QDir(path).removeRecursively();
            continue;
        }
        FinishedSession session{path, QFileInfo(resultPath).lastModified()};
        const auto text = readSmallFile(resultPath, kResultReadLimit);
        const auto result = text ? tryParseJson(*text, 16) : std::nullopt;
        const QString state = result && result->is_object() ? jsonText(result->value("state", Json())) : QString();
        const QString code = result && result->is_object() ? jsonText(result->value("code", Json())) : QString();
        session.installed = state == QLatin1String("installed");
        session.recovery = !session.installed && !(state == QLatin1String("failed") && installationWholeAfter(code));
        finished.append(session);
    }
    // A later update that succeeded has replaced the installation those
    // copies would repair.
    QDateTime lastSuccess;
    for (const FinishedSession& session : finished)
        if (session.installed && (!lastSuccess.isValid() || session.at > lastSuccess)) lastSuccess = session.at;
    for (const FinishedSession& session : finished) {
        if (session.recovery && !(lastSuccess.isValid() && lastSuccess > session.at)) continue;
        // The package and updater copies, the back-up of the old version and
        // the verified installer: up to several times the package's size.
        const auto inside = QDir(session.path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo& item : inside) {
            if (item.fileName() == QLatin1String("result.json")) continue;
            if (item.isDir() && !item.isSymLink()) QDir(item.absoluteFilePath()).removeRecursively();
            else QFile::remove(item.absoluteFilePath());
        }
    }
}

void NativeUpdates::removeOtherPackages(const std::optional<UpdateAsset>& offered) {
    if (root_.isEmpty() || !sessionInProgress().isEmpty()) return;
    const QString keep = offered ? offered->sha256 + QStringLiteral(".part") : QString();
    const auto parts = QDir(root_).entryInfoList({QStringLiteral("*.part")}, QDir::Files | QDir::System | QDir::Hidden);
    for (const QFileInfo& part : parts)
        if (part.fileName() != keep) QFile::remove(part.absoluteFilePath());
}

void NativeUpdates::saveHighest(qint64 build) {
    highestBuild_ = qMax(highestBuild_, build);
    Json state = Json::object();
    state["highest_build"] = highestBuild_;
    replaceJsonFile(root_ + QStringLiteral("/state.json"), state);
}

QString NativeUpdates::partPath(const UpdateAsset& asset) const { return root_ + QLatin1Char('/') + asset.sha256 + QStringLiteral(".part"); }

qint64 NativeUpdates::partialSize(const UpdateAsset& asset) {
    const QString path = partPath(asset);
    return isRegularFile(path) ? QFileInfo(path).size() : 0;
}

QCoro::Task<bool> NativeUpdates::verifyDownload(UpdateAsset asset) {
    const QString path = partPath(asset);
    const bool matches = co_await QtConcurrent::run(fileMatches, path, asset.sizeBytes, asset.sha256);
    co_return matches;
}

void NativeUpdates::writeChunk(const UpdateAsset& asset, const QByteArray& bytes, bool first) {
    const QString path = partPath(asset);
    const QFileInfo info(path);
    if ((info.exists() || info.isSymLink()) && (info.isSymLink() || !info.isFile())) fail("storage_failed");
    QFile file(path);
    if (!file.open(first ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append))
        fail("storage_failed");
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) fail("storage_failed");
}

void NativeUpdates::discard(const UpdateAsset& asset) {
    const QString path = partPath(asset);
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) QFile::remove(path);
}

QCoro::Task<void> NativeUpdates::prepare(UpdateRelease release, UpdateAsset asset, std::optional<Json> rollbackEnvelope,
                                         std::optional<UpdateAsset> rollbackAsset) {
    if (!supported_) fail("hash_mismatch");
    const bool verified = co_await verifyDownload(asset);
    if (!verified) fail("hash_mismatch");

    // The session folder, the updater copy (the copy runs, so the
    // installation folder can be replaced) and the package copy.
    const QString created = root_ + QStringLiteral("/install-") + randomHexId();
    if (!QDir().mkdir(created)) fail("storage_failed");
    const QString session = canonical(created);
    if (session.isEmpty()) fail("storage_failed");
    const QString updater = session + QLatin1Char('/') + updaterProgramName();
    const QString package = session + QLatin1Char('/') + asset.name;
    const bool copied = co_await QtConcurrent::run(copyBoth, helper_, updater, partPath(asset), package);
    if (!copied) fail("storage_failed");
    QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);

    Json plan = Json::object();
    plan["envelope"] = release.envelope;
    plan["format"] = toStd(asset.format);
    plan["package"] = toStd(package);
    plan["target"] = toStd(target_);
    plan["session"] = toStd(session);
    plan["parent_pid"] = QCoreApplication::applicationPid();
    plan["old_build"] = currentBuild_;
    if (rollbackEnvelope) plan["rollback_envelope"] = *rollbackEnvelope;
    if (rollbackAsset) plan["rollback_package"] = toStd(partPath(*rollbackAsset));
    const QString planPath = session + QStringLiteral("/plan.json");
    replaceJsonFile(planPath, plan);

    Json active = Json::object();
    active["session"] = toStd(session);
    replaceJsonFile(root_ + QStringLiteral("/active.json"), active);

    preparedSession_ = session;
    preparedUpdater_.reset();
    qint64 pid = 0;
    if (!QProcess::startDetached(updater, {QStringLiteral("--plan"), planPath}, session, &pid)) fail("install_failed");
    if (pid > 0) preparedUpdater_ = std::make_shared<UpdaterProcess>(pid);

    // The updater says "ready" once it holds the plan and the lock; a result
    // before that means it gave up.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (QFileInfo::exists(session + QStringLiteral("/ready.json"))) co_return;
        if (QFileInfo::exists(session + QStringLiteral("/result.json"))) break;
        if (waited.elapsed() >= timing().updateReadyWait.count()) break;
        co_await QCoro::sleepFor(timing().updateReadyPoll);
    }
    fail("install_failed");
}

QCoro::Task<void> NativeUpdates::abandon() {
    const QString session = std::exchange(preparedSession_, QString());
    const std::shared_ptr<UpdaterProcess> updater = std::exchange(preparedUpdater_, nullptr);
    // The updater runs from the session folder: it is gone before the folder
    // is removed.
    if (updater) co_await updater->end(timing().updaterEndWait);
    if (session.isEmpty()) co_return;
    const QString activePath = root_ + QStringLiteral("/active.json");
    if (const auto active = readSmallFile(activePath, kStateReadLimit)) {
        const auto doc = tryParseJson(*active);
        if (doc && doc->is_object() && doc->contains("session") && (*doc)["session"].is_string() &&
            jsonText((*doc)["session"]) == session)
            QFile::remove(activePath);
    }
    QDir(session).removeRecursively();
}

std::unique_ptr<UpdateBackend> createUpdateBackend() { return std::make_unique<NativeUpdates>(); }

// ---- receipt ----

bool acknowledgeUpdateStartup(const QString& version, qint64 build, const QString& updatesFolder) {
    const QString value = qEnvironmentVariable("QUORVEL_UPDATE_RECEIPT");
    if (value.isEmpty() || updatesFolder.isEmpty()) return false;
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(value));
    const QFileInfo receipt(path);
    if (!receipt.isAbsolute() || receipt.fileName() != QLatin1String("receipt.json")) return false;
    const QFileInfo folder(receipt.absolutePath());
    if (!isSessionFolderName(folder.fileName()) || folder.isSymLink() || !folder.isDir()) return false;
    const QString updates = canonical(updatesFolder);
    if (updates.isEmpty() || canonical(folder.absolutePath()) != updates) return false;
    if (receipt.exists() || receipt.isSymLink()) return false;

    Json content = Json::object();
    content["app_id"] = kAppId;
    content["pid"] = QCoreApplication::applicationPid();
    content["os"] = toStd(updatePlatformName());
    content["version"] = toStd(version);
    content["build"] = build;
    try {
        replaceJsonFile(path, content);
    } catch (const UpdateFailure&) {
        return false;
    }
    return true;
}

bool acknowledgeUpdateStartup() { return acknowledgeUpdateStartup(QString::fromLatin1(kVersion), kBuildNumber); }

}  // namespace quorvel
