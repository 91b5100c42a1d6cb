// One traffic sample's work on the core's "/connections" answer: parsing the
// answer and letting the transport health look at it, for a busy machine
// (4096 connections) and one far beyond the examined limit.
#include "common/json.h"
#include "runtime/engine/core_support.h"
#include "runtime/engine/transport_health.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Two rounds give the same connections with the same ids; just the download counters differ, by
// the round. Entry 5 has 5000 bytes in round 0 and 5001 in round 1, so both answers also have the
// same length.
std::string answerWith(int count, int round) {
    quorvel::Json list = quorvel::Json::array();
    for (int i = 0; i < count; ++i) {
        quorvel::Json entry = quorvel::Json::object();
        entry["chains"] = quorvel::Json::array({"vless-1", i % 5 == 0 ? "direct" : "proxy"});
        entry["download"] = 1000 * i + round;
        // Starting from a twelve-digit number keeps the last group of the id at twelve digits for
        // every count used here.
        entry["id"] = "3f2a3c9e-6a43-4a7e-9a53-" + std::to_string(100000000000LL + i);
        entry["metadata"] = {{"destinationPort", "443"}, {"host", "example.com"}, {"network", "tcp"}};
        entry["rule"] = "final";
        entry["upload"] = 10 * i;
        list.push_back(entry);
    }
    quorvel::Json answer = quorvel::Json::object();
    answer["connections"] = list;
    answer["downloadTotal"] = 123456789;
    answer["memory"] = 34603008;
    answer["uploadTotal"] = 7890;
    return quorvel::compactJson(answer);
}

void BM_SampleConnections(benchmark::State& state) {
    const int count = int(state.range(0));
    const std::string first = answerWith(count, 0);
    const std::string second = answerWith(count, 1);
    quorvel::TransportHealth health;
    // A made-up clock: it moves on by one second a pass, so the health object sees samples a
    // second apart while the loop runs without waiting.
    auto at = quorvel::TransportHealth::Clock::now();
    bool flip = false;
    for (auto _ : state) {
        const auto answer = quorvel::tryParseJson(flip ? second : first);
        flip = !flip;
        health.observeConnections((*answer)["connections"], at);
        benchmark::DoNotOptimize(quorvel::counterValue(*answer, "downloadTotal"));
        at += std::chrono::seconds(1);
    }
    // The size of the first answer stands for both, as they are equally long.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(first.size()));
}
BENCHMARK(BM_SampleConnections)->Arg(16)->Arg(4096)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
