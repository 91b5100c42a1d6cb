// The routing panel, the direct-sites editor, the subscription dialog, the
// power button and the traffic graph, driven offscreen.

#include "screen_harness.h"

#include "routing/policy/direct_sites.h"

#include "support/testsupport.h"
#include "ui/view/editor_states.h"
#include "ui/view/traffic_painter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Lets gtest compare with UTF-8 literals and print readable text when a check fails.
std::string s(const QString& text) { return text.toStdString(); }

// The selector exposes its inner control through the "combo" property. The result is null when the
// selector is not found or the property holds no object.
QObject* comboOf(UiHarness& ui, const QString& selector) {
    QObject* found = ui.find(selector);
    return found ? found->property("combo").value<QObject*>() : nullptr;
}

// Sets the text in one step, without key events for the letters. The focus is needed for a Return
// key sent afterwards to reach this field.
void typeInto(UiHarness& ui, QQuickItem* field, const QString& text) {
    field->setProperty("text", text);
    field->forceActiveFocus();
    ui.settle();
}

// Opens the subscription dialog from the settings page.
QObject* openSubscriptionDialog(UiHarness& ui) {
    ui.setPage(3);
    // The header is clicked only while the button is hidden. On a second opening the section may
    // still be unfolded, and another click could fold it again.
    if (!UiHarness::shown(ui.item(QStringLiteral("subscriptionButton")))) ui.click(QStringLiteral("advancedHeader"));
    ui.click(QStringLiteral("subscriptionButton"));
    return ui.find(QStringLiteral("subscriptionDialog"));
}

}  // namespace

TEST(RoutingPanel, ModeChoosesWhichLinesAreShown) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(3);

    // Stored mode: manual with Germany.
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("countrySelector"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("detectionLine"))));
    QObject* country = comboOf(ui, QStringLiteral("countrySelector"));
    EXPECT_EQ(s(country->property("displayText").toString()), "Германия · DE");
    EXPECT_EQ(s(ui.text(QStringLiteral("routingExplanation"))),
              "Домены и IP-сети выбранной страны открываются напрямую. Остальной интернет — через VPN.");

    // Full tunnel hides the country selector and the detection line.
    QMetaObject::invokeMethod(comboOf(ui, QStringLiteral("routingModeSelector")), "activated", Q_ARG(int, 2));
    // The controller applies the change asynchronously, so the test waits for its value first and
    // only then lets the page catch up.
    ASSERT_TRUE(waitUntil([&] { return ui.app->routingModeValue() == RoutingMode::full; }));
    ui.settle();
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("countrySelector"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("detectionLine"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("routingExplanation"))),
              "Интернет через VPN, кроме локальной сети и списка «Сайты без VPN».");

    // Automatic: the detection line with the detected country.
    QMetaObject::invokeMethod(comboOf(ui, QStringLiteral("routingModeSelector")), "activated", Q_ARG(int, 0));
    ASSERT_TRUE(waitUntil([&] { return ui.app->detectedCountry() == QStringLiteral("DE"); }));
    ui.settle();
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("detectionLine"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("detectionText"))), "Страна сети: Германия");
    EXPECT_TRUE(ui.item(QStringLiteral("detectButton"))->isEnabled());

    // A failed detection: the warning notice and the line without a country.
    ui.detector.country.reset();
    ui.click(QStringLiteral("detectButton"));
    ASSERT_TRUE(waitUntil([&] { return !ui.app->detectedCountry().has_value(); }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("detectionText"))), "Страна не определена");
    QQuickItem* notice = ui.item(QStringLiteral("countryErrorNotice"));
    EXPECT_TRUE(UiHarness::shown(notice));
    // Searches inside this notice only, so that another notice's text cannot be taken for it.
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), notice)),
              "Не удалось определить страну сети. Выберите страну вручную или режим «Весь трафик через VPN».");

    // The routing tile of the connection page says the same.
    ui.setPage(0);
    QObject* tile = ui.find(QStringLiteral("routingTile"));
    EXPECT_EQ(s(ui.text(QStringLiteral("tileTitle"), tile)), "Страна не определена");
    EXPECT_EQ(s(ui.text(QStringLiteral("tileNote"), tile)),
              "Не удалось определить страну сети. Выберите страну вручную или режим «Весь трафик через VPN».");

    // The tile opens the settings page.
    ui.click(ui.item(QStringLiteral("routingTile")));
    EXPECT_EQ(ui.page(), 3);
}

TEST(RoutingPanel, CountrySelectorCallsTheController) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(3);
    QObject* combo = comboOf(ui, QStringLiteral("countrySelector"));
    // The position in this list is the index that the selector passes on with "activated".
    const QVariantList items = ui.view()->property("countryItems").toList();
    // An exact count: a change to the list of countries has to be matched here.
    ASSERT_EQ(items.size(), 238);
    // The index is looked up by code so that the test does not depend on the order of the list. If
    // FR is missing it stays -1 and the assertion stops before items[-1] is read.
    int france = -1;
    for (int i = 0; i < items.size(); ++i)
        if (items[i].toMap().value(QStringLiteral("code")) == QStringLiteral("FR")) france = i;
    ASSERT_GE(france, 0);
    EXPECT_EQ(s(items[france].toMap().value(QStringLiteral("label")).toString()), "France · FR");
    QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, france));
    ASSERT_TRUE(waitUntil([&] { return ui.app->routingCountry() == QLatin1String("FR"); }));
    ui.settle();
    // The test never sets the selector's own text or index, so the new label has to follow from
    // the choice made through the controller.
    EXPECT_EQ(s(combo->property("displayText").toString()), "France · FR");
    // The connection card names the country.
    ui.setPage(0);
    EXPECT_EQ(s(ui.text(QStringLiteral("tileTitle"), ui.find(QStringLiteral("routingTile")))), "France — direct");
}

TEST(DirectSitesEditor, AddsRemovesAndExplainsFailures) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(3);
    QQuickItem* field = ui.item(QStringLiteral("siteField"));
    ASSERT_NE(field, nullptr);

    // Enter adds; the field is cleared.
    typeInto(ui, field, QStringLiteral("https://Shop.Example.com:8443/path"));
    ui.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ui.app->directSites() == QStringList{QStringLiteral("shop.example.com")}; }));
    ui.settle();
    EXPECT_EQ(s(field->property("text").toString()), "");
    EXPECT_EQ(s(ui.text(QStringLiteral("siteText"))), "shop.example.com");

    // The same site again: the message, and the typed text stays.
    typeInto(ui, field, QStringLiteral("shop.example.com."));
    ui.click(QStringLiteral("addSiteButton"));
    // The list does not change on a refusal, so there is nothing in it to wait for; the end of the
    // busy state marks the end of the attempt.
    ASSERT_TRUE(waitUntil([&] { return !ui.find(QStringLiteral("directSitesState"))->property("busy").toBool(); }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("siteError"))), "Этот адрес уже есть в списке.");
    EXPECT_EQ(s(field->property("text").toString()), "shop.example.com.");

    // A text that is not a site: the format message; a network: why the
    // list takes single addresses only.
    typeInto(ui, field, QStringLiteral("under_score.example.com"));
    ui.click(QStringLiteral("addSiteButton"));
    ASSERT_TRUE(waitUntil([&] { return !ui.find(QStringLiteral("directSitesState"))->property("busy").toBool(); }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("siteError"))), "Введите домен сайта, ссылку HTTP/HTTPS или IP-адрес.");
    typeInto(ui, field, QStringLiteral("192.168.1.0/24"));
    ui.click(QStringLiteral("addSiteButton"));
    ASSERT_TRUE(waitUntil([&] { return !ui.find(QStringLiteral("directSitesState"))->property("busy").toBool(); }));
    ui.settle();
    // Compared with the routing code's own message, so its wording is not repeated here.
    EXPECT_EQ(ui.text(QStringLiteral("siteError")), directSiteNetworkMessage());

    // Removing clears the error and the row.
    ui.click(QStringLiteral("removeSiteButton"));
    ASSERT_TRUE(waitUntil([&] { return ui.app->directSites().isEmpty(); }));
    ui.settle();
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("siteError"))));
    // The row object itself has to be gone, not just hidden. settle() delivers the deferred
    // deletions that this depends on.
    EXPECT_EQ(ui.find(QStringLiteral("siteRow0")), nullptr);

    // A Cyrillic domain is stored in its ASCII form but shown as typed,
    // and removing it from the row removes the stored form.
    typeInto(ui, field, QStringLiteral("пример.рф"));
    ui.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return ui.app->directSites() == QStringList{QStringLiteral("xn--e1afmkfd.xn--p1ai")}; }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("siteText"))), "пример.рф");
    ui.click(QStringLiteral("removeSiteButton"));
    ASSERT_TRUE(waitUntil([&] { return ui.app->directSites().isEmpty(); }));
    ui.settle();

    // A failed save is reported with the fixed text.
    ui.storage.failWrites = true;
    typeInto(ui, field, QStringLiteral("example.org"));
    ui.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !ui.find(QStringLiteral("directSitesState"))->property("busy").toBool(); }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("siteError"))), "Не удалось сохранить список. Повторите попытку.");
    // An entry that could not be saved must not stay in the list either.
    EXPECT_TRUE(ui.app->directSites().isEmpty());
}

TEST(DirectSitesEditor, GuardDropsChangesWhileLockedOrBusy) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    // Used without a window, so the guard is tested apart from the page. It is declared after the
    // harness and so destroyed before the controller it points to.
    ui::DirectSitesEditorState state;
    state.setApp(ui.app.get());
    state.setLocked(true);
    // A locked editor drops the change silently: neither the list nor the error text changes.
    runSync(state.addNow(QStringLiteral("example.org")));
    EXPECT_TRUE(ui.app->directSites().isEmpty());
    EXPECT_TRUE(state.error().isEmpty());

    // While connected the controller refuses, and the editor shows why.
    state.setLocked(false);
    // The editor's own lock is off now, so the refusal has to come from the controller, and its
    // text has to reach error().
    ui.report(VpnPhase::connected);
    runSync(state.addNow(QStringLiteral("example.org")));
    EXPECT_EQ(s(state.error()), "Отключите VPN, чтобы изменить маршрутизацию.");
    // A refusal must clear the busy state too, or the editor would drop every later change.
    EXPECT_FALSE(state.busy());

    // An editor that goes away while the change runs is left alone.
    ui.report(VpnPhase::disconnected);
    // A precondition for the rest: while connected the controller would refuse the addition, and
    // the waits below would run out.
    ASSERT_EQ(ui.app->update().phase, VpnPhase::disconnected);
    // Keeps the save pending for 50 ms, so that the second add() and the deletion both fall inside
    // the running change.
    ui.storage.writeDelay = std::chrono::milliseconds(50);
    auto* gone = new ui::DirectSitesEditorState;
    gone->setApp(ui.app.get());
    // Returns while the change is still running. The busy state has to be set before it returns,
    // as the next line reads it without any waiting.
    gone->add(QStringLiteral("example.net"));
    EXPECT_TRUE(gone->busy());
    gone->add(QStringLiteral("example.com"));  // dropped: busy
    // The running change must not touch the editor once it resumes, yet the controller still has
    // to finish it: example.net is expected in the list and in the storage.
    delete gone;
    ASSERT_TRUE(waitUntil([&] { return ui.app->directSites().size() == 1; }));
    // The list changes before its save ends: the test waits for the save too,
    // so that nothing of it is still under way when the test ends.
    ASSERT_TRUE(waitUntil([&] {
        // Looks through all stored texts, so the test need not know the key. as_const keeps the
        // loop from detaching the shared container.
        for (const QString& value : std::as_const(ui.storage.values))
            if (value.contains(QStringLiteral("example.net"))) return true;
        return false;
    }));
    // Leaves time for a late step of the change to run, and for the dropped example.com to turn up
    // if it had been queued after all.
    QTest::qWait(20);
    EXPECT_EQ(ui.app->directSites(), QStringList{QStringLiteral("example.net")});
}

TEST(SubscriptionDialog, MaskedLinkPasteAndErrors) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    QObject* dialog = openSubscriptionDialog(ui);
    ASSERT_NE(dialog, nullptr);
    // The search is limited to the dialog, since the page beneath it stays loaded.
    QQuickItem* field = ui.item(QStringLiteral("linkField"), dialog);
    ASSERT_NE(field, nullptr);

    // The stored link, masked.
    EXPECT_EQ(s(field->property("text").toString()), "https://127.0.0.1:9/list");
    EXPECT_EQ(field->property("echoMode").toInt(), 2);  // Password
    EXPECT_EQ(s(field->property("passwordCharacter").toString()), "•");
    QQuickItem* eye = ui.item(QStringLiteral("eyeButton"), dialog);
    // ToolTip.text is an attached property that plain property() does not reach; QQmlProperty
    // needs the button's QML context to resolve the name. The lambda reads it anew on each call,
    // because the label changes with the eye.
    auto tooltip = [&] { return s(QQmlProperty::read(eye, QStringLiteral("ToolTip.text"), qmlContext(eye)).toString()); };
    EXPECT_EQ(tooltip(), "Показать ссылку");
    ui.click(eye);
    EXPECT_EQ(field->property("echoMode").toInt(), 0);  // Normal
    EXPECT_EQ(tooltip(), "Скрыть ссылку");

    // Paste replaces the text with the clipboard's; an empty clipboard changes nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("https://sub.example/new"));
    ui.click(ui.item(QStringLiteral("pasteButton"), dialog));
    EXPECT_EQ(s(field->property("text").toString()), "https://sub.example/new");
    QGuiApplication::clipboard()->clear();
    ui.click(ui.item(QStringLiteral("pasteButton"), dialog));
    EXPECT_EQ(s(field->property("text").toString()), "https://sub.example/new");

    // A failed import shows its text and keeps the dialog open.
    field->setProperty("text", QStringLiteral("no link"));
    ui.click(ui.item(QStringLiteral("submitButton"), dialog));
    // The error object is looked up on each pass and may be absent at first, hence the null check
    // before its text is read.
    ASSERT_TRUE(waitUntil([&] {
        QObject* error = ui.find(QStringLiteral("dialogError"), dialog);
        return error && !error->property("text").toString().isEmpty();
    }));
    ui.settle();
    EXPECT_NE(ui.find(QStringLiteral("subscriptionDialog")), nullptr);
    // After a failure the button has to be usable again with its normal label, so that the user
    // can try once more.
    EXPECT_TRUE(ui.item(QStringLiteral("submitButton"), dialog)->isEnabled());
    EXPECT_EQ(s(ui.text(QStringLiteral("submitButton"), dialog)), "Добавить подписку");

    // "Отмена" closes; reopening starts again from the stored link, masked.
    ui.click(ui.item(QStringLiteral("cancelButton"), dialog));
    // The dialog is destroyed on closing, not hidden. The pointers "dialog" and "field" are stale
    // from here and are both fetched again below.
    EXPECT_EQ(ui.find(QStringLiteral("subscriptionDialog")), nullptr);
    dialog = openSubscriptionDialog(ui);
    ASSERT_NE(dialog, nullptr);
    field = ui.item(QStringLiteral("linkField"), dialog);
    // Neither the pasted link nor the failed "no link" text may survive the closing.
    EXPECT_EQ(s(field->property("text").toString()), "https://127.0.0.1:9/list");
    EXPECT_EQ(field->property("echoMode").toInt(), 2);
    EXPECT_TRUE(ui.find(QStringLiteral("dialogError"), dialog)->property("text").toString().isEmpty());
}

TEST(SubscriptionDialog, FailureTextsAreTheImportsOwnOrTheFixedOne) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ui::SubscriptionDialogState state;
    state.setApp(ui.app.get());
    EXPECT_TRUE(state.hidden());
    EXPECT_EQ(s(state.initialLink()), "https://127.0.0.1:9/list");
    // Connected before the submission so that no signal is missed; a failed import must not emit
    // it.
    QSignalSpy succeeded(&state, &ui::SubscriptionDialogState::succeeded);
    // Returns when the whole submission has ended, so the state can be read at once without
    // waiting.
    runSync(state.submitNow(QStringLiteral("ftp://nothing")));
    EXPECT_FALSE(state.loading());
    EXPECT_FALSE(state.error().isEmpty());
    EXPECT_EQ(succeeded.count(), 0);
}

TEST(PowerButton, DiscAccentWhileConnectedAndPulse) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    QQuickItem* disc = ui.item(QStringLiteral("powerButton"));
    // The object name is on the disc, while the size, opacity and pulse properties belong to its
    // parent.
    QQuickItem* button = disc->parentItem();
    EXPECT_DOUBLE_EQ(button->property("size").toDouble(), 168);
    EXPECT_DOUBLE_EQ(button->property("ringOpacity").toDouble(), 0.08);
    EXPECT_DOUBLE_EQ(button->property("glowOpacity").toDouble(), 0.015);
    // At rest t is halfway; while connecting it runs: the glow moves.
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);
    ui.report(VpnPhase::connecting);
    const double before = button->property("t").toDouble();
    // Real time has to pass for the animation to move t away from the value just read.
    QTest::qWait(150);
    EXPECT_NE(button->property("t").toDouble(), before);

    ui.report(VpnPhase::connected);
    EXPECT_DOUBLE_EQ(button->property("ringOpacity").toDouble(), 0.2);
    const double t = button->property("t").toDouble();
    // The glow follows 0.045 + 0.035 * t, so t = 0.5 gives 0.0625 and t = 1 gives 0.08. The
    // tolerance allows for a pulse that is still moving right after the connection.
    EXPECT_NEAR(button->property("glowOpacity").toDouble(), 0.045 + 0.035 * t, 0.01);
    // Long enough for the pulse to come to rest at t = 0.5, after which the glow can be compared
    // exactly.
    QTest::qWait(400);
    EXPECT_DOUBLE_EQ(button->property("glowOpacity").toDouble(), 0.045 + 0.035 * 0.5);
    // The disc is one button named by its label.
    EXPECT_EQ(s(QQmlProperty::read(disc, QStringLiteral("Accessible.name"), qmlContext(disc)).toString()), "Отключить VPN");
    EXPECT_TRUE(disc->isEnabled());
}

TEST(TrafficPainter, RedrawsOnlyWhenSamplesChange) {
    ui::TrafficPainter painter;
    QVariantList samples;
    // The values run from 0 to 47, so the last one can be changed below without changing the
    // length.
    for (int i = 0; i < 48; ++i) samples.append(double(i));
    painter.setSamples(samples);
    EXPECT_EQ(painter.repaints(), 1);
    // An equal list must not cause a redraw, so the counter stays at 1.
    painter.setSamples(samples);
    EXPECT_EQ(painter.repaints(), 1);
    // Only the last value changes, from 47 to 100, so a comparison by length alone would miss it.
    samples[47] = 100.0;
    painter.setSamples(samples);
    EXPECT_EQ(painter.repaints(), 2);
}
