#pragma once

#include "app/models/server_profile.h"
#include "routing/policy/routing_policy.h"

#include <QCoroTask>
#include <QObject>

namespace quorvel {

// What the application controller needs of the engine that runs the proxy
// core for the tunnel. DesktopEngine is the real one; tests may put a fake
// in its place.
class VpnEngine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<bool> supportsSubmarine() = 0;
    virtual QCoro::Task<bool> supportsSubmarineHTTP2() = 0;
    // Completes when the tunnel works, throws VpnFailure (or another error)
    // otherwise, and completes silently when a newer operation took over.
    virtual QCoro::Task<void> connect(ServerProfile profile, RoutingPolicy policy) = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    virtual QCoro::Task<void> pauseForRotation() = 0;
    // Whether a failed attempt only stops the core (the flow goes on to the
    // next protocol) rather than ending the connection.
    virtual void setKeepLauncher(bool keep) = 0;

signals:
    // The stream of state reports.
    void updated(const quorvel::VpnUpdate& update);
};

}  // namespace quorvel
