#include "update/client/update_backend.h"

#include "common/crypto.h"
#include "common/timing.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <filesystem>
#include <system_error>

namespace quorvel {
namespace {

constexpr qint64 kStateReadLimit = 4096;
constexpr qint64 kResultReadLimit = 65536;

[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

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

bool NativeUpdates::verifyDownload(const UpdateAsset& asset) {
    const QString path = partPath(asset);
    if (!isRegularFile(path) || QFileInfo(path).size() != asset.sizeBytes) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) return false;
    return QString::fromLatin1(hash.result().toHex()) == asset.sha256;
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
    if (!supported_ || !verifyDownload(asset)) fail("hash_mismatch");

    // The session folder, the updater copy (the copy runs, so the
    // installation folder can be replaced) and the package copy.
    const QString created = root_ + QStringLiteral("/install-") + randomHexId();
    if (!QDir().mkdir(created)) fail("storage_failed");
    const QString session = canonical(created);
    if (session.isEmpty()) fail("storage_failed");
    const QString updater = session + QLatin1Char('/') + updaterProgramName();
    const QString package = session + QLatin1Char('/') + asset.name;
    if (!QFile::copy(helper_, updater) || !QFile::copy(partPath(asset), package)) fail("storage_failed");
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

    if (!QProcess::startDetached(updater, {QStringLiteral("--plan"), planPath}, session)) fail("install_failed");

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
