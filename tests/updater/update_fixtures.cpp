#include "updater/update_fixtures.h"

#include "common/crypto.h"
#include "common/time.h"
#include "update/manifest/update_keys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <filesystem>
#include <stdexcept>

namespace quorvel::test {

TestSigner::TestSigner(QString keyId) : keyId_(keyId.isEmpty() ? QStringLiteral("test-") + randomHexId().left(12) : std::move(keyId)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    publicKey_.resize(crypto_sign_PUBLICKEYBYTES);
    secretKey_.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey_.data()), reinterpret_cast<unsigned char*>(secretKey_.data()));
    addUpdateKeyForTesting(keyId_, publicKeyBase64());
}

QString TestSigner::publicKeyBase64() const { return QString::fromLatin1(publicKey_.toBase64()); }

QByteArray TestSigner::sign(const QByteArray& message) const {
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()), static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(secretKey_.constData()));
    return signature;
}

Json TestSigner::envelopeForBytes(const QByteArray& payload) const {
    return Json{{"key_id", toStd(keyId_)}, {"payload", payload.toBase64().toStdString()}, {"signature", sign(payload).toBase64().toStdString()}};
}

qint64 nowSeconds() { return now().micros() / 1000000; }

Json assetEntry(const QString& os, const QString& format, const QString& version, const QString& sha256, qint64 size) {
    static const QMap<QString, QString> suffixes = {
        {QStringLiteral("windows/EXE"), QStringLiteral("windows-x64.exe")},
        {QStringLiteral("linux/DEB"), QStringLiteral("linux-x64.deb")},
        {QStringLiteral("linux/TAR.GZ"), QStringLiteral("linux-x64.tar.gz")},
        {QStringLiteral("macos/ZIP"), QStringLiteral("macos-universal.zip")},
    };
    const QString suffix = suffixes.value(os + QLatin1Char('/') + format, QStringLiteral("unknown"));
    const QString name = QStringLiteral("Quorvel-") + version + QLatin1Char('-') + suffix;
    return Json{{"os", toStd(os)},
                {"arch", os == QLatin1String("macos") ? "universal" : "x64"},
                {"format", toStd(format)},
                {"name", toStd(name)},
                {"url", "/downloads/" + toStd(name)},
                {"sha256", toStd(sha256)},
                {"size_bytes", size}};
}

Json assetEntry(const QString& os, const QString& format, const QString& version, const QByteArray& package) {
    return assetEntry(os, format, version, sha256Hex(package), package.size());
}

Json releaseObject(const QString& version, qint64 build, const Json& artifacts, qint64 expiresAt) {
    return Json{{"schema", 1},
                {"version", toStd(version)},
                {"build", build},
                {"channel", "stable"},
                {"expires_at", expiresAt ? expiresAt : nowSeconds() + 86400},
                {"artifacts", artifacts},
                {"notes", {{"en", "Faster connections."}, {"ru", "Быстрее подключение."}}}};
}

void writeArchive(const QString& path, const QString& format, const QList<ArchiveItem>& items) {
    struct archive* writer = archive_write_new();
    if (format == QLatin1String("ZIP")) {
        archive_write_set_format_zip(writer);
    } else {
        archive_write_add_filter_gzip(writer);
        archive_write_set_format_pax_restricted(writer);
    }
    if (archive_write_open_filename(writer, QFile::encodeName(path).constData()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const ArchiveItem& item : items) {
        struct archive_entry* entry = archive_entry_new();
        const QByteArray name = item.name.toUtf8();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_perm(entry, mode_t(item.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        const QByteArray target = item.target.toUtf8();
        switch (item.kind) {
        case ArchiveItem::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, item.content.size());
            break;
        case ArchiveItem::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveItem::Link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, target.constData());
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveItem::HardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, target.constData());
            archive_entry_set_size(entry, 0);
            break;
        case ArchiveItem::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            archive_entry_set_size(entry, 0);
            break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
        if (item.kind == ArchiveItem::File && !item.content.isEmpty())
            archive_write_data(writer, item.content.constData(), size_t(item.content.size()));
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

QByteArray buildDescription(const QString& version, qint64 build) {
    return compactJsonBytes(Json{{"app_id", "com.quorvel.quorvel"}, {"os", "linux"}, {"version", toStd(version)}, {"build", build}});
}

QByteArray programScript(const QString& version, qint64 build, ProgramBehaviour behaviour) {
    QByteArray script = "#!/bin/sh\n# test build of the Quorvel desktop program " + version.toUtf8() + "\n";
    const QByteArray log = "[ -n \"$QUORVEL_TEST_LAUNCH_LOG\" ] && echo " + version.toUtf8() + " >> \"$QUORVEL_TEST_LAUNCH_LOG\"\n";
    switch (behaviour) {
    case ProgramBehaviour::Healthy:
        script += "if [ -n \"$QUORVEL_UPDATE_RECEIPT\" ]; then\n"
                  "  printf '{\"app_id\":\"com.quorvel.quorvel\",\"pid\":%s,\"os\":\"linux\",\"version\":\"" +
                  version.toUtf8() + "\",\"build\":" + QByteArray::number(build) +
                  "}' $$ > \"$QUORVEL_UPDATE_RECEIPT.tmp\"\n"
                  "  mv \"$QUORVEL_UPDATE_RECEIPT.tmp\" \"$QUORVEL_UPDATE_RECEIPT\"\n"
                  "fi\n";
        break;
    case ProgramBehaviour::NoReceipt: break;
    case ProgramBehaviour::Hangs:
        script += "[ -n \"$QUORVEL_TEST_LAUNCH_LOG\" ] && echo $$ > \"$QUORVEL_TEST_LAUNCH_LOG.hung\"\n" + log + "exec sleep 20\n";
        return script;
    }
    // Logged last, so a test that sees the entry knows the program is done.
    script += log;
    return script;
}

QMap<QString, QString> snapshot(const QString& folder) {
    QMap<QString, QString> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(folder).relativeFilePath(path);
        const QString permissions = QString::number(int(info.permissions()), 16);
        if (info.isSymLink()) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(QFile::encodeName(path).toStdString(), error);
            entries[relative] = QStringLiteral("link:") + QFile::decodeName(QByteArray::fromStdString(target.string()));
        } else if (info.isDir()) {
            entries[relative] = QStringLiteral("dir:") + permissions;
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            entries[relative] = QStringLiteral("file:") + permissions + QLatin1Char(':') + sha256Hex(file.readAll());
        }
    }
    return entries;
}

namespace {

void writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions = {}) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    file.write(content);
    file.close();
    if (permissions) file.setPermissions(permissions);
}

constexpr auto kExecutable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                             QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

}  // namespace

UpdateScenario::UpdateScenario(const QString& format) : format_(format) {
    // The installed version.
    writeFile(target() + QStringLiteral("/Quorvel"), programScript(QStringLiteral("0.6.26"), 34, ProgramBehaviour::Healthy), kExecutable);
    writeFile(target() + QStringLiteral("/update-build.json"), buildDescription(QStringLiteral("0.6.26"), 34));
    writeFile(target() + QStringLiteral("/lib/data.txt"), "old data\n");
    writeFile(target() + QStringLiteral("/old-only.txt"), "kept from the old installation\n");
    QFile::link(QStringLiteral("lib/data.txt"), target() + QStringLiteral("/current"));

    session_ = updates() + QStringLiteral("/install-") + randomHexId();
    QDir().mkpath(session_);
}

QString UpdateScenario::os() const {
    if (format_ == QLatin1String("ZIP")) return QStringLiteral("macos");
    if (format_ == QLatin1String("EXE")) return QStringLiteral("windows");
    return QStringLiteral("linux");
}

QString UpdateScenario::packageName() const {
    return jsonText(assetEntry(os(), format_, newVersion, QString(64, QLatin1Char('0')), 1)["name"]);
}

QStringList UpdateScenario::launches() const {
    QFile file(launchLog());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray UpdateScenario::writePackage() { return writePackage(packageItems()); }

QList<ArchiveItem> UpdateScenario::packageItems() const {
    return {
        {QStringLiteral("update-build.json"), ArchiveItem::File, buildDescription(newVersion, newBuild)},
        {QStringLiteral("Quorvel"), ArchiveItem::File, programScript(newVersion, newBuild, newBehaviour), 0755},
        {QStringLiteral("lib/"), ArchiveItem::Folder, {}, 0755},
        {QStringLiteral("lib/data.txt"), ArchiveItem::File, "new data\n"},
        {QStringLiteral("new-only.txt"), ArchiveItem::File, "added by the package\n", 0600},
        {QStringLiteral("latest"), ArchiveItem::Link, {}, 0777, QStringLiteral("lib/data.txt")},
    };
}

QByteArray UpdateScenario::writePackage(const QList<ArchiveItem>& items) {
    // Archive packages are real archives; the stand-in installer and package
    // manager of the other routes unpack the same kind of file.
    writeArchive(packagePath(), format_ == QLatin1String("ZIP") ? QStringLiteral("ZIP") : QStringLiteral("TAR.GZ"), items);
    QFile file(packagePath());
    file.open(QIODevice::ReadOnly);
    const QByteArray package = file.readAll();
    writePlan(signer_.envelope(manifest(package)));
    return package;
}

Json UpdateScenario::manifest(const QByteArray& package) const {
    Json artifacts = Json::array();
    artifacts.push_back(assetEntry(QStringLiteral("windows"), QStringLiteral("EXE"), newVersion,
                                   format_ == QLatin1String("EXE") ? sha256Hex(package) : QString(64, QLatin1Char('a')),
                                   format_ == QLatin1String("EXE") ? package.size() : 1000));
    if (format_ != QLatin1String("EXE")) artifacts.push_back(assetEntry(os(), format_, newVersion, package));
    return releaseObject(newVersion, newBuild, artifacts, expiresAt);
}

Json UpdateScenario::planObject(const Json& envelope) const {
    return Json{{"envelope", envelope},
                {"format", toStd(format_)},
                {"package", toStd(packagePath())},
                {"target", toStd(target())},
                {"session", toStd(session_)},
                {"parent_pid", parentPid ? parentPid : endedProcessId()},
                {"old_build", 34}};
}

void UpdateScenario::writePlan(const Json& envelope) { writeFile(planPath(), compactJsonBytes(planObject(envelope))); }

Json UpdateScenario::result() const {
    QFile file(session_ + QStringLiteral("/result.json"));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    const auto doc = tryParseJson(file.readAll());
    return doc ? *doc : Json(nullptr);
}

QString UpdateScenario::writeProgramSettings() const {
    const QString path = root() + QStringLiteral("/updater-test-settings.json");
    const Json settings = {{"keys", {{toStd(signer_.keyId()), toStd(signer_.publicKeyBase64())}}},
                           {"platform", toStd(os())},
                           {"timing_ms",
                            {{"updaterParentExit", 4000},
                             {"updaterParentPoll", 20},
                             {"updaterParentGrace", 20},
                             {"updaterHealthWait", 4000},
                             {"updaterHealthPoll", 20}}}};
    writeFile(path, compactJsonBytes(settings));
    return path;
}

qint64 endedProcessId() {
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForStarted();
    const qint64 pid = process.processId();
    process.waitForFinished();
    return pid;
}

}  // namespace quorvel::test
