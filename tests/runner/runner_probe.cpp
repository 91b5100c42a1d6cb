// Plays the application's end of the desktop channel against the runner's
// tray controller on a real display (Xvfb), and reports what it sees:
//   runner_probe <out folder> [--close-to-tray=0] [--sni]
//   runner_probe <out folder> --gl-renderer
// Prints key=value lines: trayAvailable, trayGeometry, popup, popupGeometry,
// popupHidden, closed (hidden or quit), ended. Saves root.png, popup.png and
// icon.png (the tray icon's area, 8x) in the out folder when a tray is there.
// With --sni the tray host is a StatusNotifierWatcher on the session bus:
// the probe finds its own item among the watcher's registered items, calls
// Activate on it over the bus and reports sniRegistered, sniActivate,
// popupInWorkArea, sniActivateAgain, tooltipRates and trafficItem.
// With --gl-renderer it only asks the display's OpenGL for its renderer as
// the program does before its first window: glRenderer and glSoftware.

#include "common/timing.h"
#include "desktop/local_channel.h"
#include "runner/desktop_settings.h"
#include "runner/renderer_choice.h"
#include "runner/tray_controller.h"

#include <QApplication>
#include <QCoroTimer>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QMenu>
#include <QDir>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <optional>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::runner;

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString rectText(const QRect& r) { return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QCoro::Task<void> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

// Waits up to `limit` ms for the condition, checking every 20 ms.
template <typename F>
QCoro::Task<bool> until(F condition, int limit) {
    for (int waited = 0; waited < limit; waited += 20) {
        if (condition()) co_return true;
        co_await pause(20);
    }
    co_return condition();
}

QVariantMap fakeStatus() {
    QVariantList down, up;
    for (int i = 0; i < 60; ++i) {
        down.append(600'000.0 + 450'000.0 * std::sin(i / 6.0) + 9'000.0 * (i % 7));
        up.append(90'000.0 + 60'000.0 * std::cos(i / 4.0));
    }
    return {
        {QStringLiteral("statusLabel"), QStringLiteral("Connected")},
        {QStringLiteral("openLabel"), QStringLiteral("Open Quorvel")},
        {QStringLiteral("quitLabel"), QStringLiteral("Quit Quorvel")},
        {QStringLiteral("connectLabel"), QStringLiteral("Disconnect VPN")},
        {QStringLiteral("historyLabel"), QStringLiteral("Last minute · download / upload")},
        {QStringLiteral("phase"), QStringLiteral("connected")},
        {QStringLiteral("busy"), false},
        {QStringLiteral("server"), QStringLiteral("Amsterdam · NL-2")},
        {QStringLiteral("protocol"), QStringLiteral("VLESS Reality")},
        {QStringLiteral("download"), qlonglong(1'234'567)},
        {QStringLiteral("upload"), qlonglong(98'304)},
        {QStringLiteral("downloadHistory"), down},
        {QStringLiteral("uploadHistory"), up},
    };
}

// The watcher's entry ("service" or "service/path") of this process's item.
std::optional<std::pair<QString, QString>> ownItem() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    const QStringList items = watcher.property("RegisteredStatusNotifierItems").toStringList();
    for (const QString& item : items) {
        const qsizetype slash = item.indexOf(QLatin1Char('/'));
        const QString service = slash < 0 ? item : item.left(slash);
        const QString path = slash < 0 ? QStringLiteral("/StatusNotifierItem") : item.mid(slash);
        const QDBusReply<uint> pid = bus.interface()->servicePid(service);
        if (pid.isValid() && pid.value() == QCoreApplication::applicationPid()) return std::pair{service, path};
    }
    return std::nullopt;
}

// Calls Activate(x, y) on the item over the bus, as a tray host does on a
// left click.
void activateOverBus(const std::pair<QString, QString>& item) {
    QDBusMessage call = QDBusMessage::createMethodCall(item.first, item.second, QStringLiteral("org.kde.StatusNotifierItem"),
                                                       QStringLiteral("Activate"));
    call << 1270 << 10;
    // Asynchronous: the item lives in this very process.
    QDBusConnection::sessionBus().asyncCall(call);
}

QCoro::Task<void> sniScript(TrayController* tray, QString out) {
    std::optional<std::pair<QString, QString>> item;
    co_await until([&item] { return (item = ownItem()).has_value(); }, 5000);
    say(QStringLiteral("sniRegistered=%1").arg(item ? "true" : "false"));
    say(QStringLiteral("hover=%1").arg(tray->hoverAvailable() ? "available" : "none"));
    if (!item) co_return;

    activateOverBus(*item);
    const bool shown = co_await until([tray] { return tray->popup()->isVisible(); }, 3000);
    say(QStringLiteral("sniActivate=%1").arg(shown ? "popup-visible" : "popup-hidden"));
    co_await pause(400);
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    say(QStringLiteral("popupGeometry=") + rectText(tray->popup()->geometry()));
    say(QStringLiteral("popupInWorkArea=%1").arg(work.contains(tray->popup()->geometry()) ? "true" : "false"));
    const bool stays = !(co_await until([tray] { return !tray->popup()->isVisible(); }, 600));
    say(QStringLiteral("popupStays=%1").arg(stays ? "true" : "false"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(out + QStringLiteral("/root-sni.png"));
    tray->popup()->grab().save(out + QStringLiteral("/popup.png"));

    activateOverBus(*item);
    const bool hidden = co_await until([tray] { return !tray->popup()->isVisible(); }, 3000);
    say(QStringLiteral("sniActivateAgain=%1").arg(hidden ? "hidden" : "visible"));

    const QString tip = tray->trayIcon()->toolTip();
    say(QStringLiteral("tooltipRates=%1").arg(tip.contains(QStringLiteral("↓ 1.2 MB/s")) && tip.contains(QStringLiteral("↑ 96.0 KB/s")) ? "true" : "false"));

    QAction* traffic = nullptr;
    for (QAction* action : tray->menu()->actions())
        if (action->text() == QStringLiteral("Traffic…")) traffic = action;
    if (traffic) traffic->trigger();
    say(QStringLiteral("trafficItem=%1").arg(traffic && tray->popup()->isVisible() ? "popup-visible" : "missing"));
    tray->hidePopup();
}

QCoro::Task<void> script(TrayController* tray, LocalChannelEnd* app, QWidget* window, QString out, bool sni) {
    const QVariantMap settings = (co_await app->invokeMethod(QStringLiteral("initialize"))).toMap();
    say(QStringLiteral("trayAvailable=%1").arg(settings.value(QStringLiteral("trayAvailable")).toBool() ? "true" : "false"));
    const QVariantMap status = fakeStatus();
    co_await app->invokeMethod(QStringLiteral("status"), status);
    if (tray->trayPresent()) {
        // The next second's status: new rates, the same phase. The picture
        // is not sent again, the tooltip follows the rates, and a new phase
        // brings a new picture.
        const qint64 before = tray->trayIcon()->icon().cacheKey();
        QVariantMap next = status;
        next.insert(QStringLiteral("download"), qlonglong(2'000));
        co_await app->invokeMethod(QStringLiteral("status"), next);
        const bool kept = tray->trayIcon()->icon().cacheKey() == before &&
                          tray->trayIcon()->toolTip().contains(QStringLiteral("↓ 2.0 KB/s"));
        next.insert(QStringLiteral("phase"), QStringLiteral("failed"));
        co_await app->invokeMethod(QStringLiteral("status"), next);
        const bool redrawn = tray->trayIcon()->icon().cacheKey() != before;
        co_await app->invokeMethod(QStringLiteral("status"), status);
        say(QStringLiteral("iconOnlyOnPhase=%1").arg(kept && redrawn ? "true" : "false"));

        // A subscription notice is shown as the icon's message; a click on
        // it brings the window and hands its action back.
        QVariantMap notice;
        notice.insert(QStringLiteral("title"), QStringLiteral("Subscription ends soon"));
        notice.insert(QStringLiteral("text"), QStringLiteral("Days left: 2"));
        notice.insert(QStringLiteral("action"), QStringLiteral("payment"));
        const QVariant shown = co_await app->invokeMethod(QStringLiteral("notice"), notice);
        say(QStringLiteral("notice=%1").arg(shown.toBool() ? "shown" : "refused"));
        tray->noticeClicked();
    }

    if (tray->trayPresent() && sni) {
        co_await sniScript(tray, out);
    } else if (tray->trayPresent()) {
        // Wait until the tray host has embedded the icon.
        co_await until([tray] { return tray->trayIcon()->geometry().width() > 0; }, 5000);
        co_await pause(300);
        const QRect icon = tray->trayIcon()->geometry();
        say(QStringLiteral("trayGeometry=") + rectText(icon));

        // Hover the icon: the popup opens through the real hover path.
        QCursor::setPos(icon.center());
        const bool shown = co_await until([tray] { return tray->popup()->isVisible(); }, 3000);
        say(QStringLiteral("popup=%1").arg(shown ? "visible" : "hidden"));
        co_await pause(400);
        say(QStringLiteral("popupGeometry=") + rectText(tray->popup()->geometry()));
        QScreen* screen = QGuiApplication::primaryScreen();
        const QPixmap root = screen->grabWindow(0);
        root.save(out + QStringLiteral("/root.png"));
        tray->popup()->grab().save(out + QStringLiteral("/popup.png"));
        root.copy(icon.adjusted(-4, -4, 4, 4))
            .scaled((icon.width() + 8) * 8, (icon.height() + 8) * 8, Qt::KeepAspectRatio, Qt::FastTransformation)
            .save(out + QStringLiteral("/icon.png"));

        // Leave both the icon and the popup: the hover check hides it.
        QCursor::setPos(QPoint(100, 700));
        const bool hidden = co_await until([tray] { return !tray->popup()->isVisible(); }, 2000);
        say(QStringLiteral("popupHidden=%1").arg(hidden ? "true" : "false"));
    }

    // Close the main window; the controller decides at once.
    window->windowHandle()->close();
    if (!window->isVisible()) {
        say(QStringLiteral("closed=hidden"));
        co_await pause(200);
        tray->quitPath();  // the menu's quit item
    } else if (tray->quitPending()) {
        say(QStringLiteral("closed=quit"));
    } else {
        say(QStringLiteral("closed=nothing"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) return 2;
    const QString out = args.at(1);
    QDir().mkpath(out);
    if (args.contains(QStringLiteral("--gl-renderer"))) {
        const QString renderer = openGlRendererName();
        say(QStringLiteral("glRenderer=") + renderer);
        say(QStringLiteral("glSoftware=") + (softwareRasterizer(renderer) ? QStringLiteral("true") : QStringLiteral("false")));
        return 0;
    }
    timing().quitFallback = std::chrono::seconds(5);

    FileDesktopSettings settings(out + QStringLiteral("/config/desktop.conf"));
    if (args.contains(QStringLiteral("--close-to-tray=0"))) settings.write(kCloseToTray, false);
    XdgAutostart autostart(out + QStringLiteral("/config/autostart/Quorvel.desktop"), QApplication::applicationFilePath());

    LocalChannelPair channel = createLocalChannel();
    LocalChannelEnd* app = channel.application.get();
    // Like the application: on "quit" it answers by sending "quit" back.
    app->setMethodCallHandler([app](QString method, QVariant argument) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("noticeClicked")) say(QStringLiteral("noticeClicked=") + argument.toMap().value(QStringLiteral("action")).toString());
        if (method == QLatin1String("quit")) {
            say(QStringLiteral("appQuit=received"));
            co_await app->invokeMethod(QStringLiteral("quit"));
        }
        co_return QVariant();
    });

    TrayController tray(channel.runner.get(), &settings, &autostart);
    // The script closes the window while its status says "connected": the
    // question asked before quitting (TrayController tests) answers yes here,
    // as a message box would block the scripted run.
    tray.setConfirmQuit([](const TrayState&) { return true; });
    tray.addTrayIcon();
    QObject::connect(&tray, &TrayController::ending, [] { say(QStringLiteral("ended")); });

    QWidget window;
    window.setWindowTitle(QStringLiteral("Quorvel"));
    window.resize(640, 400);
    window.show();
    tray.setMainWindow(window.windowHandle());

    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        say(QStringLiteral("timeout"));
        QCoreApplication::exit(3);
    });
    watchdog.start(30'000);

    script(&tray, app, &window, out, args.contains(QStringLiteral("--sni")));
    return QApplication::exec();
}
