#pragma once

class QQmlApplicationEngine;

namespace quorvel {

// Builds the application's long-lived objects, shows the root screen in the
// given engine and starts the initialisation. Returns false when the process
// ran in a mode that shows no window (the routing self-test).
bool startApplication(QQmlApplicationEngine& engine);

}  // namespace quorvel
