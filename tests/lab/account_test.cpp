// The account channel in the lab: the service client inside the client
// namespace starts its own core and reaches the service stand-in in the
// internet namespace through the access gateway, with and without the
// tunnel; the service's host has no other way in the lab, and the gateway
// sees the client's own address (the channel never rides the tunnel).

#include "account/client/service_client.h"
#include "common/json.h"
#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::runSync;

namespace {

constexpr char kGatewayAddress[] = "198.18.3.20";

// One request for the service's public information through the client; the
// status and body, or the failure's text.
QString serviceInfo(AccountProxyClient& client, const QString& baseUrl) {
    ServiceRequest request;
    request.url = QUrl(baseUrl + QStringLiteral("/api/info"));
    try {
        ServiceResponse response = runSync(client.send(request));
        const QByteArray body = runSync(response.readAll());
        const auto json = tryParseJson(body);
        if (response.status() != 200 || !json || !json->contains("plans")) return QStringLiteral("status %1").arg(response.status());
        return QStringLiteral("ok");
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

qsizetype gatewayConnectionsFrom(const QString& address) {
    return fileLines(labFile(QStringLiteral("gateway.log"))).filter(address + QStringLiteral(" connect")).size();
}

TEST(AccountChannel, ReachesTheServiceOnlyThroughItsOwnPath) {
    QFile startLine(labFile(QStringLiteral("service.json")));
    ASSERT_TRUE(startLine.open(QIODevice::ReadOnly)) << "the lab runs without the service stand-in (QUORVEL_LAB_SERVICE)";
    const auto service = tryParseJson(startLine.readAll());
    ASSERT_TRUE(service && service->is_object());

    LabApp app;
    settings().serviceBaseUrl = toQ(service->value("base_url", std::string()));
    settings().gatewayAddresses = {QString::fromLatin1(kGatewayAddress)};
    settings().gatewayPort = 443;
    settings().gatewayServerName = toQ(service->value("gateway_server_name", std::string()));
    settings().extraCaFile = toQ(service->value("ca_file", std::string()));
    const QString client = QLatin1String(kClientAddress);

    // The service's host has no address in the lab: no direct way exists.
    EXPECT_FALSE(httpGet(settings().serviceBaseUrl + QStringLiteral("/api/info"), 5s));

    const std::unique_ptr<AccountProxyClient> channel = createServiceClient();
    EXPECT_EQ(serviceInfo(*channel, settings().serviceBaseUrl).toStdString(), "ok");
    EXPECT_TRUE(channel->channelUp());
    EXPECT_EQ(gatewayConnectionsFrom(client), 1);

    // With the tunnel up, the channel still goes to the gateway directly
    // (a fresh channel, so a fresh connection).
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QStringLiteral("198.18.2.2"), QStringLiteral("vless")));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    runSync(channel->shutdown());
    const std::unique_ptr<AccountProxyClient> second = createServiceClient();
    EXPECT_EQ(serviceInfo(*second, settings().serviceBaseUrl).toStdString(), "ok");
    EXPECT_EQ(gatewayConnectionsFrom(client), 2);
    EXPECT_EQ(gatewayConnectionsFrom(QLatin1String(kServerEgress)), 0);
    runSync(second->shutdown());
    runSync(app.controller().toggle());
}

}  // namespace
