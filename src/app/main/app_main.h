#pragma once

#include <QCoroTask>
#include <memory>

class QQmlApplicationEngine;

namespace quorvel {

class AppController;
class MacVaultRecovery;
class CountryDetector;

// The objects built at start-up; they live as long as the process.
struct Application {
    std::unique_ptr<CountryDetector> detector;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MacVaultRecovery> recovery;
    ~Application();
};

// Builds the application's long-lived objects in their fixed order, shows the
// root screen in the given engine and starts the initialisation without
// waiting for it. Returns none when the process ran in a mode that shows no
// window.
std::unique_ptr<Application> startApplication(QQmlApplicationEngine& engine);

// The initialisation after the first frame: vault recovery, then each
// controller in its order.
QCoro::Task<void> initializeApplication(Application* app, QQmlApplicationEngine* engine);

}  // namespace quorvel
