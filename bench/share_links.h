/*
 * Builds subscription text for the benchmarks out of nothing but an index. subscriptionBody asks
 * shareLink for the indexes from 0 upwards; shareLink picks a link template by the index modulo 20
 * and fills it with ids and passwords computed from that index. No state or randomness is
 * involved, so a shorter body is an exact prefix of a longer one.
 */
#pragma once

// The share links of the benchmarks' subscriptions: link i of a realistic
// mix of every supported scheme (mostly VLESS REALITY), each a different
// server, about 230 bytes on average. Deterministic: the same i gives the
// same link.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace quorvel::bench {

// The width only pads and never cuts a longer value, which is why uuid masks its parts first.
inline QString hex(quint64 value, int width) { return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0')); }

inline QString uuid(quint64 i) {
    // The multiplier is odd, so different i give different x modulo 2^64, and the groups together
    // show all 64 bits, which keeps the ids distinct. The fixed 4 and a fill the version and
    // variant digits: uuid(0) is 00000000-0000-4000-a000-000000000000.
    const quint64 x = i * 0x9E3779B97F4A7C15ull;
    return hex(x >> 32, 8) + u'-' + hex((x >> 16) & 0xffff, 4) + QStringLiteral("-4") + hex(x & 0xfff, 3) +
           QStringLiteral("-a") + hex((x >> 20) & 0xfff, 3) + u'-' + hex(x & 0xffffffffffffull, 12);
}

inline QString key(quint64 i, int length) {
    QString out;
    const QByteArray seed = QByteArray::number(i * 2654435761u);
    // Each round encodes the seed followed by the length so far, so the pieces differ: for i = 0
    // they start with MDA (from "00") and MDM (from "03"), and key(0, 5) is MDAMD. The URL-safe
    // alphabet without padding needs no escaping in a link.
    while (out.size() < length)
        out += QString::fromLatin1(QByteArray(seed + QByteArray::number(out.size())).toBase64(QByteArray::Base64UrlEncoding |
                                                                                                QByteArray::OmitTrailingEquals));
    return out.left(length);
}

inline QString b64(const QString& text, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

// One share link of a realistic mix: mostly VLESS REALITY, then the other
// schemes in the shares subscriptions usually have.
inline QString shareLink(int i) {
    const QString n = QString::number(i);
    // Every fiftieth server repeats a name, so tags have to be made unique.
    const QString name = i % 50 == 0 ? QStringLiteral("%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt")
                                     : QStringLiteral("%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20") + n;
    // Names without a number fall on remainders 0 and 10 only, so just REALITY and Trojan links
    // repeat them.
    switch (i % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        return QStringLiteral("vless://") + uuid(i) + QStringLiteral("@de") + n +
               QStringLiteral(".example.com:443?encryption=none&flow=xtls-rprx-vision&security=reality"
                              "&sni=www.microsoft.com&fp=chrome&pbk=") +
               key(i, 43) + QStringLiteral("&sid=") + hex(i, 8) + QStringLiteral("&type=tcp&headerType=none#") + name;
    case 6: case 7:
        return QStringLiteral("vless://") + uuid(i) + QStringLiteral("@cdn") + n +
               QStringLiteral(".example.net:443?encryption=none&security=tls&sni=cdn") + n +
               QStringLiteral(".example.net&alpn=h2%2Chttp%2F1.1&fp=randomized&type=ws&host=cdn") + n +
               QStringLiteral(".example.net&path=%2Fws%3Fed%3D2048#") + name;
    // The server's name travels inside the encoded JSON, so it is unescaped and has no fragment.
    case 8: case 9:
        return QStringLiteral("vmess://") +
               b64(QStringLiteral(R"({"v":"2","ps":"VMess %1","add":"vm%1.example.org","port":"443","id":"%2","aid":"0",)"
                                  R"("scy":"auto","net":"ws","type":"none","host":"vm%1.example.org","path":"/vmess",)"
                                  R"("tls":"tls","sni":"vm%1.example.org","alpn":"","fp":"chrome"})")
                       .arg(n, uuid(i)));
    case 10: case 11:
        return QStringLiteral("trojan://") + key(i, 24) + QStringLiteral("@tr") + n +
               QStringLiteral(".example.org:443?security=tls&sni=tr") + n +
               QStringLiteral(".example.org&type=grpc&serviceName=grpc") + n + QStringLiteral("&allowInsecure=0#") + name;
    case 12: case 13:
        return QStringLiteral("ss://") +
               b64(QStringLiteral("2022-blake3-aes-256-gcm:") + key(i, 44),
                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
               QStringLiteral("@203.0.%1.%2:8388#").arg(i / 250 % 250).arg(i % 250 + 1) + name;
    case 14: case 15:
        return QStringLiteral("hysteria2://") + key(i, 16) + QStringLiteral("@hy") + n +
               QStringLiteral(".example.com:443?sni=hy") + n +
               QStringLiteral(".example.com&obfs=salamander&obfs-password=") + key(i + 1, 16) +
               QStringLiteral("&mport=20000-30000&insecure=0#") + name;
    case 16:
        return QStringLiteral("tuic://") + uuid(i) + u':' + key(i, 16) + QStringLiteral("@tu") + n +
               QStringLiteral(".example.com:443?congestion_control=bbr&alpn=h3&sni=tu") + n +
               QStringLiteral(".example.com&udp_relay_mode=native#") + name;
    // arg fills the lowest-numbered marker, here %1, so the escaped "=" (%3D) survives although %3
    // looks like a marker too. Index 17 gives 2001:db8::11.
    case 17:
        return QStringLiteral("wireguard://") + key(i, 43) + QStringLiteral("%3D@[2001:db8::%1]:51820?publickey=").arg(i % 65536, 0, 16) +
               key(i + 7, 43) + QStringLiteral("%3D&address=10.7.0.2/32,fd00::2/128&mtu=1420&reserved=1,2,3#") + name;
    // The two proxy kinds take turns: 18 is SOCKS5, 38 HTTPS, 58 SOCKS5 again.
    case 18:
        return i % 40 == 18 ? QStringLiteral("socks5://user") + n + QStringLiteral(":pass@198.51.100.%1:1080#").arg(i % 250 + 1) + name
                            : QStringLiteral("https://user:pass@px") + n + QStringLiteral(".example.com:8443#") + name;
    default:
        return QStringLiteral("anytls://") + key(i, 20) + QStringLiteral("@at") + n +
               QStringLiteral(".example.com:443?sni=at") + n + QStringLiteral(".example.com&insecure=0#") + name;
    }
}

// A subscription body of `count` share links, one a line.
inline QString subscriptionBody(int count) {
    QString body;
    // Widening before the multiplication keeps a large count from overflowing int. The 240 is only
    // a capacity estimate; longer links still fit by growing.
    body.reserve(qsizetype(count) * 240);
    for (int i = 0; i < count; ++i) {
        body += shareLink(i);
        body += u'\n';
    }
    return body;
}

}  // namespace quorvel::bench
