// DesktopIntegration against a scripted runner end: the settings map rules,
// the status map (labels, reported phase, rates, histories), the one-second
// ticks, the `sending` guard, `configure`, and the runner's calls into the
// application.

#include "app/controller/app_controller.h"
#include "app/vault/protected_storage.h"
#include "common/errors.h"
#include "common/timing.h"
#include "desktop/desktop_integration.h"
#include "l10n/app_strings.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

using test::runSync;
using test::waitUntil;

// Lets the test play the engine.
class TestController : public AppController {
public:
    TestController() : AppController(nullptr, nullptr, nullptr) {}
    // Makes the inherited engine entry point callable from a test, so a reported update takes the
    // same path through the controller as one from an engine.
    void report(const VpnUpdate& update) { onEngineUpdate(update); }
};

// The runner's end, scripted: records every call and answers from a table.
struct FakeRunner {
    // Tests hand the application end to DesktopIntegration as a raw pointer, so the fake is
    // declared before the integration and outlives it. The runner end stays here and also serves
    // for calls in the other direction.
    LocalChannelPair pair = createLocalChannel();
    QList<QPair<QString, QVariant>> calls;
    QVariant initializeReply = QVariantMap{{QStringLiteral("trayAvailable"), true}};
    QVariant configureReply;
    bool failConfigure = false;
    bool holdStatus = false;  // status calls wait until released
    QVariant noticeReply = true;
    // Stays true once set, so status calls after the release are answered at once even though
    // holdStatus is still on.
    bool released = false;

    FakeRunner() {
        // The handler captures this, so a FakeRunner has to stay at its address once constructed.
        pair.runner->setMethodCallHandler([this](QString method, QVariant argument) { return handle(method, argument); });
    }
    QCoro::Task<QVariant> handle(QString method, QVariant argument) {
        // Recorded before any reply, wait or throw, so count() also sees calls that are still held
        // or that fail.
        calls.append({method, argument});
        if (method == QLatin1String("initialize")) co_return initializeReply;
        if (method == QLatin1String("status")) {
            // Suspends in 5 ms steps instead of blocking, which leaves the event loop free for the
            // test to set released. Both flags are read again after each step.
            while (holdStatus && !released) {
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(5);
                co_await timer;
            }
            co_return QVariant();
        }
        if (method == QLatin1String("configure")) {
            // The message thrown here differs from the text the configure test expects, which
            // shows that the integration chooses its own wording for the failure.
            if (failConfigure) throw PlatformError(QStringLiteral("startup"), QStringLiteral("Не удалось изменить автозапуск"));
            co_return configureReply;
        }
        if (method == QLatin1String("quit") || method == QLatin1String("loginSettings")) co_return QVariant();
        if (method == QLatin1String("notice")) {
            QVariant reply = noticeReply;  // co_return of a member would move it out
            co_return reply;
        }
        // A method missing from this table fails at the caller, so a new call to the runner has to
        // be added here first.
        throw NotImplementedError(method);
    }
    int count(const QString& method) const {
        int n = 0;
        for (const auto& c : calls) n += c.first == method;
        return n;
    }
    // Searches from the newest call backwards. The result is an empty map when the method was not
    // called or its argument was not a map.
    QVariantMap last(const QString& method) const {
        for (auto it = calls.crbegin(); it != calls.crend(); ++it)
            if (it->first == method) return it->second.toMap();
        return {};
    }
};

class DesktopIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // timing() hands out shared state by reference. The copy taken here is put back in
        // TearDown, which gtest also runs after a failed assertion, so a test may change intervals
        // freely.
        saved = timing();
        test::useFastTiming();
        timing().desktopStatus = std::chrono::hours(1);  // ticks are driven by hand unless a test wants them
    }
    void TearDown() override { timing() = saved; }
    Timing saved;
    TestController controller;
    FakeRunner runner;
};

TEST_F(DesktopIntegrationTest, InitializeStoresTheSettingsMapAndSendsAStatus) {
    const struct {
        QVariant reply;
        bool tray, startup, startMinimized, closeToTray, pending;
    } cases[] = {
        {QVariantMap{{QStringLiteral("trayAvailable"), true}, {QStringLiteral("startup"), true},
                     {QStringLiteral("startMinimized"), false}, {QStringLiteral("closeToTray"), false},
                     {QStringLiteral("pendingApproval"), true}},
         true, true, false, false, true},
        // Missing keys and other types: only an exact false turns the two
        // desktop settings off, only an exact true turns the others on.
        {QVariantMap{{QStringLiteral("trayAvailable"), 1}, {QStringLiteral("startMinimized"), 0},
                     {QStringLiteral("closeToTray"), QStringLiteral("false")}},
         false, false, true, true, false},
        // No map at all changes nothing.
        {QVariant(), false, false, true, true, false},
    };
    // The third case, a reply without a map, shows the values the integration starts with: tray,
    // startup and pending approval off, the two window settings on.
    for (const auto& c : cases) {
        // A fresh fake for each case starts the call counts at zero, which the exact counts at the
        // end of the loop rely on.
        FakeRunner r;
        r.initializeReply = c.reply;
        DesktopIntegration desktop(&controller, r.pair.application.get());
        int notified = 0;
        QObject::connect(&desktop, &DesktopIntegration::changed, [&notified] { ++notified; });
        runSync(desktop.initialize());
        // Being ready depends on the call succeeding, not on what it returns: the case with the
        // null reply expects it too.
        EXPECT_TRUE(desktop.ready());
        EXPECT_FALSE(desktop.error());
        EXPECT_EQ(desktop.trayAvailable(), c.tray);
        EXPECT_EQ(desktop.startup(), c.startup);
        EXPECT_EQ(desktop.startMinimized(), c.startMinimized);
        EXPECT_EQ(desktop.closeToTray(), c.closeToTray);
        EXPECT_EQ(desktop.pendingApproval(), c.pending);
        // A lower bound, because the number of change signals during initialize() is not part of
        // the contract.
        EXPECT_GE(notified, 1);
        EXPECT_EQ(r.count(QStringLiteral("initialize")), 1);
        EXPECT_EQ(r.count(QStringLiteral("status")), 1);
    }
}

TEST_F(DesktopIntegrationTest, InitializeFailuresLeaveItUnreadyWithTheirTexts) {
    {
        // The runner has no handler at all.
        LocalChannelPair bare = createLocalChannel();
        // A channel without a handler and no channel at all, tested next, lead to the same text.
        DesktopIntegration desktop(&controller, bare.application.get());
        runSync(desktop.initialize());
        EXPECT_FALSE(desktop.ready());
        EXPECT_EQ(desktop.errorText(), QStringLiteral("Интеграция с системой недоступна в этой сборке."));
    }
    {
        DesktopIntegration desktop(&controller, nullptr);
        runSync(desktop.initialize());
        EXPECT_EQ(desktop.errorText(), QStringLiteral("Интеграция с системой недоступна в этой сборке."));
        // requestQuit() reports a missing channel by throwing, whereas initialize() swallows the
        // failure and keeps it as a text.
        EXPECT_THROW(runSync(desktop.requestQuit()), StateError);
    }
    {
        LocalChannelPair pair = createLocalChannel();
        int calls = 0;
        // The co_return after the throw is unreachable but makes the lambda a coroutine. Without
        // it the exception would leave the call itself instead of travelling through the task.
        pair.runner->setMethodCallHandler([&calls](QString, QVariant) -> QCoro::Task<QVariant> {
            ++calls;
            throw PlatformError(QStringLiteral("tray"), QStringLiteral("no"));
            co_return QVariant();
        });
        DesktopIntegration desktop(&controller, pair.application.get());
        int notified = 0;
        QObject::connect(&desktop, &DesktopIntegration::changed, [&notified] { ++notified; });
        // With the hour set by the fixture, a timer started by mistake would go unnoticed. At 10
        // ms it would fire several times during the 50 ms wait below.
        timing().desktopStatus = std::chrono::milliseconds(10);
        runSync(desktop.initialize());
        EXPECT_FALSE(desktop.ready());
        EXPECT_EQ(notified, 1);
        EXPECT_EQ(desktop.errorText(),
                  QStringLiteral("Не удалось настроить значок в трее. Основное окно остаётся доступным."));
        // No timer runs and no status is sent.
        controller.report(VpnUpdate::connecting());
        desktop.tick();
        QTest::qWait(50);
        // The one call is the failed "initialize". The controller's report, the manual tick and
        // the wait have added nothing.
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(DesktopIntegrationTest, StatusMapLabelsPhaseAndRates) {
    using Input = DesktopIntegration::StatusInput;
    // buildStatus() is static and works from its arguments alone, so these cases need neither a
    // channel nor a runner. Sixty zeros stand for an idle history.
    const QList<double> none(60, 0.0);
    {
        // An attempt runs while the phase is still "disconnected".
        Input input;
        // The phase keeps its default. A busy flag on top of "disconnected" is reported as
        // "connecting", so the labels offer to cancel the attempt.
        input.busy = true;
        input.language = QStringLiteral("ru");
        const QVariantMap s = DesktopIntegration::buildStatus(input, none, none);
        EXPECT_EQ(s.value(QStringLiteral("phase")), QVariant(QStringLiteral("connecting")));
        EXPECT_EQ(s.value(QStringLiteral("statusLabel")), QVariant(QStringLiteral("Подключаем…")));
        EXPECT_EQ(s.value(QStringLiteral("connectLabel")), QVariant(QStringLiteral("Отменить подключение")));
        EXPECT_EQ(s.value(QStringLiteral("busy")), QVariant(true));
        EXPECT_EQ(s.value(QStringLiteral("server")), QVariant(QStringLiteral("Сервер не выбран")));
        // An absent key would give an invalid QVariant, which differs from an empty string. The
        // comparison therefore also proves that the key is sent.
        EXPECT_EQ(s.value(QStringLiteral("protocol")), QVariant(QString()));
        // English source texts are translated too.
        EXPECT_EQ(s.value(QStringLiteral("openLabel")), QVariant(AppStrings(QStringLiteral("ru")).t(QStringLiteral("Open Quorvel"))));
        // Guards the comparison above: if the text had no translation and came back unchanged,
        // both sides there would still agree.
        EXPECT_NE(s.value(QStringLiteral("openLabel")), QVariant(QStringLiteral("Open Quorvel")));
    }
    {
        // No language is set here, and the expected labels are the English ones.
        Input input;
        input.phase = VpnPhase::connected;
        input.download = 2048;
        input.upload = 512;
        input.server = QStringLiteral("Amsterdam");
        input.protocol = QStringLiteral("VLESS Reality");
        const QVariantMap s = DesktopIntegration::buildStatus(input, none, none);
        EXPECT_EQ(s.value(QStringLiteral("phase")), QVariant(QStringLiteral("connected")));
        EXPECT_EQ(s.value(QStringLiteral("statusLabel")), QVariant(QStringLiteral("Connected")));
        EXPECT_EQ(s.value(QStringLiteral("connectLabel")), QVariant(QStringLiteral("Disconnect VPN")));
        EXPECT_EQ(s.value(QStringLiteral("busy")), QVariant(false));
        EXPECT_EQ(s.value(QStringLiteral("download")), QVariant(qlonglong(2048)));
        EXPECT_EQ(s.value(QStringLiteral("upload")), QVariant(qlonglong(512)));
        EXPECT_EQ(s.value(QStringLiteral("server")), QVariant(QStringLiteral("Amsterdam")));
        EXPECT_EQ(s.value(QStringLiteral("protocol")), QVariant(QStringLiteral("VLESS Reality")));
        EXPECT_EQ(s.value(QStringLiteral("downloadHistory")).toList().size(), 60);
    }
    // The two "failed" rows show that busy overrides the phase only when it is "disconnected": a
    // failure stays a failure during a new attempt. While disconnecting, the menu already offers
    // to connect.
    const struct {
        VpnPhase phase;
        bool busy;
        const char* reported;
        const char* status;
        const char* connect;
    } phases[] = {
        {VpnPhase::disconnected, false, "disconnected", "Not connected", "Connect VPN"},
        {VpnPhase::connecting, false, "connecting", "Connecting…", "Cancel connection"},
        {VpnPhase::disconnecting, false, "disconnecting", "Disconnecting…", "Connect VPN"},
        {VpnPhase::failed, false, "failed", "Connection error", "Connect VPN"},
        {VpnPhase::failed, true, "failed", "Connection error", "Connect VPN"},
    };
    for (const auto& p : phases) {
        Input input;
        input.phase = p.phase;
        input.busy = p.busy;
        input.download = 99;  // only reported while connected
        const QVariantMap s = DesktopIntegration::buildStatus(input, none, none);
        EXPECT_EQ(s.value(QStringLiteral("phase")).toString(), QLatin1String(p.reported));
        // The labels contain an ellipsis outside Latin-1, so they are read as UTF-8; the phase
        // names are plain ASCII.
        EXPECT_EQ(s.value(QStringLiteral("statusLabel")).toString(), QString::fromUtf8(p.status)) << p.reported;
        EXPECT_EQ(s.value(QStringLiteral("connectLabel")).toString(), QString::fromUtf8(p.connect)) << p.reported;
        EXPECT_EQ(s.value(QStringLiteral("download")), QVariant(qlonglong(0)));
    }
}

TEST_F(DesktopIntegrationTest, TicksShiftTheHistoriesAndSendTheControllersState) {
    DesktopIntegration desktop(&controller, runner.pair.application.get());
    runSync(desktop.initialize());
    VpnUpdate connected = VpnUpdate::withPhase(VpnPhase::connected);
    connected.download = 3000;
    connected.upload = 700;
    controller.report(connected);  // a controller change sends a status too
    // Sends finish asynchronously, so the test waits for the count: the first status came from
    // initialize(), the second comes from this report.
    ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("status")) == 2; }));
    EXPECT_EQ(runner.last(QStringLiteral("status")).value(QStringLiteral("download")), QVariant(3000));

    // The tick drops the oldest sample and appends the current rate, so sixty zeros become
    // fifty-nine zeros and 3000. The history is checked right after the call because the shift
    // does not wait for the runner.
    desktop.tick();
    ASSERT_EQ(desktop.downloadHistory().size(), 60);
    EXPECT_EQ(desktop.downloadHistory().last(), 3000.0);
    EXPECT_EQ(desktop.uploadHistory().last(), 700.0);
    ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("status")) == 3; }));
    const QVariantList sent = runner.last(QStringLiteral("status")).value(QStringLiteral("downloadHistory")).toList();
    ASSERT_EQ(sent.size(), 60);
    EXPECT_EQ(sent.last(), QVariant(3000.0));
    // Checked separately because QVariant compares numbers by value across types: an integer 3000
    // would pass the line above.
    EXPECT_EQ(sent.last().typeId(), QMetaType::Double);

    controller.report(VpnUpdate::disconnected());
    desktop.tick();
    // Disconnecting appends a zero instead of clearing the history, so the earlier 3000 moves from
    // index 59 to 58 and the length remains 60.
    EXPECT_EQ(desktop.downloadHistory().last(), 0.0);
    EXPECT_EQ(desktop.downloadHistory().at(58), 3000.0);
    EXPECT_EQ(desktop.downloadHistory().size(), 60);
}

TEST_F(DesktopIntegrationTest, TheTimerSendsEverySecondInterval) {
    // Set before initialize(), which starts the timer. One status belongs to initialize() itself,
    // so a count of four needs at least three rounds of the timer.
    timing().desktopStatus = std::chrono::milliseconds(20);
    DesktopIntegration desktop(&controller, runner.pair.application.get());
    runSync(desktop.initialize());
    EXPECT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("status")) >= 4; }, std::chrono::seconds(3)));
}

TEST_F(DesktopIntegrationTest, ASendInFlightDropsFurtherSends) {
    DesktopIntegration desktop(&controller, runner.pair.application.get());
    runSync(desktop.initialize());
    // Switched on after initialize(), so the first status is answered normally and the next one
    // hangs.
    runner.holdStatus = true;
    desktop.sendStatus();
    ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("status")) == 2; }));
    EXPECT_TRUE(desktop.sending());
    // Both the tick and the controller's change would normally send a status. The guard has to
    // hold for either trigger.
    desktop.tick();
    controller.report(VpnUpdate::connecting());
    // Something that must not happen cannot be waited for, so the loop runs for a short while to
    // let a wrongly sent status arrive.
    QTest::qWait(30);
    EXPECT_EQ(runner.count(QStringLiteral("status")), 2);  // dropped, not queued
    runner.released = true;
    ASSERT_TRUE(waitUntil([&] { return !desktop.sending(); }));
    // The release brings no catch-up send. The next tick carries the state of that moment instead,
    // and its arrival shows that the guard was lifted.
    EXPECT_EQ(runner.count(QStringLiteral("status")), 2);
    desktop.tick();
    EXPECT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("status")) == 3; }));
}

TEST_F(DesktopIntegrationTest, ConfigureSendsAllThreeKeysAndStoresTheReply) {
    // These replies differ from each other, so the test can tell a value filled in from the stored
    // settings from a fixed default.
    runner.initializeReply = QVariantMap{{QStringLiteral("startMinimized"), false}, {QStringLiteral("closeToTray"), true}};
    DesktopIntegration desktop(&controller, runner.pair.application.get());
    runSync(desktop.initialize());

    runner.configureReply = QVariantMap{{QStringLiteral("startup"), true},
                                        {QStringLiteral("startMinimized"), false},
                                        {QStringLiteral("closeToTray"), true},
                                        {QStringLiteral("trayAvailable"), true}};
    // Just startup is given. The other two keys are filled from the stored settings, false and
    // true, which makes the full map checked below.
    runSync(desktop.configure(true));
    const QVariantMap sent = runner.last(QStringLiteral("configure"));
    EXPECT_EQ(sent, (QVariantMap{{QStringLiteral("startup"), true},
                                 {QStringLiteral("startMinimized"), false},
                                 {QStringLiteral("closeToTray"), true}}));
    EXPECT_TRUE(desktop.startup());
    EXPECT_TRUE(desktop.trayAvailable());
    EXPECT_FALSE(desktop.error());

    runner.failConfigure = true;
    int notified = 0;
    QObject::connect(&desktop, &DesktopIntegration::changed, [&notified] { ++notified; });
    // nullopt means "leave as it is" and is sent as the stored value; the third argument is
    // closeToTray. The new value goes to the runner but is not stored when the call fails.
    runSync(desktop.configure(std::nullopt, std::nullopt, false));
    EXPECT_EQ(runner.last(QStringLiteral("configure")).value(QStringLiteral("closeToTray")), QVariant(false));
    EXPECT_EQ(desktop.errorText(), QStringLiteral(
        "Система не разрешила изменить автозапуск. Проверьте разрешения и расположение приложения."));
    EXPECT_TRUE(desktop.closeToTray());  // kept
    EXPECT_TRUE(desktop.startup());
    // The failed attempt announces itself exactly once, so screens can show the error although no
    // setting changed.
    EXPECT_EQ(notified, 1);

    // The error is cleared by the next attempt.
    runner.failConfigure = false;
    // The runner still answers with closeToTray true. The integration stores the reply and not the
    // request, so the setting is on again after this successful call.
    runSync(desktop.configure(std::nullopt, std::nullopt, false));
    EXPECT_FALSE(desktop.error());

    runSync(desktop.requestLoginSettings());
    EXPECT_EQ(runner.count(QStringLiteral("loginSettings")), 1);

    // The screens' form: a map with any of the three flags.
    desktop.configure(QVariantMap{{QStringLiteral("startMinimized"), true}, {QStringLiteral("startup"), QStringLiteral("x")}});
    // This overload returns without a task to wait for, so the call is awaited through the count:
    // three earlier attempts, one of them failed, plus this one. The text "x" is no bool, so
    // startup is sent with its stored value true.
    ASSERT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("configure")) == 4; }));
    EXPECT_EQ(runner.last(QStringLiteral("configure")),
              (QVariantMap{{QStringLiteral("startup"), true},
                           {QStringLiteral("startMinimized"), true},
                           {QStringLiteral("closeToTray"), desktop.closeToTray()}}));
    desktop.openLoginSettings();
    EXPECT_TRUE(waitUntil([&] { return runner.count(QStringLiteral("loginSettings")) == 2; }));
}

TEST_F(DesktopIntegrationTest, AnswersTheRunnersCalls) {
    DesktopIntegration desktop(&controller, runner.pair.application.get());
    QStringList order;
    // Starts at -1 so that a beforeQuit that was not run cannot be mistaken for one that ran
    // before any quit call.
    int quitsBefore = -1;
    desktop.setConnectionCommands({[&order]() -> QCoro::Task<void> {
                                       order << QStringLiteral("toggle");
                                       co_return;
                                   },
                                   [&order]() -> QCoro::Task<void> {
                                       order << QStringLiteral("disconnect");
                                       co_return;
                                   },
                                   [this, &order, &quitsBefore]() -> QCoro::Task<void> {
                                       order << QStringLiteral("beforeQuit");
                                       quitsBefore = runner.count(QStringLiteral("quit"));
                                       co_return;
                                   }});
    runSync(desktop.initialize());
    LocalChannelEnd* runnerEnd = runner.pair.runner.get();

    // An invalid QVariant is the null reply. By the time it arrives the command has run, so the
    // order can be checked directly.
    EXPECT_FALSE(runSync(runnerEnd->invokeMethod(QStringLiteral("toggle"))).isValid());
    EXPECT_EQ(order, QStringList{QStringLiteral("toggle")});

    int notified = 0;
    QObject::connect(&desktop, &DesktopIntegration::changed, [&notified] { ++notified; });
    const QVariantMap settings{{QStringLiteral("trayAvailable"), false}, {QStringLiteral("startup"), true}};
    // The runner can push settings unasked, for example after a change in the system. They go
    // through the same stored state, with one change signal per push.
    runSync(runnerEnd->invokeMethod(QStringLiteral("settingsChanged"), settings));
    EXPECT_FALSE(desktop.trayAvailable());
    EXPECT_TRUE(desktop.startup());
    EXPECT_EQ(notified, 1);

    // Quit: the controller disconnects first, what must stop while the loop
    // runs stops next (the account channel), then the runner is told.
    runSync(runnerEnd->invokeMethod(QStringLiteral("quit")));
    // The earlier "toggle" stays in the list; a quit adds "disconnect" and then "beforeQuit".
    EXPECT_EQ(order, (QStringList{QStringLiteral("toggle"), QStringLiteral("disconnect"), QStringLiteral("beforeQuit")}));
    // beforeQuit counted the runner's quit calls while it ran. Zero proves that the runner was
    // told afterwards, when the work that needs a live event loop was done.
    EXPECT_EQ(quitsBefore, 0);
    EXPECT_EQ(runner.count(QStringLiteral("quit")), 1);

    // Unknown names: success with null.
    EXPECT_FALSE(runSync(runnerEnd->invokeMethod(QStringLiteral("whatever"), 5)).isValid());

    // A quit from the application's side reaches the runner as well. The fake answers without
    // ending anything, which is why a second quit is possible here.
    runSync(desktop.requestQuit());
    EXPECT_EQ(runner.count(QStringLiteral("quit")), 2);
}

// What the quit stopped (the service client) works again when the
// application goes on after all: at once when the runner cannot be told,
// and after a while when it was told but has not ended the process.
TEST_F(DesktopIntegrationTest, AQuitThatDoesNotEndTheApplicationIsUndone) {
    for (const bool runnerFails : {false, true}) {
        SCOPED_TRACE(runnerFails ? "the runner fails the quit" : "the runner answers and goes on");
        FakeRunner r;
        DesktopIntegration desktop(&controller, r.pair.application.get());
        bool stopped = false;
        int undone = 0;
        // Begins with the controller's own set and replaces the parts a quit uses, so the test
        // does not depend on a real disconnect.
        auto commands = DesktopIntegration::commandsOf(&controller);
        commands.disconnect = []() -> QCoro::Task<void> { co_return; };
        commands.beforeQuit = [&stopped]() -> QCoro::Task<void> {
            stopped = true;
            co_return;
        };
        // The counter is needed besides the flag: stopped would look the same after one undo or
        // two.
        commands.afterQuit = [&stopped, &undone] {
            stopped = false;
            ++undone;
        };
        desktop.setConnectionCommands(commands);
        runSync(desktop.initialize());
        // Swapped in after initialize(), which needs the normal answers. From here on whatever the
        // integration asks of this runner fails, including the quit.
        if (runnerFails) r.pair.runner->setMethodCallHandler([](QString, QVariant) -> QCoro::Task<QVariant> {
            throw PlatformError(QStringLiteral("quit"), QStringLiteral("no"));
            co_return QVariant();
        });
        runSync(r.pair.runner->invokeMethod(QStringLiteral("quit")));
        if (!runnerFails) {
            // The runner is ending the process: nothing is undone yet.
            EXPECT_TRUE(stopped);
            EXPECT_EQ(undone, 0);
        }
        // Covers both cases: with a failing runner the undo follows at once, otherwise it comes
        // after quitLinger.
        EXPECT_TRUE(waitUntil([&] { return !stopped; }, std::chrono::seconds(5)));
        // Waits for twice the linger time so that a second undo, for instance from a timer left
        // running after the failure, would show up in the count.
        QTest::qWait(int(timing().quitLinger.count()) * 2);
        EXPECT_EQ(undone, 1);
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// The subscription's tray notices: due ones go to the runner once each, in
// the controller's language, and are remembered only when shown; the
// account's own subscription offers the payment flow.
TEST_F(DesktopIntegrationTest, SubscriptionNoticesGoToTheTrayOnce) {
    // The storage is local to the test and shared by the four blocks below, which run in order:
    // the first two have to leave both notices due for the third.
    MemoryStorage storage;
    setPlatformStorageForTesting(&storage);
    // The clock is fixed, and the subscription ends 20 minutes after it. That lies inside this
    // 30-minute window, so the end notice is due in every block until it has been shown.
    timing().subscriptionEndNotice = std::chrono::minutes(30);
    const Timestamp clock = *Timestamp::parseIso(QStringLiteral("2026-12-15T12:00:00Z"));
    setClockForTesting([clock] { return clock; });
    Json doc = Json::object();
    doc["language"] = "ru";
    doc["url"] = "https://sub.example/list";
    doc["expiresAt"] = toStd(clock.addSecs(20 * 60).toIso());
    // 96636764160 of 107374182400 bytes is 90 percent, or 90 of 100 GB, which makes the traffic
    // notice due as well.
    doc["subscriptionUsage"] = Json::parse(R"({"download":96636764160,"total":107374182400})");
    // The controllers below read this profile in initialize(), so it has to be stored before the
    // first of them is created.
    storage.values.insert(QStringLiteral("quorvel_profile_v1"), compactJsonText(doc));

    {
        SCOPED_TRACE("no tray: nothing is sent");
        AppController app(nullptr, nullptr, nullptr);
        runSync(app.initialize());
        FakeRunner r;
        r.initializeReply = QVariantMap{{QStringLiteral("trayAvailable"), false}};
        DesktopIntegration desktop(&app, r.pair.application.get());
        runSync(desktop.initialize());
        // Called directly so that the zero below does not rest on timing: an attempt was certainly
        // made and stopped because there is no tray.
        runSync(desktop.sendNotices());
        EXPECT_EQ(r.count(QStringLiteral("notice")), 0);
        // A notice that could not be sent stays due, so it can still appear when a tray becomes
        // available.
        EXPECT_EQ(app.dueNotices().size(), 2);
    }
    {
        SCOPED_TRACE("the runner could not show it: remembered as not given");
        AppController app(nullptr, nullptr, nullptr);
        runSync(app.initialize());
        FakeRunner r;
        r.noticeReply = false;
        DesktopIntegration desktop(&app, r.pair.application.get());
        runSync(desktop.initialize());
        // Nobody asked for this notice explicitly: initialize() sets the sending off by itself,
        // and the test waits for it to arrive.
        ASSERT_TRUE(waitUntil([&] { return r.count(QStringLiteral("notice")) >= 1; }, std::chrono::seconds(5)));
        runSync(desktop.sendNotices());
        // A reply of false leaves both notices due even after a second attempt.
        EXPECT_EQ(app.dueNotices().size(), 2);
    }
    {
        SCOPED_TRACE("shown: both, then never again");
        AppController app(nullptr, nullptr, nullptr);
        runSync(app.initialize());
        FakeRunner r;
        DesktopIntegration desktop(&app, r.pair.application.get());
        bool own = true;
        // The check is asked through a function, so the answer may change while the integration
        // lives. Here it makes the notices offer the payment flow.
        desktop.setOwnSubscriptionCheck([&own] { return own; });
        int payments = 0;
        QObject::connect(&desktop, &DesktopIntegration::paymentRequested, [&payments] { ++payments; });
        runSync(desktop.initialize());
        // The list empties once the runner has answered true, so waiting for it covers the replies
        // as well as the calls.
        ASSERT_TRUE(waitUntil([&] { return app.dueNotices().isEmpty(); }, std::chrono::seconds(5)));
        ASSERT_EQ(r.count(QStringLiteral("notice")), 2);
        QList<QVariantMap> notices;
        for (const auto& call : r.calls)
            if (call.first == QLatin1String("notice")) notices << call.second.toMap();
        EXPECT_EQ(notices[0].value(QStringLiteral("title")).toString(), QStringLiteral("Подписка скоро закончится"));
        // Twenty minutes are shown as one day, so a started day counts as a whole one.
        EXPECT_EQ(notices[0].value(QStringLiteral("text")).toString(),
                  QStringLiteral("Осталось дней: 1\nНажмите, чтобы продлить доступ."));
        EXPECT_EQ(notices[0].value(QStringLiteral("action")).toString(), QStringLiteral("payment"));
        EXPECT_EQ(notices[1].value(QStringLiteral("title")).toString(), QStringLiteral("Трафик почти израсходован"));
        // Just the beginning is compared because an own subscription's text goes on after the
        // figures. Russian formatting uses a decimal comma.
        EXPECT_TRUE(notices[1].value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Трафик: 90,0 ГБ из 100,0 ГБ")))
            << notices[1].value(QStringLiteral("text")).toString().toStdString();
        // Both ways of sending are tried again, the tick and the direct call, and neither repeats
        // a shown notice.
        desktop.tick();
        runSync(desktop.sendNotices());
        EXPECT_EQ(r.count(QStringLiteral("notice")), 2);

        // A click on a notice that offers the payment flow asks for it; any
        // other click does not.
        LocalChannelEnd* runnerEnd = r.pair.runner.get();
        runSync(runnerEnd->invokeMethod(QStringLiteral("noticeClicked"), QVariantMap{{QStringLiteral("action"), QStringLiteral("payment")}}));
        runSync(runnerEnd->invokeMethod(QStringLiteral("noticeClicked"), QVariantMap{{QStringLiteral("action"), QString()}}));
        // A bare string is not a map with an action, so it is ignored even though its text
        // matches. Of the three clicks, one counts.
        runSync(runnerEnd->invokeMethod(QStringLiteral("noticeClicked"), QStringLiteral("payment")));
        EXPECT_EQ(payments, 1);

        // Another subscription's notice offers nothing to pay, in English.
        own = false;
        runSync(app.setLanguage(QStringLiteral("en")));
        // The last argument says whether the subscription is the account's own. With false the
        // text ends after the figures and the action is empty, so the whole string can be compared
        // here.
        const QVariantMap other = DesktopIntegration::buildNotice(UsageNotice::traffic, app, false);
        EXPECT_EQ(other.value(QStringLiteral("title")).toString(), QStringLiteral("Traffic almost used up"));
        EXPECT_EQ(other.value(QStringLiteral("text")).toString(), QStringLiteral("Traffic: 90.0 GB of 100.0 GB"));
        EXPECT_EQ(other.value(QStringLiteral("action")).toString(), QString());
    }
    {
        SCOPED_TRACE("after a restart: not again");
        AppController app(nullptr, nullptr, nullptr);
        runSync(app.initialize());
        FakeRunner r;
        // This runner has a tray and would answer true, so nothing but the stored memory of the
        // previous block holds the notices back.
        DesktopIntegration desktop(&app, r.pair.application.get());
        runSync(desktop.initialize());
        runSync(desktop.sendNotices());
        EXPECT_EQ(r.count(QStringLiteral("notice")), 0);
    }
    // Clock and storage are replaced for the whole process, and TearDown restores just the timing.
    // The storage pointer must be cleared before the local object goes out of scope.
    setClockForTesting({});
    setPlatformStorageForTesting(nullptr);
}

}  // namespace
}  // namespace quorvel
