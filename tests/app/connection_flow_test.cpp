/*
 * Drives AppController through whole connection attempts against an in-memory engine, lease
 * service and storage. A test sets the outcomes it wants, start() stores a document and builds a
 * controller from it, and toggle() then runs an attempt: lease requests go through FakeLeases,
 * connects go to FakeEngine, and the engine's updated signal carries the result back. Both fakes
 * log what they were asked in order, so the tests check the sequence of steps as well as the final
 * phase and text. The fakes keep their logs and settings when start() is called again within a
 * test, so such tests clear or replace what they compare.
 */
#include "account/client/service_client.h"
#include "app/controller/app_controller.h"
#include "app/controller/attempt_failures.h"
#include "app/controller/diagnostics_report.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "runtime/diagnostics/startup_failure.h"
#include "runtime/engine/vpn_engine.h"
#include "support/testsupport.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;
using quorvel::test::waitUntil;
using namespace std::chrono_literals;

namespace {
// The storage key of the saved document. start() writes the document there before initialize()
// runs, and the lockdown test reads the same key to see what the controller saved.
const QString kVault = QStringLiteral("quorvel_profile_v1");
// The ids are 32 repeated characters, and a different one for each role, so a mix-up of device,
// node and lease shows in a failed comparison.
const QString kDevice(32, QLatin1Char('d'));
const QString kNode(32, QLatin1Char('e'));
const QString kLease(32, QLatin1Char('1'));

// Suspends the coroutine for ms milliseconds while the event loop goes on, so other tasks can run,
// overlap or abort in the meantime. A blocking sleep would hide the overlaps the tests look for.
QCoro::Task<void> pause(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

// An engine whose outcome per protocol is set by the test.
class FakeEngine : public VpnEngine {
public:
    // A protocol without an entry connects. A text starting with "core:" becomes a CoreError with
    // the rest as its message, and another non-empty text becomes a VpnFailure. Entries stay until
    // a test replaces or clears them.
    QHash<QString, QString> failures;  // protocol -> VpnFailure message
    QStringList calls;
    // With 0 the connect does not suspend at all: it succeeds or throws within the call.
    int connectDelayMs = 0;
    bool keep = false;

    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> supportsSubmarine() override { co_return false; }
    QCoro::Task<bool> supportsSubmarineHTTP2() override { co_return false; }
    QCoro::Task<void> connect(ServerProfile profile, RoutingPolicy) override {
        // Logged before the wait and before a throw, so failed attempts count in calls as well.
        calls << QStringLiteral("connect ") + profile.protocolType();
        // Only the step from not held to held is logged. Two candidates in a row, hysteria2
        // failing and vless connecting, therefore give one "hold"; a second one would mean the
        // block was lifted in between.
        if (!held) protectionCalls << (protection.lockdown ? QStringLiteral("hold lockdown") : QStringLiteral("hold"));
        held = true;
        if (connectDelayMs) co_await pause(connectDelayMs);
        const QString failure = failures.value(profile.protocolType());
        // "core:" and a text: the core refuses the document, as the engine
        // reports it.
        if (failure.startsWith(QLatin1String("core:"))) throw CoreError(failure.mid(5), "core_rejected");
        // held stays true when the connect throws. Lifting the block after a failure is left to
        // the controller, through releaseProtection().
        if (!failure.isEmpty()) throw VpnFailure(failure);
        // The connected phase is announced by the signal before the task ends, so the controller
        // hears of it while it still awaits connect(). The delay of 42 is there for a test to find
        // again in lastDelay().
        VpnUpdate up = VpnUpdate::withPhase(VpnPhase::connected);
        up.delay = 42;
        emit updated(up);
    }
    // Stopping the tunnel does not touch the block: held changes back only in releaseProtection(),
    // so a stop without a release shows up in the tests.
    QCoro::Task<void> disconnect() override {
        calls << QStringLiteral("disconnect");
        co_return;
    }
    QCoro::Task<void> pauseForRotation() override {
        calls << QStringLiteral("pause");
        co_return;
    }
    void setKeepLauncher(bool k) override { keep = k; }
    // The block as the real engine keeps it: held from a connect until
    // released; what was asked, in order.
    QStringList protectionCalls;
    // The settings last given to setProtection(). Nothing is logged when they are set; lockdown is
    // read when a connect raises the block, which is what makes the entry "hold lockdown" instead
    // of "hold".
    Protection protection;
    bool held = false;
    QString blockFailure;
    void setProtection(Protection p) override { protection = std::move(p); }
    QCoro::Task<void> applyProtection() override {
        protectionCalls << QStringLiteral("apply");
        co_return;
    }
    // leftOver only changes the logged text, so a test can tell the lifting of a block kept after
    // a failure from the release that ends a normal connection.
    QCoro::Task<void> releaseProtection(bool leftOver) override {
        protectionCalls << (leftOver ? QStringLiteral("release left over") : QStringLiteral("release"));
        held = false;
        co_return;
    }
    bool protectionHeld() const override { return held; }
    QString protectionFailure() const override { return blockFailure; }
    int checks = 0;
    void checkNow() override { ++checks; }
};

// The lease service of one device, in memory.
struct FakeLeases {
    // The last path segment of each request, in order. bodies grows in step with it, so equal
    // indexes belong to the same request.
    QStringList requests;
    // The number of the access poll from which the lease is ready. The counter is raised before
    // the comparison, so with 1 the first poll already answers ready (1 >= 1), and with 3 two
    // polls answer not ready first.
    int readyAfter = 1;
    int accessPolls = 0;
    // The id of the active lease, or empty when there is none. It is set only after the delay of
    // activate has passed, so an aborted activate leaves it empty.
    std::optional<QString> held;
    int heartbeatStatus = 200;
    int activateDelayMs = 0;
    // Raised when a disconnect request comes in and lowered when it is answered. The maximum
    // beside it keeps the peak: 1 means the requests came one after the other, 2 means two of them
    // overlapped.
    int inFlightDisconnects = 0;
    int maxParallelDisconnects = 0;
    // A request without a body is kept as an empty string and an empty object as "{}", so the two
    // can be told apart.
    std::vector<std::string> bodies;

    // The returned function keeps a pointer to this object, so the leases must outlive the
    // controller that gets it. In FlowTest they do, as ctl is declared last and destroyed first.
    AppController::AccessSender sender() {
        return [this](QByteArray method, QUrl url, QString, std::optional<Json> body, std::chrono::milliseconds,
                      QPointer<ServiceAbort> abort) -> QCoro::Task<AppController::AccessReply> {
            // A path ending in "/activate" gives the action "activate"; the host and the ids
            // before it are not checked.
            return handle(method, url.path().section(QLatin1Char('/'), -1), body, abort);
        };
    }
    // Waits like a slow service; an abort ends the wait as the service client does.
    static QCoro::Task<void> slowAnswer(int ms, QPointer<ServiceAbort> abort) {
        // The wait ends with the abort signal or after ms, whichever comes first. An abort that
        // was triggered before the call skips the wait and goes straight to the throw below.
        if (abort && !abort->aborted()) co_await qCoro(abort.data(), &ServiceAbort::triggered, std::chrono::milliseconds(ms));
        else if (!abort) co_await pause(ms);
        // The abort is tested again after the wait, because the wait ends the same way for a
        // timeout and for the signal. The pointer is tested first, as a QPointer turns null when
        // its object is destroyed.
        if (abort && abort->aborted()) throw ServiceClientError(ServiceClientError::Kind::aborted, QStringLiteral("aborted"));
    }
    // Answers one request by its action. The arguments are taken by value because this is a
    // coroutine: references could dangle once it suspends. An action that matches no branch gets
    // status 200 and an empty body.
    QCoro::Task<AppController::AccessReply> handle(QByteArray, QString action, std::optional<Json> body, QPointer<ServiceAbort> abort) {
        // Recorded before the first suspension, so a test can wait for "activate" to appear here
        // and then act while the request is still in flight.
        requests << action;
        bodies.push_back(body ? compactJson(*body) : std::string());
        AppController::AccessReply reply{200, {}};
        if (action == QLatin1String("activate")) {
            if (activateDelayMs) co_await slowAnswer(activateDelayMs, abort);
            // Reached only when the wait was not aborted, since slowAnswer() throws. The poll
            // counter starts again with each new lease.
            held = kLease;
            accessPolls = 0;
            reply.body = QStringLiteral(R"({"lease":{"id":"%1"}})").arg(kLease).toUtf8();
        } else if (action == QLatin1String("access")) {
            ++accessPolls;
            if (!held) reply.body = R"({"lease":null,"ready":false,"lease_valid_for":null})";
            else
                reply.body = QStringLiteral(R"({"lease":{"id":"%1","revoked":0},"ready":%2,"lease_valid_for":60})")
                                 .arg(*held, accessPolls >= readyAfter ? QStringLiteral("true") : QStringLiteral("false"))
                                 .toUtf8();
        } else if (action == QLatin1String("heartbeat")) {
            // Only the status follows the setting; the body stays the same for a failure, so a
            // controller that went by the body alone would not notice a 503 or 404.
            reply.status = heartbeatStatus;
            reply.body = R"({"lease_valid_for":60})";
        } else if (action == QLatin1String("disconnect")) {
            ++inFlightDisconnects;
            maxParallelDisconnects = qMax(maxParallelDisconnects, inFlightDisconnects);
            // The 20 ms keep the request open long enough for a second one to overlap it if the
            // controller sent both at once. The lease is dropped only afterwards.
            co_await pause(20);
            --inFlightDisconnects;
            held.reset();
            reply.body = "{}";
        }
        co_return reply;
    }
};

// Builds one outbound of a subscription. With managed set it also carries the "_quorvel" block
// that reader() turns into a ManagedAccess; without it the profile has no access, and the tests
// run without lease requests.
Json outbound(const char* type, const char* tag, bool managed) {
    Json o = Json::object();
    o["type"] = type;
    o["tag"] = tag;
    o["server"] = "node.example";
    o["server_port"] = 443;
    // The token is the device id, a dot and 64 further characters, so its first part agrees with
    // device_id.
    if (managed)
        o["_quorvel"] = Json::object({{"origin", "https://svc.example"},
                                      {"device_id", toStd(kDevice)},
                                      {"node_id", toStd(kNode)},
                                      {"token", toStd(kDevice + QLatin1Char('.') + QString(64, QLatin1Char('f')))}});
    return o;
}

// Stands in for the subscription parser and ignores its two flags. The text must be valid JSON
// with an "outbounds" list, because the parse result is dereferenced unchecked.
QList<ServerProfile> reader(const QString& text, bool, bool, const std::optional<QUrl>& url) {
    QList<ServerProfile> out;
    const Json doc = *tryParseJson(text.toUtf8());
    // Each outbound is copied, because the managed block is cut out of it below and the document
    // is const.
    for (Json o : doc["outbounds"]) {
        std::optional<ManagedAccess> access;
        if (o.contains("_quorvel")) {
            access = ManagedAccess::parse(o["_quorvel"], url);
            // Erased after parsing, so the block reaches the profile only as its access and not as
            // a part of the outbound.
            o.erase("_quorvel");
        }
        out << ServerProfile(o, access);
    }
    return out;
}

// The fixture of the flow tests. The controller is declared last, so it is destroyed before the
// engine, the leases and the storage it was using. Timings and platform storage are set before
// each test, as the controller made in start() depends on both.
class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::useFastTiming();
        setPlatformStorageForTesting(&storage);
    }
    void TearDown() override { setPlatformStorageForTesting(nullptr); }

    // Starts the application on a stored document, as after a launch. It may be called several
    // times in a test: the document is overwritten and the controller replaced, so a remembered
    // protocol is gone, while engine and leases stay as they are. The url key is written only when
    // given.
    void start(Json servers, const char* choice = "auto", const char* url = nullptr) {
        Json doc = Json::object();
        if (url) doc["url"] = url;
        doc["importOrigin"] = "https://svc.example/sub/d/x";
        doc["routingMode"] = "full";
        doc["servers"] = servers;
        storage.values.insert(kVault, compactJsonText(doc));
        ctl = std::make_unique<AppController>(nullptr, nullptr, &engine);
        // The reader and the sender are set before initialize(), so the stored servers are read
        // and the first requests sent through the fakes.
        ctl->setSubscriptionReader(reader);
        ctl->setAccessSender(leases.sender());
        runSync(ctl->initialize());
        // "auto" is what a document without a stored choice gives, so only another choice has to
        // be set.
        if (QString::fromLatin1(choice) != QLatin1String("auto")) runSync(ctl->setProtocol(QString::fromLatin1(choice)));
    }

    MemoryStorage storage;
    FakeEngine engine;
    FakeLeases leases;
    std::unique_ptr<AppController> ctl;
};
}  // namespace

TEST_F(FlowTest, AutoFallsBackOnVpn09WithoutNewLauncher) {
    start(Json::array({outbound("hysteria2", "H", true), outbound("vless", "V", true)}));
    // VPN-09 is a failure after which "auto" goes on to the next candidate.
    engine.failures.insert(QStringLiteral("hysteria2"), QStringLiteral("VPN-09: Hysteria 2 не прошёл проверку."));
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected) << ctl->errorText().toStdString();
    EXPECT_EQ(ctl->activeProfile()->protocolType(), QStringLiteral("vless"));
    EXPECT_EQ(ctl->lastDelay(), 42);
    // The failed candidate pauses the core (launcher kept) instead of a full stop.
    EXPECT_EQ(engine.calls, (QStringList{"pause", "connect hysteria2", "pause", "connect vless"}));
    EXPECT_EQ(ctl->lease(), ctl->activeProfile()->access());
    // The protocol that worked is remembered under the key of its server, which is what the second
    // attempt below relies on.
    EXPECT_EQ(compactJson(ctl->lastProtocols()), toStd(QStringLiteral(R"({"%1":"vless"})").arg(ctl->activeProfile()->serverKey())));
    EXPECT_FALSE(ctl->busy());

    // Next "auto" attempt starts with the protocol that worked.
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::disconnected);
    engine.calls.clear();
    engine.failures.clear();
    runSync(ctl->toggle());
    // Index 0 is the pause before the connect, so the first protocol tried is at 1. value() gives
    // an empty string when the list is shorter, which fails the comparison instead of crashing.
    EXPECT_EQ(engine.calls.value(1), QStringLiteral("connect vless"));
}

TEST_F(FlowTest, FixedChoiceAndNonFallbackFailuresEndTheAttempt) {
    start(Json::array({outbound("hysteria2", "H", false), outbound("vless", "V", false)}), "hysteria2");
    const QString vpn09 = QStringLiteral("VPN-09: Hysteria 2 не прошёл проверку.");
    engine.failures.insert(QStringLiteral("hysteria2"), vpn09);
    runSync(ctl->toggle());
    // The same VPN-09 that lets "auto" go on is final here, because a fixed choice has no other
    // candidate.
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    EXPECT_EQ(ctl->error(), vpn09);
    EXPECT_FALSE(ctl->wanted());

    runSync(ctl->setProtocol(QStringLiteral("auto")));
    const QString vpn06 = QStringLiteral("VPN-06: ядро завершилось при запуске.");
    // Replaces the VPN-09 of this protocol. VPN-06 ends the attempt even in "auto", so vless,
    // which would have connected, must not be tried.
    engine.failures.insert(QStringLiteral("hysteria2"), vpn06);
    engine.calls.clear();
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    EXPECT_EQ(ctl->update().message, vpn06);
    EXPECT_FALSE(engine.calls.contains(QStringLiteral("connect vless")));
}

TEST_F(FlowTest, DisconnectDuringActivateEndsDisconnectedAndReleases) {
    start(Json::array({outbound("vless", "V", true)}));
    // Long enough for activate to be still unanswered when the disconnect comes.
    leases.activateDelayMs = 150;
    bool done = false;
    // The pointers are passed as parameters and not captured: the lambda is a temporary, and
    // captures would be gone when the coroutine resumes after its first suspension. The parameters
    // live in the coroutine itself.
    auto attempt = [](AppController* c, bool* d) -> QCoro::Task<void> {
        co_await c->toggle();
        *d = true;
    }(ctl.get(), &done);
    ASSERT_TRUE(waitUntil([&] { return leases.requests.contains(QStringLiteral("activate")); }));
    runSync(ctl->disconnect());
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(ctl->update().phase, VpnPhase::disconnected);
    EXPECT_FALSE(ctl->error());
    ASSERT_TRUE(waitUntil([&] { return !leases.held; }));
    EXPECT_EQ(leases.requests.last(), QStringLiteral("disconnect"));
}

// A disconnect does not wait for a slow lease request: the request is
// aborted, and the release still tells the service (without a lease id, as
// none was answered).
TEST_F(FlowTest, DisconnectAbortsALeaseRequestInFlight) {
    start(Json::array({outbound("vless", "V", true)}));
    // Ten times the limit of 2000 ms checked below, so a disconnect that waited for the answer
    // would be noticed.
    leases.activateDelayMs = 20000;
    bool done = false;
    auto attempt = [](AppController* c, bool* d) -> QCoro::Task<void> {
        co_await c->toggle();
        *d = true;
    }(ctl.get(), &done);
    ASSERT_TRUE(waitUntil([&] { return leases.requests.contains(QStringLiteral("activate")); }));
    QElapsedTimer watch;
    watch.start();
    runSync(ctl->disconnect());
    EXPECT_LT(watch.elapsed(), 2000);
    ASSERT_TRUE(waitUntil([&] { return done; }, std::chrono::seconds(2)));
    EXPECT_EQ(ctl->update().phase, VpnPhase::disconnected);
    EXPECT_FALSE(ctl->error());
    EXPECT_EQ(leases.requests.count(QStringLiteral("activate")), 1) << "an aborted request is not retried";
    EXPECT_EQ(leases.requests.last(), QStringLiteral("disconnect"));
    // An empty object rather than an empty string: the release has a body, but no lease id in it.
    EXPECT_EQ(leases.bodies.back(), "{}");
}

// A lost connection comes back on the protocol that was lost first (it
// worked a moment ago), in "auto" and with a fixed protocol alike.
TEST_F(FlowTest, ALostConnectionRecoversOnTheSameProtocolFirst) {
    for (const char* choice : {"auto", "hysteria2"}) {
        SCOPED_TRACE(choice);
        start(Json::array({outbound("hysteria2", "H", false), outbound("trojan", "T", false)}), choice);
        runSync(ctl->toggle());
        ASSERT_EQ(ctl->activeProfile()->protocolType(), QStringLiteral("hysteria2"));
        engine.calls.clear();
        // What the engine would send when a running tunnel breaks. Without recoverable the
        // controller has no sign that it may reconnect by itself.
        VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
        lost.message = QStringLiteral("Соединение потеряно.");
        lost.recoverable = true;
        emit engine.updated(lost);
        // All three are needed: the phase can still be the old connected one, and the attempt or
        // the recovery around it may not have finished when the phase changes.
        ASSERT_TRUE(waitUntil([&] { return ctl->update().phase == VpnPhase::connected && !ctl->busy() && !ctl->recovering(); }));
        EXPECT_EQ(ctl->activeProfile()->protocolType(), QStringLiteral("hysteria2"));
        EXPECT_FALSE(engine.calls.contains(QStringLiteral("connect trojan")));
        EXPECT_EQ(engine.protectionCalls, QStringList{"hold"}) << "the block held through the recovery";
        // Disconnects, which lowers held again. With the log cleared as well, the second pass
        // starts from the same state and can expect a single "hold".
        runSync(ctl->toggle());
        engine.protectionCalls.clear();
    }
}

// While the server stays away the recovery goes on in rounds with growing
// pauses, under the block; a change of the network starts the next round at
// once; when the window ends the failure is final and the block goes.
TEST_F(FlowTest, ARecoveryTriesInRoundsUnderTheBlockUntilItsWindowEnds) {
    start(Json::array({outbound("hysteria2", "H", false)}), "hysteria2");
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected);
    const QString gone = QStringLiteral("VPN-06: ядро завершилось при запуске.");
    // Set only after the first connect worked, so the loss is followed by failing rounds. VPN-06
    // ends a single attempt, yet the recovery goes on to its next round.
    engine.failures.insert(QStringLiteral("hysteria2"), gone);
    engine.calls.clear();
    // The first pause equals the longest one, so the pauses stay at 400 ms. A window of 1500 ms
    // then leaves room for at least three rounds, counting the one started by the network change.
    timing().recoveryWindow = 1500ms;
    timing().recoveryBackoff = 400ms;
    timing().recoveryBackoffMax = 400ms;
    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
    lost.message = QStringLiteral("Соединение потеряно.");
    lost.recoverable = true;
    emit engine.updated(lost);
    // One connect made and nothing busy means that the first round has failed and the recovery is
    // in its pause.
    ASSERT_TRUE(waitUntil([&] { return engine.calls.count(QStringLiteral("connect hysteria2")) == 1 && !ctl->busy(); }));
    EXPECT_TRUE(ctl->recovering());
    EXPECT_TRUE(ctl->wanted());
    // Between rounds the user sees connecting together with the reason of the last failure; failed
    // comes only at the end of the window.
    EXPECT_EQ(ctl->update().phase, VpnPhase::connecting);
    EXPECT_EQ(ctl->error(), gone);
    EXPECT_EQ(engine.protectionCalls, QStringList{"hold"});
    // The network comes back: no waiting out the pause.
    QElapsedTimer clock;
    clock.start();
    ctl->networkChanged();
    // The limit of 300 ms is below the pause of 400 ms, so the second round is owed to
    // networkChanged() and not to the pause running out.
    ASSERT_TRUE(waitUntil([&] { return engine.calls.count(QStringLiteral("connect hysteria2")) == 2; }, 300ms));
    EXPECT_LT(clock.elapsed(), 300);

    ASSERT_TRUE(waitUntil([&] { return !ctl->recovering(); }, 5s));
    EXPECT_GE(engine.calls.count(QStringLiteral("connect hysteria2")), 3);
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    EXPECT_FALSE(ctl->wanted());
    // One "hold" for the connection and all the rounds, and one "release" when the failure becomes
    // final.
    EXPECT_EQ(engine.protectionCalls, (QStringList{"hold", "release"}));
    EXPECT_EQ(ctl->protectionNotice(), QStringLiteral("VPN выключен: трафик идёт без защиты."));
}

// The user's Disconnect ends a recovery in its pause.
TEST_F(FlowTest, DisconnectEndsARecovery) {
    start(Json::array({outbound("hysteria2", "H", false)}), "hysteria2");
    runSync(ctl->toggle());
    engine.failures.insert(QStringLiteral("hysteria2"), QStringLiteral("VPN-06: ядро завершилось при запуске."));
    // Longer than the limits checked below, so the recovery can end in time only if the disconnect
    // cuts the pause short.
    timing().recoveryBackoff = 10s;
    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
    lost.recoverable = true;
    emit engine.updated(lost);
    ASSERT_TRUE(waitUntil([&] { return ctl->recovering() && !ctl->busy(); }));
    QElapsedTimer clock;
    clock.start();
    // During a recovery the controller still wants the connection, so toggle() disconnects instead
    // of starting another attempt.
    runSync(ctl->toggle());
    EXPECT_TRUE(waitUntil([&] { return !ctl->recovering(); }, 1s)) << "the pause went on";
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(ctl->update().phase, VpnPhase::disconnected);
    EXPECT_EQ(engine.protectionCalls.last(), QStringLiteral("release"));
}

// While connected, a change of the network probes at once.
TEST_F(FlowTest, ANetworkChangeWhileConnectedProbesAtOnce) {
    start(Json::array({outbound("vless", "V", false)}));
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected);
    ctl->networkChanged();
    EXPECT_EQ(engine.checks, 1);
    runSync(ctl->toggle());
    ctl->networkChanged();
    // Still 1: after the disconnect there is no tunnel to probe, so the change of network adds no
    // check.
    EXPECT_EQ(engine.checks, 1);
}

TEST_F(FlowTest, HeartbeatTransientIsRetriedAndNotFoundEndsConnection) {
    start(Json::array({outbound("vless", "V", true)}));
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected);
    leases.heartbeatStatus = 503;
    runSync(ctl->setProtocol(QStringLiteral("auto")));  // ignored while connected
    // A second heartbeat after the first 503 shows that the failed one did not stop the series.
    ASSERT_TRUE(waitUntil([&] { return leases.requests.count(QStringLiteral("heartbeat")) >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(ctl->update().phase, VpnPhase::connected);  // 503 is transient
    // Unlike 503, a 404 is final: the connection ends as failed and the lease is forgotten.
    leases.heartbeatStatus = 404;
    ASSERT_TRUE(waitUntil([&] { return ctl->update().phase == VpnPhase::failed; }, std::chrono::seconds(10)));
    EXPECT_EQ(ctl->error(), QStringLiteral("Сервер доступа временно недоступен."));
    EXPECT_FALSE(ctl->lease());
}

TEST_F(FlowTest, TwoQuickStopsSendTwoDisconnectsOneAfterTheOther) {
    start(Json::array({outbound("hysteria2", "H", true)}));  // managed hysteria2: no lease, empty disconnect
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected);
    EXPECT_FALSE(leases.requests.contains(QStringLiteral("activate")));
    bool first = false, second = false;
    // The first stop's release is still on the wire when the next connection
    // starts and is stopped again.
    auto a = [](AppController* c, bool* d) -> QCoro::Task<void> { co_await c->disconnect(); *d = true; }(ctl.get(), &first);
    runSync(ctl->startConnection());
    auto b = [](AppController* c, bool* d) -> QCoro::Task<void> { co_await c->disconnect(); *d = true; }(ctl.get(), &second);
    ASSERT_TRUE(waitUntil([&] { return first && second && !ctl->busy(); }));
    EXPECT_EQ(leases.requests.count(QStringLiteral("disconnect")), 2);
    // Both releases are sent, but the second waits until the first is answered; sent together,
    // they would have raised this to 2.
    EXPECT_EQ(leases.maxParallelDisconnects, 1);
    EXPECT_EQ(ctl->history().size(), 48);
}

TEST_F(FlowTest, PreparationFailuresHaveTheirTexts) {
    start(Json::array());
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->error(), QStringLiteral("Сначала добавьте подписку."));
    start(Json::array({outbound("vless", "V", false)}), "vless");
    engine.failures.insert(QStringLiteral("vless"), QStringLiteral("VPN-10: x"));
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
}

// The engine's texts: the core refusing a document names a core version and
// asks for a change of core, which a user cannot make.
QStringList connects(const QStringList& calls) {
    // Drops the pause and disconnect entries, so a comparison depends only on which protocols were
    // tried and in what order.
    QStringList out;
    for (const QString& call : calls)
        if (call.startsWith(QLatin1String("connect "))) out << call;
    return out;
}

// FakeEngine cuts off the "core:" prefix and throws the rest as a CoreError. The text names the
// core on purpose, so that the tests can check that it does not reach the user.
const QString kCoreRefusal = QStringLiteral("core:Ядро отклонило конфигурацию. Используйте sing-box 1.13.13.");
const QString kVpn03 = QStringLiteral("VPN-03: Не удалось проверить сертификат сервера.");
const QString kVpn09 = QStringLiteral("VPN-09: Туннель создан, но сервер не ответил через UDP.");
const QString kVpn10 = QStringLiteral("VPN-10: Туннель создан, но проверка интернета через сервер не прошла.");

TEST_F(FlowTest, FailedAutoReportsTheMostTellingCauseAcrossCandidates) {
    struct Case {
        const char* what;
        QHash<QString, QString> failures;
        QString shown;
        QStringList tried;
    };
    const QStringList all{"connect hysteria2", "connect vless", "connect trojan"};
    // Together the cases fix a ranking: VPN-03 is shown before VPN-10, VPN-10 before VPN-09, and
    // VPN-09 before a refusal by the core. The order of the attempts does not decide: in the first
    // case VPN-09 comes first and is still shown after two later refusals.
    const QList<Case> cases{
        // The account's server: UDP did not answer, the TCP protocols were
        // refused by the core. The refusal used to end the attempt at once.
        {"UDP silent, the core refused the rest",
         {{"hysteria2", kVpn09}, {"vless", kCoreRefusal}, {"trojan", kCoreRefusal}}, kVpn09, all},
        {"UDP and TCP silent: the server or network, not UDP alone",
         {{"hysteria2", kVpn09}, {"vless", kVpn10}, {"trojan", kCoreRefusal}}, kVpn10, all},
        {"a certificate failure ends the attempt and is reported over UDP",
         {{"hysteria2", kVpn09}, {"vless", kVpn03}}, kVpn03, {"connect hysteria2", "connect vless"}},
        {"only refusals: the flow's own words", 
         {{"hysteria2", kCoreRefusal}, {"vless", kCoreRefusal}, {"trojan", kCoreRefusal}}, coreRefusedMessage(), all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(Json::array({outbound("hysteria2", "H", false), outbound("vless", "V", false), outbound("trojan", "T", false)}));
        // Assigned as a whole, so no failure of the case before is left; trojan has no entry in
        // the certificate case and would connect if it were tried.
        engine.failures = c.failures;
        engine.calls.clear();
        runSync(ctl->toggle());
        EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
        EXPECT_EQ(ctl->errorText(), c.shown);
        EXPECT_EQ(ctl->update().message, c.shown);
        EXPECT_FALSE(ctl->errorText().contains(QLatin1String("sing-box")));
        EXPECT_EQ(connects(engine.calls), c.tried);
    }
}

TEST_F(FlowTest, ACoreRefusalWithAFixedProtocolIsWordedForTheUser) {
    start(Json::array({outbound("vless", "V", false), outbound("trojan", "T", false)}), "vless");
    engine.failures.insert(QStringLiteral("vless"), kCoreRefusal);
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->errorText(), coreRefusedMessage());
    // The refusal lets "auto" go on, but with a fixed choice trojan is left alone, although it
    // would have connected.
    EXPECT_EQ(connects(engine.calls), QStringList{"connect vless"});
}

TEST_F(FlowTest, ProtocolsTheCoreCannotCarryAreNeverTried) {
    // The engine's core is not the service's build: no AmneziaWG, no submarine.
    start(Json::array({outbound("submarine", "S", true), outbound("vless", "V", true)}));
    EXPECT_FALSE(ctl->coreCarries(QStringLiteral("amneziawg")));
    EXPECT_FALSE(ctl->coreCarries(QStringLiteral("submarine")));
    EXPECT_TRUE(ctl->coreCarries(QStringLiteral("vless")));
    engine.failures.insert(QStringLiteral("vless"), kVpn10);
    runSync(ctl->toggle());
    EXPECT_EQ(connects(engine.calls), QStringList{"connect vless"});
    // Submarine is left out before the attempts are counted, so it is no failed candidate and
    // VPN-10 from vless is the reason shown.
    EXPECT_EQ(ctl->attemptCount(), 1);
    EXPECT_EQ(ctl->errorText(), kVpn10);
    EXPECT_EQ(leases.requests.count(QStringLiteral("activate")), 1) << "a lease only for the protocol tried";

    // Chosen explicitly, it fails at once with a reason the user can act on.
    runSync(ctl->setProtocol(QStringLiteral("submarine")));
    engine.calls.clear();
    runSync(ctl->toggle());
    EXPECT_EQ(connects(engine.calls), QStringList());
    EXPECT_EQ(ctl->errorText(), protocolNotCarriedMessage());

    // A server with nothing the core carries.
    start(Json::array({outbound("submarine", "S", true)}));
    // start() keeps the engine's log, so it is emptied before the next attempt is judged.
    engine.calls.clear();
    runSync(ctl->toggle());
    EXPECT_EQ(connects(engine.calls), QStringList());
    EXPECT_EQ(ctl->errorText(), noCarriedProtocolMessage());
}

TEST_F(FlowTest, AFailureStaysUntilTheUserActs) {
    start(Json::array({outbound("vless", "V", false), outbound("trojan", "T", false)}), "auto",
          "https://svc.example/sub/d/x");
    engine.failures.insert(QStringLiteral("vless"), kVpn10);
    engine.failures.insert(QStringLiteral("trojan"), kVpn10);
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->errorText(), kVpn10);

    // The refresh in the background (it fails here: no service) keeps the
    // reason on screen.
    runSync(ctl->refresh());
    EXPECT_EQ(ctl->errorText(), kVpn10);
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    // Kept apart from the error on screen: both hold the text here, but only this one survives the
    // next action of the user.
    EXPECT_EQ(ctl->lastFailure(), kVpn10);

    // Choosing a server is the next action: the failure is over.
    runSync(ctl->select(ctl->servers().last()));
    EXPECT_EQ(ctl->errorText(), QString());
    EXPECT_EQ(ctl->update().phase, VpnPhase::disconnected);
    // Support still finds it in the diagnostics.
    EXPECT_EQ(ctl->lastFailure(), kVpn10);
}

TEST_F(FlowTest, CopiedDiagnosticsHoldTheFailureVersionsAndOnlyWhitelistedLogFields) {
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    // A null array means the variable was not set, which differs from set but empty; the end of
    // the test uses this to restore the environment as it was.
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    // Points the state directory to the temporary one, so the report reads the log written here
    // and not the one of the user running the tests.
    qputenv("XDG_STATE_HOME", state.path().toUtf8());
    QDir().mkpath(state.path() + QStringLiteral("/quorvel"));
    QFile log(state.path() + QStringLiteral("/quorvel/vpn-diagnostics.jsonl"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // A line as the application writes it, one edited by hand to carry a
    // secret in extra keys and a bad time, and a line that is no JSON.
    log.write(R"({"at":"2026-12-18T06:00:00.000Z","version":"0.6.26","build":34,"event":"stage","stage":"prepare"})" "\n");
    log.write(R"({"at":"uuid bf000d23","event":"failed","failure":"timeout","server":"203.0.113.77","token":"sekret-token"})" "\n");
    log.write("not json sekret-token\n");
    // Closing writes out the buffered lines, so the report finds them when it opens the file.
    log.close();

    // A failure from the lease service may carry the service's own words:
    // only its kind is copied. A VPN code is copied with its fixed text.
    start(Json::array({outbound("vless", "V", false)}), "vless");
    engine.failures.insert(QStringLiteral("vless"), vpnStartupMessage(9));
    runSync(ctl->toggle());
    // Built from the controller for the state and from the log file for the events.
    const QString report = diagnosticsReport(*ctl);
    EXPECT_TRUE(report.contains(QStringLiteral("Last failure: ") + vpnStartupMessage(9))) << report.toStdString();
    EXPECT_TRUE(report.contains(QLatin1String("Application: 0.6.26"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QLatin1String("Core: sing-box 1.13, service build: no")));
    EXPECT_TRUE(report.contains(QLatin1String("Protocol: vless (choice: vless)")));
    EXPECT_TRUE(report.contains(QLatin1String("Routing: full")));
    EXPECT_TRUE(report.contains(QLatin1String(R"({"at":"2026-12-18T06:00:00.000Z","event":"stage","stage":"prepare"})")))
        << report.toStdString();
    // The entry itself is kept: only the time that is not valid and the keys that are not on the
    // list are dropped.
    EXPECT_TRUE(report.contains(QLatin1String(R"({"event":"failed","failure":"timeout"})"))) << report.toStdString();
    // The first three come from the log and the last is the server of the stored profile, so the
    // check covers both sources of the report.
    for (const char* secret : {"sekret-token", "203.0.113.77", "bf000d23", "node.example"})
        EXPECT_FALSE(report.contains(QLatin1String(secret))) << secret;

    // A text without a VPN code may hold anything, so the report gives only its kind, "state", and
    // leaves out the words.
    engine.failures.insert(QStringLiteral("vless"), QStringLiteral("Сервис ответил: токен sekret-token недействителен."));
    runSync(ctl->toggle());
    const QString other = diagnosticsReport(*ctl);
    EXPECT_TRUE(other.contains(QLatin1String("Last failure: no VPN code (state)"))) << other.toStdString();
    EXPECT_FALSE(other.contains(QLatin1String("sekret-token")));
    if (saved.isNull()) qunsetenv("XDG_STATE_HOME");
    else qputenv("XDG_STATE_HOME", saved);
}

// The block holds from the first attempt to the user's Disconnect, across a
// protocol rotation; without lockdown a final failure lifts it and says the
// traffic is not protected.
TEST_F(FlowTest, TheBlockHoldsAcrossRotationAndGoesWithDisconnectOrFailure) {
    start(Json::array({outbound("hysteria2", "H", false), outbound("vless", "V", false)}));
    engine.failures.insert(QStringLiteral("hysteria2"), QStringLiteral("VPN-09: Hysteria 2 не прошёл проверку."));
    runSync(ctl->toggle());
    ASSERT_EQ(ctl->update().phase, VpnPhase::connected);
    EXPECT_EQ(engine.protectionCalls, QStringList{"hold"}) << "no lift between the two candidates";
    EXPECT_TRUE(engine.protection.allowLocalNetwork);
    EXPECT_FALSE(engine.protection.lockdown);
    // The controller hands over as many service addresses as the settings list, for the block to
    // know them.
    EXPECT_EQ(engine.protection.service.size(), settings().gatewayAddresses.size());
    EXPECT_TRUE(ctl->protectionNotice().isEmpty());
    runSync(ctl->toggle());
    EXPECT_EQ(engine.protectionCalls, (QStringList{"hold", "release"}));
    EXPECT_TRUE(ctl->protectionNotice().isEmpty());

    engine.protectionCalls.clear();
    // Both protocols fail now. VPN-06 is final, so the block is raised once and released once.
    engine.failures.insert(QStringLiteral("vless"), QStringLiteral("VPN-06: ядро завершилось при запуске."));
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    EXPECT_EQ(engine.protectionCalls, (QStringList{"hold", "release"}));
    EXPECT_EQ(ctl->protectionNotice(), QStringLiteral("VPN выключен: трафик идёт без защиты."));
    EXPECT_FALSE(ctl->blockLeft());
    // The next connect is protected again and the notice goes.
    engine.failures.clear();
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::connected);
    EXPECT_TRUE(ctl->protectionNotice().isEmpty());
}

// Lockdown keeps the block after a final failure and across a restart of
// the application, until the user lifts it; the stored document says so.
TEST_F(FlowTest, LockdownKeepsTheBlockUntilTheUserLiftsIt) {
    start(Json::array({outbound("vless", "V", false)}));
    // Both settings are made before the attempt, because the engine reads lockdown when the block
    // goes up.
    runSync(ctl->setLockdown(true));
    runSync(ctl->setAllowLocalNetwork(false));
    engine.failures.insert(QStringLiteral("vless"), QStringLiteral("VPN-06: ядро завершилось при запуске."));
    runSync(ctl->toggle());
    EXPECT_EQ(ctl->update().phase, VpnPhase::failed);
    // No "release" follows: under lockdown the final failure leaves the block in place, and
    // blockLeft() reports it.
    EXPECT_EQ(engine.protectionCalls, QStringList{"hold lockdown"});
    EXPECT_FALSE(engine.protection.allowLocalNetwork);
    EXPECT_TRUE(ctl->blockLeft());
    EXPECT_EQ(ctl->protectionNotice(),
              QStringLiteral("Интернет заблокирован, пока VPN не подключён. Подключитесь или снимите блокировку."));

    // A restart reads the settings and the block left behind.
    ASSERT_TRUE(waitUntil([&] { return storage.values.value(kVault).contains(QLatin1String("\"blockLeft\":true")); }));
    // Built by hand and not with start(), which would overwrite the stored document this part is
    // about. The engine is the same one and still holds the block.
    ctl = std::make_unique<AppController>(nullptr, nullptr, &engine);
    ctl->setSubscriptionReader(reader);
    ctl->setAccessSender(leases.sender());
    runSync(ctl->initialize());
    EXPECT_TRUE(ctl->lockdown());
    EXPECT_FALSE(ctl->allowLocalNetwork());
    EXPECT_TRUE(ctl->blockLeft());
    EXPECT_FALSE(ctl->protectionNotice().isEmpty());

    runSync(ctl->liftBlock());
    // The new controller did not raise this block, so it is released as one left over, which the
    // engine logs differently from a normal release.
    EXPECT_EQ(engine.protectionCalls.last(), QStringLiteral("release left over"));
    EXPECT_FALSE(ctl->blockLeft());
    EXPECT_TRUE(ctl->protectionNotice().isEmpty());
    // The key is removed and not set to false, so a document without it reads as no block left
    // behind.
    EXPECT_FALSE(storage.values.value(kVault).contains(QLatin1String("blockLeft")));
    // Turning lockdown off is stored as the absence of the key.
    runSync(ctl->setLockdown(false));
    EXPECT_FALSE(storage.values.value(kVault).contains(QLatin1String("blockWithoutVpn")));
}
