// The connection flow end to end: the application controller with the real
// desktop engine, root helper and core stand-in (separate processes), the stored
// servers read back through the real subscription reader, and a local HTTPS
// target for the delay probes. Every time limit is shrunk.

#include "app/controller/app_controller.h"
#include "app/controller/diagnostics_report.h"
#include "app/profiles/profile_builder.h"
#include "app/vault/protected_storage.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/timing.h"
#include "core_standin/standin_support.h"
#include "engine/engine_test_support.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/engine/desktop_engine.h"
#include "support/secret_files.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// Storage key of the JSON document with the servers. It has to be filled before the controller
// initializes, because that is when the list is read.
const QString kVault = QStringLiteral("quorvel_profile_v1");

// Both protocols of one server.
Json sameServer() {
    Json hy2 = hysteria2Profile().toStorage();
    Json vless = vlessProfile().toStorage();
    // The address makes both entries count as one server: the latency test stores these two and a
    // third at another address, and expects two groups.
    hy2["server"] = "203.0.113.10";
    hy2["tag"] = "Amsterdam HY2";
    return Json::array({hy2, vless});
}

// SetUp prepares the environment, the storage and the probe target but no engine. Each test first
// stores its server document and then builds the engine and controller, through start() or by
// hand.
class ConnectionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        useFastTiming();
        // Settings are global. The copy is taken before the probe addresses change, and TearDown
        // writes it back for the tests that follow.
        savedSettings = settings();
        // The test authority is asked for while TMPDIR still has its old value. It serves the
        // whole run, so its files must not land in this test's folder, which is deleted at the
        // end.
        ASSERT_FALSE(testPki().caFile.isEmpty());
        ASSERT_TRUE(root.isValid());
        const QString temp = root.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(temp));
        faults = root.filePath(QStringLiteral("faults.txt"));
        writeFaults(faults, {{"QUORVEL_CORE_TRAFFIC", "300000"}});
        environment.push_back(std::make_unique<EnvironmentVariable>("TMPDIR", temp.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("HOME", root.path().toUtf8()));
        environment.push_back(
            std::make_unique<EnvironmentVariable>("XDG_STATE_HOME", root.filePath(QStringLiteral("state")).toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE", standinPath().toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_FAULTS_FILE", faults.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_CA_FILE", testPki().caFile.toUtf8()));
        // Called after XDG_STATE_HOME has changed, so that the diagnostics log goes below root,
        // where attemptedProtocols() reads it.
        forgetVpnDiagnosticsPath();
        target = std::make_unique<TestTarget>(true);
        // The port is known only once the target exists, so the addresses are built after it.
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target->port());
        settings().traceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(target->port());
        setPlatformStorageForTesting(&storage);
    }

    void TearDown() override {
        // The controller was given a plain pointer to the engine, so it has to go first.
        controller.reset();
        qint64 helper = 0;
        if (engine) {
            runSync(engine->disconnect());
            // The helper outlives a disconnect and ends with the engine, so its id must be read
            // before the reset. If a test never built an engine the id stays 0 and the wait below
            // passes at once.
            helper = engine->helperProcessId();
            engine.reset();
        }
        // The helper ends with the engine (the application's session).
        EXPECT_TRUE(waitUntil([&] { return helper == 0 || !processRunning(helper); }, 5s)) << "the helper outlived the test";
        EXPECT_TRUE(waitForNoProcessMentioning(root.path(), 3s)) << "a core outlived the test";
        // Records still being written get up to three seconds to reach the log before its path is
        // forgotten and the folder goes away.
        waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
        forgetVpnDiagnosticsPath();
        // The storage is a member of this fixture, so the global pointer to it must not outlast
        // the test.
        setPlatformStorageForTesting(nullptr);
        settings() = savedSettings;
        // Cleared last, so that the shutdown steps above still run with this test's folders.
        environment.clear();
    }

    // Stores the document, then builds the engine and the controller on it. The subscription
    // reader has to be set before initialize(), which reads the stored servers back. A fixed
    // protocol such as "vless" keeps the connection to that one, while "auto" lets the controller
    // go on to the next after a failure that allows it.
    void start(const char* protocol) {
        Json doc = Json::object();
        doc["routingMode"] = "full";
        doc["servers"] = sameServer();
        storage.values.insert(kVault, compactJsonText(doc));
        DesktopEngineOptions options;
        options.routingProbes = quietNetwork();
        // Runs the helper without an elevation program, so no prompt has to be answered. This
        // relies on the tests running as root.
        options.helper.elevation = HelperElevation::direct;
        engine = std::make_unique<DesktopEngine>(options);
        controller = std::make_unique<AppController>(nullptr, nullptr, engine.get());
        controller->setSubscriptionReader(parseSubscription);
        runSync(controller->initialize());
        ASSERT_FALSE(controller->engineError()) << controller->engineErrorText().toStdString();
        ASSERT_EQ(controller->servers().size(), 2);
        runSync(controller->setProtocol(QString::fromLatin1(protocol)));
    }

    // The protocols whose transport the diagnostics saw started, in order.
    QStringList attemptedProtocols() const {
        // Diagnostics are written in the background, so reading at once could miss the last
        // attempt.
        waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
        QStringList out;
        QFile file(root.filePath(QStringLiteral("state/quorvel/vpn-diagnostics.jsonl")));
        // A log that cannot be opened gives an empty list, which then fails the caller's
        // comparison.
        if (!file.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const auto record = tryParseJson(line);
            // Other events, other stages and lines that do not parse, such as an empty piece after
            // the last line break, are skipped. Repeats are kept, so a protocol tried twice would
            // appear twice.
            if (!record || record->value("event", "") != "stage" || record->value("stage", "") != "start_transport")
                continue;
            out << toQ(record->value("protocol", std::string()));
        }
        return out;
    }

    QTemporaryDir root;
    QString faults;
    Settings savedSettings;
    std::vector<std::unique_ptr<EnvironmentVariable>> environment;
    std::unique_ptr<TestTarget> target;
    MemoryStorage storage;
    std::unique_ptr<DesktopEngine> engine;
    // Declared after the engine and the storage, so it is destroyed before them even without the
    // reset in TearDown.
    std::unique_ptr<AppController> controller;
};

}  // namespace

TEST_F(ConnectionEndToEnd, ConnectsShowsTrafficAndDisconnects) {
    start("vless");
    runSync(controller->toggle());
    ASSERT_EQ(controller->update().phase, VpnPhase::connected) << controller->errorText().toStdString();
    // Kept now because the check after the disconnect looks for this very process, when the engine
    // no longer reports it.
    const qint64 core = engine->coreProcessId();
    ASSERT_GT(core, 0);
    ASSERT_TRUE(controller->activeProfile());
    EXPECT_EQ(controller->activeProfile()->protocolType(), QStringLiteral("vless"));
    EXPECT_TRUE(controller->lastDelay());
    EXPECT_TRUE(controller->connectedAt());
    EXPECT_FALSE(controller->busy());

    // The synthetic download of the core reaches the traffic history.
    EXPECT_TRUE(waitUntil([&] { return controller->history().last() > 0; }, 5s));
    EXPECT_GT(controller->update().downloadTotal, 0);

    runSync(controller->toggle());
    EXPECT_EQ(controller->update().phase, VpnPhase::disconnected);
    EXPECT_FALSE(controller->busy());
    EXPECT_FALSE(controller->error()) << controller->errorText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !processRunning(core); }, 3s)) << "the core outlived the disconnect";
}

TEST_F(ConnectionEndToEnd, AutoTriesEveryProtocolOfTheServerThenShowsTheFailure) {
    // Replaces the default from SetUp: the core starts and answers, but its delay probe fails.
    // That failure allows a fallback, unlike a core that does not start.
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "fail"}});
    start("auto");
    runSync(controller->toggle());
    EXPECT_NE(controller->update().phase, VpnPhase::connected);
    EXPECT_FALSE(controller->busy());
    // Each protocol failed its probe, so the next one of the same server was
    // tried; the last failure is what the user sees.
    const QString error = controller->errorText();
    // A failed check gives VPN-09 for hysteria2 and VPN-10 for vless. Either is accepted here; the
    // order of the attempts is checked by the next comparison.
    EXPECT_TRUE(error.startsWith(QLatin1String("VPN-10:")) || error.startsWith(QLatin1String("VPN-09:")))
        << error.toStdString();
    EXPECT_EQ(attemptedProtocols(), (QStringList{"hysteria2", "vless"}));
    EXPECT_EQ(engine->coreProcessId(), 0);
    // The helper itself is still running at this point, so only its children are looked at.
    EXPECT_TRUE(childProcesses(engine->helperProcessId()).isEmpty()) << "a core outlived the failed attempt";
}

TEST_F(ConnectionEndToEnd, SecretsStayInTheCoreConfiguration) {
    // Connect, sample, disconnect: the control API secret and the server's
    // credentials are in the core's configuration and nowhere else (the
    // diagnostics log, the temporary folder, the state folder), nor in what
    // the core and the helper said.
    start("vless");
    runSync(controller->toggle());
    ASSERT_EQ(controller->update().phase, VpnPhase::connected) << controller->errorText().toStdString();
    ASSERT_TRUE(engine->stateFolder());
    const QString config = *engine->stateFolder() + QStringLiteral("/config.json");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The control API secret is random, so it cannot be written into the test. It is read from the
    // configuration while the connection is up, since the disconnect removes the folder.
    const auto document = tryParseJson(file.readAll());
    ASSERT_TRUE(document);
    const QString apiSecret = toQ((*document)["experimental"]["clash_api"]["secret"].get<std::string>());
    ASSERT_FALSE(apiSecret.isEmpty());
    const QMap<QString, QString> secrets{{QStringLiteral("control API secret"), apiSecret},
                                         {QStringLiteral("server UUID"), QStringLiteral("bf000d23-0752-40b4-affe-68f7707a9661")}};
    // Waits for a traffic sample, so that the control API has been used with the secret before the
    // files are searched.
    EXPECT_TRUE(waitUntil([&] { return controller->history().last() > 0; }, 5s));

    // While connected, config.json is the one file allowed to hold the secrets. The search after
    // the disconnect has no exception, so a configuration left behind would fail it.
    EXPECT_EQ(filesHolding(root.path(), secrets, {config}), QStringList());
    for (const QString& secret : secrets) EXPECT_FALSE(engine->coreOutput().contains(secret));
    runSync(controller->toggle());
    EXPECT_EQ(controller->update().phase, VpnPhase::disconnected);
    // A record written late could hold a secret too, so the search waits for the log to settle.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
    EXPECT_EQ(filesHolding(root.path(), secrets, {}), QStringList());

    // "Copy diagnostics" for support holds none of them either, nor the
    // server's address, though its log lines come from this connection.
    const Json server = controller->servers().first().toStorage();
    // The server address is added for the report only; the file searches above do not look for it.
    QMap<QString, QString> copied = secrets;
    copied.insert(QStringLiteral("server address"), toQ(server["server"].get<std::string>()));
    const QString report = diagnosticsReport(*controller);
    for (auto it = copied.cbegin(); it != copied.cend(); ++it)
        EXPECT_FALSE(report.contains(it.value())) << "the copied diagnostics hold the " << it.key().toStdString();
    // An empty report would pass the loop above. These two checks show that it really describes
    // this connection.
    EXPECT_TRUE(report.contains(QLatin1String("\"event\":\"connected\""))) << report.toStdString();
    EXPECT_TRUE(report.contains(QLatin1String("Protocol: vless"))) << report.toStdString();
}

// Does the work of start() by hand, because the stored document needs a third server and an
// importOrigin.
TEST_F(ConnectionEndToEnd, LatencyCheckRunsBesideTheTunnelAndSkipsLeasedServers) {
    // One more server that needs a lease from the service that issued it.
    const QString device(32, QLatin1Char('d'));
    Json managed = vlessProfile().toStorage();
    // An address of its own puts this server into a second group, which is why index 1 below is
    // the leased one.
    managed["server"] = "198.18.0.20";
    managed["tag"] = "Managed";
    // The token repeats the device id before its dot, and the origin has the same scheme and host
    // as importOrigin below. That the block was understood shows in requiresActivation().
    managed["_quorvel"] = Json::object({{"origin", "https://svc.example"},
                                        {"device_id", toStd(device)},
                                        {"node_id", std::string(32, 'e')},
                                        {"token", toStd(device + QLatin1Char('.') + QString(64, QLatin1Char('f')))}});
    Json servers = sameServer();
    servers.push_back(managed);
    Json doc = Json::object();
    doc["routingMode"] = "full";
    doc["servers"] = servers;
    doc["importOrigin"] = "https://svc.example/sub/d/abc";
    storage.values.insert(kVault, compactJsonText(doc));
    DesktopEngineOptions options;
    options.routingProbes = quietNetwork();
    options.helper.elevation = HelperElevation::direct;
    engine = std::make_unique<DesktopEngine>(options);
    controller = std::make_unique<AppController>(nullptr, nullptr, engine.get());
    controller->setSubscriptionReader(parseSubscription);
    runSync(controller->initialize());
    ASSERT_EQ(controller->serverGroups().size(), 2);
    // The keys are copied because the last checks still use them after clear().
    const QString plain = controller->serverGroups()[0].key();
    const QString leased = controller->serverGroups()[1].key();
    ASSERT_TRUE(controller->serverGroups()[1].profiles.first().requiresActivation());

    runSync(controller->toggle());
    ASSERT_EQ(controller->update().phase, VpnPhase::connected) << controller->errorText().toStdString();
    const qint64 helperPid = engine->helperProcessId();
    // Connecting has already sent a probe to the target, so only requests beyond this number
    // belong to the latency check.
    const int probesBefore = target->requests;

    bool sawPending = false;
    // The pending state is over by the time runSync returns, so it can only be caught from the
    // change signal while the check runs.
    QObject::connect(controller.get(), &AppController::changed, controller.get(), [&] {
        if (controller->latencyTesting() && controller->latency(plain).state == LatencyState::pending) sawPending = true;
    });
    runSync(controller->testLatency());
    EXPECT_TRUE(sawPending);
    EXPECT_FALSE(controller->latencyTesting());
    EXPECT_FALSE(controller->latencyError());
    EXPECT_EQ(controller->latency(plain).state, LatencyState::measured);
    // A local target may answer in less than a millisecond, yet a measured delay must not be 0.
    EXPECT_GE(controller->latency(plain).millis, 1);
    // Probing this server would need a lease first. It is marked as untestable, which counts
    // neither as a measurement nor as an error of the check.
    EXPECT_EQ(controller->latency(leased).state, LatencyState::untestable);
    EXPECT_GT(target->requests, probesBefore);

    // The tunnel went on as it was.
    EXPECT_EQ(controller->update().phase, VpnPhase::connected);
    // The same process id shows that the check did not restart the helper under the running
    // tunnel.
    EXPECT_EQ(engine->helperProcessId(), helperPid);

    // A new server list starts without delays.
    runSync(controller->toggle());
    runSync(controller->clear());
    EXPECT_EQ(controller->latency(plain).state, LatencyState::none);
    EXPECT_EQ(controller->latency(leased).state, LatencyState::none);
}
