// Split routing and DNS in the lab, for every protocol: with a routing
// country whose network rule set holds the lab's "country" network, a direct
// site by name and a direct network, those requests leave from the client's
// own address and everything else from the server's; names of tunnelled
// sites are resolved through the tunnel (the DNS server sees the server's
// address) and direct names directly, and no query for a tunnelled name
// leaves the client directly.

#include "lab/lab_cases.h"
#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

// dnsmasq's log lines for queries of the name from the address, of every
// type ("query[A]", "query[AAAA]", "query[HTTPS]", "query[type=65]"): a
// name that leaks as an AAAA or HTTPS query leaks all the same.
QStringList queries(const QString& name, const QString& from) {
    const QRegularExpression line(QStringLiteral(R"(query\[[^\]]+\] %1 from %2\z)")
                                      .arg(QRegularExpression::escape(name), QRegularExpression::escape(from)));
    QStringList out;
    for (const QString& entry : fileLines(labFile(QStringLiteral("dns.log"))))
        if (line.match(entry).hasMatch()) out << entry;
    return out;
}
// The DoH front's log lines for the name from the address.
QStringList tunnelledQueries(const QString& name, const QString& from) {
    return fileLines(labFile(QStringLiteral("http.log"))).filter(QStringLiteral("doh %1 %2").arg(from, name));
}

class Routing : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(Routing, SplitsTrafficAndResolvesNamesOnTheirOwnPaths) {
    const ProtocolCase& c = GetParam();
    const QString client = QLatin1String(kClientAddress);
    const QString server = QLatin1String(kServerEgress);

    LabApp app;
    app.setRoutingStore(labCountryAssets(app.root().filePath(QStringLiteral("routing"))));
    Json preferences = Json::object();
    preferences["routingMode"] = "manual";
    preferences["routingCountry"] = kLabCountry;
    preferences["directSites"] = Json::array({"direct.lab.test", "198.18.5.10"});
    ASSERT_NO_FATAL_FAILURE(app.start(preferences));
    ASSERT_TRUE(app.choose(QLatin1String(c.server), QLatin1String(c.protocol)));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();

    // Names of this case only (the lab's DNS answers every name under
    // tunnel., direct. and country.lab.test), so the logs show this case's
    // queries.
    const QString label = QString::fromLatin1(c.name).replace(u'_', u'-');
    const QString tunnelled = label + QStringLiteral(".tunnel.lab.test");
    const QString direct = label + QStringLiteral(".direct.lab.test");
    const QString country = label + QStringLiteral(".country.lab.test");
    struct Row {
        QString host;
        QString expectedSource;
    };
    const Row rows[] = {
        {tunnelled, server},                // a tunnelled site by name
        {QStringLiteral("198.18.3.10"), server},  // a tunnelled site by address
        {direct, client},                   // a direct site by name (its parent domain is listed)
        {QStringLiteral("198.18.5.10"), client},  // a direct address
        {QStringLiteral("198.18.6.10"), client},  // the country's network rule set
        {country, client},                  // a name that resolves into the country's network
    };
    for (const Row& row : rows) EXPECT_EQ(sourceSeenBy(row.host), row.expectedSource) << row.host.toStdString();

    // The tunnelled name was asked through the tunnel only; the direct name
    // directly only.
    EXPECT_FALSE(tunnelledQueries(tunnelled, server).isEmpty());
    EXPECT_EQ(queries(tunnelled, client).join(u'\n').toStdString(), "");
    EXPECT_FALSE(queries(direct, client).isEmpty());
    EXPECT_EQ(tunnelledQueries(direct, server).join(u'\n').toStdString(), "");

    runSync(app.controller().toggle());
    EXPECT_EQ(app.controller().update().phase, VpnPhase::disconnected);
}

INSTANTIATE_TEST_SUITE_P(Lab, Routing, ::testing::ValuesIn(kProtocols), ProtocolCaseName());

}  // namespace
