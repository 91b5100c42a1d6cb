/*
 * Turns server descriptions in JSON into compact profiles, groups the profiles by server and puts
 * a group's protocols in the order to try. A profile keeps its JSON as text plus the few values
 * the lists show; outbound() and toStorage() parse that text again on each call. Digests and the
 * encryption flag are kept in the profile's data once computed. ServerGroup::fromProfiles() uses
 * the server digest to gather profiles, and candidates() then picks from a group. The remaining
 * functions convert enum values, protocol names and byte counts to text.
 */
#include "app/models/server_profile.h"

#include "app/models/protocols.h"
#include "common/crypto.h"

#include <QHash>
#include <algorithm>
#include <unordered_map>

namespace quorvel {

const QStringList& protocolOrder() {
    // Built from the table on the first call and kept, so both always have the same order.
    static const QStringList order = [] {
        QStringList ids;
        for (const ProtocolInfo& p : protocolTable()) ids << QString(p.id);
        return ids;
    }();
    return order;
}

QString protocolDisplayName(const QString& type) {
    const ProtocolInfo* p = findProtocol(type);
    // A type outside the table still gets a label, the general word "VPN".
    return p ? QString::fromUtf8(p->name) : QStringLiteral("VPN");
}

QString normalizeProtocol(const QString& protocol) {
    return protocol == QLatin1String("submarine-h2") ? QStringLiteral("submarine") : protocol;
}

bool isProtocolChoice(const QString& value) {
    // The value is compared as given, so "submarine-h2" is refused unless the caller normalises it
    // first.
    return value == QLatin1String("auto") || protocolOrder().contains(value);
}

QString urlOrigin(const QUrl& url) {
    QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    // QUrl::host() gives an IPv6 address without its brackets; they are put back so that its
    // colons cannot be confused with the one before a port.
    if (url.host().contains(QLatin1Char(':'))) origin = url.scheme() + QStringLiteral("://[") + url.host() + QLatin1Char(']');
    const int port = url.port();
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : url.scheme() == QLatin1String("http") ? 80 : -1;
    // The scheme's usual port is left out, so https with port 443 and https with no port give the
    // same origin, while 8443 is kept. port() is -1 when the URL names none.
    if (port != -1 && port != defaultPort) origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

// Accepts the block only as a whole: one missing or malformed field gives none, never a partly
// filled value.
std::optional<ManagedAccess> ManagedAccess::parse(const Json& value, const std::optional<QUrl>& subscriptionUrl) {
    if (!value.is_object() || !subscriptionUrl) return std::nullopt;
    const QString originText = value.contains("origin") ? jsonText(value["origin"]) : QString();
    const QUrl origin(originText, QUrl::StrictMode);
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty()) return std::nullopt;
    // Only a bare origin passes. User info, a query, a fragment or a path other than "/" would be
    // lost in urlOrigin(), so they are refused instead of dropped.
    if (!origin.userInfo().isEmpty() || origin.hasQuery() || origin.hasFragment()) return std::nullopt;
    if (!origin.path().isEmpty() && origin.path() != QLatin1String("/")) return std::nullopt;
    const QString parsedOrigin = urlOrigin(origin);
    // Both sides go through urlOrigin(), so a final slash or a written-out 443 makes no
    // difference. The access block must name the same origin as the subscription it came with.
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
    // The token is the device id (32 characters), a dot and 64 lowercase hex digits, 97 in all;
    // mid(33) is the part after the dot. The prefix test ties the token to this device id.
    if (token->size() != 32 + 1 + 64 || !token->startsWith(*deviceId + QLatin1Char('.')) || !isLowerHex(token->mid(33), 64))
        return std::nullopt;
    return ManagedAccess{parsedOrigin, *deviceId, *nodeId, *token};
}

// Writes the same keys that parse() reads, so a stored block can be read back.
Json ManagedAccess::toJson() const {
    Json out = Json::object();
    out["origin"] = toStd(origin);
    out["device_id"] = toStd(deviceId);
    out["node_id"] = toStd(nodeId);
    out["token"] = toStd(token);
    return out;
}

namespace {

// Type names and protocol labels repeat across a list: one copy each.
QString shared(const QString& text) {
    static QHash<QString, QString> known;
    const auto it = known.constFind(text);
    if (it != known.constEnd()) return *it;
    // The table stops growing at 256 texts; later new ones are returned without being kept, which
    // bounds its memory for lists with many odd values.
    if (known.size() < 256) known.insert(text, text);
    return text;
}

QString textOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    // A value that is not a string is shown as its JSON text, so the number 5 becomes "5".
    return it->is_string() ? jsonText(*it) : toQ(compactJson(*it));
}

StoredFields fieldsOf(const Json& o) {
    StoredFields f;
    if (!o.is_object()) return f;
    f.type = textOf(o, "type");
    f.server = textOf(o, "server");
    const auto tag = o.find("tag");
    // The tag stays unset unless it is a string, which lets fillShown() tell a missing tag from an
    // empty one.
    if (tag != o.end() && tag->is_string()) f.tag = jsonText(*tag);
    const auto transport = o.find("transport");
    if (transport != o.end() && transport->is_object()) {
        const auto type = transport->find("type");
        if (type != transport->end()) f.transport = jsonText(*type);
    }
    return f;
}

std::array<char, 32> digest(const std::string& text) { return sha256(QByteArrayView(text.data(), qsizetype(text.size()))); }

QString hex(const std::array<char, 32>& raw) {
    // fromRawData() only borrows the bytes; toHex() makes its own copy before `raw` can go away.
    return QString::fromLatin1(QByteArray::fromRawData(raw.data(), qsizetype(raw.size())).toHex());
}

// The identity: the digest of the outbound's compact text without its tag,
// so a renamed server keeps its identity.
std::array<char, 32> identity(Json& outbound) {
    // This changes the caller's object, so the tag must no longer be needed there.
    if (outbound.is_object()) outbound.erase("tag");
    return digest(compactJson(outbound));
}

// The values the lists show; a transport is part of the protocol's label
// ("VLESS · WebSocket").
void fillShown(const StoredFields& f, QString& type, QString& label, QString& host, QString& name) {
    type = shared(f.type);
    label = protocolDisplayName(f.type);
    // "vless" with "ws" gives "VLESS · WebSocket"; with an unknown transport type it keeps "VLESS
    // Reality".
    if (!f.transport.isEmpty()) {
        const ProtocolInfo* p = findProtocol(f.type);
        const QString transport = transportDisplayName(f.transport);
        if (p && !transport.isEmpty()) label = QString::fromUtf8(p->family) + QStringLiteral(" · ") + transport;
    }
    label = shared(label);
    host = f.server;
    // A server without a tag is listed under its host.
    name = f.tag.value_or(f.server);
}

}  // namespace

ServerProfile::ServerProfile(Json outbound, std::optional<ManagedAccess> access) {
    auto d = std::make_shared<Data>();
    fillShown(fieldsOf(outbound), d->type, d->label, d->host, d->name);
    if (access && outbound.is_object()) {
        // The access block is added only while the storage text is made and removed again before
        // the digest, so the identity does not depend on it. A new token leaves the id as it was.
        outbound["_quorvel"] = access->toJson();
        d->text = compactJson(outbound);
        outbound.erase("_quorvel");
    } else {
        d->text = compactJson(outbound);
    }
    d->access = std::move(access);
    // Comes last because identity() removes the tag, which the stored text and the shown name
    // still need.
    d->id = identity(outbound);
    d->hasId = true;
    d_ = std::move(d);
}

// Takes the text and its fields as given, without parsing, which keeps loading a long list cheap;
// the identity waits for idDigest(). The fields must describe this same text, and `access` must
// match its "_quorvel" block, since outbound() removes that block only when access is set.
ServerProfile ServerProfile::fromStorage(std::string storageText, const StoredFields& fields,
                                         std::optional<ManagedAccess> access) {
    auto d = std::make_shared<Data>();
    fillShown(fields, d->type, d->label, d->host, d->name);
    d->text = std::move(storageText);
    d->access = std::move(access);
    return ServerProfile(std::shared_ptr<const Data>(std::move(d)));
}

Json ServerProfile::outbound() const {
    auto parsed = tryParseJson(d_->text);
    // Text that does not parse gives a null value, so callers test is_object() before they read
    // fields.
    if (!parsed) return Json();
    if (d_->access && parsed->is_object()) parsed->erase("_quorvel");
    return std::move(*parsed);
}

bool ServerProfile::unencrypted() const {
    if (!d_->unencrypted) {
        const Json o = outbound();
        // The contains() test is required: operator[] on a constant object is undefined for a
        // missing key.
        const Json* tls = o.is_object() && o.contains("tls") ? &o["tls"] : nullptr;
        // Only the JSON value true counts as enabled; a missing field or the string "true" does
        // not.
        const bool hasTls = tls && tls->is_object() && tls->contains("enabled") && (*tls)["enabled"] == true;
        const QString& type = d_->type;
        bool plain = false;
        if (type == QLatin1String("socks")) {
            plain = true;
        } else if (type == QLatin1String("vless") || type == QLatin1String("http")) {
            plain = !hasTls;
        } else if (type == QLatin1String("vmess")) {
            // VMess has encryption of its own, so it counts as plain only when TLS is off and
            // "security" is "none" or "zero". Without a "security" field it is taken as encrypted.
            const bool ownOff = o.is_object() && o.contains("security") && (o["security"] == "none" || o["security"] == "zero");
            plain = !hasTls && ownOff;
        }
        d_->unencrypted = plain;
    }
    return *d_->unencrypted;
}

QString ServerProfile::id() const { return hex(idDigest()); }

const ServerProfile::Digest& ServerProfile::idDigest() const {
    if (!d_->hasId) {
        // Works on a fresh copy, because identity() removes the tag. The access block is already
        // gone from it, so a stored profile gets its id from the same content as one made by the
        // constructor.
        Json o = outbound();
        d_->id = identity(o);
        d_->hasId = true;
    }
    return d_->id;
}

QString ServerProfile::serverKey() const { return hex(serverKeyDigest()); }

// The reverse of hex(). The length and digit test guarantees 32 decoded bytes, exactly what the
// copy below reads.
std::optional<ServerProfile::Digest> ServerProfile::digestOfKey(const QString& key) {
    if (!isLowerHex(key, 64)) return std::nullopt;
    const QByteArray raw = QByteArray::fromHex(key.toLatin1());
    Digest out{};
    std::copy_n(raw.constData(), out.size(), out.begin());
    return out;
}

const ServerProfile::Digest& ServerProfile::serverKeyDigest() const {
    if (!d_->hasKey) {
        // Letter case and one final dot do not make another server: "Node1." and "node1" give the
        // same key. The port is not part of the key, so services on different ports of one host
        // share a group.
        QString h = d_->host.toLower();
        if (h.endsWith(QLatin1Char('.'))) h.chop(1);
        // An array keeps origin and host apart, where joined text could read the same for two
        // different pairs. A managed server and an unmanaged one on the same host get different
        // keys.
        Json pair = Json::array({d_->access ? toStd(d_->access->origin) : std::string(), toStd(h)});
        d_->key = digest(compactJson(pair));
        d_->hasKey = true;
    }
    return d_->key;
}

bool ServerProfile::requiresActivation() const {
    // Managed access alone is not enough: hysteria2 is the one protocol that needs no activation.
    return d_->access.has_value() && d_->type != QLatin1String("hysteria2");
}

Json ServerProfile::toStorage() const {
    // Unlike outbound(), this keeps the "_quorvel" block, so the access is stored with the server.
    auto parsed = tryParseJson(d_->text);
    return parsed ? std::move(*parsed) : Json();
}

QList<ServerGroup> ServerGroup::fromProfiles(const QList<ServerProfile>& profiles) {
    QList<ServerGroup> groups;
    std::unordered_map<ServerProfile::Digest, qsizetype, ServerProfile::DigestHash> index;
    index.reserve(std::size_t(profiles.size()));
    for (const auto& profile : profiles) {
        // groups.size() is the position the new group will take once appended. For the keys A, B,
        // A the first two get 0 and 1, and the third finds 0 and joins that group. Positions are
        // kept instead of pointers because append() may move the groups.
        const auto [it, added] = index.try_emplace(profile.serverKeyDigest(), groups.size());
        if (added) groups.append(ServerGroup{{profile}});
        else groups[it->second].profiles.append(profile);
    }
    return groups;
}

// Follows the table's order, not that of the profiles, and names a protocol once even if several
// profiles use it.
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
        // The protocol that last worked as `last` goes first and is not repeated. With "trojan" as
        // last and profiles for hysteria2, vless and trojan, the order is trojan, hysteria2,
        // vless. If the group has no such profile, the entry yields nothing.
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
                // One profile per protocol, the first in the group, so a fixed choice gives at
                // most one candidate.
                break;
            }
        }
    }
    return out;
}

QString vpnPhaseName(VpnPhase phase) {
    // No default branch, so compilers can warn when a new phase has no name; the empty return
    // covers values outside the enum.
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
    // The decision rests on the start of the message, colon included, so rewording those two texts
    // would turn the fallback off.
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

// Reverses routingModeName(); names are matched exactly, and an unknown one gives none so that the
// caller chooses the default.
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
    // Stops at the last unit, so the index stays inside the array and larger values keep growing
    // in TB. 1023 gives "1023 B", 1536 gives "1.5 KB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(value, 'f', 0) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

}  // namespace quorvel
