/*
 * Measures how the servers answer and reports one state for each group key. testLatency splits the
 * first candidates into targets, which it hands to latency_, and keys kept in latencyUntestable_.
 * latency then combines both without waiting, so it can be called during a run.
 */
#include "app/controller/app_controller.h"

#include "runtime/latency/latency_check.h"

namespace quorvel {

QCoro::Task<void> AppController::testLatency() {
    QList<LatencyTarget> targets;
    QSet<QString> untestable;
    for (const ServerGroup& group : serverGroups()) {
        const ServerProfile profile = firstCandidate(group);
        // A managed server carries traffic only under a lease, which only a
        // connection takes.
        if (profile.requiresActivation()) untestable.insert(group.key());
        else targets.append(LatencyTarget{group.key(), profile.outbound()});
    }
    // Stored before the await, so queries made while the run is going already see this run's set.
    latencyUntestable_ = std::move(untestable);
    co_await latency_->run(std::move(targets));
}

void AppController::cancelLatencyTest() { latency_->cancel(); }

bool AppController::latencyTesting() const { return latency_->running(); }

ServerLatency AppController::latency(const QString& serverKey) const {
    if (latencyUntestable_.contains(serverKey)) return {LatencyState::untestable, 0};
    const auto& results = latency_->results();
    const auto it = results.constFind(serverKey);
    if (it == results.constEnd()) return {latency_->running() ? LatencyState::pending : LatencyState::none, 0};
    // An entry without a value is a timeout; a key without an entry was handled above.
    if (!it.value()) return {LatencyState::timeout, 0};
    return {LatencyState::measured, *it.value()};
}

std::optional<QString> AppController::latencyError() const { return latency_->error(); }

}  // namespace quorvel
