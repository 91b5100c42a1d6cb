// Fuzzes the reading of the core's "/connections" answer: the transport
// health's view of the proxied downloads and the byte counters of a sample.
// Whatever the bytes, nothing crashes, at most 4096 connections are kept,
// every kept counter is at least 0, and a look resets the API failure count.

#include "common/json.h"
#include "runtime/engine/core_support.h"
#include "runtime/engine/transport_health.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace quorvel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "connections fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<Json> answer = tryParseJson(bytes);
    if (!answer || !answer->is_object()) return 0;

    TransportHealth health;
    health.failedApi();
    const auto at = TransportHealth::Clock::time_point(std::chrono::seconds(100));
    const auto connections = answer->find("connections");
    health.observeConnections(connections != answer->end() ? *connections : Json(), at);
    expect(health.apiFailures() == 0, "a look resets the API failures");
    expect(health.downloads().size() <= kObservedConnectionsLimit, "at most 4096 connections");
    for (const qint64 value : health.downloads()) expect(value >= 0, "negative download kept");
    if (health.lastTraffic()) expect(*health.lastTraffic() == at, "traffic at the look's time");

    for (const char* key : {"uploadTotal", "downloadTotal"}) {
        try {
            const qint64 total = counterValue(*answer, key);
            expect(trafficRate(total, 0, 1.0) >= 0, "negative rate");
            expect(trafficRate(total, total, 0.001) == 0, "rate without change");
        } catch (const std::exception&) {
        }
    }
    return 0;
}
