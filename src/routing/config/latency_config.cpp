/*
 * Assembles the JSON document for the core of a latency check: log and control API blocks first,
 * then each profile sorted into endpoints or outbounds under its index tag, with a direct outbound
 * last as the final route.
 */
#include "routing/config/latency_config.h"

#include "routing/config/desktop_config.h"

#include <string>

namespace quorvel {

QString latencyTag(qsizetype index) { return QStringLiteral("t%1").arg(index); }

Json latencyConfig(const QList<Json>& outbounds, int apiPort, const QString& apiSecret) {
    Json config = Json::object();

    config["log"] = coreLogBlock();
    config["experimental"] = controlApiBlock(apiPort, apiSecret);

    Json endpoints = Json::array();
    Json list = Json::array();
    for (qsizetype i = 0; i < outbounds.size(); ++i) {
        // The tag follows the input position, so with an endpoint at index 0, the first entry in
        // outbounds is t1.
        CoreObject object = profileCoreObject(outbounds[i], toStd(latencyTag(i)));
        (object.endpoint ? endpoints : list).push_back(std::move(object.object));
    }
    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    list.push_back(std::move(direct));
    if (!endpoints.empty()) config["endpoints"] = std::move(endpoints);
    config["outbounds"] = std::move(list);

    Json route = Json::object();
    route["final"] = "direct";
    config["route"] = std::move(route);
    return config;
}

}  // namespace quorvel
