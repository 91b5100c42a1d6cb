// Takes screenshots of the connection, servers and settings pages in English,
// Russian and Arabic, disconnected and connected, of the narrow layout, the
// system-and-tray panel and the tray's traffic popup.
// Usage: quorvel_ui_screenshots <output folder>

#include "screen_harness.h"

#include "support/testsupport.h"

#ifdef QUORVEL_ACCOUNT_SCREENSHOTS
#include "account/client/service_client.h"
#include "account/controller/account_controller.h"
#include "account_client/client_test_support.h"
#include "app/profiles/profile_builder.h"
#include "common/timing.h"
#endif

#ifdef QUORVEL_TRAY_SCREENSHOTS
#include "desktop/desktop_integration.h"
#include "runner/tray_drawing.h"
#include "runner/tray_state.h"
#endif

#include <QApplication>
#include <QDir>
#include <QQuickItem>
#include <QTest>
#include <cmath>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Grows the window to the height of the page so that the whole page is in
// the picture.
void fitHeight(UiHarness& ui, int width) {
    ui.window->resize(width, 800);
    ui.settle();
    QQuickItem* scroll = ui.item(QStringLiteral("pageScroll"));
    const double chrome = ui.window->height() - scroll->height();
    const int height = int(std::clamp(scroll->property("contentHeight").toDouble() + chrome, 700.0, 2400.0));
    ui.window->resize(width, height);
    ui.settle();
}

bool save(UiHarness& ui, const QString& folder, const QString& name) {
    ui.settle();
    const QImage image = ui.grab();
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

void connect(UiHarness& ui) {
    // A minute of traffic for the graph, then the current sample.
    for (int i = 0; i < 48; ++i) {
        const qint64 rate = 40'000 + (i * 7919 % 23) * 9'000;
        ui.report(VpnPhase::connected, rate, rate / 6, 180'000'000 + i * rate, 21'000'000 + i * rate / 6);
    }
    ui.report(VpnPhase::connected, 1'843'200, 286'720, 734'003'200, 58'720'256);
}

#ifdef QUORVEL_ACCOUNT_SCREENSHOTS
// The account page against the service stand-in: signed out, at the code
// step, signed in with an order awaiting payment, and after the payment the
// phone-configuration dialog with a configuration.
bool accountPages(const QString& folder) {
    ServiceEnvironment env;
    if (!env.ok()) {
        std::fprintf(stderr, "the service stand-in did not start\n");
        return false;
    }
    bool ok = true;
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ar")}) {
        env.reset();
        // The same code every time keeps the pictures comparable.
        env.standin().admin("POST", QStringLiteral("/admin/config"), Json::parse(R"({"fixed_code": "472915"})"));
        env.standin().admin("POST", QStringLiteral("/admin/accounts"),
                            Json::parse(R"({"email": "payer@example.com", "trial_used": true})"));
        UiHarness ui;
        // The pending payment and the phone dialog are checked at their real
        // pace, so that the pictures show the screens at rest.
        timing().paymentRefresh = std::chrono::seconds(15);
        timing().mobileRefresh = std::chrono::seconds(15);
        AccountProxyClient client;
        // The application controller fetches the issued subscription through
        // the real client, as in the program.
        ui.storage.values.insert(QStringLiteral("quorvel_profile_v1"), preferences(language, Json::array(), QString()));
        ui.app = std::make_unique<AppController>(&client, &ui.detector, &ui.engine);
        ui.app->setSubscriptionReader(parseSubscription);
        runSync(ui.app->initialize());
        auto account = std::make_unique<AccountController>(&client, ui.app.get(), QStringLiteral("Quorvel · Linux"));
        runSync(account->initialize());
        const QVariantMap extra{{QStringLiteral("account"), QVariant::fromValue(static_cast<QObject*>(account.get()))}};
        if (!ui.show(1280, 800, extra)) return false;
        const auto idle = [&] {
            waitUntil([&] { return !account->busy(); }, std::chrono::seconds(15));
            ui.settle();
        };
        // The summary panel of the connection page, signed out.
        fitHeight(ui, 1280);
        ok &= save(ui, folder, QStringLiteral("account-summary-signed-out-%1").arg(language));
        ui.setPage(1);
        fitHeight(ui, 1280);
        ok &= save(ui, folder, QStringLiteral("account-signed-out-%1").arg(language));

        ui.item(QStringLiteral("emailField"))->setProperty("text", QStringLiteral("payer@example.com"));
        ui.click(QStringLiteral("beginButton"));
        idle();
        fitHeight(ui, 1280);
        ok &= save(ui, folder, QStringLiteral("account-code-%1").arg(language));

        ui.item(QStringLiteral("codeField"))->setProperty("text", QStringLiteral("472915"));
        ui.click(QStringLiteral("verifyButton"));
        waitUntil([&] { return account->hasAccountState() && !account->busy(); }, std::chrono::seconds(15));
        idle();
        fitHeight(ui, 1280);
        ui.click(QStringLiteral("checkoutButton"));
        idle();
        fitHeight(ui, 1280);
        // Between two checks of the pending payment.
        idle();
        ok &= save(ui, folder, QStringLiteral("account-payment-%1").arg(language));
        if (!account->currentOrder()) {
            std::fprintf(stderr, "no order: %s\n", qPrintable(account->errorText()));
            return false;
        }

        // The service confirms the payment; the check brings the access.
        const QString order = jsonText((*account->currentOrder())["id"]);
        env.standin().admin("POST", QStringLiteral("/admin/orders/") + order, Json::parse(R"({"state": "paid"})"));
        ui.click(QStringLiteral("checkPaymentButton"));
        idle();
        waitUntil([&] { return account->active() && !account->busy() && !ui.app->importing(); }, std::chrono::seconds(15));
        ui.setPage(1);
        fitHeight(ui, 1280);
        ok &= save(ui, folder, QStringLiteral("account-paid-%1").arg(language));
        ui.setPage(0);
        fitHeight(ui, 1280);
        ok &= save(ui, folder, QStringLiteral("account-summary-%1").arg(language));

        // The phone configuration (AmneziaWG, the second device key).
        ui.setPage(1);
        fitHeight(ui, 1280);
        ui.click(QStringLiteral("phoneButton"));
        QObject* dialog = ui.find(QStringLiteral("mobileConfigurationDialog"));
        const auto controller = [&] { return dialog ? dialog->property("controller").value<QObject*>() : nullptr; };
        const auto phoneIdle = [&] {
            waitUntil([&] { return controller() && !controller()->property("busy").toBool(); }, std::chrono::seconds(15));
            ui.settle();
        };
        // The first refresh has brought the servers.
        waitUntil([&] {
            return controller() && !controller()->property("busy").toBool() && controller()->property("ready").toBool();
        }, std::chrono::seconds(15));
        if (controller()) {
            QMetaObject::invokeMethod(controller(), "selectProtocol", Q_ARG(QString, QStringLiteral("amneziawg")));
            QMetaObject::invokeMethod(controller(), "selectSlot", Q_ARG(int, 2));
            ui.click(QStringLiteral("generateButton"));
            phoneIdle();
        }
        ui.window->resize(1280, 1500);
        phoneIdle();
        ok &= save(ui, folder, QStringLiteral("account-phone-%1").arg(language));

        ui.qml.reset();
        account.reset();
        waitUntil([&] { return !ui.app->importing() && !ui.app->busy(); }, std::chrono::seconds(5));
        ui.app.reset();
        runSync(client.shutdown());
    }
    return ok;
}
#endif

}  // namespace

// The "system and tray" panel of the settings page, cut out of the page: with
// a tray (autostart on, close to tray on) and in a session without one (the
// notice, the close-to-tray switch disabled, autostart waiting for approval).
bool trayPanel(const QString& folder, const QString& language) {
    const QVariantMap withTray{{"supported", true},      {"ready", true},          {"trayAvailable", true},
                               {"startup", true},        {"startMinimized", false}, {"closeToTray", true},
                               {"pendingApproval", false}, {"error", QString()}};
    QVariantMap withoutTray = withTray;
    withoutTray["trayAvailable"] = false;
    withoutTray["closeToTray"] = false;
    withoutTray["pendingApproval"] = true;
    const struct {
        const char* name;
        QVariantMap desktop;
    } states[] = {{"tray", withTray}, {"no-tray", withoutTray}};
    bool ok = true;
    for (const auto& state : states) {
        UiHarness ui;
        ui.start(preferences(language, sampleServers()));
        if (!ui.show(1280, 800, {{QStringLiteral("desktop"), state.desktop}})) return false;
        ui.setPage(3);
        fitHeight(ui, 1280);
        QQuickItem* panel = ui.item(QStringLiteral("systemTrayPanel"));
        if (!panel || !UiHarness::shown(panel)) {
            std::fprintf(stderr, "the system and tray panel is not shown\n");
            return false;
        }
        const QRectF area = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height())).adjusted(-16, -16, 16, 16);
        const QImage page = ui.grab();
        const QImage cut = page.copy(area.toAlignedRect().intersected(page.rect()));
        const QString path = QDir(folder).filePath(QStringLiteral("settings-%1-%2.png").arg(QLatin1String(state.name), language));
        if (cut.isNull() || !cut.save(path)) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(path));
            ok = false;
            continue;
        }
        std::printf("%s %dx%d\n", qPrintable(path), cut.width(), cut.height());
    }
    return ok;
}

#ifdef QUORVEL_TRAY_SCREENSHOTS
// The tray's traffic popup as the runner draws it, from the status the
// application sends: connected with a minute of traffic, and not connected.
bool trayPopup(const QString& folder, const QString& language) {
    QList<double> download;
    QList<double> upload;
    for (int i = 0; i < DesktopIntegration::kHistoryLength; ++i) {
        download.append(900'000 + 700'000 * std::sin(i / 6.0) + (i * 7919 % 23) * 20'000);
        upload.append(150'000 + 90'000 * std::cos(i / 5.0));
    }
    DesktopIntegration::StatusInput connected;
    connected.phase = VpnPhase::connected;
    connected.download = 1'843'200;
    connected.upload = 286'720;
    connected.language = language;
    connected.server = QStringLiteral("Amsterdam");
    connected.protocol = QStringLiteral("Hysteria 2 · UDP / QUIC");
    DesktopIntegration::StatusInput idle;
    idle.language = language;
    const struct {
        const char* name;
        QVariantMap status;
    } states[] = {{"connected", DesktopIntegration::buildStatus(connected, download, upload)},
                  {"disconnected", DesktopIntegration::buildStatus(idle, {}, {})}};
    bool ok = true;
    for (const auto& state : states) {
        runner::TrayState tray;
        tray.apply(state.status);
        // Twice the logical size, as on a screen of 192 dpi.
        const QImage image = runner::renderTrafficPopup(tray, QSize(2 * runner::kPopupWidth, 2 * runner::kPopupHeight));
        const QString path = QDir(folder).filePath(QStringLiteral("tray-popup-%1-%2.png").arg(QLatin1String(state.name), language));
        if (!image.save(path)) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(path));
            ok = false;
            continue;
        }
        std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    }
    return ok;
}
#endif

#ifdef QUORVEL_UPDATE_SCREENSHOTS
// The update panel at the top of the settings page: a release offered with
// its notes, a download under way, the package downloaded with the
// confirmation dialog open, and a rolled-back installation.
bool updatePanel(const QString& folder) {
    bool ok = true;
    const QVariantMap idle{{"initialized", true}, {"supported", true},   {"checking", false}, {"downloading", false},
                           {"installing", false}, {"downloaded", false}, {"checked", true},   {"failure", QString()},
                           {"release", QVariant()}, {"asset", QVariant()}, {"currentVersion", "0.6.26"},
                           {"received", 0.0},     {"total", 0.0}};
    QVariantMap offered = idle;
    offered["release"] = QVariantMap{{"version", "0.7.0"},
                                     {"build", 40.0},
                                     {"notes", QVariantMap{{"en", "Faster connection start and a clearer traffic graph."},
                                                           {"ar", "بدء اتصال أسرع ورسم أوضح لحركة البيانات."}}}};
    offered["asset"] = QVariantMap{{"name", "Quorvel-0.7.0-linux-x64.tar.gz"}, {"sizeBytes", 83886080.0}};
    offered["total"] = 83886080.0;
    QVariantMap downloading = offered;
    downloading["downloading"] = true;
    downloading["received"] = 12897485.0;
    QVariantMap downloaded = offered;
    downloaded["downloaded"] = true;
    downloaded["received"] = 83886080.0;
    QVariantMap rolledBack = idle;
    rolledBack["failure"] = "install_rolled_back";
    const struct {
        const char* name;
        QVariantMap state;
    } states[] = {{"offered", offered}, {"downloading", downloading}, {"downloaded", downloaded}, {"rolled-back", rolledBack}};
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ar")}) {
        UiHarness ui;
        ui.start(preferences(language, sampleServers()));
        if (!ui.show(1280, 800, {{QStringLiteral("updates"), idle}})) return false;
        ui.setPage(3);
        for (const auto& state : states) {
            ui.root()->setProperty("updates", state.state);
            ui.window->resize(1280, 560);
            ok &= save(ui, folder, QStringLiteral("update-%1-%2").arg(QLatin1String(state.name), language));
        }
        ui.root()->setProperty("updates", downloaded);
        ui.settle();
        ui.click(QStringLiteral("installButton"));
        ok &= save(ui, folder, QStringLiteral("update-confirm-%1").arg(language));
    }
    return ok;
}
#endif

// The keyboard's focus ring on a server row, on the power button after a
// server was picked with Enter, and on a switch of Settings.
bool focusRings(const QString& folder, const QString& language) {
    UiHarness ui;
    ui.start(preferences(language, sampleServers()));
    if (!ui.show(1280, 800)) return false;
    bool ok = true;
    const auto tab = [&](const QString& name) {
        QQuickItem* item = ui.item(name);
        if (item) item->forceActiveFocus(Qt::TabFocusReason);
        // A key marks the keyboard as in use.
        QTest::keyClick(ui.window, Qt::Key_Shift);
        ui.settle();
    };
    ui.setPage(2);
    tab(QStringLiteral("serverRow1"));
    ok &= save(ui, folder, QStringLiteral("focus-servers-%1").arg(language));
    QTest::keyClick(ui.window, Qt::Key_Return);
    waitUntil([&] { return ui.page() == 0; }, std::chrono::seconds(2));
    ui.settle();
    ok &= save(ui, folder, QStringLiteral("focus-connection-%1").arg(language));
    ui.setPage(2);
    tab(QStringLiteral("latencySortSwitch"));
    ok &= save(ui, folder, QStringLiteral("focus-switch-%1").arg(language));
    return ok;
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    bool ok = true;
    Json extra = Json::object();
    extra["directSites"] = Json::array({"example.org", "192.0.2.10", "xn--e1afmkfd.xn--p1ai"});
    // The subscription reports its traffic and end: the servers page and
    // Settings show them.
    extra["expiresAt"] = toStd(now().addSecs(12 * 86400 - 60).toIso());
    extra["subscriptionUsage"] = Json::parse(R"({"upload":536870912,"download":38654705664,"total":107374182400})");
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("ar")}) {
        for (const bool connected : {false, true}) {
            UiHarness ui;
            ui.start(preferences(language, sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
            if (!ui.show(1280, 800)) return 1;
            if (connected) connect(ui);
            const QString state = connected ? QStringLiteral("connected") : QStringLiteral("disconnected");
            const struct {
                int page;
                const char* name;
            } pages[] = {{0, "connection"}, {2, "servers"}, {3, "settings"}};
            for (const auto& page : pages) {
                ui.setPage(page.page);
                // The whole page fits first, so that the section header is
                // inside the window when it is clicked.
                fitHeight(ui, 1280);
                if (page.page == 3 && !UiHarness::shown(ui.item(QStringLiteral("subscriptionButton")))) {
                    ui.click(QStringLiteral("advancedHeader"));
                    fitHeight(ui, 1280);
                }
                ok &= save(ui, folder, QStringLiteral("%1-%2-%3").arg(QLatin1String(page.name), state, language));
            }
            if (connected) {
                // The narrow layout of the servers page with its rows locked.
                ui.setPage(2);
                fitHeight(ui, 420);
                ok &= save(ui, folder, QStringLiteral("narrow-servers-connected-%1").arg(language));
            } else {
                // The narrow layout of the connection and settings pages, and
                // the two dialogs.
                ui.setPage(3);
                fitHeight(ui, 420);
                ok &= save(ui, folder, QStringLiteral("narrow-settings-%1").arg(language));
                ui.setPage(0);
                fitHeight(ui, 420);
                ok &= save(ui, folder, QStringLiteral("narrow-connection-%1").arg(language));
                ui.setPage(3);
                fitHeight(ui, 1280);
                ui.click(QStringLiteral("subscriptionButton"));
                ui.window->resize(1280, 800);
                ok &= save(ui, folder, QStringLiteral("dialog-subscription-%1").arg(language));
            }
        }
    }
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ar")}) ok &= focusRings(folder, language);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("ar")}) {
        ok &= trayPanel(folder, language);
#ifdef QUORVEL_TRAY_SCREENSHOTS
        ok &= trayPopup(folder, language);
#endif
    }
#ifdef QUORVEL_ACCOUNT_SCREENSHOTS
    ok &= accountPages(folder);
#endif
#ifdef QUORVEL_UPDATE_SCREENSHOTS
    ok &= updatePanel(folder);
#endif
    return ok ? 0 : 1;
}
