// The service client against the service stand-in (its gateway reached
// through a real channel core, the core stand-in) and a plain HTTPS server.
#include "account/client/service_client.h"
#include "account_client/client_test_support.h"
#include "common/bounded_log.h"
#include "common/settings.h"
#include "common/timing.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

// How one exchange ended. If no response came, status stays 0; if the body failed after the head,
// status is already set and kind, timedOut or tooLarge tells what stopped it.
struct Outcome {
    int status = 0;
    QByteArray body;
    std::optional<ServiceClientError::Kind> kind;
    QString message;
    bool timedOut = false;
    bool tooLarge = false;
};

// Turns the client's exceptions into plain fields so that tests can compare them. The request is
// taken by value because the coroutine may outlive the caller's expression; the client is only
// pointed to and must live until the task ends. Errors of other types pass through.
QCoro::Task<Outcome> exchange(AccountProxyClient* client, ServiceRequest request) {
    Outcome out;
    try {
        ServiceResponse response = co_await client->send(request);
        out.status = response.status();
        out.body = co_await response.readAll();
    } catch (const ServiceClientError& e) {
        out.kind = e.kind();
        out.message = e.message();
    } catch (const ServiceTimeoutError& e) {
        out.timedOut = true;
        out.message = e.message();
    } catch (const ServiceBodyTooLargeError& e) {
        out.tooLarge = true;
        out.message = e.message();
    }
    co_return out;
}

Outcome run(AccountProxyClient& client, ServiceRequest request) { return runSync(exchange(&client, std::move(request))); }

ServiceRequest get(const QString& url) {
    ServiceRequest r;
    r.url = QUrl(url);
    return r;
}

// Failure words of the channel events, in the order of the log. An empty list means no channel
// failure was recorded.
QList<QString> channelWords(const QList<Json>& records) {
    QList<QString> words;
    for (const Json& r : records)
        if (r.value("event", "") == "channel") words << jsonText(r.value("failure", Json()));
    return words;
}

// The environment is shared by the whole suite, while the client is a member and therefore new for
// each test. That is why channelStarts() can be compared with exact numbers.
class ServiceClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env = new test::ServiceEnvironment(); }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(env->ok());
        test::useFastTiming();
        env->reset();
        env->clearDiagnostics();
    }
    // Also runs after tests that have already closed or shut down the client, so shutdown() has to
    // bear being called twice.
    void TearDown() override { runSync(client.shutdown()); }

    QString service(const QString& path) const { return settings().serviceBaseUrl + path; }
    void knobs(const Json& values) { env->standin().admin("POST", QStringLiteral("/admin/config"), values); }
    // Looks below the launcher, since the core is its descendant. Gives 0 if no core runs, which
    // the tests rule out before using the pid.
    qint64 corePid() const { return test::descendantRunning(client.channelLauncherPid(), "sing-box"); }

    static inline test::ServiceEnvironment* env = nullptr;
    AccountProxyClient client;
};

}  // namespace

// One client goes through a first start, reuse of the running channel, a refusal by the gateway
// and a restart. The later counts build on the earlier stages, so the order matters.
TEST_F(ServiceClientTest, ServiceHostOnlyThroughTheChannel) {
    // The direct path to the service host does not work at all here...
    QNetworkAccessManager direct;
    direct.setProxy(QNetworkProxy::NoProxy);
    const auto plain = test::runRequest(direct, QNetworkRequest(QUrl(service(QStringLiteral("/api/info")))), "GET");
    EXPECT_NE(plain.error, QNetworkReply::NoError);
    // Status 0 together with an error means that no HTTP answer came back at all.
    EXPECT_EQ(plain.status, 0);

    // ...yet the client reaches it, through the channel and the gateway.
    const Outcome info = run(client, get(service(QStringLiteral("/api/info"))));
    ASSERT_EQ(info.status, 200) << info.message.toStdString();
    EXPECT_TRUE(tryParseJson(info.body)->contains("vpn_ready"));
    EXPECT_TRUE(client.channelUp());
    EXPECT_EQ(client.channelStarts(), 1);
    EXPECT_TRUE(QFile::exists(client.channelFolder() + QStringLiteral("/config.json")));
    EXPECT_TRUE(QFileInfo(client.channelFolder()).fileName().startsWith(QStringLiteral("quorvel-account-")));

    // The service conventions: headers, POST with a compact JSON body.
    ServiceRequest post = get(service(QStringLiteral("/api/desktop/auth/email")));
    Json body = Json::object();
    body["email"] = "user@example.com";
    post.json = body;
    post.bearer = QStringLiteral("tok");
    EXPECT_EQ(run(client, post).status, 200);
    const auto seen = env->serviceRequests();
    // Just the two requests of the client: the direct attempt above left no entry in the service's
    // log.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "Quorvel-Client/0.6.26");
    EXPECT_EQ(seen[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(seen[1]["method"], "POST");
    EXPECT_EQ(seen[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer tok");
    // Compared as text, so a space after the colon or any other formatting would fail here.
    EXPECT_EQ(seen[1]["body"], R"({"email":"user@example.com"})");
    const auto tunnels = env->gatewayRequests();
    ASSERT_FALSE(tunnels.empty());
    // The gateway logs the tunnel's target as its path, host and port together, which shows that
    // the client asked for the service host itself.
    EXPECT_EQ(tunnels[0]["path"], toStd(env->serviceHost() + QStringLiteral(":443")));

    // The gateway refuses: the request fails; nothing reaches the service by
    // another way, and the channel is discarded.
    Json refuse = Json::object();
    // Makes the gateway answer tunnel requests with 403 until the knob is set back to 0 further
    // down.
    refuse["gateway_connect_status"] = 403;
    knobs(refuse);
    const Outcome refused = run(client, get(service(QStringLiteral("/api/info"))));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.kind, ServiceClientError::Kind::channel);
    EXPECT_TRUE(refused.message.startsWith(QStringLiteral("Account channel "))) << refused.message.toStdString();
    // Still the two from before: the refused request did not get to the service.
    EXPECT_EQ(env->serviceRequests().size(), 2);
    EXPECT_FALSE(client.channelUp());
    EXPECT_FALSE(channelWords(env->diagnostics()).isEmpty());

    // The next request starts a fresh channel.
    refuse["gateway_connect_status"] = 0;
    knobs(refuse);
    EXPECT_EQ(run(client, get(service(QStringLiteral("/api/info")))).status, 200);
    // One start for the first two requests and one after the refusal.
    EXPECT_EQ(client.channelStarts(), 2);
}

TEST_F(ServiceClientTest, OtherHostsGoDirectNeverThroughASystemProxy) {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 9));
    const Outcome direct = run(client, get(env->standin().url(QStringLiteral("/api/info"))));
    // Put back before the checks, because the setting is global to the process and would affect
    // later tests.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    EXPECT_EQ(direct.status, 200) << direct.message.toStdString();
    // A host other than the service host needs no channel, so none is started.
    EXPECT_EQ(client.channelStarts(), 0);
    EXPECT_FALSE(client.channelUp());
    EXPECT_TRUE(env->gatewayRequests().empty());
}

TEST_F(ServiceClientTest, WrongServiceOriginStartsNothing) {
    const QString host = env->serviceHost();
    // Each address names the right host but breaks one rule: plain http, a port other than the
    // default, or a user name.
    for (const QString& url : {QStringLiteral("http://%1/api/info").arg(host), QStringLiteral("https://%1:8443/api/info").arg(host),
                               QStringLiteral("https://user@%1/api/info").arg(host)}) {
        const Outcome out = run(client, get(url));
        EXPECT_EQ(out.kind, ServiceClientError::Kind::invalidOrigin) << url.toStdString();
        EXPECT_EQ(out.message, QStringLiteral("Invalid account origin"));
    }
    EXPECT_EQ(client.channelStarts(), 0);
    // Upper case and a trailing dot still name the same host, whereas a subdomain is a different
    // one.
    EXPECT_TRUE(AccountProxyClient::isServiceHost(QUrl(QStringLiteral("https://%1./x").arg(host.toUpper()))));
    EXPECT_FALSE(AccountProxyClient::isServiceHost(QUrl(QStringLiteral("https://x.%1/x").arg(host))));
}

TEST_F(ServiceClientTest, ConcurrentRequestsShareOneStart) {
    std::optional<Outcome> a, b;
    auto first = [&]() -> QCoro::Task<void> { a = co_await exchange(&client, get(service(QStringLiteral("/api/info")))); };
    auto second = [&]() -> QCoro::Task<void> { b = co_await exchange(&client, get(service(QStringLiteral("/api/info")))); };
    // QCoro tasks start running when called, so the first is already waiting for the channel when
    // the second asks for it.
    first();
    second();
    // The lambdas write to the locals by reference, so both must have finished before the test
    // returns.
    ASSERT_TRUE(waitUntil([&] { return a && b; }, 20s));
    EXPECT_EQ(a->status, 200) << a->message.toStdString();
    EXPECT_EQ(b->status, 200) << b->message.toStdString();
    // Two separate starts would give 2 here.
    EXPECT_EQ(client.channelStarts(), 1);
}

// A channel whose core cannot be found fails before it ever waits; every
// request says so, and a later one tries again.
TEST_F(ServiceClientTest, MissingCoreFailsEveryRequestWithoutWaiting) {
    const QByteArray saved = qgetenv("QUORVEL_CORE");
    qputenv("QUORVEL_CORE", "/nonexistent/sing-box");
    const QString old = QDir::currentPath();
    QTemporaryDir empty;
    // An empty working folder, so that no core can be found relative to the current one.
    QDir::setCurrent(empty.path());
    // The second round checks that the first failure does not leave the client stuck: its requests
    // must end with the same message too.
    for (int round = 0; round < 2; ++round) {
        std::optional<QString> a, b;
        auto one = [&](std::optional<QString>* into) -> QCoro::Task<void> {
            try {
                co_await client.send(get(service(QStringLiteral("/api/info"))));
                *into = QStringLiteral("answered");
            } catch (const Error& e) {
                *into = e.message();
            }
        };
        one(&a);
        one(&b);
        // Both callers must hear of the failure, not just the one whose request began the start.
        ASSERT_TRUE(waitUntil([&] { return a && b; }, 5s));
        EXPECT_EQ(*a, QStringLiteral("Не найден VPN-модуль. Переустановите приложение."));
        EXPECT_EQ(*b, *a);
    }
    QDir::setCurrent(old);
    qputenv("QUORVEL_CORE", saved);
}

TEST_F(ServiceClientTest, KilledCoreMeansANewChannel) {
    ASSERT_EQ(run(client, get(service(QStringLiteral("/api/info")))).status, 200);
    const int oldPort = client.channelPort();
    const QString oldFolder = client.channelFolder();
    const qint64 core = corePid();
    // Has to be an ASSERT: kill() with pid 0 would signal the test's own process group.
    ASSERT_GT(core, 0);
    ::kill(pid_t(core), SIGKILL);
    // No request is sent here, so the client must notice the end of its core by itself.
    EXPECT_TRUE(waitUntil([&] { return !client.channelUp(); }, 5s));
    // The folder of the dead channel is removed as well, before any new channel is asked for.
    EXPECT_TRUE(waitUntil([&] { return !QDir(oldFolder).exists(); }, 5s));
    ASSERT_EQ(run(client, get(service(QStringLiteral("/api/info")))).status, 200);
    EXPECT_EQ(client.channelStarts(), 2);
    // The old port was read before the kill; a new one shows that the second request did not reuse
    // the dead channel.
    EXPECT_NE(client.channelPort(), oldPort);
}

TEST_F(ServiceClientTest, ErrorWhileReadingDiscardsTheChannel) {
    Json rule = Json::object();
    rule["path"] = "/api/info";
    rule["truncate_after"] = 5;
    // The rule applies to one request, so it cannot affect anything sent later.
    rule["times"] = 1;
    env->standin().admin("POST", QStringLiteral("/admin/rules"), rule);
    const Outcome out = run(client, get(service(QStringLiteral("/api/info"))));
    // The answer breaks off while it is being read, and that still counts as a failure of the
    // channel, not of the network.
    EXPECT_EQ(out.kind, ServiceClientError::Kind::channel) << out.message.toStdString();
    EXPECT_EQ(out.message, QStringLiteral("Account channel gateway_reset"));
    EXPECT_FALSE(client.channelUp());
    // Exactly one record, with the same word as in the message: a single failure must not be
    // logged twice.
    EXPECT_EQ(channelWords(env->diagnostics()), QList<QString>{QStringLiteral("gateway_reset")});
}

TEST_F(ServiceClientTest, GatewayBusyIsReadFromTheCoreLog) {
    Json busy = Json::object();
    // Unlike the 403 of the first test, 429 must be told apart as a busy gateway.
    busy["gateway_connect_status"] = 429;
    knobs(busy);
    const Outcome out = run(client, get(service(QStringLiteral("/api/info"))));
    EXPECT_EQ(out.kind, ServiceClientError::Kind::channel);
    // The request may fail before the word is in the log, so the diagnostics are read again until
    // it appears or five seconds pass.
    EXPECT_TRUE(waitUntil([&] { return channelWords(env->diagnostics()).contains(QStringLiteral("gateway_busy")); }, 5s))
        << channelWords(env->diagnostics()).join(QLatin1Char(' ')).toStdString();
}

// A core that writes far more than the cap (3.4 MB of error lines before
// it starts): the channel works, and its log in the channel folder is
// rotated with neither file past the cap.
TEST_F(ServiceClientTest, AChattyCoresLogStaysBoundedInTheChannelFolder) {
    QTemporaryDir dir;
    const QByteArray core = qgetenv("QUORVEL_CORE");
    // The wrapper carries the name of the core it replaces and lies in a temporary folder that
    // goes away with the test.
    const QString chatty = dir.filePath(QStringLiteral("sing-box"));
    QFile script(chatty);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Only the run command floods stderr; other commands go straight to the core. Each line has 48
    // characters and a newline, so 70000 lines make 70000 * 49 = 3430000 bytes. exec then replaces
    // the shell, so the real core keeps the wrapper's pid.
    script.write("#!/bin/sh\n"
                 "if [ \"$1\" = run ]; then yes 'ERROR outbound/http[account]: connection refused' | head -n 70000 >&2; fi\n"
                 "exec '" + core + "' \"$@\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("QUORVEL_CORE", chatty.toUtf8());
    const Outcome out = run(client, get(service(QStringLiteral("/api/info"))));
    // Restored right after the request and before the first ASSERT, which could leave the test
    // early.
    qputenv("QUORVEL_CORE", core);
    ASSERT_EQ(out.status, 200) << out.message.toStdString();
    const QString log = client.channelFolder() + QStringLiteral("/proxy.log");
    qint64 largest = 0;
    const bool rotated = waitUntil([&] {
        // Keeps the largest size seen over all polls, so a file that outgrew the cap at one of
        // them is caught even if it is rotated later.
        largest = std::max({largest, QFileInfo(log).size(), QFileInfo(rotatedLogPath(log)).size()});
        // The core answered, so all its lines were written before; the
        // core's own lines (one per readiness probe) may follow them.
        return QFileInfo(rotatedLogPath(log)).size() > 0 &&
               QFileInfo(log).size() + QFileInfo(rotatedLogPath(log)).size() > kCoreLogCap;
    }, 10s);
    EXPECT_TRUE(rotated) << "proxy.log holds " << QFileInfo(log).size() << " bytes";
    EXPECT_LE(largest, kCoreLogCap);
    // 4096 bytes hold about 83 of the flood's lines, so the newest output must still be there in
    // whole lines.
    EXPECT_TRUE(readLogTail(log, 4096).contains("connection refused\n"));
}

TEST_F(ServiceClientTest, AbortDiscardsTheChannel) {
    Json rule = Json::object();
    rule["path"] = "/api/info";
    // Held back for 3000 ms while the abort comes at 1000 ms, so the request is ended before its
    // answer. The rule is used up by this one request, and the next is answered normally.
    rule["delay_ms"] = 3000;
    rule["times"] = 1;
    env->standin().admin("POST", QStringLiteral("/admin/rules"), rule);
    // Declared before the request that points to it, and has to outlive the exchange.
    ServiceAbort abort;
    ServiceRequest request = get(service(QStringLiteral("/api/info")));
    request.abort = &abort;
    QTimer::singleShot(1000, &abort, &ServiceAbort::abort);  // the answer is held back for 3 s
    const Outcome out = run(client, request);
    EXPECT_EQ(out.kind, ServiceClientError::Kind::aborted) << out.message.toStdString();
    EXPECT_FALSE(client.channelUp());
    EXPECT_TRUE(channelWords(env->diagnostics()).isEmpty());  // an abort is no channel failure
    EXPECT_EQ(run(client, get(service(QStringLiteral("/api/info")))).status, 200);
    // The abort cost the channel, so the request after it needed a second start.
    EXPECT_EQ(client.channelStarts(), 2);
}

TEST_F(ServiceClientTest, CloseFailsWaitingAndLaterRequests) {
    std::optional<Outcome> waiting;
    auto pending = [&]() -> QCoro::Task<void> { waiting = co_await exchange(&client, get(service(QStringLiteral("/api/info")))); };
    // Returns at the first suspension, so close() below meets a request that is still waiting.
    pending();  // starts the channel
    client.close();
    ASSERT_TRUE(waitUntil([&] { return waiting.has_value(); }, 20s));
    EXPECT_EQ(waiting->kind, ServiceClientError::Kind::closed);
    EXPECT_EQ(waiting->message, QStringLiteral("Client closed"));
    // Aimed at a host that needs no channel: a closed client refuses direct requests too.
    const Outcome later = run(client, get(env->standin().url(QStringLiteral("/api/info"))));
    EXPECT_EQ(later.message, QStringLiteral("Client closed"));
    // close() alone only fails the requests; the channel is checked as gone after shutdown().
    runSync(client.shutdown());
    EXPECT_FALSE(client.channelUp());
    EXPECT_EQ(client.channelLauncherPid(), 0);
}

TEST_F(ServiceClientTest, ShutdownStopsTheCoreAndRemovesItsFolder) {
    ASSERT_EQ(run(client, get(service(QStringLiteral("/api/info")))).status, 200);
    // Pid and folder are read while the channel is up, since the client no longer reports them for
    // it afterwards.
    const qint64 core = corePid();
    const QString folder = client.channelFolder();
    ASSERT_GT(core, 0);
    runSync(shutdownServiceClient(&client));
    // The process gets up to three seconds to vanish, while the folder is checked once, without
    // waiting.
    EXPECT_TRUE(waitUntil([&] { return !test::processAlive(core); }, 3s));
    EXPECT_FALSE(QDir(folder).exists());
}

// At the end of the application the event loop no longer runs: the client is
// closed and destroyed without it, and its channel's core has ended all the
// same by the time the client is gone.
TEST_F(ServiceClientTest, ChannelCoreHasEndedWhenTheClosedClientIsGone) {
    // A client of its own, because the test has to destroy it, which it cannot do with the
    // fixture's member.
    auto ending = std::make_unique<AccountProxyClient>();
    ASSERT_EQ(run(*ending, get(service(QStringLiteral("/api/info")))).status, 200);
    const qint64 core = test::descendantRunning(ending->channelLauncherPid(), "sing-box");
    const QString folder = ending->channelFolder();
    ASSERT_GT(core, 0);
    ending->close();
    ending.reset();
    // Checked without waiting: the destructor may not return while the core still runs or its
    // folder exists.
    EXPECT_FALSE(test::processAlive(core));
    EXPECT_FALSE(QDir(folder).exists());
}

// Limits and failures of one exchange, on a plain HTTPS server.
TEST_F(ServiceClientTest, TimeLimitsSizeLimitAndFailures) {
    test::HttpsTestServer server;
    ASSERT_TRUE(server.start(env->certificateFolder()));
    const qint64 limit = 4096;
    // Each path scripts one behaviour, and an unknown path gets an empty 200. The lambda refers to
    // limit, which is declared earlier and so outlives the requests.
    server.handler = [&](const test::TestRequest& r) {
        test::TestReply reply;
        // 1500 ms is well above the 300 ms the requests allow, both for the head and for silence
        // within the body.
        if (r.target == "/slow-head") reply.headDelayMs = 1500;
        if (r.target == "/stall") {
            reply.body = QByteArray(100, 'x');
            reply.stallAfter = 10;
            reply.stallMs = 1500;
        }
        if (r.target == "/drop") {
            reply.body = QByteArray(100, 'x');
            reply.stallAfter = 10;
            // A pause of 50 ms stays below the limits, so the broken connection itself is reported
            // and not a timeout.
            reply.stallMs = 50;
            reply.closeAtStall = true;
        }
        if (r.target == "/exact") reply.body = QByteArray(limit, 'x');
        // One byte past the limit: 4096 must pass and 4097 must fail.
        if (r.target == "/over") reply.body = QByteArray(limit + 1, 'x');
        if (r.target == "/moved") {
            reply.status = 302;
            reply.headers << qMakePair(QByteArray("Location"), QByteArray("https://elsewhere.test/"));
        }
        return reply;
    };
    auto request = [&](const char* path) {
        ServiceRequest r = get(server.url(QString::fromLatin1(path)));
        r.headLimit = 300ms;
        r.silenceLimit = 300ms;
        r.bodyLimit = limit;
        return r;
    };

    EXPECT_TRUE(run(client, request("/slow-head")).timedOut);
    EXPECT_TRUE(run(client, request("/stall")).timedOut);
    ServiceRequest total = request("/stall");
    // The silence limit is raised above the 1.5 s pause, so only the total limit of 400 ms can end
    // this exchange.
    total.silenceLimit = 5s;
    total.totalLimit = 400ms;
    EXPECT_TRUE(run(client, total).timedOut);

    const Outcome exact = run(client, request("/exact"));
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), limit);
    EXPECT_TRUE(run(client, request("/over")).tooLarge);

    const Outcome dropped = run(client, request("/drop"));
    EXPECT_EQ(dropped.kind, ServiceClientError::Kind::network) << dropped.message.toStdString();

    const Outcome moved = run(client, request("/moved"));
    EXPECT_EQ(moved.status, 302);  // returned, never followed
    // The last request the server saw is still the one for the redirect, so the client did not
    // come back to it.
    EXPECT_EQ(server.requests.last().target, "/moved");

    // The port is noted while the server listens; after close() nobody answers there and the
    // connection is refused.
    const quint16 closedPort = server.serverPort();
    server.close();
    const Outcome refused = run(client, get(QStringLiteral("https://127.0.0.1:%1/").arg(closedPort)));
    EXPECT_EQ(refused.kind, ServiceClientError::Kind::network);
    // Holds for the whole test: timeouts, oversized bodies and broken connections on a direct host
    // neither start a channel nor leave a channel record.
    EXPECT_EQ(client.channelStarts(), 0);
    EXPECT_TRUE(channelWords(env->diagnostics()).isEmpty());
}
