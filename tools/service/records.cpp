// Server records of device subscriptions and phone configurations. Every
// secret value is derived from a per-run secret and the device (or account),
// node and protocol, so repeated fetches give identical records.

#include "standin.h"

#include <QCryptographicHash>
#include <QUrl>

namespace standin {

namespace {

using quorvel::jsonText;

// record refuses protocols outside this list, while phoneConfiguration does not consult it. A new
// protocol needs an entry here and a branch in record, or its record would hold just the common
// fields.
const QStringList& knownProtocols() {
    static const QStringList list{QStringLiteral("hysteria2"), QStringLiteral("vless"),     QStringLiteral("trojan"),
                                  QStringLiteral("shadowsocks"), QStringLiteral("tuic"),    QStringLiteral("amneziawg"),
                                  QStringLiteral("submarine")};
    return list;
}

std::string base64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

// Uses the URL alphabet without padding, so the value fits into a link unescaped: 32 bytes become
// 43 characters.
std::string base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// The alpn key is left out when the list is empty, rather than written as an empty array.
Json tlsBlock(const QString& serverName, const QStringList& alpn = {}) {
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = serverName.toStdString();
    if (!alpn.isEmpty()) {
        Json list = Json::array();
        for (const auto& a : alpn) list.push_back(a.toStdString());
        tls["alpn"] = list;
    }
    return tls;
}

QString localAddress(int index) {
    // 10.77.0.0/20, last octet 2, 6, ..., 250 (remainder 2 when divided by 4).
    const int perOctet = 63;
    return QStringLiteral("10.77.%1.%2/32").arg((index / perOctet) % 16).arg(2 + 4 * (index % perOctet));
}

const char* kRealityServerName = "www.microsoft.com";

}  // namespace

// Hashes the seed, the label and a decimal counter with SHA-256 and joins the 32-byte results
// until there is enough. A 16-byte value is the first half of block 0; 40 bytes would take blocks
// 0 and 1. The same label gives the same bytes while seed_ is unchanged, so altering a label
// changes the values built from it.
QByteArray StandIn::derive(const QString& label, int size) const {
    QByteArray out;
    for (int counter = 0; out.size() < size; ++counter) {
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(seed_);
        h.addData(label.toUtf8());
        h.addData(QByteArray::number(counter));
        out += h.result();
    }
    return out.left(size);
}

QString StandIn::deriveUuid(const QString& label) const {
    QByteArray b = derive(label, 16);
    // These two lines set the version to 4 and the variant bits to binary 10, as a random UUID has
    // them. For example, 0xab in byte 6 becomes 0x4b and 0xff in byte 8 becomes 0xbf.
    b[6] = char((b[6] & 0x0f) | 0x40);
    b[8] = char((b[8] & 0x3f) | 0x80);
    const QString hex = QString::fromLatin1(b.toHex());
    return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20);
}

// An integer under the protocol's name in the node's ports object wins. If ports is not an object,
// or the entry is absent or not an integer, such as the string "8443", the default below applies.
// Hysteria2, vless and submarine share the final 443.
int StandIn::nodePort(const Json& node, const QString& protocol) {
    const Json ports = node.value("ports", Json::object());
    if (ports.is_object() && ports.contains(protocol.toStdString()) && ports[protocol.toStdString()].is_number_integer())
        return ports[protocol.toStdString()].get<int>();
    if (protocol == QLatin1String("trojan")) return 8443;
    if (protocol == QLatin1String("shadowsocks")) return 8388;
    if (protocol == QLatin1String("tuic")) return 8444;
    if (protocol == QLatin1String("amneziawg")) return 51820;
    return 443;
}

Json StandIn::accessBlock(const Device& device, const Json& node) const {
    Json a = Json::object();
    a["origin"] = options_.baseUrl.toStdString();
    a["device_id"] = device.id.toStdString();
    a["node_id"] = node.value("id", "");
    a["token"] = device.accessToken().toStdString();
    return a;
}

// The label holds the node and no device, so all devices and phones of one node get the same
// header values.
Json StandIn::amneziaObfuscation(const QString& nodeId) const {
    const QByteArray h = derive(QStringLiteral("awg-headers|") + nodeId, 16);
    QList<quint32> headers;
    for (int i = 0; i < 4; ++i) {
        // Reads four bytes as a big-endian number: 00 00 00 05 gives 5. If 5 is already in the
        // list, the loop below moves the new value on to 10.
        quint32 v = quint32(quint8(h[4 * i])) << 24 | quint32(quint8(h[4 * i + 1])) << 16 |
                    quint32(quint8(h[4 * i + 2])) << 8 | quint32(quint8(h[4 * i + 3]));
        // Four different values, none of them 0.
        while (v == 0 || headers.contains(v)) v = v + 5;
        headers << v;
    }
    Json o = Json::object();
    o["jc"] = 4;
    o["jmin"] = 40;
    o["jmax"] = 70;
    o["s1"] = 15;
    o["s2"] = 68;
    o["s3"] = 0;
    o["s4"] = 0;
    o["h1"] = headers[0];
    o["h2"] = headers[1];
    o["h3"] = headers[2];
    o["h4"] = headers[3];
    return o;
}

// Returns nothing for an unknown protocol or for a node without an id or server, so callers must
// handle an empty result.
std::optional<Json> StandIn::record(const Device& device, const Json& node, const QString& protocol) const {
    if (!knownProtocols().contains(protocol)) return std::nullopt;
    const QString nodeId = jsonText(node.value("id", Json()));
    const QString server = jsonText(node.value("server", Json()));
    if (nodeId.isEmpty() || server.isEmpty()) return std::nullopt;
    // The label names device, node and protocol, so one device gets different secrets for each
    // node and protocol. Values that belong to the node itself use labels without the device.
    const QString label = device.id + QLatin1Char('|') + nodeId + QLatin1Char('|') + protocol + QLatin1Char('|');

    Json r = Json::object();
    r["type"] = protocol.toStdString();
    r["tag"] = node.value("name", server.toStdString());
    r["server"] = server.toStdString();
    r["server_port"] = nodePort(node, protocol);
    if (protocol == QLatin1String("hysteria2")) {
        r["password"] = derive(label + "password", 16).toHex().toStdString();
        r["tls"] = tlsBlock(server, {QStringLiteral("h3")});
    } else if (protocol == QLatin1String("vless")) {
        r["uuid"] = deriveUuid(label + "uuid").toStdString();
        r["flow"] = "xtls-rprx-vision";
        Json tls = tlsBlock(QString::fromLatin1(kRealityServerName));
        Json reality = Json::object();
        reality["enabled"] = true;
        // Derived from the node alone, with the same label as in phoneConfiguration, so devices
        // and phones see one public key per node. The short id below differs by device.
        reality["public_key"] = base64Url(derive(QStringLiteral("reality|") + nodeId, 32));
        reality["short_id"] = derive(label + "short-id", 4).toHex().toStdString();
        tls["reality"] = reality;
        Json utls = Json::object();
        utls["enabled"] = true;
        utls["fingerprint"] = "chrome";
        tls["utls"] = utls;
        r["tls"] = tls;
    } else if (protocol == QLatin1String("trojan")) {
        r["password"] = derive(label + "password", 16).toHex().toStdString();
        r["tls"] = tlsBlock(server);
    } else if (protocol == QLatin1String("shadowsocks")) {
        r["method"] = "2022-blake3-aes-128-gcm";
        // This method takes a 16-byte key in Base64, so the raw bytes are encoded here and not
        // their hex text as for trojan.
        r["password"] = base64(derive(label + "password", 16));
    } else if (protocol == QLatin1String("tuic")) {
        r["uuid"] = deriveUuid(label + "uuid").toStdString();
        r["password"] = derive(label + "password", 16).toHex().toStdString();
        r["congestion_control"] = "bbr";
        r["tls"] = tlsBlock(server, {QStringLiteral("h3")});
    } else if (protocol == QLatin1String("amneziawg")) {
        r["private_key"] = base64(derive(label + "private-key", 32));
        r["peer_public_key"] = base64(derive(QStringLiteral("awg-peer|") + nodeId, 32));
        r["local_address"] = localAddress(device.index).toStdString();
        r["obfuscation"] = amneziaObfuscation(nodeId);
    } else if (protocol == QLatin1String("submarine")) {
        // A submarine record must carry the CA certificate, so without one the protocol is not
        // offered.
        if (options_.caPem.isEmpty()) return std::nullopt;
        r["device_seed"] = base64(derive(label + "seed", 32));
        r["server_name"] = server.toStdString();
        r["certificate"] = options_.caPem.toStdString();
        r["transport"] = "h2";
        r["http2_connections"] = 4;
    }
    r["_quorvel"] = accessBlock(device, node);
    return r;
}

// Supports vless, hysteria2 and amneziawg and returns nothing for others. Secrets depend on the
// account's email and the slot instead of a device, and the "phone" prefix keeps the labels apart
// from those in record.
std::optional<QString> StandIn::phoneConfiguration(const Account& account, const Json& node, const QString& protocol,
                                                   int slot) const {
    const QString nodeId = jsonText(node.value("id", Json()));
    const QString server = jsonText(node.value("server", Json()));
    const QString name = jsonText(node.value("name", Json()), server);
    const int port = nodePort(node, protocol);
    const QString label = QStringLiteral("phone|%1|%2|%3|%4|").arg(account.email).arg(slot).arg(nodeId, protocol);
    // The name goes after the # of a link, so it is percent-encoded: "Berlin 1" becomes
    // "Berlin%201". Both links insert it in their last arg call, because a later call could take
    // such a %20 for a place marker.
    const QString fragment = QString::fromLatin1(QUrl::toPercentEncoding(name));
    if (protocol == QLatin1String("vless")) {
        return QStringLiteral("vless://%1@%2:%3?encryption=none&flow=xtls-rprx-vision&security=reality&sni=%4&fp=chrome"
                              "&pbk=%5&sid=%6&type=tcp#%7")
            .arg(deriveUuid(label + "uuid"), server)
            .arg(port)
            .arg(QString::fromLatin1(kRealityServerName),
                 QString::fromStdString(base64Url(derive(QStringLiteral("reality|") + nodeId, 32))),
                 QString::fromLatin1(derive(label + "short-id", 4).toHex()), fragment);
    }
    if (protocol == QLatin1String("hysteria2")) {
        return QStringLiteral("hysteria2://%1@%2:%3?sni=%2#%4")
            .arg(QString::fromLatin1(derive(label + "password", 16).toHex()), server)
            .arg(port)
            .arg(fragment);
    }
    if (protocol == QLatin1String("amneziawg")) {
        const Json o = amneziaObfuscation(nodeId);
        QString text = QStringLiteral("[Interface]\n");
        text += QStringLiteral("PrivateKey = %1\n").arg(QString::fromLatin1(derive(label + "private-key", 32).toBase64()));
        // Slot 0 gives index 900 and so 10.77.14.74. Slots 0 to 107 stay clear of the addresses of
        // devices with an index below 900; slot 108 wraps round to 10.77.0.2.
        text += QStringLiteral("Address = %1\n").arg(localAddress(900 + slot));
        text += QStringLiteral("DNS = 1.1.1.1\n");
        // The configuration text writes these names with a capital, so jc becomes Jc. s3 and s4
        // appear in the device record but not here. The values are read as 64-bit because a header
        // can exceed the range of a signed 32-bit int.
        for (const char* key : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"}) {
            QString k = QString::fromLatin1(key);
            k[0] = k[0].toUpper();
            text += QStringLiteral("%1 = %2\n").arg(k).arg(o[key].get<qint64>());
        }
        text += QStringLiteral("\n[Peer]\n");
        text += QStringLiteral("PublicKey = %1\n")
                    .arg(QString::fromLatin1(derive(QStringLiteral("awg-peer|") + nodeId, 32).toBase64()));
        text += QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0\n");
        text += QStringLiteral("Endpoint = %1:%2\n").arg(server).arg(port);
        text += QStringLiteral("PersistentKeepalive = 25\n");
        return text;
    }
    return std::nullopt;
}

}  // namespace standin
