// A whole update through real programs: a test installation whose "Quorvel"
// is a small program built on the update controller checks the service
// stand-in, downloads the signed archive through the account channel, hands
// it to the real updater and quits; the updater replaces the installation,
// starts the new version, which writes its receipt, and keeps it. The next
// start reads "installed".

#include "account_client/client_test_support.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "support/testsupport.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"
#include "update/manifest/update_keys.h"
#include "updater/update_fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

// An unreadable file gives an empty array, the same as an empty file, so a missing file shows only
// in the caller's next comparison or parse.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QFile::copy refuses to overwrite, so an old copy has to go first. A failed ASSERT leaves only
// this helper: the failure is recorded, but the calling test goes on.
void copyProgram(const QString& from, const QString& to) {
    QFile::remove(to);
    ASSERT_TRUE(QFile::copy(from, to)) << from.toStdString();
    QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

void writeText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

TEST(UpdateHandoff, CheckDownloadHandOffInstallAndReceipt) {
    ServiceEnvironment env;
    ASSERT_TRUE(env.ok());
    useFastTiming();
    QTemporaryDir dir;
    // The temporary folder may lie behind a symbolic link. Every path below is built from this
    // resolved form, so both programs and the checks name the same files in the same way.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    const QString target = root + "/Quorvel";
    const QString data = root + "/data";
    QDir().mkpath(target);

    // The installed version 0.6.26.
    copyProgram(QUORVEL_HANDOFF_APP, target + "/Quorvel");
    copyProgram(QUORVEL_UPDATER_PROGRAM, target + "/quorvel-updater");
    // The program file is the same in both versions, so this description, build 34 here and build
    // 40 in the archive, is what lets the later checks tell which one is installed.
    writeText(target + "/update-build.json", buildDescription("0.6.26", 34));
    writeText(target + "/old-only.txt", "old\n");

    // Version 0.7.0 as a folder archive, published with a signed manifest.
    const QString name = "Quorvel-0.7.0-linux-x64.tar.gz";
    const QString archive = root + "/" + name;
    writeArchive(archive, "TAR.GZ",
                 {{"Quorvel", ArchiveItem::File, readFile(QUORVEL_HANDOFF_APP), 0755},
                  {"quorvel-updater", ArchiveItem::File, readFile(QUORVEL_UPDATER_PROGRAM), 0755},
                  {"update-build.json", ArchiveItem::File, buildDescription("0.7.0", 40)},
                  {"new-only.txt", ArchiveItem::File, "new\n"}});
    {
        // The archive is uploaded under the same name that the manifest's artifact carries below;
        // with another name the manifest would point at a download that does not exist.
        QNetworkRequest request(QUrl(env.standin().adminUrl("/admin/downloads/" + name)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        ASSERT_EQ(runRequest(env.standin().network(), request, "POST", readFile(archive)).status, 200);
    }
    Json manifest = Json::parse(R"({"schema":1,"version":"0.7.0","build":40,"channel":"stable",
        "artifacts":[{"os":"linux","arch":"x64","format":"TAR.GZ","name":"Quorvel-0.7.0-linux-x64.tar.gz"}]})");
    // The expiry is set at run time, 86400 seconds or one day ahead, because a fixed date in the
    // text would one day lie in the past.
    manifest["expires_at"] = QDateTime::currentSecsSinceEpoch() + 86400;
    Json release = Json::object();
    release["manifest"] = manifest;
    const Json published = env.standin().admin("POST", "/admin/release", release);
    // The key's id comes from the service information and the key itself from the answer to the
    // publishing call. The pair goes to the old version on its command line and to the updater
    // through its settings file, so both know the same key.
    const QString keyId = jsonText(env.standin().info()["release_key_id"]);
    const QString publicKey = jsonText(published["public_key"]);

    // Settings of both programs.
    Json appSettings = Json::object();
    appSettings["serviceBaseUrl"] = toStd(settings().serviceBaseUrl);
    appSettings["gatewayAddresses"] = Json::array({"127.0.0.1"});
    appSettings["gatewayPort"] = settings().gatewayPort;
    appSettings["gatewayServerName"] = toStd(settings().gatewayServerName);
    appSettings["extraCaFile"] = toStd(settings().extraCaFile);
    writeText(root + "/app-settings.json", compactJsonBytes(appSettings));
    Json updaterSettings = Json::object();
    updaterSettings["keys"][toStd(keyId)] = toStd(publicKey);
    updaterSettings["platform"] = "linux";
    // All values are milliseconds: waits of up to 20000 with a poll every 20, so a slow machine
    // has time and a quick one loses little.
    updaterSettings["timing_ms"] = Json::parse(
        R"({"updaterParentExit":20000,"updaterParentPoll":20,"updaterParentGrace":20,"updaterHealthWait":20000,"updaterHealthPoll":20})");
    writeText(root + "/updater-settings.json", compactJsonBytes(updaterSettings));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_TEST_SETTINGS", root + "/app-settings.json");
    environment.insert("QUORVEL_UPDATER_TEST_SETTINGS", root + "/updater-settings.json");
    // The programs' data goes below the test's root; the update session is looked up there later,
    // under quorvel/updates.
    environment.insert("XDG_DATA_HOME", data);
    environment.insert("QUORVEL_TEST_LAUNCH_LOG", root + "/launches.log");
    // A receipt variable inherited from the surrounding shell must not reach the old version.
    environment.remove("QUORVEL_UPDATE_RECEIPT");

    // The old version checks, downloads, hands off and quits.
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(target + "/Quorvel", {"--update", "--key", keyId + "=" + publicKey});
    // This waits for the old version alone. The updater goes on after it has quit, which is why
    // the session's result is polled for further down.
    ASSERT_TRUE(app.waitForFinished(60000));
    ASSERT_EQ(app.exitCode(), 0) << app.readAll().toStdString();

    // The updater installs, starts the new version and keeps it once the
    // receipt is there.
    const QString updates = data + "/quorvel/updates";
    const auto active = tryParseJson(readFile(updates + "/active.json"));
    ASSERT_TRUE(active);
    const QString session = jsonText((*active)["session"]);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(session + "/result.json"); }, std::chrono::seconds(60)));
    const auto result = tryParseJson(readFile(session + "/result.json"));
    ASSERT_TRUE(result);
    EXPECT_EQ(jsonText((*result)["state"]), "installed") << compactJsonText(*result).toStdString();

    EXPECT_EQ(readFile(target + "/update-build.json"), buildDescription("0.7.0", 40));
    EXPECT_TRUE(QFileInfo::exists(target + "/new-only.txt"));
    // Exactly two starts, in this order. A rollback would have started the old version again and
    // added a third line.
    EXPECT_EQ(readFile(root + "/launches.log"), "0.6.26\n0.7.0\n");
    const auto receipt = tryParseJson(readFile(session + "/receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(jsonText((*receipt)["version"]), "0.7.0");
    EXPECT_EQ((*receipt)["build"], 40);
    EXPECT_EQ(jsonText((*receipt)["os"]), "linux");

    // The next start of the new version reads the outcome: nothing to show.
    UpdateController next(std::make_unique<NativeUpdates>(data + "/quorvel", target + "/Quorvel", 40), nullptr, nullptr,
                          nullptr, "0.7.0", 40);
    // The result is empty until initialize() has run, so the value read afterwards comes from that
    // call and not from the constructor.
    ASSERT_TRUE(next.backend().lastResult() == std::nullopt);  // not initialised yet
    runSync(next.initialize());
    EXPECT_FALSE(next.hasFailure()) << next.failureCode().toStdString();
    const auto outcome = next.backend().lastResult();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(jsonText((*outcome)["state"]), "installed");
    resetUpdateKeysForTesting();
}

}  // namespace
}  // namespace quorvel::test
