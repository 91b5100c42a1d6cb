// The engine on the real proxy core: the whole tunnel document, with its TUN
// inbound swapped for a local mixed inbound (a switch of test builds), run by
// the real root helper; a second real core on 127.0.0.1 plays the server. The
// engine's version gate, check, readiness wait, delay probes through the
// control API and traffic samples from the real "/connections" all run as in
// the application. (The tunnel with a TUN adapter runs in the network lab.)

#include "runtime/engine/desktop_engine.h"

#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "core_standin/standin_support.h"
#include "engine/engine_test_support.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/engine/core_support.h"
#include "runtime/latency/latency_check.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// A real core as a Shadowsocks server on 127.0.0.1.
class ServerCore {
public:
    bool start(const QString& core, const QString& folder, int port) {
        const QByteArray config = QStringLiteral(
            R"({"log":{"level":"warn"},"inbounds":[{"type":"shadowsocks","tag":"ss-in","listen":"127.0.0.1",)"
            R"("listen_port":%1,"method":"chacha20-ietf-poly1305","password":"lab-password"}],)"
            R"("outbounds":[{"type":"direct","tag":"direct"}]})").arg(port).toUtf8();
        QFile f(folder + QStringLiteral("/server.json"));
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write(config);
        f.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(core, {QStringLiteral("run"), QStringLiteral("-c"), f.fileName()});
        if (!process_.waitForStarted(5000)) return false;
        return waitUntil(
            [port] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, quint16(port));
                return socket.waitForConnected(100);
            },
            5s);
    }
    QByteArray output() { return process_.readAll(); }
    ~ServerCore() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

private:
    QProcess process_;
};

class RealCoreEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        core = realCore();
        if (core.isEmpty()) QUORVEL_SKIP_UNLESS_REQUIRED(realCoreMissing().toStdString());
        useFastTiming();
        timing().coreReady = 15s;
        timing().coreApi = 3s;
        timing().probeRequest = 5s;
        saved = settings();
        ASSERT_TRUE(root.isValid());
        temp = root.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(temp));
        environment.push_back(std::make_unique<EnvironmentVariable>("TMPDIR", temp.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("HOME", root.path().toUtf8()));
        environment.push_back(
            std::make_unique<EnvironmentVariable>("XDG_STATE_HOME", root.filePath(QStringLiteral("state")).toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE", core.toUtf8()));
        // The core's delay test takes HTTPS targets only (it puts its own
        // public default in place of a plain-HTTP one): the probe target is
        // local HTTPS under the test authority, which the core trusts
        // through Go's SSL_CERT_FILE.
        ASSERT_FALSE(testPki().caFile.isEmpty());
        environment.push_back(std::make_unique<EnvironmentVariable>("SSL_CERT_FILE", testPki().caFile.toUtf8()));
        forgetVpnDiagnosticsPath();
        target = std::make_unique<TestTarget>(true);
        web = std::make_unique<TestTarget>(false);
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target->port());
        settings().traceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(target->port());
    }
    void TearDown() override {
        qint64 helper = 0;
        if (engine) {
            runSync(engine->disconnect());
            helper = engine->helperProcessId();
            engine.reset();
        }
        // The helper ends with the engine (the application's session).
        EXPECT_TRUE(waitUntil([&] { return helper == 0 || !processRunning(helper); }, 5s)) << "the helper outlived the test";
        server.reset();
        if (!core.isEmpty()) EXPECT_TRUE(waitForNoProcessMentioning(root.path(), 5s)) << "a core outlived the test";
        waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
        forgetVpnDiagnosticsPath();
        settings() = saved;
        environment.clear();
    }

    QString core;
    QTemporaryDir root;
    QString temp;
    Settings saved;
    std::vector<std::unique_ptr<EnvironmentVariable>> environment;
    std::unique_ptr<TestTarget> target;  // HTTPS, for the delay probes
    std::unique_ptr<TestTarget> web;     // plain HTTP, for traffic through the local inbound
    std::unique_ptr<ServerCore> server;
    QList<VpnUpdate> updates;  // declared first: outlives the engine and its last report
    std::unique_ptr<DesktopEngine> engine;
};

}  // namespace

TEST_F(RealCoreEngineTest, VersionIsTheOneTheDocumentsTarget) {
    QProcess version;
    version.start(core, {QStringLiteral("version")});
    ASSERT_TRUE(version.waitForFinished(10000));
    const QString text = QString::fromUtf8(version.readAllStandardOutput());
    EXPECT_TRUE(supportedCoreVersion(text)) << text.toStdString();
    EXPECT_FALSE(submarineVersion(text)) << "the upstream core has no submarine";
}

TEST_F(RealCoreEngineTest, ConnectsProbesAndSamplesThroughTheControlApi) {
    const int serverPort = freeLocalPort();
    server = std::make_unique<ServerCore>();
    ASSERT_TRUE(server->start(core, root.path(), serverPort)) << server->output().toStdString();

    DesktopEngineOptions options;
    options.routingProbes = quietNetwork(QStringLiteral("127.0.0.1"));
    options.helper.elevation = HelperElevation::direct;
    const int inboundPort = freeLocalPort();
    options.testLocalInboundPort = inboundPort;
    engine = std::make_unique<DesktopEngine>(options);
    QObject::connect(engine.get(), &VpnEngine::updated, engine.get(), [this](const VpnUpdate& u) { updates.append(u); });

    const auto outbound = tryParseJson(QStringLiteral(
        R"({"type":"shadowsocks","tag":"Local SS","server":"127.0.0.1","server_port":%1,)"
        R"("password":"lab-password","method":"chacha20-ietf-poly1305"})").arg(serverPort).toUtf8());
    ASSERT_TRUE(outbound);
    try {
        runSync(engine->connect(ServerProfile(*outbound, std::nullopt), RoutingPolicy(std::nullopt, {})));
    } catch (const Error& e) {
        FAIL() << "connect: " << e.message().toStdString() << "\n" << engine->coreOutput().toStdString();
    }
    // The delay probe went through the proxy outbound to the server and on
    // to the target.
    ASSERT_FALSE(updates.isEmpty());
    EXPECT_EQ(updates.last().phase, VpnPhase::connected);
    EXPECT_TRUE(updates.last().delay);
    EXPECT_GE(target->requests, 1);

    // Traffic through the local inbound shows up in the samples the engine
    // reads from the real "/connections".
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(inboundPort)));
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<QNetworkReply> reply(
            network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/traffic").arg(web->port())))));
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10s));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
    }
    EXPECT_EQ(web->requests, 3);
    const bool sampled = waitUntil(
        [&] {
            for (const VpnUpdate& u : updates)
                if (u.uploadTotal > 0 && u.downloadTotal > 0) return true;
            return false;
        },
        10s);
    EXPECT_TRUE(sampled) << "no traffic sample with totals";
    EXPECT_TRUE(engine->sampleTimerActive());

    runSync(engine->disconnect());
    EXPECT_FALSE(engine->stateFolder());
}

TEST_F(RealCoreEngineTest, LatencyCheckMeasuresALocalServerAndTimesOutAClosedOne) {
    const int serverPort = freeLocalPort();
    server = std::make_unique<ServerCore>();
    ASSERT_TRUE(server->start(core, root.path(), serverPort)) << server->output().toStdString();
    const auto shadowsocks = [](int port) {
        return *tryParseJson(QStringLiteral(R"({"type":"shadowsocks","tag":"SS","server":"127.0.0.1","server_port":%1,)"
                                            R"("password":"lab-password","method":"chacha20-ietf-poly1305"})")
                                 .arg(port)
                                 .toUtf8());
    };
    timing().latencyProbe = 3s;
    LatencyCheck check;
    runSync(check.run({LatencyTarget{QStringLiteral("local"), shadowsocks(serverPort)},
                       LatencyTarget{QStringLiteral("closed"), shadowsocks(freeLocalPort())}}));
    ASSERT_FALSE(check.error()) << check.error()->toStdString();
    ASSERT_EQ(check.results().size(), 2);
    // The real core's URL test went through the Shadowsocks server to the
    // local HTTPS target.
    ASSERT_TRUE(check.results().value(QStringLiteral("local")).has_value());
    EXPECT_GE(*check.results().value(QStringLiteral("local")), 1);
    EXPECT_GE(target->requests, 1);
    EXPECT_FALSE(check.results().value(QStringLiteral("closed")).has_value());
    EXPECT_EQ(check.coreProcessId(), 0);
}
