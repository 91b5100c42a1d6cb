#include "app/main/app_main.h"

#include "account/controller/account_controller.h"
#include "app/controller/app_controller.h"
#include "app/profiles/profile_builder.h"
#include "desktop/desktop_integration.h"
#include "desktop/local_channel.h"
#include "routing/config/desktop_config.h"
#include "runtime/engine/desktop_engine.h"
#include "runtime/network/network_watcher.h"
#include "app/vault/secure_vault.h"
#include "common/settings.h"
#include "common/timing.h"
#include "account/client/service_client.h"
#include "routing/assets/routing_self_test.h"
#include "routing/policy/country_detector.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"
#include "update/manifest/update_keys.h"

#include <QCoroTimer>
#include <QQmlApplicationEngine>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <atomic>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Quorvel_UiPlugin)

namespace quorvel {

Application::~Application() {
    // Pending service requests end here, while the objects that await them
    // still exist; later they would resume into objects already gone.
    if (service) service->close();
}

namespace {
// Completes after the first frame of the root window (true), or after the
// limit (false).
QCoro::Task<bool> firstFrame(QQuickWindow* window) {
    if (!window) co_return false;
    // One timer decides: the first frame cuts its wait to nothing. (Waiting on
    // the frame signal with a time limit leaves a connection behind that can
    // resume the finished wait when a frame comes later, e.g. for a window
    // that starts hidden.)
    QTimer done;
    done.setSingleShot(true);
    bool shown = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, &done, [&done, &shown] {
        shown = true;
        done.start(0);
    });
    done.start(timing().firstFrameWait);
    // The timer's own wait: a wait on its timeout signal would bind the
    // signal's private argument, which Qt passes as null.
    co_await done;
    co_return shown;
}

// Prints the line on standard error once the window presents a frame drawn
// from what the screen holds now or later; a window that never draws again
// (hidden in the tray) prints nothing until it does.
//
// Both signals come from where the window renders (its render thread, or
// this one), in frame order; the frame that was being drawn while this was
// called was synchronised earlier and does not count.
class FrameReport : public QObject {
public:
    FrameReport(QQuickWindow* window, const char* line) : QObject(window), line_(line) {
        connect(window, &QQuickWindow::afterSynchronizing, this, [this] { synced_ = true; }, Qt::DirectConnection);
        connect(window, &QQuickWindow::frameSwapped, this, [this, window] {
            if (!synced_ || done_.exchange(true)) return;
            std::fputs(line_, stderr);
            std::fflush(stderr);
            disconnect(window, nullptr, this, nullptr);
            deleteLater();
        }, Qt::DirectConnection);
    }

private:
    const char* line_;
    std::atomic<bool> synced_{false};
    std::atomic<bool> done_{false};
};

QQuickWindow* rootWindow(QQmlApplicationEngine* engine) {
    const auto roots = engine->rootObjects();
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}
}  // namespace

QString clientLabel() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Quorvel · Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Quorvel · macOS");
#else
    return QStringLiteral("Quorvel · Linux");
#endif
}

std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine, DesktopChannel& channel) {
    return startApplication(engine, &channel);
}

std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine, DesktopChannel* channel) {
    if (applyTestSettingsFromEnvironment()) {
        for (auto it = settings().updateKeys.cbegin(); it != settings().updateKeys.cend(); ++it)
            addUpdateKeyForTesting(it.key(), it.value());
    }

    auto app = std::make_unique<Application>();
    if (routingSelfTestRequested()) {
        app->selfTest = true;
        maybeRunRoutingSelfTest(nullptr);
        return app;
    }
    app->service = createServiceClient();
    app->engine = createEngine();
    app->detector = createCountryDetector();
    app->controller = std::make_unique<AppController>(app->service.get(), app->detector.get(), app->engine.get());
    app->controller->setSubscriptionReader(readSubscription, parseStoredServers);
    app->network = std::make_unique<NetworkWatcher>(QString::fromLatin1(kTunnelInterfaceName));
    QObject::connect(app->network.get(), &NetworkWatcher::changed, app->controller.get(), &AppController::networkChanged);
    app->account = std::make_unique<AccountController>(app->service.get(), app->controller.get(), clientLabel());
    app->desktop = std::make_unique<DesktopIntegration>(app->controller.get(), channel);
    auto commands = DesktopIntegration::commandsOf(app->controller.get());
    // The account channel's core is stopped while the event loop still runs
    // (on Windows it would otherwise outlive the application).
    AccountProxyClient* service = app->service.get();
    commands.beforeQuit = [service]() { return shutdownServiceClient(service); };
    commands.afterQuit = [service]() { service->reopen(); };
    app->desktop->setConnectionCommands(std::move(commands));
    // The account's own subscription is the one its payment flow renews.
    AccountController* account = app->account.get();
    AppController* controller = app->controller.get();
    app->desktop->setOwnSubscriptionCheck([account, controller]() {
        return account->signedIn() && account->profileUrl() && controller->url() == account->profileUrl();
    });
    app->recovery = std::make_unique<MacVaultRecovery>(false);
    Application* raw = app.get();
    UpdateController::QuitAction quit = [raw]() { return quitForUpdate(raw); };
    app->update = std::make_unique<UpdateController>(createUpdateBackend(), app->service.get(), std::move(quit));
    app->update->setQuitCheck([raw]() { return raw->desktop->ready(); });

    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({
        {QStringLiteral("app"), QVariant::fromValue(app->controller.get())},
        {QStringLiteral("recovery"), QVariant::fromValue(app->recovery.get())},
        {QStringLiteral("account"), QVariant::fromValue(app->account.get())},
        {QStringLiteral("desktop"), QVariant::fromValue(app->desktop.get())},
        {QStringLiteral("updates"), QVariant::fromValue(app->update.get())},
    });
    engine.load(QUrl(QStringLiteral("qrc:/Quorvel/Ui/qml/QuorvelApp.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;

    initializeApplication(app.get(), &engine);
    return app;
}

// With the test setting "acceptUpdates": downloads and installs what the
// start-up check offers, as the user would with the update panel.
static QCoro::Task<void> acceptOfferedUpdate(UpdateController* update) {
    while (update->checking()) co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (!update->supported() || !update->hasRelease()) co_return;
    co_await update->download();
    if (update->downloaded()) co_await update->install();
}

QCoro::Task<void> initializeApplication(Application* app, QQmlApplicationEngine* engine) {
    // For the start-up benchmark: a line for the first frame shown (the
    // start-up view), and one for the first usable frame, the home screen
    // with its content once the controller has started. A line only for a
    // frame that came.
    const bool report = qEnvironmentVariableIsSet("QUORVEL_STARTUP_REPORT");
    QPointer<QQuickWindow> window = rootWindow(engine);
    if (co_await firstFrame(window) && report) {
        std::fputs("quorvel: first frame\n", stderr);
        std::fflush(stderr);
    }
    // The updater waits for this receipt; nothing else comes first.
    acknowledgeUpdateStartup();
    QList<SecureVault*> vaults{&app->controller->vault(), &app->account->vault()};
    co_await app->recovery->prepare(vaults);
    co_await app->controller->initialize();
    if (report && window) new FrameReport(window, "quorvel: first usable frame\n");
    co_await app->desktop->initialize();
    co_await app->update->initialize();
    co_await app->account->initialize();
    if (settings().acceptUpdates) co_await acceptOfferedUpdate(app->update.get());
}

QCoro::Task<void> quitForUpdate(Application* app) {
    if (!app->desktop->ready()) throw StateError(QStringLiteral("Desktop shell unavailable"));
    co_await app->controller->disconnect();
    co_await shutdownServiceClient(app->service.get());
    try {
        co_await app->desktop->requestQuit();
    } catch (...) {
        // The application goes on: its account and update checks need the
        // service client.
        app->service->reopen();
        throw;
    }
}

}  // namespace quorvel
