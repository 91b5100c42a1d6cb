// The device lease of a managed server against the service stand-in: the
// connection holds exactly one live lease, sends heartbeats while it is up,
// and leaves none behind after the disconnect.
#include "account/account_test_support.h"
#include "support/testsupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The stand-in's live leases of one account.
QList<Json> leasesOf(const Json& state, const char* email) {
    QList<Json> out;
    for (const Json& lease : state["leases"])
        if (lease.value("email", "") == email) out << lease;
    return out;
}

}  // namespace

TEST_F(AccountTest, ConnectionHoldsOneLeaseAndTheDisconnectReleasesIt) {
    signIn(QStringLiteral("lease@example.com"));
    ASSERT_FALSE(app->servers().isEmpty());
    ASSERT_TRUE(app->servers().first().access());

    // No country detection here: all traffic through the tunnel. VLESS takes
    // a lease (Hysteria 2, first in "auto", connects without one).
    runSync(app->setRoutingMode(RoutingMode::full));
    runSync(app->setProtocol(QStringLiteral("vless")));
    runSync(app->toggle());
    ASSERT_EQ(app->update().phase, VpnPhase::connected) << app->errorText().toStdString();
    ASSERT_TRUE(app->lease());
    ASSERT_EQ(app->activeProfile()->protocolType(), QStringLiteral("vless"));
    const QList<Json> held = leasesOf(admin("GET", QStringLiteral("/admin/state")), "lease@example.com");
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(jsonText(held[0]["id"]), *app->leaseId());
    EXPECT_FALSE(requests(QStringLiteral("/api/devices/")).isEmpty());

    // While up, the heartbeat keeps the lease.
    auto heartbeats = [&] {
        int n = 0;
        for (const Json& r : requests(QStringLiteral("/api/devices/")))
            if (jsonText(r["path"]).endsWith(QLatin1String("/heartbeat"))) ++n;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return heartbeats() > 0; }, 5s));

    runSync(app->toggle());
    EXPECT_EQ(app->update().phase, VpnPhase::disconnected);
    EXPECT_FALSE(app->error()) << app->errorText().toStdString();
    // The release crosses the account's channel (a real core) to the
    // stand-in; the wait only ends a hang, and a loaded machine under the
    // sanitizers once took longer than 5 s.
    EXPECT_TRUE(waitUntil([&] { return leasesOf(admin("GET", QStringLiteral("/admin/state")), "lease@example.com").isEmpty(); }, 20s))
        << "the lease outlived the disconnect";
    EXPECT_FALSE(app->lease());
}
