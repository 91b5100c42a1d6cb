// Fallback in the lab: the "Lab fallback" server's first protocol
// (hysteria2) accepts the client and then carries nothing (the server core
// rejects every stream of that inbound). In "auto" the engine's failure lets
// the controller connect on the next protocol of the same server; a fixed
// choice of that protocol ends with the failure.

#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using quorvel::test::runSync;

namespace {

constexpr char kFallbackServer[] = "198.18.2.4";

bool fallbackFailure(const QString& message) {
    return message.startsWith(QLatin1String("VPN-09:")) || message.startsWith(QLatin1String("VPN-10:"));
}

TEST(Fallback, AutoMovesToTheNextProtocolOfTheServer) {
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(kFallbackServer), QStringLiteral("auto")));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    EXPECT_EQ(app.attemptedProtocols(), (QStringList{"hysteria2", "vless"}));
    ASSERT_TRUE(app.controller().activeProfile());
    EXPECT_EQ(app.controller().activeProfile()->protocolType(), QStringLiteral("vless"));
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kServerEgress));
    runSync(app.controller().toggle());
}

TEST(Fallback, AFixedProtocolDoesNotFallBack) {
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(kFallbackServer), QStringLiteral("hysteria2")));
    runSync(app.controller().toggle());
    EXPECT_NE(app.controller().update().phase, VpnPhase::connected);
    EXPECT_TRUE(fallbackFailure(app.controller().errorText())) << app.controller().errorText().toStdString();
    EXPECT_EQ(app.attemptedProtocols(), QStringList{"hysteria2"});
    EXPECT_FALSE(app.controller().busy());
    // Nothing of the failed attempt carries traffic any more.
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress));
}

}  // namespace
