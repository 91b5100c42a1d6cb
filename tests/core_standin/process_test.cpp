// The stand-in started as a separate program, the way the engine and the
// account channel start the core.
#include "core_standin/standin_support.h"
#include "support/testsupport.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <csignal>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

// apiConfig writes this into the core's config and the tests send it back through apiCall, so both
// sides have to read the same constant.
const QString kSecret = QStringLiteral("s3cret-value");

// Config for a run with a tun inbound and the control API. The route's final outbound is the tag
// "proxy", so the outbound passed in has to carry that tag. The log path is relative and lands in
// the directory the core is started in, which is where the tests read core.log.
Json apiConfig(quint16 apiPort, const Json& proxyOutbound) {
    Json doc = Json::parse(R"({"log": {"level": "info", "output": "core.log"},
        "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["198.18.0.1/30"], "auto_route": true, "strict_route": true, "stack": "system"}],
        "outbounds": [], "route": {"final": "proxy"}})");
    doc["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)},
                                        {"secret", kSecret.toStdString()},
                                        {"access_control_allow_origin", {"http://127.0.0.1"}}};
    doc["outbounds"].push_back(proxyOutbound);
    // A second outbound tagged "direct" gives rules and probes a way that avoids the proxy under
    // test.
    doc["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
    return doc;
}

// A syntactically full proxy entry for tests that need no real proxy server. Nothing in these
// tests listens on port 9, yet ProbeFailures expects a probe through this outbound to reach its
// local target.
Json directProxy() { return {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 9},
                             {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"}, {"tls", {{"enabled", true}, {"server_name", "x.test"}}}}; }

QString encoded(const QString& url) { return QString::fromUtf8(QUrl::toPercentEncoding(url)); }

// One request and the head of its answer on a fresh connection (blocking;
// only for exchanges that involve no server of this process).
QByteArray rawExchange(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty result stands for "could not connect"; callers compare with startsWith, so it fails
    // their expectation instead of passing unnoticed.
    if (!socket.waitForConnected(3000)) return {};
    socket.write(request);
    // Reading ends at the blank line after the headers, or when a wait yields no new data because
    // of the limit or a closed connection. The 3000 ms apply to each wait, not to the whole
    // exchange, and a partial answer is returned as it is.
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(3000)) answer += socket.readAll();
    return answer;
}

// Proves only that something accepts connections on the port. It serves the cases where waitForApi
// is no use: a config without a control API, and an API that is told to hang. Each attempt takes a
// new socket, so a refused one leaves no state behind.
bool waitForPort(quint16 port) {
    return waitUntil([port] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    });
}

// An HTTPS request to the service host through the account channel's
// authenticated proxy, the way the client sends it; the HTTP status or 0.
QCoro::Task<int> channelRequest(quint16 inboundPort, QString password) {
    // The manager lives in the coroutine's frame and so survives the suspensions below. Being new
    // for each call, it brings no cached credentials or open tunnel from an earlier request.
    QNetworkAccessManager manager;
    // With an HTTP proxy and an https URL, Qt opens a CONNECT tunnel first. The user name must
    // equal the one in the inbound's "users" entry.
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), inboundPort, QStringLiteral("quorvel"), password));
    QNetworkRequest request(QUrl(QStringLiteral("https://api.test/v1/ping")));
    // The TLS session to api.test runs inside the tunnel and is checked here, at the client, so
    // the client needs the test PKI's configuration too.
    request.setSslConfiguration(testPki().clientConfiguration());
    request.setTransferTimeout(8000);
    QNetworkReply* reply = manager.get(request);
    co_await reply;
    // When no HTTP answer arrives the attribute is an invalid QVariant, and toInt() turns that
    // into 0. This is how a failed tunnel shows up as status 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));  // out of the reply's signal before the manager goes
    co_return status;
}

TEST(StandinProcess, VersionReportsTheChosenBuild) {
    Scratch scratch;
    // The optional separates "variable not set" from "variable set to an empty value": the first
    // gives the default service build, the second the plain version, just as "none" does.
    const std::vector<std::tuple<const char*, std::optional<QString>, QString>> cases = {
        {"service build by default", std::nullopt, QStringLiteral("sing-box version 1.13.2-quorvel-submarine.7\n")},
        {"upstream build", QStringLiteral("none"), QStringLiteral("sing-box version 1.13.2\n")},
        {"empty suffix", QString(), QStringLiteral("sing-box version 1.13.2\n")},
        {"build without HTTP/2", QStringLiteral("-quorvel-submarine.6"), QStringLiteral("sing-box version 1.13.2-quorvel-submarine.6\n")},
        {"later build", QStringLiteral("-quorvel-submarine.12"), QStringLiteral("sing-box version 1.13.2-quorvel-submarine.12\n")},
    };
    for (const auto& [name, suffix, firstLine] : cases) {
        // The environment is fixed when a process starts, so each row needs a process of its own.
        CoreProcess core;
        QHash<QString, QString> env;
        if (suffix) env.insert(QStringLiteral("QUORVEL_CORE_BUILD_SUFFIX"), *suffix);
        ASSERT_EQ(core.runToEnd({QStringLiteral("version")}, scratch.dir.path(), env), 0) << name;
        // Only the first line is compared, but its newline is part of the expectation. Without it,
        // "sing-box version 1.13.2" would also match the builds that carry a suffix.
        EXPECT_TRUE(core.standardOutput().startsWith(firstLine.toUtf8())) << name << ": " << core.standardOutput().toStdString();
    }
    CoreProcess failing;
    EXPECT_EQ(failing.runToEnd({QStringLiteral("version")}, scratch.dir.path(), {{QStringLiteral("QUORVEL_CORE_VERSION_EXIT"), QStringLiteral("3")}}), 3);
    EXPECT_TRUE(failing.standardOutput().isEmpty());
}

TEST(StandinProcess, CheckExitCodeAndFirstProblemOnStandardError) {
    Scratch scratch;
    // The file has to exist before the first check, because the valid config names it as a local
    // rule set. The path there is relative and resolves against the scratch directory the core
    // runs in.
    writeExampleRuleSet(scratch.path(QStringLiteral("sites.srs")));
    Json valid = apiConfig(9090, directProxy());
    valid["route"]["rule_set"] = Json::array({{{"type", "local"}, {"tag", "local-sites"}, {"format", "binary"}, {"path", "sites.srs"}}});
    // The cases below edit this rule at index 0, and their expected messages name it as
    // route.rules[0].
    valid["route"]["rules"] = Json::array({{{"rule_set", {"local-sites"}}, {"outbound", "direct"}}});
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // Compared with the whole of standard error, and it also decides the exit code: empty
        // means the check passes with 0, anything else means 1.
        QByteArray stderrStart;
    };
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, {}},
        {"unknown key", [](Json& d) { d["route"]["rules"][0]["foo"] = true; },
         "FATAL[0000] decode config at config.json: route.rules[0].foo: json: unknown field \"foo\"\n"},
        {"missing rule-set tag", [](Json& d) { d["route"]["rules"][0]["rule_set"] = {"local-networks"}; },
         "FATAL[0000] route.rules[0]: rule-set not found: local-networks\n"},
        {"wrong type", [](Json& d) { d["inbounds"][0]["auto_route"] = 1; },
         "FATAL[0000] decode config at config.json: inbounds[0].auto_route: json: cannot unmarshal number 1 into Go value of type bool\n"},
    };
    for (const Case& c : cases) {
        // Each case changes a copy, so one broken config cannot leak into the next.
        Json doc = valid;
        c.change(doc);
        scratch.writeJson(QStringLiteral("config.json"), doc);
        CoreProcess core;
        const int code = core.runToEnd({QStringLiteral("check"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path());
        EXPECT_EQ(code, c.stderrStart.isEmpty() ? 0 : 1) << c.name;
        EXPECT_EQ(core.standardError(), c.stderrStart) << c.name;
        EXPECT_TRUE(core.standardOutput().isEmpty()) << c.name;
    }
    // The last case left a broken config.json on disk. Writing the valid one back ensures that the
    // rejection below comes from the environment variable alone.
    scratch.writeJson(QStringLiteral("config.json"), valid);
    CoreProcess rejecting;
    EXPECT_EQ(rejecting.runToEnd({QStringLiteral("check"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path(),
                                 {{QStringLiteral("QUORVEL_CORE_CHECK_FAIL"), QStringLiteral("decode config: injected")}}),
              1);
    EXPECT_EQ(rejecting.standardError(), QByteArray("FATAL[0000] decode config: injected\n"));
}

TEST(StandinProcess, ControlApiAnswersWithTheSecretAndProbesThroughAnHttpOutbound) {
    Scratch scratch;
    TestTarget target(/*tls=*/true);
    TestProxy proxy;
    const quint16 apiPort = freePort();
    // The outbound points at the test proxy with credentials, so the probe further down can be
    // followed on the proxy's side.
    scratch.writeJson(QStringLiteral("config.json"),
                      apiConfig(apiPort, {{"type", "http"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", proxy.port()},
                                          {"username", "u"}, {"password", "p"}}));
    CoreProcess core;
    core.start({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path(),
               {{QStringLiteral("QUORVEL_CORE_CA_FILE"), testPki().caFile}});
    // The process needs time to open its port. If it never answers, the rest would only repeat the
    // same failure, so the test stops here and prints the core's own error.
    ASSERT_TRUE(waitForApi(apiPort, kSecret)) << core.standardError().toStdString();

    // Every route wants the secret; a wrong one and a missing one look the same.
    for (const QString& path : {QStringLiteral("/version"), QStringLiteral("/connections"), QStringLiteral("/proxies/proxy/delay?timeout=6000")}) {
        for (const QString& secret : {QString(), QStringLiteral("wrong")}) {
            // The delay route is among the refused paths, and the proxy's target list later holds
            // a single entry, so a refused request must not start a probe.
            const HttpResult r = apiCall(apiPort, path, secret);
            EXPECT_EQ(r.status, 401) << path.toStdString();
            EXPECT_EQ(r.body, QByteArray("{\"message\":\"Unauthorized\"}\n"));
            EXPECT_EQ(r.contentType, QByteArray("application/json"));
        }
    }
    const HttpResult version = apiCall(apiPort, QStringLiteral("/version"), kSecret);
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, QByteArray("{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.13.2\"}\n"));

    // The baseline for the counters: version and refused requests have been answered by now, and
    // the totals must still be zero because no traffic has passed an outbound.
    const HttpResult idle = apiCall(apiPort, QStringLiteral("/connections"), kSecret);
    ASSERT_EQ(idle.status, 200);
    const Json before = Json::parse(idle.body.toStdString());
    EXPECT_EQ(before["connections"], Json::array());
    EXPECT_EQ(before["downloadTotal"], 0);
    EXPECT_EQ(before["uploadTotal"], 0);

    const QString probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target.port());
    const HttpResult delay = apiCall(apiPort, QStringLiteral("/proxies/proxy/delay?timeout=6000&url=") + encoded(probeUrl), kSecret);
    ASSERT_EQ(delay.status, 200) << delay.body.toStdString();
    const Json delayBody = Json::parse(delay.body.toStdString());
    // Checked with ASSERT because get<int>() below relies on a numeric value. A local probe can
    // take less than a millisecond, yet the reported delay must not drop to 0.
    ASSERT_TRUE(delayBody["delay"].is_number_integer());
    EXPECT_GE(delayBody["delay"].get<int>(), 1);
    // The probe really went through the configured proxy to the target.
    EXPECT_EQ(proxy.targets, QStringList{QStringLiteral("127.0.0.1:%1").arg(target.port())});
    // value(0) gives an empty array when nothing was recorded, so the comparison fails without an
    // out-of-range access. For "u:p" the expected header value is "Basic dTpw".
    EXPECT_EQ(proxy.credentials.value(0), QByteArray("Basic ") + QByteArray("u:p").toBase64());
    // Exactly one request may arrive, and it must be a HEAD.
    EXPECT_EQ(target.methods, QList<QByteArray>{"HEAD"});

    const HttpResult after = apiCall(apiPort, QStringLiteral("/connections"), kSecret);
    ASSERT_EQ(after.status, 200);
    const Json counters = Json::parse(after.body.toStdString());
    // The bounds are loose on purpose of the comparison: the exact size of a TLS handshake varies,
    // while zero or a handful of bytes would mean the probe was not counted.
    EXPECT_GT(counters["downloadTotal"].get<qint64>(), 500);  // at least the TLS handshake
    EXPECT_GT(counters["uploadTotal"].get<qint64>(), 100);
    EXPECT_TRUE(counters["connections"].is_array());

    // The timeout is valid here, so the unknown tag alone decides the answer.
    EXPECT_EQ(apiCall(apiPort, QStringLiteral("/proxies/nobody/delay?timeout=5000"), kSecret).body,
              QByteArray("{\"message\":\"Resource not found\"}\n"));
    // The timeout is required, must be a number and has an upper limit: 40000 is refused, while
    // 6000 above is accepted.
    for (const QString& bad : {QStringLiteral("/proxies/proxy/delay"), QStringLiteral("/proxies/proxy/delay?timeout=abc"),
                               QStringLiteral("/proxies/proxy/delay?timeout=40000")}) {
        const HttpResult r = apiCall(apiPort, bad, kSecret);
        EXPECT_EQ(r.status, 400) << bad.toStdString();
        EXPECT_EQ(r.body, QByteArray("{\"message\":\"Body invalid\"}\n"));
    }
    // Sent without a secret: an unknown path answers 404 where a known route would answer 401.
    const HttpResult unrouted = apiCall(apiPort, QStringLiteral("/no/such/path"));
    EXPECT_EQ(unrouted.status, 404);
    EXPECT_EQ(unrouted.body, QByteArray("404 page not found\n"));

    // A target that refuses: the probe fails quickly with 503.
    const quint16 closed = freePort();
    // This probe uses the "direct" outbound, so the refusal comes from the closed port itself and
    // not from the test proxy.
    const HttpResult refused = apiCall(
        apiPort, QStringLiteral("/proxies/direct/delay?timeout=3000&url=") + encoded(QStringLiteral("https://127.0.0.1:%1/").arg(closed)), kSecret);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, QByteArray("{\"message\":\"An error occurred in the delay test\"}\n"));
}

TEST(StandinProcess, AccountChannelForwardsOnlyTheServiceHost) {
    Scratch scratch;
    TestTarget service(/*tls=*/true);
    TestProxy gateway(/*tls=*/true);
    // The gateway is asked for api.test:443 but connects to the local service, so the name never
    // has to resolve and the service can use any free port.
    gateway.redirects.insert(QStringLiteral("api.test:443"), QStringLiteral("127.0.0.1:%1").arg(service.port()));
    const quint16 inboundPort = freePort();
    const QString password = QStringLiteral("c2RcsxK7v3NqtlB0f2WslnO5j3YsfpE0c5MzaeD1ANX=");
    // The first rule needs both the domain and the port to match; whatever it does not match falls
    // through to the reject rule, so the order of the two matters.
    Json doc = Json::parse(R"({"log": {"level": "warn", "timestamp": true}, "inbounds": [{"type": "http", "listen": "127.0.0.1"}],
        "outbounds": [{"type": "http", "tag": "account", "server": "127.0.0.1", "tls": {"enabled": true, "server_name": "gw.test"}, "connect_timeout": "8s"}],
        "route": {"auto_detect_interface": true, "rules": [{"domain": ["api.test"], "port": [443], "outbound": "account"}, {"action": "reject"}]}})");
    doc["log"]["output"] = scratch.path(QStringLiteral("proxy.log")).toStdString();
    doc["inbounds"][0]["listen_port"] = inboundPort;
    doc["inbounds"][0]["users"] = Json::array({{{"username", "quorvel"}, {"password", password.toStdString()}}});
    doc["outbounds"][0]["server_port"] = gateway.port();
    scratch.writeJson(QStringLiteral("config.json"), doc);
    CoreProcess core;
    core.start({QStringLiteral("run"), QStringLiteral("-c"), scratch.path(QStringLiteral("config.json"))}, scratch.dir.path(),
               {{QStringLiteral("QUORVEL_CORE_CA_FILE"), testPki().caFile}});
    // This config has no control API to ask, so an accepted connection is the sign that the core
    // is up.
    ASSERT_TRUE(waitForPort(inboundPort));

    // Ends with the line break of its own header line only; the requests below add the empty line
    // that closes the head.
    const QByteArray auth = "Proxy-Authorization: Basic " + (QByteArrayLiteral("quorvel:") + password.toUtf8()).toBase64() + "\r\n";
    const QByteArray noCredentials = rawExchange(inboundPort, "CONNECT api.test:443 HTTP/1.1\r\nHost: api.test:443\r\n\r\n");
    EXPECT_TRUE(noCredentials.startsWith("HTTP/1.1 407 ")) << noCredentials.toStdString();
    EXPECT_TRUE(noCredentials.contains("Proxy-Authenticate: Basic"));
    const QByteArray wrongPassword = rawExchange(
        inboundPort, "CONNECT api.test:443 HTTP/1.1\r\nProxy-Authorization: Basic " + QByteArray("quorvel:x").toBase64() + "\r\n\r\n");
    EXPECT_TRUE(wrongPassword.startsWith("HTTP/1.1 407 "));
    // Each target misses the rule in a different way: another host, the right host on another
    // port, and an address in place of the name. The credentials are valid, so the 403 can only
    // come from routing.
    for (const QByteArray& refused : {QByteArray("other.test:443"), QByteArray("api.test:8443"), QByteArray("127.0.0.1:443")}) {
        const QByteArray answer = rawExchange(inboundPort, "CONNECT " + refused + " HTTP/1.1\r\n" + auth + "\r\n");
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 403 ")) << refused.toStdString() << ": " << answer.toStdString();
    }
    // Must come before the first real request: it shows that neither the missing credentials nor
    // the refused targets caused a connection to the gateway.
    EXPECT_TRUE(gateway.targets.isEmpty());

    // The way the client uses the channel: an HTTPS request to the service
    // through the authenticated proxy (Qt answers the 407 challenge itself).
    EXPECT_EQ(runSync(channelRequest(inboundPort, password)), 204);
    // One entry although the client is challenged first, because an unauthenticated CONNECT ends
    // at the inbound and is not passed on.
    EXPECT_EQ(gateway.targets, QStringList{QStringLiteral("api.test:443")});
    EXPECT_EQ(service.requests, 1);

    // A busy gateway: the request fails and the core's log names the answer.
    gateway.answerStatus = 429;
    EXPECT_EQ(runSync(channelRequest(inboundPort, password)), 0);
    // The log is written by another process, so its line may appear a little after the client has
    // seen the failure; hence the polling.
    EXPECT_TRUE(waitUntil([&] { return scratch.read(QStringLiteral("proxy.log")).contains("429 Too Many Requests"); }))
        << scratch.read(QStringLiteral("proxy.log")).toStdString();
}

TEST(StandinProcess, AccountChannelLogsAnUntrustedGateway) {
    Scratch scratch;
    TestProxy gateway(/*tls=*/true);
    const quint16 inboundPort = freePort();
    Json doc = Json::parse(R"({"log": {"level": "warn", "output": "proxy.log"}, "inbounds": [{"type": "http", "listen": "127.0.0.1"}],
        "outbounds": [{"type": "http", "tag": "account", "server": "127.0.0.1", "tls": {"enabled": true, "server_name": "gw.test"}}],
        "route": {"rules": [{"domain": ["api.test"], "port": [443], "outbound": "account"}, {"action": "reject"}]}})");
    doc["inbounds"][0]["listen_port"] = inboundPort;
    doc["outbounds"][0]["server_port"] = gateway.port();
    scratch.writeJson(QStringLiteral("config.json"), doc);
    // Started with no CA file, so the gateway's certificate has no known issuer for the core.
    CoreProcess core;  // without the test authority
    core.start({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path());
    ASSERT_TRUE(waitForPort(inboundPort));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, inboundPort);
    ASSERT_TRUE(client.waitForConnected(3000));
    // No Proxy-Authorization header: the inbound in this config lists no users.
    client.write("CONNECT api.test:443 HTTP/1.1\r\n\r\n");
    // rawExchange would block here. The gateway is a server of this process and must take part in
    // the TLS handshake before the core can answer. A dropped connection ends the wait as well.
    ASSERT_TRUE(waitUntil([&] { return client.bytesAvailable() > 0 || client.state() != QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(client.readAll().startsWith("HTTP/1.1 502 "));
    // Read once, without polling, so the core has to write the log line before it sends the 502.
    EXPECT_TRUE(scratch.read(QStringLiteral("proxy.log")).contains("x509: certificate signed by unknown authority"))
        << scratch.read(QStringLiteral("proxy.log")).toStdString();
}

// Shared set-up for tests that make the core misbehave through environment variables. Members are
// destroyed in reverse order, so the process object goes before the scratch directory it works in.
class StandinFaults : public ::testing::Test {
protected:
    // Writes the config first and then starts the core, without waiting for it. Each test picks
    // the wait that fits: waitForExit when the start should fail, waitForPort when the API hangs,
    // waitForApi otherwise.
    void startCore(const QHash<QString, QString>& env, const Json& outbound = directProxy()) {
        apiPort = freePort();
        scratch.writeJson(QStringLiteral("config.json"), apiConfig(apiPort, outbound));
        core.start({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path(), env);
    }
    Scratch scratch;
    CoreProcess core;
    // Stays 0 until startCore picks a port.
    quint16 apiPort = 0;
};

TEST_F(StandinFaults, ExitAtStartWithTheChosenLogLine) {
    startCore({{QStringLiteral("QUORVEL_CORE_START_FAIL"), QStringLiteral("start inbound/tun[tun-in]: configure tun interface: permission denied")}});
    ASSERT_TRUE(core.waitForExit(5000));
    EXPECT_EQ(core.exitCode(), 1);
    // The injected text gets the prefix "FATAL[0000] start service: ", and the same single line
    // must stand in both standard error and core.log.
    const QByteArray expected = "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: permission denied\n";
    EXPECT_EQ(core.standardError(), expected);
    EXPECT_EQ(scratch.read(QStringLiteral("core.log")), expected);
}

TEST_F(StandinFaults, PortInUseStopsTheStart) {
    QTcpServer occupant;
    // Port 0 lets the system choose a free port, and the listener stays open to the end of the
    // test, so the core's own bind must fail.
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    scratch.writeJson(QStringLiteral("config.json"), apiConfig(occupant.serverPort(), directProxy()));
    ASSERT_EQ(core.runToEnd({QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("config.json")}, scratch.dir.path()), 1);
    // Checked in two pieces because the port number between them differs from run to run.
    EXPECT_TRUE(core.standardError().contains("start clash-server: external controller listen error: listen tcp 127.0.0.1:"));
    EXPECT_TRUE(core.standardError().contains("bind: address already in use"));
}

TEST_F(StandinFaults, DiesAfterTheChosenTime) {
    startCore({{QStringLiteral("QUORVEL_CORE_EXIT_AFTER"), QStringLiteral("0.5")},
               {QStringLiteral("QUORVEL_CORE_EXIT_LOG"), QStringLiteral("panic: runtime error")},
               {QStringLiteral("QUORVEL_CORE_EXIT_CODE"), QStringLiteral("2")}});
    // The API has to answer before the chosen time runs out; this separates a core that dies while
    // running from one that never started.
    ASSERT_TRUE(waitForApi(apiPort, kSecret));
    ASSERT_TRUE(core.waitForExit(5000));
    EXPECT_EQ(core.exitCode(), 2);
    EXPECT_TRUE(core.standardError().contains("FATAL[0000] panic: runtime error"));
}

TEST_F(StandinFaults, ApiThatNeverAnswersAndApiSwitchedWhileRunning) {
    // A running process cannot be given new environment variables, so the variable names a file
    // that the test can rewrite while the core runs.
    const QString faults = scratch.path(QStringLiteral("faults"));
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_API=hang\n");
    startCore({{QStringLiteral("QUORVEL_CORE_FAULTS_FILE"), faults}});
    ASSERT_TRUE(waitForPort(apiPort));
    // The client gives up after 600 ms, and status 0 means that no answer came.
    const HttpResult silent = apiCall(apiPort, QStringLiteral("/version"), kSecret, "GET", 600);
    EXPECT_EQ(silent.status, 0);
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_API=error\n");
    // There is no wait between rewriting the file and asking, so the core must take up the new
    // content by the very next request.
    EXPECT_EQ(apiCall(apiPort, QStringLiteral("/version"), kSecret).status, 500);
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_API=normal\n");
    EXPECT_EQ(apiCall(apiPort, QStringLiteral("/version"), kSecret).status, 200);
}

TEST_F(StandinFaults, ProbeFailures) {
    TestTarget target;
    const QString probe = QStringLiteral("/proxies/proxy/delay?timeout=2000&url=") + encoded(QStringLiteral("http://ignored.test/"));
    const QString faults = scratch.path(QStringLiteral("faults"));
    // With 1, the first probe succeeds and the second fails. The file is written before the start
    // so that the limit holds from the first probe on.
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_PROBE_FAIL_AFTER=1\n");
    // An http:// URL is replaced by the default target, here a local one.
    startCore({{QStringLiteral("QUORVEL_CORE_DEFAULT_PROBE_URL"), QStringLiteral("http://127.0.0.1:%1/generate_204").arg(target.port())},
               {QStringLiteral("QUORVEL_CORE_FAULTS_FILE"), faults}});
    ASSERT_TRUE(waitForApi(apiPort, kSecret));
    EXPECT_EQ(apiCall(apiPort, probe, kSecret).status, 200);
    EXPECT_EQ(target.requests, 1);
    EXPECT_EQ(apiCall(apiPort, probe, kSecret).status, 503);
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_PROBE=timeout\n");
    // The short timeout keeps the simulated stall brief. A probe that runs out of time gives 504,
    // whereas a failed one gives 503.
    const HttpResult timeout = apiCall(apiPort, QStringLiteral("/proxies/proxy/delay?timeout=200"), kSecret);
    EXPECT_EQ(timeout.status, 504);
    EXPECT_EQ(timeout.body, QByteArray("{\"message\":\"Timeout\"}\n"));
    scratch.write(QStringLiteral("faults"), "QUORVEL_CORE_PROBE=fail\n");
    EXPECT_EQ(apiCall(apiPort, probe, kSecret).status, 503);
    // Still the one request from the first probe: the injected failures are answered without
    // contacting the target.
    EXPECT_EQ(target.requests, 1);
}

TEST_F(StandinFaults, CountersGrowAndRestart) {
    startCore({{QStringLiteral("QUORVEL_CORE_TRAFFIC"), QStringLiteral("1000000")},
               {QStringLiteral("QUORVEL_CORE_RESET_COUNTERS_EVERY"), QStringLiteral("3")}});
    ASSERT_TRUE(waitForApi(apiPort, kSecret));
    auto sample = [&] { return Json::parse(apiCall(apiPort, QStringLiteral("/connections"), kSecret).body.toStdString()); };
    // A condition that is never true turns waitUntil into a plain pause of 300 ms, during which
    // the simulated traffic adds up.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    const Json first = sample();
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    const Json second = sample();
    const Json third = sample();  // the third answer starts again from zero
    // The lines below index element 0, so the test must stop here if the list is empty.
    ASSERT_EQ(first["connections"].size(), 1u);
    EXPECT_EQ(first["connections"][0]["chains"], Json::array({"proxy"}));
    EXPECT_GT(first["downloadTotal"].get<qint64>(), 0);
    EXPECT_GT(second["downloadTotal"].get<qint64>(), first["downloadTotal"].get<qint64>());
    EXPECT_GT(second["connections"][0]["download"].get<qint64>(), first["connections"][0]["download"].get<qint64>());
    // The reset has to cover the total and the connection's own counter alike, as the next line
    // checks.
    EXPECT_LT(third["downloadTotal"].get<qint64>(), second["downloadTotal"].get<qint64>());
    EXPECT_LT(third["connections"][0]["download"].get<qint64>(), second["connections"][0]["download"].get<qint64>());
}

TEST_F(StandinFaults, StopsCleanlyOnSigterm) {
    startCore({});
    ASSERT_TRUE(waitForApi(apiPort, kSecret));
    ::kill(pid_t(core.pid()), SIGTERM);
    ASSERT_TRUE(core.waitForExit(3000));
    // QProcess reports CrashExit for a process killed by an unhandled signal, so NormalExit shows
    // that the core caught SIGTERM and ended by itself.
    EXPECT_EQ(core.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(core.exitCode(), 0);
    // Read only after the exit, when the closing line must already be in the file. The parts of
    // each line that vary are left out of the comparison.
    const QByteArray log = scratch.read(QStringLiteral("core.log"));
    EXPECT_TRUE(log.contains("] sing-box started (")) << log.toStdString();
    EXPECT_TRUE(log.contains("] sing-box closed"));
}

}  // namespace
}  // namespace quorvel::test
