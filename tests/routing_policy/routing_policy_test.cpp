#include "routing/policy/country_detection_flight.h"
#include "routing/policy/routing_policy.h"

#include "common/timing.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::runSync;

namespace {

TEST(RoutingCountryLabel, DependsOnTheMode) {
    EXPECT_EQ(routingCountryLabel(RoutingMode::manual, "DE", QStringLiteral("AE"), "en"), "Germany");
    EXPECT_EQ(routingCountryLabel(RoutingMode::manual, "DE", std::nullopt, "ru"), "Германия");
    EXPECT_EQ(routingCountryLabel(RoutingMode::automatic, "RU", QStringLiteral("AE"), "ar"), "الإمارات العربية المتحدة");
    EXPECT_EQ(routingCountryLabel(RoutingMode::automatic, "RU", std::nullopt, "en"), "");
    EXPECT_EQ(routingCountryLabel(RoutingMode::full, "RU", QStringLiteral("AE"), "en"), "");
}

TEST(CountryDetectionFresh, ReusesADetectionForLessThanAMinute) {
    timing().countryReuse = 60s;
    const Timestamp at = Timestamp::fromMillis(1'700'000'000'000);
    const std::optional<QString> de = QStringLiteral("DE");
    EXPECT_TRUE(countryDetectionFresh(de, at, at));
    EXPECT_TRUE(countryDetectionFresh(de, at, at.addSecs(30)));
    EXPECT_TRUE(countryDetectionFresh(de, at, Timestamp::fromMicros(at.micros() + 59'999'999)));
    EXPECT_FALSE(countryDetectionFresh(de, at, at.addSecs(60)));
    EXPECT_FALSE(countryDetectionFresh(de, at, Timestamp::fromMicros(at.micros() - 1)));
    EXPECT_FALSE(countryDetectionFresh(std::nullopt, at, at.addSecs(1)));
    EXPECT_FALSE(countryDetectionFresh(de, std::nullopt, at));
}

TEST(RoutingPolicy, HoldsItsOwnCopyOfTheSites) {
    QStringList sites = {"example.com"};
    const RoutingPolicy policy(QStringLiteral("DE"), sites);
    sites << "other.com";
    EXPECT_EQ(policy.country(), QStringLiteral("DE"));
    EXPECT_EQ(policy.directSites(), QStringList({"example.com"}));
    EXPECT_EQ(RoutingPolicy(std::nullopt, {}).country(), std::nullopt);
}

TEST(RoutingPolicy, DetectionFailureMessage) {
    EXPECT_EQ(countryDetectionFailedMessage(),
              "Не удалось определить страну сети. Выберите страну вручную или режим «Весь трафик через VPN».");
}

QCoro::Task<std::optional<QString>> after(std::chrono::milliseconds delay, std::optional<QString> result) {
    QTimer timer;
    timer.start(delay);
    co_await timer;
    co_return result;
}

QCoro::Task<std::optional<QString>> failAfter(std::chrono::milliseconds delay) {
    QTimer timer;
    timer.start(delay);
    co_await timer;
    throw std::runtime_error("network gone");
}

TEST(CountryDetectionFlight, FailureCountsAsNoneAndEndsTheRun) {
    CountryDetectionFlight flight;
    auto first = flight.join([] { return failAfter(20ms); });
    auto second = flight.join([] { return after(1ms, QStringLiteral("DE")); });
    EXPECT_EQ(runSync(std::move(first)), std::nullopt);
    EXPECT_EQ(runSync(std::move(second)), std::nullopt);
    EXPECT_FALSE(flight.running());
    EXPECT_EQ(runSync(flight.join([] { return after(1ms, QStringLiteral("DE")); })), QStringLiteral("DE"));
}

TEST(CountryDetectionFlight, WaitWithoutARunIsNone) {
    CountryDetectionFlight flight;
    EXPECT_EQ(runSync(flight.wait()), std::nullopt);
}

TEST(CountryDetectionFlight, ARunThatEndsAtOnceIsNotLeftRunning) {
    CountryDetectionFlight flight;
    auto immediate = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("FR"); };
    EXPECT_EQ(runSync(flight.join(immediate)), QStringLiteral("FR"));
    EXPECT_FALSE(flight.running());
    EXPECT_EQ(runSync(flight.join([] { return after(1ms, QStringLiteral("IT")); })), QStringLiteral("IT"));
}

}  // namespace
