#include "routing/config/latency_config.h"

#include "routing/config/desktop_config.h"

#include <string>

namespace quorvel {

QString latencyTag(qsizetype index) { return QStringLiteral("t%1").arg(index); }

Json latencyConfig(const QList<Json>& outbounds, int apiPort, const QString& apiSecret) {
    Json config = Json::object();

    Json log = Json::object();
    log["level"] = "warn";
    log["timestamp"] = true;
    config["log"] = std::move(log);

    Json clashApi = Json::object();
    clashApi["external_controller"] = "127.0.0.1:" + std::to_string(apiPort);
    clashApi["secret"] = toStd(apiSecret);
    Json origins = Json::array();
    origins.push_back("http://127.0.0.1");
    clashApi["access_control_allow_origin"] = std::move(origins);
    Json experimental = Json::object();
    experimental["clash_api"] = std::move(clashApi);
    config["experimental"] = std::move(experimental);

    Json endpoints = Json::array();
    Json list = Json::array();
    for (qsizetype i = 0; i < outbounds.size(); ++i) {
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
