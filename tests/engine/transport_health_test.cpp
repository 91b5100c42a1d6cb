/*
 * Checks how download counters, failed probes and failed API samples are turned into a verdict on
 * the transport. Each test feeds one object connection lists and failures at chosen times, then
 * reads back the last traffic time, the remembered downloads and the failure counts. Time is
 * passed in as an argument, so nothing sleeps. The traffic window comes from the global timing,
 * which the fixture sets and restores.
 */
#include "runtime/engine/transport_health.h"

#include "common/timing.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The default chains contain "proxy", which makes the entry count as proxied. The signed download
// lets a test pass a negative counter.
Json connection(const char* id, qint64 download, Json chains = Json::array({"vless-out", "proxy"})) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["chains"] = std::move(chains);
    entry["download"] = download;
    return entry;
}

class TransportHealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = timing();
        timing().trafficWindow = 30s;
    }
    void TearDown() override { timing() = saved_; }

    TransportHealth health;
    // An arbitrary fixed start; only the distances from it matter.
    const TransportHealth::Clock::time_point t0 = TransportHealth::Clock::time_point(1000s);
    Timing saved_;
};

}  // namespace

TEST_F(TransportHealthTest, GrowingProxiedDownloadMarksTraffic) {
    health.observeConnections(Json::array({connection("a", 0)}), t0);
    EXPECT_FALSE(health.lastTraffic()) << "a new connection without bytes is no traffic";

    // Connection d has 500 bytes but goes out directly, so only the growth of a from 0 to 10 marks
    // traffic.
    health.observeConnections(Json::array({connection("a", 10), connection("d", 500, Json::array({"direct"}))}), t0 + 1s);
    EXPECT_EQ(health.lastTraffic(), t0 + 1s);
    EXPECT_EQ(health.downloads().size(), 1) << "only connections through the proxy are remembered";

    health.observeConnections(Json::array({connection("a", 10)}), t0 + 2s);
    EXPECT_EQ(health.lastTraffic(), t0 + 1s) << "an unchanged counter is no traffic";

    health.observeConnections(Json::array({connection("b", 1)}), t0 + 3s);
    EXPECT_EQ(health.lastTraffic(), t0 + 3s) << "a new connection with bytes is traffic";
    EXPECT_EQ(health.downloads().keys(), QList<QString>{QStringLiteral("b")}) << "the new list replaces the old one";
}

TEST_F(TransportHealthTest, SkipsMalformedEntriesAndLooksAtTheFirst4096) {
    Json list = Json::array();
    list.push_back("not an object");
    Json noId = connection("x", 5);
    noId.erase("id");
    list.push_back(noId);
    Json numericId = connection("x", 5);
    numericId["id"] = 7;
    list.push_back(numericId);
    list.push_back(connection("negative", -1));
    Json fractional = connection("fraction", 0);
    fractional["download"] = 1.5;
    list.push_back(fractional);
    Json textChains = connection("chains-text", 5);
    textChains["chains"] = "proxy";
    list.push_back(textChains);
    health.observeConnections(list, t0);
    EXPECT_TRUE(health.downloads().isEmpty());
    EXPECT_FALSE(health.lastTraffic());

    Json many = Json::array();
    for (int i = 0; i < kObservedConnectionsLimit; ++i) many.push_back(connection(std::to_string(i).c_str(), 0));
    // This entry sits one place past the limit. Its 99 bytes would mark traffic if it were read,
    // while the entries before it all have zero.
    many.push_back(connection("beyond", 99));
    health.observeConnections(many, t0);
    EXPECT_EQ(health.downloads().size(), kObservedConnectionsLimit);
    EXPECT_FALSE(health.downloads().contains(QStringLiteral("beyond")));
    EXPECT_FALSE(health.lastTraffic());
}

TEST_F(TransportHealthTest, NonListKeepsDownloadsButResetsApiFailures) {
    health.observeConnections(Json::array({connection("a", 10)}), t0);
    EXPECT_FALSE(health.failedApi());
    EXPECT_FALSE(health.failedApi());
    // Neither null nor an object is a list, but both still end the run of two failures counted
    // above.
    health.observeConnections(Json(), t0 + 1s);
    health.observeConnections(Json::object(), t0 + 1s);
    EXPECT_EQ(health.apiFailures(), 0);
    EXPECT_EQ(health.downloads().value(QStringLiteral("a")), 10);
}

// The window of 30 s includes its end: a failure exactly 30 s after traffic is not counted, one a
// millisecond later is.
TEST_F(TransportHealthTest, ProbeFailureDuringTrafficIsDeferred) {
    health.observeConnections(Json::array({connection("a", 1)}), t0);
    EXPECT_FALSE(health.failedProbe(t0 + 30s)) << "30 s after traffic still counts as flowing";
    EXPECT_EQ(health.probeFailures(), 0);
    EXPECT_FALSE(health.failedProbe(t0 + 30s + 1ms)) << "the first failure after a quiet period is deferred";
    EXPECT_EQ(health.probeFailures(), 1);
    EXPECT_TRUE(health.failedProbe(t0 + 60s)) << "the second one in a row counts";
}

TEST_F(TransportHealthTest, SuccessfulProbeAndResetStartCountingAgain) {
    EXPECT_FALSE(health.failedProbe(t0));
    health.successfulProbe();
    // Without the success in between, this would be the second failure in a row and return true.
    EXPECT_FALSE(health.failedProbe(t0 + 30s));
    EXPECT_TRUE(health.failedProbe(t0 + 60s));

    health.observeConnections(Json::array({connection("a", 1)}), t0);
    health.failedApi();
    health.reset();
    EXPECT_TRUE(health.downloads().isEmpty());
    EXPECT_FALSE(health.lastTraffic());
    EXPECT_EQ(health.probeFailures(), 0);
    EXPECT_EQ(health.apiFailures(), 0);
}

// The empty list sets the count back to zero, so the calls count 1, 2, then 1, 2, 3.
TEST_F(TransportHealthTest, ThirdFailedSampleInARowCounts) {
    EXPECT_FALSE(health.failedApi());
    EXPECT_FALSE(health.failedApi());
    health.observeConnections(Json::array(), t0);  // a good sample in between
    EXPECT_FALSE(health.failedApi());
    EXPECT_FALSE(health.failedApi());
    EXPECT_TRUE(health.failedApi());
}
