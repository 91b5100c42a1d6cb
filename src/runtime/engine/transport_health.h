#pragma once

#include "common/json.h"

#include <QHash>
#include <QString>
#include <chrono>
#include <optional>

namespace quorvel {

// Only this many entries of a "/connections" answer are looked at.
inline constexpr int kObservedConnectionsLimit = 4096;

// Decides when failed probes or a silent control API mean that an
// established connection is lost. A failed probe does not count while a
// proxied download is still growing; two counted probe failures in a row, or
// three failed samples in a row, end the connection.
class TransportHealth {
public:
    using Clock = std::chrono::steady_clock;

    // Resets the API failure count. A list value replaces the remembered
    // download counter of each proxied connection (entries whose "chains"
    // hold "proxy", with a text "id" and an integer "download" of at least
    // 0); when one grew since the last look, `at` becomes the last traffic.
    // A value that is not a list keeps the previous counters.
    void observeConnections(const Json& connections, Clock::time_point at);
    // A failed probe: false (and the count starts again) while traffic grew
    // within timing().trafficWindow before `at`; otherwise counts it and
    // answers true from the second one on.
    bool failedProbe(Clock::time_point at);
    void successfulProbe();
    // A failed sample: true from the third one in a row on.
    bool failedApi();
    void reset();

    const QHash<QString, qint64>& downloads() const { return downloads_; }
    const std::optional<Clock::time_point>& lastTraffic() const { return lastTraffic_; }
    int probeFailures() const { return probeFailures_; }
    int apiFailures() const { return apiFailures_; }

private:
    QHash<QString, qint64> downloads_;
    std::optional<Clock::time_point> lastTraffic_;
    int probeFailures_ = 0;
    int apiFailures_ = 0;
};

}  // namespace quorvel
