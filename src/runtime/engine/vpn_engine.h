#pragma once

#include "app/models/server_profile.h"
#include "routing/policy/routing_policy.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

namespace quorvel {

// What the application controller needs of the engine that runs the proxy
// core for the tunnel. DesktopEngine is the real one; tests may put a fake
// in its place.
// The firewall block the engine holds while the VPN is wanted: from the
// first attempt until releaseProtection(), across protocol rotations,
// recoveries and failures, so that nothing goes out past the tunnel.
struct Protection {
    // The local network stays reachable (printers, shares, the router).
    bool allowLocalNetwork = true;
    // "Block the internet without VPN": the block also outlives a final
    // failure and the application itself.
    bool lockdown = false;
    // The service's gateway (address and port), reached by the account's
    // own channel, which activates access while there is no tunnel yet.
    QList<QPair<QString, int>> service;
    bool operator==(const Protection&) const = default;
};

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
    // What the next attempt's block lets through; a block that holds takes
    // a change at the next attempt, or at once with applyProtection().
    virtual void setProtection(Protection protection) = 0;
    virtual QCoro::Task<void> applyProtection() = 0;
    // Lifts the block. With `leftOver`, also a lockdown block an earlier
    // session left (the helper is started for it when none runs).
    virtual QCoro::Task<void> releaseProtection(bool leftOver) = 0;
    // Whether the block holds, and why it could not be put in place (empty
    // when it could).
    virtual bool protectionHeld() const = 0;
    // The network changed or the machine woke up: a connection is probed at
    // once instead of at the next interval.
    virtual void checkNow() = 0;
    virtual QString protectionFailure() const = 0;

signals:
    // The stream of state reports.
    void updated(const quorvel::VpnUpdate& update);
};

}  // namespace quorvel
