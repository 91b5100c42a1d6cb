// The desktop runner Quorvel: one instance per user session, hosts the
// application in its window, owns the tray icon with the traffic popup, and
// talks to the application only over the desktop channel "quorvel/desktop".
#include "app/main/app_main.h"
#include "desktop/local_channel.h"
#include "runner/desktop_settings.h"
#include "runner/platform.h"
#include "runner/renderer_choice.h"
#include "runner/single_instance.h"
#include "runner/tray_controller.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::runner;

namespace {

// Title, origin and size of the main window (logical units; Qt scales them
// by the monitor's DPI).
void prepareMainWindow(QQuickWindow* window, bool hidden) {
    // Through the QML property: the window applies its declared visibility
    // after creation, from the event queue, and would show itself again.
    if (hidden) window->setProperty("visible", false);
    window->setTitle(QStringLiteral("Quorvel"));
    window->setPosition(10, 10);
    window->resize(1280, 720);
    applyTitleBarTheme(window);
    // The window becomes visible with its first drawn frame, never as an
    // empty rectangle before it: it is mapped fully transparent and turns
    // opaque once the first frame was presented (also when it first appears
    // later from the tray). Where the window system has no window opacity
    // this changes nothing.
    window->setOpacity(0.0);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window] { window->setOpacity(1.0); },
                     Qt::SingleShotConnection);
}

// Starts the application with its end of the desktop channel.
template <typename Engine, typename Channel>
auto start(Engine& engine, Channel& channel) {
    if constexpr (requires { startApplication(engine, channel); }) return startApplication(engine, channel);
    else return startApplication(engine);
}

}  // namespace

int main(int argc, char** argv) {
    attachConsole();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    // Hiding into the tray is not quitting; the process ends only through
    // the quit path.
    QApplication::setQuitOnLastWindowClosed(false);

    const bool selfTest = selfTestRequested(qgetenv("QUORVEL_ROUTING_SELF_TEST"));
    SingleInstance instance(selfTest ? kSelfTestInstance : kDesktopInstance);
    if (!instance.acquire()) {
        // Only bring the running instance forward.
        instance.notifyFirst();
        return 0;
    }

    // Before the first window: the renderer is fixed once one exists.
    if (!selfTest) {
        const RendererChoice renderer = chooseRenderer(graphicsFacts());
        if (renderer.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        if (qEnvironmentVariableIsSet("QUORVEL_STARTUP_REPORT")) {
            std::fprintf(stderr, "quorvel: renderer %s (%s)\n", renderer.software ? "software" : "unchanged",
                         renderer.reason.toUtf8().constData());
        }
    }

    LocalChannelPair channel = createLocalChannel(QStringLiteral("quorvel/desktop"));
    const auto settings = createDesktopSettings();
    const auto autostart = createAutostart();
    TrayController tray(channel.runner.get(), settings.get(), autostart.get());
    tray.setOpenLoginSettings(openStartupSettings);
    installTrayNotifications(&tray);
    tray.addTrayIcon();
    QObject::connect(&instance, &SingleInstance::showRequested, &tray, &TrayController::showMainWindow);

    const bool hidden = startsHidden(rawCommandLine(), tray.trayPresent(), settings->read(kStartMinimized, true));
    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &tray, [&tray, hidden](QObject* object, const QUrl&) {
        auto* window = qobject_cast<QQuickWindow*>(object);
        if (!window || tray.mainWindow()) return;
        prepareMainWindow(window, hidden);
        tray.setMainWindow(window);
    });

    const auto app = start(engine, static_cast<DesktopChannel&>(*channel.application));
    if (!app && !selfTest) {
        std::fputs("Failed to create view controller.\n", stderr);
        return 1;
    }
    QApplication::exec();
    return 0;
}
