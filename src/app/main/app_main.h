#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

class QQmlApplicationEngine;

namespace quorvel {

class AccountController;
class AccountProxyClient;
class AppController;
class CountryDetector;
class DesktopChannel;
class DesktopEngine;
class DesktopIntegration;
class MacVaultRecovery;
class NetworkWatcher;
class UpdateController;

// The objects built at start-up; they live as long as the process.
struct Application {
    bool selfTest = false;  // the process runs the routing self-test only
    // Declared in the order of creation: they are destroyed in reverse, each
    // before the objects it was given.
    std::unique_ptr<AccountProxyClient> service;
    std::unique_ptr<DesktopEngine> engine;
    std::unique_ptr<CountryDetector> detector;
    std::unique_ptr<AppController> controller;
    // Probes a connection (or hurries a recovery) when the network changes
    // or the machine wakes up.
    std::unique_ptr<NetworkWatcher> network;
    std::unique_ptr<AccountController> account;
    std::unique_ptr<DesktopIntegration> desktop;
    std::unique_ptr<MacVaultRecovery> recovery;
    std::unique_ptr<UpdateController> update;
    ~Application();
};

// Builds the application's long-lived objects in their fixed order, shows the
// root screen in the given engine and starts the initialisation without
// waiting for it. In routing self-test mode nothing is built: the test runs
// and ends the process. Returns none when the root screen failed to load.
// `channel` is the application's end of the desktop channel; without one the
// desktop integration acts as if the runner offered nothing.
std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine, DesktopChannel* channel = nullptr);
std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine, DesktopChannel& channel);

// The label the service shows for this device: "Quorvel · " and the system.
QString clientLabel();

// What the update controller runs before the updater takes over: disconnect,
// shut the service client down and ask the desktop shell to quit. Fails with
// "Desktop shell unavailable" when no shell hosts the application.
QCoro::Task<void> quitForUpdate(Application* app);

// The initialisation after the first frame: the update receipt, vault
// recovery, then each controller in its order.
QCoro::Task<void> initializeApplication(Application* app, QQmlApplicationEngine* engine);

}  // namespace quorvel
