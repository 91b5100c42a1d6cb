// The quorvel-updater program end to end: real archives, a real installation
// folder with a small desktop program, the application played by a process
// the test ends, and the outcome read from the session folder.

#include "common/crypto.h"
#include "support/testsupport.h"
#include "update/manifest/update_keys.h"
#include "updater/update_fixtures.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The running application that hands over to the updater.
class StandInApplication {
public:
    StandInApplication() {
        process_.start("/bin/sleep", {"30"});
        process_.waitForStarted();
    }
    ~StandInApplication() { quit(); }
    qint64 pid() const { return process_.processId(); }
    void quit() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
};

class UpdaterProgram : public ::testing::Test {
protected:
    void TearDown() override { resetUpdateKeysForTesting(); }

    // Starts the program for a plan, with the test's key and short limits.
    void start(QProcess& process, const UpdateScenario& scenario, const QString& plan, bool withSettings = true) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (withSettings) environment.insert("QUORVEL_UPDATER_TEST_SETTINGS", scenario.writeProgramSettings());
        else environment.remove("QUORVEL_UPDATER_TEST_SETTINGS");
        environment.insert("QUORVEL_TEST_LAUNCH_LOG", scenario.launchLog());
        process.setProcessEnvironment(environment);
        process.start(QUORVEL_UPDATER_PROGRAM, {"--plan", plan});
        ASSERT_TRUE(process.waitForStarted());
    }
    int runToEnd(const UpdateScenario& scenario, bool withSettings = true) {
        QProcess process;
        start(process, scenario, scenario.planPath(), withSettings);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        stderrText = QString::fromUtf8(process.readAllStandardError());
        return process.exitCode();
    }
    static Json failed(const char* word) { return Json{{"state", "failed"}, {"code", word}}; }

    QString stderrText;
};

TEST_F(UpdaterProgram, TarGzUpdateIsInstalledAfterTheApplicationQuits) {
    UpdateScenario scenario(QStringLiteral("TAR.GZ"));
    StandInApplication application;
    scenario.parentPid = application.pid();
    scenario.writePackage();

    QProcess updater;
    start(updater, scenario, scenario.planPath());
    // The application quits once the updater has accepted the plan.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(scenario.session() + "/ready.json"); }));
    EXPECT_TRUE(scenario.launches().isEmpty());
    application.quit();
    ASSERT_TRUE(updater.waitForFinished(30000));
    EXPECT_EQ(updater.exitCode(), 0) << updater.readAllStandardError().constData();

    EXPECT_EQ(scenario.result(), Json({{"state", "installed"}, {"code", ""}}));
    EXPECT_EQ(updater::readBuild(scenario.target()).build, 40);
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList{"0.7.0"}; }));
    QFile receipt(scenario.session() + "/receipt.json");
    ASSERT_TRUE(receipt.open(QIODevice::ReadOnly));
    EXPECT_EQ(updater::decodeBuild(receipt.readAll())->build, 40);
    EXPECT_FALSE(QFile::exists(scenario.updates() + "/install.lock"));
}

TEST_F(UpdaterProgram, ZipUpdateIsInstalled) {
    UpdateScenario scenario(QStringLiteral("ZIP"));
    scenario.writePackage();
    EXPECT_EQ(runToEnd(scenario), 0) << stderrText.toStdString();
    EXPECT_EQ(scenario.result(), Json({{"state", "installed"}, {"code", ""}}));
    EXPECT_EQ(updater::readBuild(scenario.target()).build, 40);
    QFile data(scenario.target() + "/lib/data.txt");
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.readAll(), "new data\n");
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList{"0.7.0"}; }));
}

TEST_F(UpdaterProgram, VersionWithoutReceiptIsRolledBackAndTheOldOneStarted) {
    for (const QString& format : {QStringLiteral("TAR.GZ"), QStringLiteral("ZIP")}) {
        UpdateScenario scenario(format);
        const auto before = snapshot(scenario.target());
        scenario.newBehaviour = ProgramBehaviour::NoReceipt;
        scenario.writePackage();
        EXPECT_EQ(runToEnd(scenario), 1) << format.toStdString();
        EXPECT_EQ(stderrText, "Quorvel update failed\n");
        EXPECT_EQ(scenario.result(), failed("install_rolled_back")) << format.toStdString();
        EXPECT_EQ(snapshot(scenario.target()), before) << format.toStdString();
        EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList({"0.7.0", "0.6.26"}); }))
            << scenario.launches().join(",").toStdString();
    }
}

TEST_F(UpdaterProgram, RefusedUpdatesLeaveTheInstallationAlone) {
    struct Case {
        const char* word;
        std::function<void(UpdateScenario&)> prepare;
    };
    const std::vector<Case> cases = {
        {"hash_mismatch",
         [](UpdateScenario& s) {
             s.writePackage();
             QFile package(s.packagePath());
             package.open(QIODevice::ReadWrite);
             package.seek(package.size() / 2);
             package.write("tampered");
         }},
        {"invalid_signature",
         [](UpdateScenario& s) {
             const QByteArray package = s.writePackage();
             TestSigner other(QStringLiteral("other-key"));
             Json envelope = other.envelope(s.manifest(package));
             envelope["key_id"] = toStd(s.signer().keyId());
             s.writePlan(envelope);
         }},
        {"expired_manifest",
         [](UpdateScenario& s) {
             s.expiresAt = nowSeconds() - 60;
             s.writePackage();
         }},
        {"downgrade_rejected",
         [](UpdateScenario& s) {
             s.newVersion = "0.6.0";
             s.newBuild = 30;
             s.writePackage();
         }},
        {"downgrade_rejected",  // a newer build that claims an older version
         [](UpdateScenario& s) {
             s.newVersion = "0.6.26";
             s.newBuild = 40;
             s.writePackage();
         }},
    };
    for (const Case& c : cases) {
        UpdateScenario scenario(QStringLiteral("TAR.GZ"));
        const auto before = snapshot(scenario.target());
        c.prepare(scenario);
        EXPECT_EQ(runToEnd(scenario), 1) << c.word;
        EXPECT_EQ(scenario.result(), failed(c.word));
        EXPECT_FALSE(QFile::exists(scenario.session() + "/ready.json")) << c.word;
        EXPECT_EQ(snapshot(scenario.target()), before) << c.word;
        EXPECT_TRUE(scenario.launches().isEmpty()) << c.word;
    }
}

TEST_F(UpdaterProgram, TestKeysNeedTheTestSettings) {
    UpdateScenario scenario(QStringLiteral("TAR.GZ"));
    scenario.writePackage();
    EXPECT_EQ(runToEnd(scenario, false), 1);
    EXPECT_EQ(scenario.result(), failed("unknown_key"));
}

TEST_F(UpdaterProgram, VerifyOnly) {
    UpdateScenario scenario(QStringLiteral("TAR.GZ"));
    const auto before = snapshot(scenario.target());
    scenario.writePackage();
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_UPDATER_TEST_SETTINGS", scenario.writeProgramSettings());
    process.setProcessEnvironment(environment);
    process.start(QUORVEL_UPDATER_PROGRAM, {"-verify-only", "-plan=" + scenario.planPath()});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(scenario.result(), Json({{"state", "installed"}, {"code", ""}}));
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_FALSE(QFile::exists(scenario.session() + "/ready.json"));
}

TEST_F(UpdaterProgram, SecondConcurrentUpdaterIsRefused) {
    UpdateScenario scenario(QStringLiteral("TAR.GZ"));
    const auto before = snapshot(scenario.target());
    StandInApplication application;
    scenario.parentPid = application.pid();
    const QByteArray package = scenario.writePackage();

    QProcess first;
    start(first, scenario, scenario.planPath());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(scenario.session() + "/ready.json"); }));

    // A second session in the same updates folder while the first waits.
    const QString secondSession = scenario.updates() + "/install-" + randomHexId();
    QDir().mkpath(secondSession);
    Json plan = scenario.planObject(scenario.signer().envelope(scenario.manifest(package)));
    plan["session"] = toStd(secondSession);
    QFile planFile(secondSession + "/plan.json");
    ASSERT_TRUE(planFile.open(QIODevice::WriteOnly));
    planFile.write(compactJsonBytes(plan));
    planFile.close();
    QProcess second;
    start(second, scenario, planFile.fileName());
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 1);
    QFile secondResult(secondSession + "/result.json");
    ASSERT_TRUE(secondResult.open(QIODevice::ReadOnly));
    EXPECT_EQ(tryParseJson(secondResult.readAll()).value_or(Json()), failed("update_in_progress"));
    EXPECT_FALSE(QFile::exists(secondSession + "/ready.json"));
    EXPECT_EQ(snapshot(scenario.target()), before);

    // The first one goes on once the application has quit.
    application.quit();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(updater::readBuild(scenario.target()).build, 40);
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList{"0.7.0"}; }));
}

}  // namespace
