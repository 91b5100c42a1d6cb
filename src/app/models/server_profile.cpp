#include "app/models/server_profile.h"

#include "app/models/protocols.h"
#include "common/crypto.h"

#include <QHash>

namespace quorvel {

const QStringList& protocolOrder() {
    static const QStringList order = [] {
        QStringList ids;
        for (const ProtocolInfo& p : protocolTable()) ids << QString(p.id);
        return ids;
    }();
    return order;
}

QString protocolDisplayName(const QString& type) {
    const ProtocolInfo* p = findProtocol(type);
    return p ? QString::fromUtf8(p->name) : QStringLiteral("VPN");
}

QString normalizeProtocol(const QString& protocol) {
    return protocol == QLatin1String("submarine-h2") ? QStringLiteral("submarine") : protocol;
}

bool isProtocolChoice(const QString& value) {
    return value == QLatin1String("auto") || protocolOrder().contains(value);
}

QString urlOrigin(const QUrl& url) {
    QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    if (url.host().contains(QLatin1Char(':'))) origin = url.scheme() + QStringLiteral("://[") + url.host() + QLatin1Char(']');
    const int port = url.port();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : url.scheme() == QLatin1String("http") ? 80 : -1;
    if (port != -1 && port != defaultPort) origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

std::optional<ManagedAccess> ManagedAccess::parse(const Json& value, const std::optional<QUrl>& subscriptionUrl) {
    if (!value.is_object() || !subscriptionUrl) return std::nullopt;
    const QString originText = value.contains("origin") ? jsonText(value["origin"]) : QString();
    const QUrl origin(originText, QUrl::StrictMode);
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty()) return std::nullopt;
    if (!origin.userInfo().isEmpty() || origin.hasQuery() || origin.hasFragment()) return std::nullopt;
    if (!origin.path().isEmpty() && origin.path() != QLatin1String("/")) return std::nullopt;
    const QString parsedOrigin = urlOrigin(origin);
    if (parsedOrigin != urlOrigin(*subscriptionUrl)) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<QString> {
        if (!value.contains(key) || !value[key].is_string()) return std::nullopt;
        return jsonText(value[key]);
    };
    const auto deviceId = text("device_id");
    const auto nodeId = text("node_id");
    const auto token = text("token");
    if (!deviceId || !nodeId || !token) return std::nullopt;
    if (!isLowerHex(*deviceId, 32) || !isLowerHex(*nodeId, 32)) return std::nullopt;
    if (token->size() != 32 + 1 + 64 || !token->startsWith(*deviceId + QLatin1Char('.')) || !isLowerHex(token->mid(33), 64))
        return std::nullopt;
    return ManagedAccess{parsedOrigin, *deviceId, *nodeId, *token};
}

Json ManagedAccess::toJson() const {
    Json out = Json::object();
    out["origin"] = toStd(origin);
    out["device_id"] = toStd(deviceId);
    out["node_id"] = toStd(nodeId);
    out["token"] = toStd(token);
    return out;
}

ServerProfile::ServerProfile(Json outbound, std::optional<ManagedAccess> access)
    : d_(std::make_shared<const Data>(Data{std::move(outbound), std::move(access), {}, {}})) {}

QString ServerProfile::protocolType() const {
    const Json& o = d_->outbound;
    if (!o.is_object() || !o.contains("type")) return {};
    const Json& t = o["type"];
    return t.is_string() ? jsonText(t) : toQ(compactJson(t));
}

QString ServerProfile::protocol() const {
    // A transport is part of the name: "VLESS · WebSocket".
    const Json& o = d_->outbound;
    if (o.is_object()) {
        const auto transport = o.find("transport");
        if (transport != o.end() && transport->is_object() && transport->contains("type")) {
            const ProtocolInfo* p = findProtocol(protocolType());
            const QString name = transportDisplayName(jsonText((*transport)["type"]));
            if (p && !name.isEmpty()) return QString::fromUtf8(p->family) + QStringLiteral(" · ") + name;
        }
    }
    return protocolDisplayName(protocolType());
}

QString ServerProfile::host() const {
    const Json& o = d_->outbound;
    if (!o.is_object() || !o.contains("server")) return {};
    const Json& s = o["server"];
    return s.is_string() ? jsonText(s) : toQ(compactJson(s));
}

QString ServerProfile::name() const {
    const Json& o = d_->outbound;
    if (o.is_object() && o.contains("tag") && o["tag"].is_string()) return jsonText(o["tag"]);
    return host();
}

QString ServerProfile::id() const {
    if (d_->id.isEmpty()) {
        Json copy = d_->outbound;
        if (copy.is_object()) copy.erase("tag");
        d_->id = sha256Hex(compactJsonBytes(copy));
    }
    return d_->id;
}

QString ServerProfile::serverKey() const {
    if (d_->serverKey.isEmpty()) {
        QString h = host().toLower();
        if (h.endsWith(QLatin1Char('.'))) h.chop(1);
        Json pair = Json::array({d_->access ? toStd(d_->access->origin) : std::string(), toStd(h)});
        d_->serverKey = sha256Hex(compactJsonBytes(pair));
    }
    return d_->serverKey;
}

bool ServerProfile::requiresActivation() const {
    return d_->access.has_value() && protocolType() != QLatin1String("hysteria2");
}

Json ServerProfile::toStorage() const {
    Json copy = d_->outbound;
    if (d_->access) copy["_quorvel"] = d_->access->toJson();
    return copy;
}

QList<ServerGroup> ServerGroup::fromProfiles(const QList<ServerProfile>& profiles) {
    QList<ServerGroup> groups;
    QHash<QString, qsizetype> index;
    for (const auto& profile : profiles) {
        const QString key = profile.serverKey();
        const auto it = index.constFind(key);
        if (it == index.constEnd()) {
            index.insert(key, groups.size());
            groups.append(ServerGroup{{profile}});
        } else {
            groups[*it].profiles.append(profile);
        }
    }
    return groups;
}

QStringList ServerGroup::protocols() const {
    QStringList out;
    for (const auto& p : protocolOrder()) {
        for (const auto& profile : profiles) {
            if (profile.protocolType() == p) {
                out << p;
                break;
            }
        }
    }
    return out;
}

QList<ServerProfile> ServerGroup::candidates(const std::optional<QString>& last, const QString& choice,
                                             const std::optional<QString>& skip) const {
    const QString c = normalizeProtocol(choice);
    QStringList order;
    if (c == QLatin1String("auto")) {
        if (last) order << normalizeProtocol(*last);
        for (const auto& p : protocolOrder())
            if (!order.contains(p)) order << p;
    } else {
        order << c;
    }
    QList<ServerProfile> out;
    for (const auto& p : order) {
        if (skip && *skip == p) continue;
        for (const auto& profile : profiles) {
            if (profile.protocolType() == p) {
                out << profile;
                break;
            }
        }
    }
    return out;
}

QString vpnPhaseName(VpnPhase phase) {
    switch (phase) {
    case VpnPhase::disconnected: return QStringLiteral("disconnected");
    case VpnPhase::connecting: return QStringLiteral("connecting");
    case VpnPhase::connected: return QStringLiteral("connected");
    case VpnPhase::disconnecting: return QStringLiteral("disconnecting");
    case VpnPhase::failed: return QStringLiteral("failed");
    }
    return {};
}

bool VpnFailure::allowsFallback() const {
    return message().startsWith(QLatin1String("VPN-09:")) || message().startsWith(QLatin1String("VPN-10:"));
}

QString routingModeName(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::automatic: return QStringLiteral("automatic");
    case RoutingMode::manual: return QStringLiteral("manual");
    case RoutingMode::full: return QStringLiteral("full");
    }
    return {};
}

std::optional<RoutingMode> routingModeFromName(const QString& name) {
    if (name == QLatin1String("automatic")) return RoutingMode::automatic;
    if (name == QLatin1String("manual")) return RoutingMode::manual;
    if (name == QLatin1String("full")) return RoutingMode::full;
    return std::nullopt;
}

QString bytes(double count) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    double value = count;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(value, 'f', 0) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

}  // namespace quorvel
