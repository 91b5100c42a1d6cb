// Building and serialising the core configuration of a split-mode connection
// with the largest allowed list of direct sites.
#include "common/json.h"
#include "common/settings.h"
#include "routing/config/desktop_config.h"

#include <benchmark/benchmark.h>

namespace {

quorvel::DesktopRouting splitRouting() {
    quorvel::DesktopRouting routing;
    routing.country = QStringLiteral("RU");
    routing.networksRuleSet = QStringLiteral("/var/lib/quorvel/run/geoip-ru.srs");
    routing.sitesRuleSet = QStringLiteral("/var/lib/quorvel/run/geosite-ru.srs");
    routing.dnsServer = QStringLiteral("77.88.8.8");
    routing.nativeIpv6 = true;
    for (int i = 0; i < 100; ++i) {
        // Three domains for every address, as a typical list mixes them.
        if (i % 4 == 3) routing.directSites << QStringLiteral("10.%1.0.%2").arg(i / 4).arg(i % 250 + 1);
        else routing.directSites << QStringLiteral("site-%1.example.org").arg(i);
    }
    return routing;
}

// The routing, the parsed server and the secret are made once before the loop, so the time covers
// just desktopConfig() and turning its result into compact text.
void BM_SplitConfigWith100DirectSites(benchmark::State& state) {
    const quorvel::DesktopRouting routing = splitRouting();
    const auto outbound = quorvel::tryParseJson(std::string_view(
        R"({"type":"vless","tag":"Amsterdam","server":"203.0.113.10","server_port":443,)"
        R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"xtls-rprx-vision",)"
        R"("tls":{"enabled":true,"server_name":"www.example.com","insecure":false,)"
        R"("reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"01ab"},)"
        R"("utls":{"enabled":true,"fingerprint":"chrome"}}})"));
    const quorvel::ServerProfile profile(*outbound);
    const QString secret = QStringLiteral("0123456789abcdef0123456789abcdef");
    for (auto _ : state) {
        const QByteArray text = quorvel::compactJsonBytes(quorvel::desktopConfig(profile, 39001, routing, secret));
        // Marks the text as used, so the compiler can't drop the work that made it. The text is
        // freed at the end of each pass, and that is timed too.
        benchmark::DoNotOptimize(text.constData());
    }
}
BENCHMARK(BM_SplitConfigWith100DirectSites)->Unit(benchmark::kMicrosecond);

}  // namespace
