// The real packages updating themselves. The TAR.GZ that CPack builds from
// this build is unpacked as a folder installation (version 0.6.26, build 34).
// A newer build of the same sources (0.6.27, build 35: the same package with
// the application library linked as that build) is published through the
// service stand-in with a signed manifest. The installed program, started as
// a user would start it, checks, downloads, hands the package to the
// updater and quits; the updater installs it and starts the new version,
// which confirms with its receipt. Then a build whose program cannot start
// (0.6.28, build 36: its application library is damaged) is published; the
// updater installs it, sees no receipt, and puts build 35 back.
//
// The program is told to take the offered update through the test setting
// "acceptUpdates", as the user would with the update panel.

#include "account_client/client_test_support.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/testsupport.h"
#include "update_client/test_files.h"
#include "updater/update_fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <iostream>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// Runs a program to its end; its output on failure.
QString run(const QString& program, const QStringList& arguments, int timeoutMs = 300000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return program + QStringLiteral(" did not finish");
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
    return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
}

// The entries of a folder as archive items, links kept as links.
QList<ArchiveItem> folderItems(const QString& folder) {
    QList<ArchiveItem> items;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = QDir(folder).relativeFilePath(path);
        if (info.isSymLink()) {
            const auto target = std::filesystem::read_symlink(path.toStdString());
            items.append({name, ArchiveItem::Link, {}, 0777, QString::fromStdString(target.string())});
        } else if (info.isDir()) {
            items.append({name, ArchiveItem::Folder, {}, 0755});
        } else {
            items.append({name, ArchiveItem::File, readFile(path), info.isExecutable() ? 0755 : 0644});
        }
    }
    return items;
}

// The application library file of an installation folder (not its links).
QString applicationLibrary(const QString& folder) {
    for (const QFileInfo& info : QDir(folder).entryInfoList({QStringLiteral("libapp.so*")}, QDir::Files | QDir::System))
        if (!info.isSymLink()) return info.filePath();
    return {};
}

// Processes whose program file is `program`, or lies in the folder
// `program` when it ends in "/".
QList<qint64> processesRunning(const QString& program) {
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        const QString file = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (program.endsWith(u'/') ? file.startsWith(program) : file == program) pids.append(pid);
    }
    return pids;
}

// Ends a program started by the updater and everything it started.
void stopProgram(qint64 pid) {
    QList<qint64> all = descendantsOf(pid);
    all.append(pid);
    for (const qint64 each : all) ::kill(pid_t(each), SIGTERM);
    if (!waitUntil([&] { return !processAlive(pid); }, 15s)) {
        for (const qint64 each : all) ::kill(pid_t(each), SIGKILL);
    }
    waitUntil([&] {
        for (const qint64 each : all)
            if (processAlive(each)) return false;
        return true;
    }, 10s);
}

class PackageUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.ok());
        ASSERT_TRUE(dir_.isValid());
        root_ = QFileInfo(dir_.path()).canonicalFilePath();
        target_ = root_ + "/Quorvel";
        data_ = root_ + "/data";
        log_ = root_ + "/programs.log";
    }

    // Nothing of the installation may outlive the test: a program left
    // running would write into the folder while it is removed.
    void TearDown() override {
        if (root_.isEmpty()) return;
        waitUntil([&] {
            const QList<qint64> left = processesRunning(root_ + "/");
            for (const qint64 pid : left) stopProgram(pid);
            return left.isEmpty();
        }, 30s);
        dir_.remove();
    }

    // Uploads a package and publishes it with a signed manifest.
    void publish(const QString& archive, const QString& version, qint64 build) {
        const QString name = QFileInfo(archive).fileName();
        QNetworkRequest request(QUrl(env_.standin().adminUrl("/admin/downloads/" + name)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        ASSERT_EQ(runRequest(env_.standin().network(), request, "POST", readFile(archive)).status, 200);
        Json manifest = Json::object();
        manifest["schema"] = 1;
        manifest["version"] = toStd(version);
        manifest["build"] = build;
        manifest["channel"] = "stable";
        manifest["expires_at"] = QDateTime::currentSecsSinceEpoch() + 86400;
        Json artifact = Json::object();
        artifact["os"] = "linux";
        artifact["arch"] = "x64";
        artifact["format"] = "TAR.GZ";
        artifact["name"] = toStd(name);
        manifest["artifacts"] = Json::array({artifact});
        Json release = Json::object();
        release["manifest"] = manifest;
        const Json published = env_.standin().admin("POST", "/admin/release", release);
        keyId_ = jsonText(env_.standin().info()["release_key_id"]);
        publicKey_ = jsonText(published["public_key"]);
    }

    void writeSettings() {
        Json app = Json::object();
        app["serviceBaseUrl"] = toStd(settings().serviceBaseUrl);
        app["gatewayAddresses"] = Json::array({"127.0.0.1"});
        app["gatewayPort"] = settings().gatewayPort;
        app["gatewayServerName"] = toStd(settings().gatewayServerName);
        app["extraCaFile"] = toStd(settings().extraCaFile);
        app["updateKeys"][toStd(keyId_)] = toStd(publicKey_);
        app["acceptUpdates"] = true;
        writeFile(root_ + "/app-settings.json", compactJsonBytes(app));
        Json updater = Json::object();
        updater["keys"][toStd(keyId_)] = toStd(publicKey_);
        updater["platform"] = "linux";
        updater["timing_ms"] = Json::parse(
            R"({"updaterParentExit":60000,"updaterParentPoll":50,"updaterParentGrace":50,"updaterHealthWait":60000,"updaterHealthPoll":50})");
        writeFile(root_ + "/updater-settings.json", compactJsonBytes(updater));
    }

    // Starts the installed program as a user would and waits until it has
    // quit for the update; the installation session it handed over.
    QString updateOnce() {
        QDir().mkpath(root_ + "/runtime");
        QFile::setPermissions(root_ + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUORVEL_TEST_SETTINGS", root_ + "/app-settings.json");
        environment.insert("QUORVEL_UPDATER_TEST_SETTINGS", root_ + "/updater-settings.json");
        environment.insert("XDG_DATA_HOME", data_);
        environment.insert("XDG_CONFIG_HOME", root_ + "/config");
        environment.insert("XDG_CACHE_HOME", root_ + "/cache");
        environment.insert("XDG_RUNTIME_DIR", root_ + "/runtime");
        environment.insert("QUORVEL_STARTUP_REPORT", "1");
        environment.remove("QUORVEL_UPDATE_RECEIPT");
        // The account channel runs on the core the package carries.
        if (!realCore().isEmpty()) environment.remove("QUORVEL_CORE");
        QProcess program;
        program.setProcessEnvironment(environment);
        // The updater and the versions it starts write here too.
        program.setStandardOutputFile(log_, QIODevice::Append);
        program.setStandardErrorFile(log_, QIODevice::Append);
        program.start(target_ + "/Quorvel", {});
        EXPECT_TRUE(program.waitForFinished(180000)) << readFile(log_).toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << readFile(log_).toStdString();
        const auto active = tryParseJson(readFile(data_ + "/quorvel/updates/active.json"));
        if (!active) return {};
        return jsonText((*active)["session"]);
    }

    Json waitForResult(const QString& session) {
        EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(session + "/result.json"); }, 180s))
            << readFile(log_).toStdString();
        return tryParseJson(readFile(session + "/result.json")).value_or(Json());
    }

    qint64 installedBuild() {
        const auto description = tryParseJson(readFile(target_ + "/update-build.json"));
        return description && description->contains("build") ? (*description)["build"].get<qint64>() : -1;
    }

    // The version the updater started, once it shows its home screen (the
    // first usable frame: the controller has started).
    qint64 waitForRunningProgram(int firstFrames) {
        const QByteArray line = "quorvel: first usable frame";
        EXPECT_TRUE(waitUntil([&] { return readFile(log_).count(line) >= firstFrames; }, 120s))
            << readFile(log_).toStdString();
        QList<qint64> pids;
        waitUntil([&] { return !(pids = processesRunning(target_ + "/Quorvel")).isEmpty(); }, 10s);
        return pids.isEmpty() ? -1 : pids.first();
    }

    ServiceEnvironment env_;
    QTemporaryDir dir_;
    QString root_, target_, data_, log_;
    QString keyId_, publicKey_;
};

TEST_F(PackageUpdate, InstalledPackageUpdatesToNewerBuildAndRollsBackOneThatCannotStart) {
    // The TAR.GZ of this build, unpacked as a folder installation.
    const QString packages = root_ + "/packages";
    // A build with test settings packs only when marked for development.
    ASSERT_EQ(run(QUORVEL_CPACK, {"-G", "TGZ", "--config", QUORVEL_CPACK_CONFIG, "-B", packages, "-D",
                                  "CPACK_QUORVEL_DEVELOPMENT_PACKAGES=ON"}),
              QString());
    const QStringList built = QDir(packages).entryList({QStringLiteral("Quorvel-*-linux-x64.tar.gz")}, QDir::Files);
    ASSERT_EQ(built.size(), 1);
    const QString older = packages + "/" + built.first();
    QDir().mkpath(target_);
    ASSERT_EQ(run("tar", {"-xzf", older, "-C", target_}), QString());
    ASSERT_EQ(installedBuild(), 34);
    ASSERT_TRUE(QFileInfo(target_ + "/quorvel-updater").isExecutable());
    if (requiredRealCore().isEmpty()) {
        // Not a skip: the rest of the update is still checked.
        std::cout << "the package's core not checked: " << realCoreMissing().toStdString() << "\n";
    } else {
        // The proxy core travels beside the program with its licence and the
        // note of where its source is.
        EXPECT_TRUE(QFileInfo(target_ + "/sing-box").isExecutable());
        for (const char* name : {"LICENSE", "LICENSE.sing-box", "SOURCE.sing-box"})
            EXPECT_TRUE(QFileInfo(target_ + "/" + name).isFile()) << name;
        EXPECT_NE(readFile(target_ + "/SOURCE.sing-box").indexOf("github.com/sagernet/sing-box"), -1);
    }

    // The newer build: the same package with the application library of
    // build 35.
    const QString staging = root_ + "/staging";
    QDir().mkpath(staging);
    ASSERT_EQ(run("tar", {"-xzf", older, "-C", staging}), QString());
    const QString library = applicationLibrary(staging);
    ASSERT_FALSE(library.isEmpty());
    ASSERT_NO_FATAL_FAILURE(writeFile(library, readFile(QUORVEL_NEXT_LIBRARY)));
    ASSERT_NO_FATAL_FAILURE(writeFile(staging + "/update-build.json", buildDescription("0.6.27", 35)));
    const QString newer = root_ + "/Quorvel-0.6.27-linux-x64.tar.gz";
    writeArchive(newer, "TAR.GZ", folderItems(staging));

    // A build whose program cannot start: its application library is no
    // library.
    ASSERT_NO_FATAL_FAILURE(writeFile(library, "not a library\n"));
    ASSERT_NO_FATAL_FAILURE(writeFile(staging + "/update-build.json", buildDescription("0.6.28", 36)));
    const QString broken = root_ + "/Quorvel-0.6.28-linux-x64.tar.gz";
    writeArchive(broken, "TAR.GZ", folderItems(staging));

    // 1. Build 34 updates to build 35.
    publish(newer, "0.6.27", 35);
    ASSERT_NO_FATAL_FAILURE(writeSettings());
    const QString first = updateOnce();
    ASSERT_FALSE(first.isEmpty()) << readFile(log_).toStdString();
    const Json installed = waitForResult(first);
    EXPECT_EQ(compactJsonText(installed), R"({"state":"installed","code":""})") << readFile(log_).toStdString();
    EXPECT_EQ(installedBuild(), 35);
    const auto receipt = tryParseJson(readFile(first + "/receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(jsonText((*receipt)["version"]), "0.6.27");
    EXPECT_EQ((*receipt)["build"], 35);
    // Build 34 showed its home screen, then build 35, started by the updater.
    const qint64 running = waitForRunningProgram(2);
    ASSERT_GT(running, 0);
    stopProgram(running);

    // 2. Build 35 takes build 36, which cannot start; build 35 comes back.
    publish(broken, "0.6.28", 36);
    const QString second = updateOnce();
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    const Json rolledBack = waitForResult(second);
    EXPECT_EQ(compactJsonText(rolledBack), R"({"state":"failed","code":"install_rolled_back"})")
        << readFile(log_).toStdString();
    EXPECT_EQ(installedBuild(), 35);
    EXPECT_EQ(readFile(applicationLibrary(target_)), readFile(QUORVEL_NEXT_LIBRARY));
    // Build 36 never confirmed; the receipt there is the restored build's.
    if (const auto restoredReceipt = tryParseJson(readFile(second + "/receipt.json"))) {
        EXPECT_EQ((*restoredReceipt)["build"], 35);
    }
    // Build 35 started again: the third home screen in the log (34, 35, 35
    // that took the update) and one more after the roll-back.
    const qint64 restored = waitForRunningProgram(4);
    ASSERT_GT(restored, 0);
    stopProgram(restored);
}

}  // namespace
}  // namespace quorvel::test
