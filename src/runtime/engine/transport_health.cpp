/*
 * Turns successive connection lists and probe results into a verdict on whether a running
 * connection is lost. Growth of a proxied entry's download counter is remembered as the time of
 * the last traffic, and that time later excuses a failed probe. Failed API calls are counted apart
 * from probes, and the next observation clears them.
 */
#include "runtime/engine/transport_health.h"

#include "common/timing.h"

#include <cstdint>
#include <limits>

namespace quorvel {

namespace {

bool hasProxyChain(const Json& entry) {
    const auto chains = entry.find("chains");
    if (chains == entry.end() || !chains->is_array()) return false;
    for (const Json& chain : *chains)
        if (chain.is_string() && chain.get_ref<const std::string&>() == "proxy") return true;
    return false;
}

// The download counter when it is an integer of at least 0 that fits.
std::optional<qint64> downloadOf(const Json& entry) {
    const auto download = entry.find("download");
    if (download == entry.end()) return std::nullopt;
    if (download->is_number_unsigned()) {
        const auto value = download->get<std::uint64_t>();
        // A larger value would turn negative in the cast below.
        if (value > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(value);
    }
    if (download->is_number_integer()) {
        const auto value = download->get<std::int64_t>();
        if (value < 0) return std::nullopt;
        return qint64(value);
    }
    return std::nullopt;
}

}  // namespace

void TransportHealth::observeConnections(const Json& connections, Clock::time_point at) {
    apiFailures_ = 0;
    if (!connections.is_array()) return;
    QHash<QString, qint64> next;
    int seen = 0;
    for (const Json& entry : connections) {
        // Skipped entries count towards the limit too, which bounds the work whatever the list
        // holds.
        if (seen++ >= kObservedConnectionsLimit) break;
        if (!entry.is_object() || !hasProxyChain(entry)) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        const auto download = downloadOf(entry);
        if (!download) continue;
        const QString key = toQ(id->get_ref<const std::string&>());
        // An unknown id compares with 0, so a new connection that already has bytes counts as
        // traffic and one still at 0 does not.
        if (*download > downloads_.value(key, 0)) lastTraffic_ = at;
        next.insert(key, *download);
    }
    // Replacing the whole map forgets closed connections, so it cannot grow over a long session.
    downloads_ = std::move(next);
}

bool TransportHealth::failedProbe(Clock::time_point at) {
    if (lastTraffic_ && at - *lastTraffic_ <= timing().trafficWindow) {
        probeFailures_ = 0;
        return false;
    }
    ++probeFailures_;
    return probeFailures_ >= 2;
}

void TransportHealth::successfulProbe() { probeFailures_ = 0; }

bool TransportHealth::failedApi() {
    ++apiFailures_;
    return apiFailures_ >= 3;
}

void TransportHealth::reset() {
    downloads_.clear();
    lastTraffic_.reset();
    probeFailures_ = 0;
    apiFailures_ = 0;
}

}  // namespace quorvel
