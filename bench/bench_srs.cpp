// Writing and reading a network rule set the size of the largest country's
// (about 200,000 ranges, IPv4 and IPv6).
#include "rulesets/srs.h"

#include <benchmark/benchmark.h>
#include <random>

using namespace quorvel::srs;

namespace {

// The fixed seed gives every call the same ranges, so the write, read and encode benchmarks work
// on equal data.
RuleSet largeNetworkSet() {
    std::mt19937 random(7);
    Rule rule;
    for (int i = 0; i < 200000; ++i) {
        IpRange range;
        if (i % 2 == 0) {
            // Clearing the low byte makes each IPv4 range one /24 block: 0x0A0B0C37 gives
            // 0x0A0B0C00 to 0x0A0B0CFF.
            const std::uint32_t start = random() & 0xFFFFFF00u;
            range = {IpAddress::fromV4(start), IpAddress::fromV4(start | 0xFF)};
        } else {
            range.first.size = range.last.size = 16;
            range.first.bytes[0] = range.last.bytes[0] = 0x20;
            // One random byte goes to both ends, so they share their first 48 bits; drawing twice
            // could put the first address after the last.
            for (int b = 1; b < 6; ++b) range.first.bytes[size_t(b)] = range.last.bytes[size_t(b)] = std::uint8_t(random());
            for (int b = 6; b < 16; ++b) range.last.bytes[size_t(b)] = 0xFF;
        }
        rule.ipCidr.push_back(range);
    }
    return {kWriteVersion, {rule}};
}

void WriteLargeNetworkSet(benchmark::State& state) {
    const RuleSet set = largeNetworkSet();
    for (auto _ : state) benchmark::DoNotOptimize(writeRuleSet(set));
}
BENCHMARK(WriteLargeNetworkSet)->Unit(benchmark::kMillisecond);

void ReadLargeNetworkSet(benchmark::State& state) {
    // Built once before the loop, so the timing covers reading alone.
    const QByteArray file = writeRuleSet(largeNetworkSet());
    state.counters["file_bytes"] = double(file.size());
    for (auto _ : state) benchmark::DoNotOptimize(readRuleSet(file));
}
BENCHMARK(ReadLargeNetworkSet)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// Times encodeBody on the rules alone; the set's version is not passed.
void EncodeLargeNetworkBody(benchmark::State& state) {
    const RuleSet set = largeNetworkSet();
    for (auto _ : state) benchmark::DoNotOptimize(encodeBody(set.rules));
}
BENCHMARK(EncodeLargeNetworkBody)->Unit(benchmark::kMillisecond);
}  // namespace
