#pragma once

#include <QCoroTask>
#include <memory>

class QQmlApplicationEngine;

namespace quorvel {

class AccountProxyClient;
class AppController;
class MacVaultRecovery;
class CountryDetector;

// The objects built at start-up; they live as long as the process.
struct Application {
    bool selfTest = false;  // the process runs the routing self-test only
    std::unique_ptr<AccountProxyClient> service;
    std::unique_ptr<CountryDetector> detector;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MacVaultRecovery> recovery;
    ~Application();
};

// Builds the application's long-lived objects in their fixed order, shows the
// root screen in the given engine and starts the initialisation without
// waiting for it. In routing self-test mode nothing is built: the test runs
// and ends the process. Returns none when the root screen failed to load.
std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine);

// The initialisation after the first frame: vault recovery, then each
// controller in its order.
QCoro::Task<void> initializeApplication(Application* app, QQmlApplicationEngine* engine);

}  // namespace quorvel
