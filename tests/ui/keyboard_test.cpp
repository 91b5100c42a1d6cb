// The screens driven with the keyboard alone: Enter and Space, the focus
// ring, focus that scrolls into view and moves with each step of a flow,
// dialogs with Enter and Escape, the connect shortcut, and the Tab order in
// both reading directions.

#include "screen_harness.h"

#include "support/testsupport.h"

#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// Null when nothing in the window holds the active focus; the Tab walk asserts on that before it
// uses the item.
QQuickItem* focused(UiHarness& ui) { return ui.window->activeFocusItem(); }

// Gives the focus as if Tab had brought it: Qt Quick Controls count a focus as visual only for
// keyboard reasons, so another reason could leave the ring hidden. The fatal assertion ends just
// this helper; the calling test runs on after a null item.
void focusOn(UiHarness& ui, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    item->forceActiveFocus(Qt::TabFocusReason);
    ui.settle();
}

// Sends the press and release to the window, not to an item, so the key takes the normal route
// through shortcuts and the focused item. Settling before the return lets callers read the result
// at once.
void press(UiHarness& ui, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(ui.window, Qt::Key(key), modifiers);
    ui.settle();
}

// The focus ring drawn on the item (its own, not one of a child control).
bool ringShown(UiHarness& ui, QQuickItem* item) {
    // The search below the item also finds the rings of nested controls, so a ring counts only if
    // its control property points back to this very item.
    for (QObject* ring : ui.findAll(QStringLiteral("focusRing"), item)) {
        auto* ringItem = qobject_cast<QQuickItem*>(ring);
        if (ringItem && ringItem->property("control").value<QQuickItem*>() == item && UiHarness::shown(ringItem)) return true;
    }
    return false;
}

// Matches the class by name, which also covers types derived from it and needs no private Qt Quick
// header. Null gives false.
bool editable(QQuickItem* item) { return item && item->inherits("QQuickTextInput"); }

// Climbs the chain of visual parents. An item counts as inside itself, and a null item is inside
// nothing.
bool inside(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (i == ancestor) return true;
    return false;
}

TEST(Keyboard, EnterAndSpaceActivateButtonsSwitchesAndSections) {
    // One control, the page to show before using it, and a reading that the key must change. The
    // test compares the reading before and after, so no expected value is listed.
    struct Case {
        const char* control;
        int page;
        std::function<QVariant(UiHarness&)> state;
    };
    const QList<Case> cases{
        {"sidebarEntry2", 0, [](UiHarness& ui) { return QVariant(ui.page()); }},
        {"latencySortSwitch", 2, [](UiHarness& ui) { return ui.view()->property("sortByLatency"); }},
        {"advancedHeader", 3, [](UiHarness& ui) { return ui.find(QStringLiteral("homeScreen"))->property("advancedOpen"); }},
        {"routingTile", 0, [](UiHarness& ui) { return QVariant(ui.page()); }},
    };
    for (const Case& c : cases) {
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Space)}) {
            SCOPED_TRACE(std::string(c.control) + " key " + std::to_string(key));
            // Each key gets a fresh harness. Otherwise the first key would already have left page
            // 0 through sidebarEntry2, and the next one would find nothing left to change.
            UiHarness ui;
            ui.start(preferences(QStringLiteral("en"), sampleServers()));
            ASSERT_NE(ui.show(1280, 900), nullptr);
            ui.setPage(c.page);
            QQuickItem* control = ui.item(QString::fromLatin1(c.control));
            focusOn(ui, control);
            ASSERT_EQ(focused(ui), control);
            const QVariant before = c.state(ui);
            // Qt reports the Enter of the number pad as Key_Enter with the keypad modifier, and
            // the main one as Key_Return without it.
            press(ui, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            EXPECT_NE(c.state(ui), before);
        }
    }
}

TEST(Keyboard, TabShowsARingOnEveryControlAndScrollsItIntoView) {
    // A short window: most of Servers and Settings lies below the fold.
    for (const int page : {0, 2, 3}) {
        SCOPED_TRACE("page " + std::to_string(page));
        UiHarness ui;
        ui.start(preferences(QStringLiteral("en"), sampleServers()));
        ASSERT_NE(ui.show(1280, 560), nullptr);
        ui.setPage(page);
        // Opens the section first, so that its controls take part in the walk.
        if (page == 3) ui.click(QStringLiteral("advancedHeader"));
        QQuickItem* scroll = ui.item(QStringLiteral("pageScroll"));
        auto* content = scroll->property("contentItem").value<QQuickItem*>();
        QSet<QQuickItem*> seen;
        int inPage = 0;
        // The walk ends at the first item met twice, when Tab has come full circle; 60 steps is
        // just the upper bound.
        for (int step = 0; step < 60; ++step) {
            press(ui, Qt::Key_Tab);
            QQuickItem* item = focused(ui);
            ASSERT_NE(item, nullptr);
            if (seen.contains(item)) break;
            seen.insert(item);
            const std::string name = s(item->objectName()) + " " + item->metaObject()->className();
            // Text inputs are exempt from the ring; every other stop must show its own.
            EXPECT_TRUE(editable(item) || ringShown(ui, item)) << "no focus ring on " << name;
            // Items outside the scrolled content do not move with it, so only their ring is
            // checked.
            if (!inside(item, content)) continue;
            ++inPage;
            // In the coordinates of the scroll view, 0 is its upper edge and its height the lower
            // one. In a view 500 high, an item 40 high at 470 ends at 510 and fails.
            const QRectF box = item->mapRectToItem(scroll, QRectF(0, 0, item->width(), item->height()));
            EXPECT_GE(box.top(), 0) << name << " is above the view";
            EXPECT_LE(box.bottom(), scroll->height()) << name << " is below the view";
        }
        // Without this minimum the test could pass with the position checks skipped for every
        // stop.
        EXPECT_GE(inPage, 3);
    }
}

TEST(Keyboard, ServerListIsOneStopWithArrowsAndAChoiceMovesFocusToConnect) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    ui.setPage(2);
    focusOn(ui, ui.item(QStringLiteral("serverRow0")));
    press(ui, Qt::Key_Down);
    EXPECT_EQ(focused(ui), ui.item(QStringLiteral("serverRow1")));
    press(ui, Qt::Key_End);
    EXPECT_EQ(focused(ui), ui.item(QStringLiteral("serverRow2")));
    EXPECT_TRUE(ringShown(ui, focused(ui)));
    // Tab leaves the list instead of walking every row.
    press(ui, Qt::Key_Tab);
    EXPECT_FALSE(focused(ui)->objectName().startsWith(QLatin1String("serverRow")));
    // Going back must land on the row that was left, not on the first one: the list remembers its
    // current row.
    press(ui, Qt::Key_Backtab);
    EXPECT_EQ(focused(ui), ui.item(QStringLiteral("serverRow2")));

    press(ui, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return ui.page() == 0; }));
    // The page number may change before the focus has moved, so the screen settles before the
    // focus is read.
    ui.settle();
    EXPECT_EQ(s(ui.app->selected()->name()), "Chicago");
    QQuickItem* power = ui.item(QStringLiteral("powerButton"));
    EXPECT_EQ(focused(ui), power) << "the focus is lost after a server is picked";
    EXPECT_TRUE(ringShown(ui, power));
}

TEST(Keyboard, SubscriptionDialogTakesEnterAndEscapeAndGivesTheFocusBack) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    ui.setPage(3);
    ui.click(QStringLiteral("advancedHeader"));
    QQuickItem* opener = ui.item(QStringLiteral("subscriptionButton"));
    focusOn(ui, opener);
    press(ui, Qt::Key_Return);
    QObject* dialog = ui.find(QStringLiteral("subscriptionDialog"));
    ASSERT_NE(dialog, nullptr);
    // Either property will do: on a Qt Quick popup, visible turns true when opening starts, opened
    // only once the enter transition is over.
    EXPECT_TRUE(dialog->property("opened").toBool() || dialog->property("visible").toBool());
    QQuickItem* field = ui.item(QStringLiteral("linkField"), dialog);
    EXPECT_EQ(focused(ui), field) << "the link field waits for the link";
    // Behind the modal dialog the screen is a picture: hidden from the
    // keyboard and from assistive technology.
    EXPECT_FALSE(ui.item(QStringLiteral("screenContent"))->isVisible());
    EXPECT_TRUE(ui.item(QStringLiteral("screenBehindDialog"))->isVisible());

    // Enter in the field adds (here: refused, the text is no link).
    field->setProperty("text", QStringLiteral("not a link"));
    press(ui, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { ui.settle(); return UiHarness::shown(ui.item(QStringLiteral("dialogError"), dialog)); }));

    press(ui, Qt::Key_Escape);
    // Waits until the dialog can no longer be found, and only then checks the screen and the focus
    // behind it.
    EXPECT_TRUE(waitUntil([&] { ui.settle(); return ui.find(QStringLiteral("subscriptionDialog")) == nullptr; }));
    EXPECT_TRUE(ui.item(QStringLiteral("screenContent"))->isVisible());
    EXPECT_EQ(focused(ui), opener) << "the focus returns to the button that opened the dialog";
}

TEST(Keyboard, RemovalDialogStartsOnItsAnswerAndEscapeKeepsTheSubscription) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    ui.setPage(3);
    ui.click(QStringLiteral("advancedHeader"));
    focusOn(ui, ui.item(QStringLiteral("removeButton")));
    press(ui, Qt::Key_Space);
    QObject* dialog = ui.find(QStringLiteral("removalDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(focused(ui), ui.item(QStringLiteral("confirmButton"), dialog));
    press(ui, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { ui.settle(); return ui.find(QStringLiteral("removalDialog")) == nullptr; }));
    // Escape must leave all five sample servers in place.
    EXPECT_EQ(ui.app->servers().size(), 5);
    EXPECT_EQ(focused(ui), ui.item(QStringLiteral("removeButton")));
}

TEST(Keyboard, ShortcutConnectsAndDisconnectsButNotBehindADialog) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    ui.setPage(2);  // from any page
    press(ui, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitUntil([&] { return ui.app->update().phase == VpnPhase::connected; }));
    press(ui, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Waits for busy to clear as well, so the dialog part starts from a finished disconnect.
    EXPECT_TRUE(waitUntil([&] { return ui.app->update().phase == VpnPhase::disconnected && !ui.app->busy(); }));

    ui.setPage(3);
    ui.click(QStringLiteral("advancedHeader"));
    ui.click(QStringLiteral("subscriptionButton"));
    ASSERT_NE(ui.find(QStringLiteral("subscriptionDialog")), nullptr);
    press(ui, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // A connect that must not happen gives nothing to wait for, so a short pause gives a wrongly
    // started one time to show in the phase.
    QTest::qWait(50);
    EXPECT_EQ(ui.app->update().phase, VpnPhase::disconnected);
}

// The Tab order is the same in both languages; only the positions on the screen are mirrored.
TEST(Keyboard, TabFollowsTheReadingOrderMirroredInArabic) {
    for (const char* language : {"en", "ar"}) {
        SCOPED_TRACE(language);
        UiHarness ui;
        ui.start(preferences(QString::fromLatin1(language), sampleServers()));
        ASSERT_NE(ui.show(1280, 900), nullptr);
        ui.setPage(2);
        // The row of the latency check: its button, then the sorting switch.
        QQuickItem* button = ui.item(QStringLiteral("latencyButton"));
        QQuickItem* sort = ui.item(QStringLiteral("latencySortSwitch"));
        focusOn(ui, button);
        press(ui, Qt::Key_Tab);
        ASSERT_EQ(focused(ui), sort);
        // Scene coordinates give both controls a common origin, whatever their parents are.
        const double buttonX = button->mapToScene(QPointF(0, 0)).x();
        const double sortX = sort->mapToScene(QPointF(0, 0)).x();
        if (QLatin1String(language) == QLatin1String("ar")) EXPECT_LT(sortX, buttonX) << "right to left";
        else EXPECT_GT(sortX, buttonX) << "left to right";
        // The sidebar comes first in both: Tab from the last page control
        // wraps to the first destination, on the reading side.
        QQuickItem* first = ui.item(QStringLiteral("sidebarEntry0"));
        // Takes the middle of the entry and compares it with 640, half the window's width of 1280.
        // An entry 200 wide has its middle at 100 when it sits at the left edge and at 1180 when
        // it sits at the right.
        const double firstX = first->mapToScene(QPointF(first->width() / 2, 0)).x();
        if (QLatin1String(language) == QLatin1String("ar")) EXPECT_GT(firstX, 640);
        else EXPECT_LT(firstX, 640);
    }
}

}  // namespace
