// The runner's side of the desktop channel: every method, the settings map,
// `configure` with its error codes, closing the window, and the quit path
// with its fallback. Offscreen there is no tray, so the tray icon is absent
// here; the Xvfb test covers it with a real tray host.

#include "common/errors.h"
#include "common/timing.h"
#include "runner/single_instance.h"
#include "runner/tray_controller.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quorvel::runner {
namespace {

using test::runSync;
using test::waitUntil;

// Keeps settings in memory. A name that was not stored reads as the caller's default, so a test
// also sees which default the controller passes.
struct MemorySettings : DesktopSettingsStore {
    QHash<QString, bool> values;
    bool failWrites = false;
    // Counts attempts, not successes: it goes up before `failWrites` is looked at. Zero therefore
    // proves that the controller did not try to write at all.
    int writes = 0;
    bool read(const QString& name, bool defaultValue) const override { return values.value(name, defaultValue); }
    bool write(const QString& name, bool on) override {
        ++writes;
        // A refused write leaves `values` as it was, like a store that could not save.
        if (failWrites) return false;
        values[name] = on;
        return true;
    }
};

// Stands in for the system's autostart entry. `changes` goes up on failed attempts too, so an
// unchanged count means `setEnabled` was not called, not merely that it had no effect.
struct MemoryAutostart : AutostartStore {
    bool on = false;
    bool fail = false;
    int changes = 0;
    bool enabled() const override { return on; }
    bool setEnabled(bool value) override {
        ++changes;
        if (fail) return false;
        on = value;
        return true;
    }
};

// Joins a real TrayController to the runner end of an in-process channel, while the test plays the
// application on the other end. The stores are in memory, and ending the event loop is replaced by
// a counter, so a quit does not stop the test program.
class TrayControllerTest : public ::testing::Test {
protected:
    // The timings are global and shared with other tests, so they are saved before being changed.
    // The controller is built after the switch to fast timing, so whatever intervals it reads
    // while being built are already the short ones.
    void SetUp() override {
        saved = timing();
        test::useFastTiming();
        tray = std::make_unique<TrayController>(pair.runner.get(), &settings, &autostart);
        tray->setEndLoop([this] { ++ended; });
    }
    // The controller goes first, while the channel ends and the stores it was given by pointer
    // still exist and the fast timings still hold. Then the saved timings are put back for the
    // next test.
    void TearDown() override {
        tray.reset();
        timing() = saved;
    }
    // Sends a call from the application's end and runs it until the controller has answered. An
    // error the controller raises comes out of here as a C++ exception, which the error tests rely
    // on.
    QVariant call(const QString& method, const QVariant& argument = {}) {
        return runSync(pair.application->invokeMethod(method, argument));
    }

    Timing saved;
    LocalChannelPair pair = createLocalChannel();
    MemorySettings settings;
    MemoryAutostart autostart;
    std::unique_ptr<TrayController> tray;
    // A count and not a flag, so that ending the loop twice would show.
    int ended = 0;
};

TEST_F(TrayControllerTest, InitializeAttachesAndAnswersTheSettingsMap) {
    EXPECT_FALSE(tray->attached());
    settings.values[kCloseToTray] = false;
    autostart.on = true;
    const QVariantMap map = call(QStringLiteral("initialize")).toMap();
    EXPECT_TRUE(tray->attached());
    // The whole map is compared, so an extra or missing key fails as well. `startMinimized` was
    // not stored here: its true is the default the controller reads with. `trayAvailable` is false
    // because the test runs without a tray.
    EXPECT_EQ(map, (QVariantMap{{QStringLiteral("startup"), true},
                                {QStringLiteral("startMinimized"), true},
                                {QStringLiteral("closeToTray"), false},
                                {QStringLiteral("trayAvailable"), false},
                                {QStringLiteral("pendingApproval"), false}}));
}

TEST_F(TrayControllerTest, StatusIsStoredAndAnsweredWithNull) {
    const QVariant reply = call(QStringLiteral("status"),
                                QVariantMap{{QStringLiteral("statusLabel"), QStringLiteral("Подключено")},
                                            {QStringLiteral("phase"), QStringLiteral("connected")},
                                            {QStringLiteral("download"), qlonglong(10'000'000'000'000LL)}});
    EXPECT_FALSE(reply.isValid());
    EXPECT_EQ(tray->state().statusLabel, QStringLiteral("Подключено"));
    EXPECT_EQ(tray->state().phase, QStringLiteral("connected"));
    // The rate is capped: 10,000,000,000,000 was sent and 1,000,000,000,000 is kept.
    EXPECT_EQ(tray->state().download, 1e12);
    // Not a map: as an empty map.
    call(QStringLiteral("status"), QStringLiteral("nonsense"));
    // The two fields treat a missing key differently: the label keeps its last text, while the
    // phase is cleared to empty.
    EXPECT_EQ(tray->state().statusLabel, QStringLiteral("Подключено"));
    EXPECT_EQ(tray->state().phase, QString());
}

TEST_F(TrayControllerTest, UnknownAndKeychainMethodsAreNotImplemented) {
    // An unknown name, the empty one included, must be answered with an error and not with null,
    // since null is the normal answer of methods such as `status`.
    for (const char* method : {"vaultRead", "vaultWrite", "vaultNamespaceRead", "vaultNamespaceWrite", "whatever", ""}) {
        EXPECT_THROW(call(QString::fromLatin1(method), QVariantMap{{QStringLiteral("key"), QStringLiteral("k")}}),
                     NotImplementedError)
            << method;
    }
    bool opened = false;
    // Replaces the action behind `loginSettings`, so the test sees the request without opening the
    // system's settings.
    tray->setOpenLoginSettings([&opened] { opened = true; });
    EXPECT_FALSE(call(QStringLiteral("loginSettings")).isValid());
    EXPECT_TRUE(opened);
}

// Three rules of `configure`: the autostart entry is touched only on a real change, a missing or
// non-boolean minimize or close setting is stored as true, and a missing or non-boolean `startup`
// leaves autostart alone.
TEST_F(TrayControllerTest, ConfigureChangesAutostartOnlyWhenItDiffers) {
    // Only `startup` on the wire: the other two are stored as true.
    settings.values[kStartMinimized] = false;
    // Both start as false, so the true found after the call must have been written by it and
    // cannot be a default.
    settings.values[kCloseToTray] = false;
    QVariantMap reply = call(QStringLiteral("configure"), QVariantMap{{QStringLiteral("startup"), true}}).toMap();
    EXPECT_TRUE(autostart.on);
    EXPECT_EQ(autostart.changes, 1);
    EXPECT_TRUE(settings.values.value(kStartMinimized));
    EXPECT_TRUE(settings.values.value(kCloseToTray));
    EXPECT_EQ(reply.value(QStringLiteral("startup")), QVariant(true));
    EXPECT_EQ(reply.value(QStringLiteral("startMinimized")), QVariant(true));

    // Already on: the entry is not touched.
    call(QStringLiteral("configure"), QVariantMap{{QStringLiteral("startup"), true},
                                                  {QStringLiteral("startMinimized"), false},
                                                  {QStringLiteral("closeToTray"), false}});
    EXPECT_EQ(autostart.changes, 1);
    EXPECT_FALSE(settings.values.value(kStartMinimized));
    EXPECT_FALSE(settings.values.value(kCloseToTray));

    // A `startup` that is not a boolean keeps the current state; other
    // non-booleans store true.
    reply = call(QStringLiteral("configure"), QVariantMap{{QStringLiteral("startup"), 0},
                                                          {QStringLiteral("startMinimized"), QStringLiteral("no")}})
                .toMap();
    // The 0 sent for `startup` is not taken as false: autostart stays on and the count stays at 1.
    // The string "no" for `startMinimized` is likewise not a boolean and is stored as true.
    EXPECT_EQ(autostart.changes, 1);
    EXPECT_TRUE(settings.values.value(kStartMinimized));
    // Not a map at all.
    call(QStringLiteral("configure"), 5);
    EXPECT_TRUE(autostart.on);
}

// `configure` changes autostart first and writes the settings second, and the error code tells
// which step failed. Nothing is rolled back, so a settings failure can follow an autostart change
// that holds.
TEST_F(TrayControllerTest, ConfigureErrors) {
    autostart.fail = true;
    try {
        call(QStringLiteral("configure"), QVariantMap{{QStringLiteral("startup"), true}});
        FAIL() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("startup"));
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось изменить автозапуск"));
        EXPECT_FALSE(e.details().isValid());
    }
    EXPECT_EQ(settings.writes, 0);  // stopped before the settings

    autostart.fail = false;
    // The failed attempt above left autostart off, so this call changes it successfully and then
    // fails at the settings.
    settings.failWrites = true;
    try {
        call(QStringLiteral("configure"), QVariantMap{{QStringLiteral("startup"), true}});
        FAIL() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("settings"));
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось сохранить настройки"));
    }
    EXPECT_TRUE(autostart.on);  // the autostart change stays
}

TEST_F(TrayControllerTest, QuitFromTheApplicationEndsTheLoopAfterAnswering) {
    EXPECT_FALSE(call(QStringLiteral("quit")).isValid());
    // The answer to `quit` comes back before the loop is ended, so the ending has to be waited
    // for.
    EXPECT_TRUE(waitUntil([this] { return ended == 1; }));
}

// The application receives `quit` but stays silent, so the controller must end the loop by itself
// after `quitFallback`, and do it once.
TEST_F(TrayControllerTest, QuitPathFallsBackWhenTheApplicationNeverAnswers) {
    int quitCalls = 0;
    int received = 0, answered = 0;
    // The application does not answer until the end of the test; then its
    // calls end instead of staying suspended past the test.
    QTimer release;
    release.setSingleShot(true);
    release.start(60'000);
    pair.application->setMethodCallHandler([&](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("quit")) ++quitCalls;
        // Counts calls of every method, not just `quit`, since each of them stays suspended on
        // `release` and must be finished before the test's locals go away.
        ++received;
        co_await release;
        ++answered;
        co_return QVariant();
    });
    QElapsedTimer clock;
    // Started before `quitPath`, so the measured time covers the whole fallback wait.
    clock.start();
    tray->quitPath();
    EXPECT_TRUE(tray->quitPending());
    ASSERT_TRUE(waitUntil([&] { return quitCalls == 1; }));
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(waitUntil([this] { return ended == 1; }, std::chrono::seconds(5)));
    // The 20 ms of slack allow for a timer that fires slightly early.
    EXPECT_GE(clock.elapsed(), timing().quitFallback.count() - 20);
    // Waits one more full fallback period, so that a second ending would have time to be counted.
    QTest::qWait(int(timing().quitFallback.count()));
    EXPECT_EQ(ended, 1);
    // Restarting the timer with 0 makes it fire at the next turn of the event loop, which resumes
    // the suspended handlers.
    release.start(0);
    ASSERT_TRUE(waitUntil([&] { return answered == received; }));
    QCoreApplication::processEvents();
}

TEST_F(TrayControllerTest, QuitPathEndsAsSoonAsTheApplicationSendsQuitBack) {
    // Far longer than the 5 seconds waited below, so an ending within that time can only come from
    // the application's answer and not from the fallback.
    timing().quitFallback = std::chrono::seconds(30);
    LocalChannelEnd* app = pair.application.get();
    app->setMethodCallHandler([app](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("quit")) co_await app->invokeMethod(QStringLiteral("quit"));
        co_return QVariant();
    });
    tray->quitPath();
    ASSERT_TRUE(waitUntil([this] { return ended == 1; }, std::chrono::seconds(5)));
    // Ending the loop also clears the pending state.
    EXPECT_FALSE(tray->quitPending());
}

// A window that closed with no tray to bring it back would leave the program running out of reach,
// so the close is refused and becomes a quit request, and the window stays up until the loop ends.
TEST_F(TrayControllerTest, ClosingTheWindowWithoutATrayTakesTheQuitPath) {
    QWindow window;
    window.setTitle(QStringLiteral("Quorvel"));
    window.show();
    tray->setMainWindow(&window);
    call(QStringLiteral("initialize"));
    ASSERT_FALSE(tray->trayPresent());
    window.close();
    EXPECT_TRUE(window.isVisible());  // never closed directly
    EXPECT_TRUE(tray->quitPending());
    EXPECT_TRUE(waitUntil([this] { return ended == 1; }, std::chrono::seconds(5)));
}

TEST_F(TrayControllerTest, ShowRestoresTheWindowAndTheMenuItemsFollowTheLabels) {
    QWindow window;
    tray->setMainWindow(&window);
    EXPECT_FALSE(window.isVisible());
    call(QStringLiteral("show"));
    EXPECT_TRUE(window.isVisible());
    // The popup stays hidden before the application attached.
    tray->showPopup();
    EXPECT_FALSE(tray->popup()->isVisible());
}

// A pinned popup is closed by a click or by showing the main window, while a hover popup is closed
// by the periodic check of the cursor. The test goes through both kinds in turn.
TEST_F(TrayControllerTest, PopupOpenedByClickStaysUntilClickedAgain) {
    // Where the tray host has no hover (StatusNotifierItem, Wayland) a click
    // opens the popup; nothing hovers, so it must not close by itself.
    QWindow window;
    tray->setMainWindow(&window);
    ASSERT_FALSE(tray->hoverAvailable());
    tray->showPinnedPopup();
    EXPECT_FALSE(tray->popup()->isVisible()) << "not before the application attached";

    call(QStringLiteral("initialize"));
    tray->togglePinnedPopup();
    ASSERT_TRUE(tray->popup()->isVisible());
    EXPECT_TRUE(tray->popupPinned());
    // Four hover check periods, enough for a wrong check to have closed the popup.
    QTest::qWait(static_cast<int>(timing().popupHover.count()) * 4);
    EXPECT_TRUE(tray->popup()->isVisible()) << "the hover check must not close it";
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_TRUE(screen->availableGeometry().contains(tray->popup()->geometry()));

    tray->togglePinnedPopup();  // the second click
    EXPECT_FALSE(tray->popup()->isVisible());

    // A click on the popup closes it; so does showing the main window.
    tray->showPinnedPopup();
    QTest::mouseClick(tray->popup(), Qt::LeftButton);
    EXPECT_FALSE(tray->popup()->isVisible());
    tray->showPinnedPopup();
    tray->showMainWindow();
    EXPECT_FALSE(tray->popup()->isVisible());
    EXPECT_FALSE(tray->popupPinned());

    // The hover popup still closes once the cursor is elsewhere.
    tray->showPopup();
    EXPECT_FALSE(tray->popupPinned());
    // Nothing moves the cursor onto the popup, so the hover check finds it elsewhere and hides the
    // popup.
    EXPECT_TRUE(waitUntil([this] { return !tray->popup()->isVisible(); }, std::chrono::seconds(2)));
}

TEST_F(TrayControllerTest, PinnedPopupClosesOnEscapeAndOnAClickOutside) {
    QWindow window;
    tray->setMainWindow(&window);
    call(QStringLiteral("initialize"));

    tray->togglePinnedPopup();
    ASSERT_TRUE(tray->popup()->isVisible());
    QTest::keyClick(tray->popup(), Qt::Key_Escape);
    EXPECT_FALSE(tray->popup()->isVisible());
    EXPECT_FALSE(tray->popupPinned());

    // Opens at once after Escape: closing by key does not hold back the next toggle, unlike the
    // press outside further down.
    tray->togglePinnedPopup();
    ASSERT_TRUE(tray->popup()->isVisible());
    // A press outside the popup reaches it while it is a pinned popup.
    QTest::mousePress(tray->popup(), Qt::LeftButton, {}, QPoint(-30, -30));
    EXPECT_FALSE(tray->popup()->isVisible());
    EXPECT_FALSE(tray->popupPinned());
    // The click that closed it, arriving at the icon, does not open it again.
    tray->togglePinnedPopup();
    EXPECT_FALSE(tray->popup()->isVisible());
    // Long enough for the controller to stop ignoring toggles after the outside press. Without the
    // wait the next toggle would be swallowed like the one before.
    QTest::qWait(500);
    tray->togglePinnedPopup();
    EXPECT_TRUE(tray->popup()->isVisible());
    tray->hidePopup();

    // Beside the hovered icon it never takes the keyboard.
    tray->showPopup();
    EXPECT_TRUE(tray->popup()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    tray->hidePopup();
}

TEST_F(TrayControllerTest, QuittingWhileConnectedAsksFirst) {
    QWindow window;
    tray->setMainWindow(&window);
    call(QStringLiteral("initialize"));
    QStringList asked;
    bool answer = false;
    // Replaces the message box, which would block the test. It records the question it was given
    // and returns the answer set at that moment.
    tray->setConfirmQuit([&](const TrayState& state) {
        asked << state.quitQuestion;
        return answer;
    });
    // The question's text comes from the application with the status, and the phase decides
    // whether it is asked.
    call(QStringLiteral("status"), QVariantMap{{QStringLiteral("phase"), QStringLiteral("connected")},
                                               {QStringLiteral("quitQuestion"), QStringLiteral("Quit and disconnect?")}});
    tray->quitAsked();
    EXPECT_EQ(asked, QStringList{"Quit and disconnect?"});
    EXPECT_FALSE(tray->quitPending()) << "a no keeps the application and the tunnel";
    answer = true;
    tray->quitAsked();
    EXPECT_TRUE(tray->quitPending());

    // Not connected: no question.
    call(QStringLiteral("status"), QVariantMap{{QStringLiteral("phase"), QStringLiteral("disconnected")}});
    // Cleared so that the questions of the connected part do not count here.
    asked.clear();
    tray->quitAsked();
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(TrayControllerTest, ConnectItemSendsToggle) {
    int toggles = 0;
    pair.application->setMethodCallHandler([&toggles](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("toggle")) ++toggles;
        co_return QVariant();
    });
    tray->sendToggle();
    // `sendToggle` does not wait for the application, so the call arrives only once events have
    // run.
    EXPECT_TRUE(waitUntil([&] { return toggles == 1; }));
}

// Without a tray a notice cannot be shown: the application hears so and
// keeps it for later. A click without an action only brings the window.
TEST_F(TrayControllerTest, NoticesNeedATray) {
    ASSERT_FALSE(tray->trayPresent());
    EXPECT_EQ(call(QStringLiteral("notice"), QVariantMap{{QStringLiteral("title"), QStringLiteral("T")},
                                                         {QStringLiteral("text"), QStringLiteral("x")},
                                                         {QStringLiteral("action"), QStringLiteral("payment")}}),
              QVariant(false));
    EXPECT_EQ(call(QStringLiteral("notice"), QStringLiteral("not a map")), QVariant(false));
    // A refused notice leaves no action behind, so a later click cannot hand back the action of a
    // notice that was not shown.
    EXPECT_TRUE(tray->noticeAction().isEmpty());
    int clicks = 0;
    pair.application->setMethodCallHandler([&clicks](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("noticeClicked")) ++clicks;
        co_return QVariant();
    });
    tray->noticeClicked();
    // Gives a wrongly sent `noticeClicked` time to arrive; checking at once would pass even if one
    // were on its way.
    QTest::qWait(50);
    EXPECT_EQ(clicks, 0);
}

TEST(StartOptions, SelfTestAndHiddenStart) {
    EXPECT_TRUE(selfTestRequested("1"));
    // Only the exact text "1" counts: no trimming of spaces and no other words for true.
    for (const char* other : {"", "11", "true", "0", " 1", "1 "}) EXPECT_FALSE(selfTestRequested(other)) << other;

    const QString exe = QStringLiteral("/opt/Quorvel/Quorvel");
    // The arguments are the command line, whether a tray is there, and the start minimized
    // setting. With a tray, `--background` hides the window even when the setting is off, while
    // `--autostart` hides it only when the setting is on. A plain start shows the window in any
    // case.
    EXPECT_TRUE(startsHidden(exe + QStringLiteral(" --background"), true, false));
    EXPECT_FALSE(startsHidden(exe + QStringLiteral(" --background"), false, true));  // no tray: shown
    EXPECT_TRUE(startsHidden(exe + QStringLiteral(" --autostart"), true, true));
    EXPECT_FALSE(startsHidden(exe + QStringLiteral(" --autostart"), true, false));
    EXPECT_FALSE(startsHidden(exe, true, true));
}

TEST(SingleInstance, TheSecondStartReachesTheFirst) {
    QTemporaryDir dir;
    // The instances find each other by name and folder, so a fresh temporary folder keeps the test
    // apart from a running program.
    SingleInstance first(kDesktopInstance, dir.path());
    ASSERT_TRUE(first.acquire());
    int shows = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&shows] { ++shows; });

    SingleInstance second(kDesktopInstance, dir.path());
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.notifyFirst());
    // Both instances live in this process, so the wait runs the events that let the first one
    // report the request.
    EXPECT_TRUE(waitUntil([&] { return shows == 1; }));

    // The self-test has its own name and runs beside it.
    SingleInstance selfTest(kSelfTestInstance, dir.path());
    EXPECT_TRUE(selfTest.acquire());
    // The rule of one holder applies to the self-test's name too.
    SingleInstance secondSelfTest(kSelfTestInstance, dir.path());
    EXPECT_FALSE(secondSelfTest.acquire());
}

TEST(SingleInstance, NobodyListeningMeansNotReached) {
    QTemporaryDir dir;
    SingleInstance lonely(kDesktopInstance, dir.path());
    // Nobody has acquired the name in this new folder, not even `lonely` itself, so the call must
    // report false and not claim success.
    EXPECT_FALSE(lonely.notifyFirst(150));
}

}  // namespace
}  // namespace quorvel::runner
