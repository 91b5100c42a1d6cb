#include "routing_config/builder_documents.h"

#include "app/profiles/profile_builder.h"

#include <QByteArray>
#include <string>

namespace quorvel::test {

namespace {

const char* const kUuid = "bf000d23-0752-40b4-affe-68f7707a9661";
// 32 bytes of URL-safe Base64, as REALITY public keys are.
const char* const kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

// A self-signed certificate, as JSON text escapes it.
constexpr char kTestCertificate[] =
    "-----BEGIN CERTIFICATE-----\\nMIIBbTCCAROgAwIBAgIUfqyaRgg1IYcu5+8Nb/qs+TNx+y8wCgYIKoZIzj0EAwIw\\nDDEKMAgGA1UEAwwBeDAeFw0yNjEyMTgwNjU1NTVaFw0yNjEyMTkwNjU1NTVaMAwx\\nCjAIBgNVBAMMAXgwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAT8Dj8itL6YMODr\\naRHBpLsnsjv+rHoqbaRv7HFrrsd/F8wVjiaxuMUmABpQ2pEOfvmFYuQPYOUdwYG5\\nW11gdCQso1MwUTAdBgNVHQ4EFgQUQhFqGAk30sdlMb1rzoWD+d65jjIwHwYDVR0j\\nBBgwFoAUQhFqGAk30sdlMb1rzoWD+d65jjIwDwYDVR0TAQH/BAUwAwEB/zAKBggq\\nhkjOPQQDAgNIADBFAiBHMOheTV+f5ogkDipa6RTwmW316jeTnf01oEK4TdK7NgIh\\nAOO/rAyVkpAX61FD0biMPnWICyXKZ9ngbQpHFh4lbVuQ\\n-----END CERTIFICATE-----\\n";

}  // namespace

QString ssLink(const QString& method, const QString& password, const QString& hostPort, const QString& name) {
    const QByteArray user = (method + QLatin1Char(':') + password).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QStringLiteral("ss://%1@%2#%3").arg(QString::fromLatin1(user), hostPort, name);
}

const QList<BuilderProtocol>& builderProtocols() {
    static const QList<BuilderProtocol> all = {
        {"vless REALITY vision",
         QStringLiteral("vless://%1@203.0.113.10:443?security=reality&pbk=%2&sid=0123abcd&sni=www.example.com"
                        "&flow=xtls-rprx-vision&fp=chrome#Reality")
             .arg(QLatin1String(kUuid), QLatin1String(kRealityKey))},
        {"vless TLS vision",
         QStringLiteral("vless://%1@203.0.113.10:443?security=tls&sni=vless.example.com&flow=xtls-rprx-vision#Vision")
             .arg(QLatin1String(kUuid))},
        {"vless plain", QStringLiteral("vless://%1@203.0.113.10:8080?security=none#Plain").arg(QLatin1String(kUuid))},
        {"trojan", QStringLiteral("trojan://pw-1@203.0.113.11:443?sni=trojan.example.com#Trojan")},
        {"shadowsocks AEAD", ssLink(QStringLiteral("chacha20-ietf-poly1305"), QStringLiteral("pw-3"),
                                    QStringLiteral("203.0.113.12:8388"), QStringLiteral("SS"))},
        {"shadowsocks 2022 AES-128",
         ssLink(QStringLiteral("2022-blake3-aes-128-gcm"), QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="),
                QStringLiteral("203.0.113.12:8389"), QStringLiteral("SS2022"))},
        {"shadowsocks 2022 ChaCha20",
         ssLink(QStringLiteral("2022-blake3-chacha20-poly1305"), QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
                QStringLiteral("203.0.113.12:8390"), QStringLiteral("SS2022c"))},
        {"hysteria2 ports, hop, obfs",
         QStringLiteral("hy2://pw-2@203.0.113.13:443?mport=20000-30000&hop_interval=30s&obfs=salamander"
                        "&obfs-password=ob-1&sni=hy.example.com#HY2")},
        {"hysteria2 plain", QStringLiteral("hysteria2://pw-2@203.0.113.13:8443?sni=hy.example.com#HY2p")},
        {"tuic", QStringLiteral("tuic://%1:pw-4@203.0.113.14:443?congestion_control=bbr&alpn=h3&sni=tuic.example.com#TUIC")
                     .arg(QLatin1String(kUuid))},
        // The protocols and transports of third-party subscriptions.
        {"vmess ws TLS (Base64 JSON)",
         QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(R"({"v":"2","ps":"VMessWS","add":"203.0.113.20","port":"443",)"
                                                                     R"("id":"bf000d23-0752-40b4-affe-68f7707a9661","aid":"0","scy":"auto",)"
                                                                     R"("net":"ws","host":"cdn.example.com","path":"/v?ed=2048","tls":"tls",)"
                                                                     R"("sni":"cdn.example.com"})").toBase64())},
        {"vmess gRPC TLS", QStringLiteral("vmess://%1@203.0.113.20:443?type=grpc&serviceName=Tun&security=tls&sni=g.example.com#VG")
                               .arg(QLatin1String(kUuid))},
        {"vmess QUIC TLS", QStringLiteral("vmess://%1@203.0.113.20:443?type=quic&security=tls&sni=q.example.com#VQ")
                               .arg(QLatin1String(kUuid))},
        {"vmess httpupgrade plain", QStringLiteral("vmess://%1@203.0.113.20:80?type=httpupgrade&host=u.example.com&path=/up#VU")
                                        .arg(QLatin1String(kUuid))},
        {"vless ws TLS", QStringLiteral("vless://%1@203.0.113.21:443?type=ws&security=tls&sni=w.example.com&host=w.example.com&path=%2Fws#LW")
                             .arg(QLatin1String(kUuid))},
        {"vless gRPC plain", QStringLiteral("vless://%1@203.0.113.21:80?type=grpc&serviceName=grpc#LG").arg(QLatin1String(kUuid))},
        {"vless HTTP/2 TLS", QStringLiteral("vless://%1@203.0.113.21:443?type=http&security=tls&host=h.example.com&path=/h#LH")
                                 .arg(QLatin1String(kUuid))},
        {"trojan ws", QStringLiteral("trojan://pw-5@203.0.113.22:443?type=ws&path=/t&host=t.example.com&sni=t.example.com#TW")},
        {"trojan gRPC", QStringLiteral("trojan://pw-5@203.0.113.22:443?type=grpc&serviceName=tg&sni=t.example.com#TG")},
        {"shadowsocks simple-obfs",
         QStringLiteral("ss://%1@203.0.113.23:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.example.com#SSO")
             .arg(QString::fromLatin1(QByteArray("aes-128-gcm:pw-6").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))},
        {"shadowsocks v2ray-plugin",
         QStringLiteral("ss://%1@203.0.113.23:8443?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw.example.com%3Bpath%3D%2Fws#SSV")
             .arg(QString::fromLatin1(QByteArray("aes-256-gcm:pw-7").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))},
        {"anytls", QStringLiteral("anytls://pw-8@203.0.113.24:443?sni=a.example.com#AT")},
        {"hysteria", QStringLiteral("hysteria://203.0.113.25:443?auth=pw-9&upmbps=20&downmbps=100&obfsParam=ob&peer=hy1.example.com#HY1")},
        {"wireguard", QStringLiteral("wireguard://AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D@203.0.113.26:51820?"
                                     "publickey=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI%3D&address=172.16.0.2/32,fd00::2/128"
                                     "&reserved=1,2,3&mtu=1420#WG")},
        {"socks5 with a user", QStringLiteral("socks5://u:p@203.0.113.27:1080#S5")},
        {"http with a user", QStringLiteral("http://u:p@203.0.113.28:8080#HP")},
        {"https", QStringLiteral("https://203.0.113.28:8443?sni=p.example.com#HPS")},
        // Servers providers run: Trojan and AnyTLS behind REALITY, WebSocket
        // over TLS with h2 in the link's ALPN, VMess with an alter id, and
        // a Hysteria 2 record that pins the server's public key.
        {"trojan REALITY", QStringLiteral("trojan://pw-1@203.0.113.11:443?security=reality&pbk=%1&sid=0a&sni=www.example.com#TR")
                               .arg(QLatin1String(kRealityKey))},
        {"anytls REALITY", QStringLiteral("anytls://pw-8@203.0.113.24:443?security=reality&pbk=%1&sid=0a&sni=www.example.com#AR")
                               .arg(QLatin1String(kRealityKey))},
        {"vless ws TLS, h2 in the ALPN",
         QStringLiteral("vless://%1@203.0.113.21:443?type=ws&security=tls&sni=w.example.com&alpn=h2,http/1.1&path=%2Fws#LA")
             .arg(QLatin1String(kUuid))},
        {"vmess with an alter id",
         QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(R"({"v":"2","ps":"VMessAid","add":"203.0.113.20","port":"443",)"
                                                                     R"("id":"bf000d23-0752-40b4-affe-68f7707a9661","aid":"64","tls":"tls"})").toBase64())},
        {"hysteria2 public key pin",
         QStringLiteral(R"({"outbounds":[{"type":"hysteria2","tag":"HYpin","server":"203.0.113.13","server_port":443,)"
                        R"("password":"pw-2","tls":{"enabled":true,"insecure":true,)"
                        R"("certificate_public_key_sha256":["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="]}}]})")},
        // What other parameters of the links bring into the documents.
        {"vmess ws TLS with a packet encoding",
         QStringLiteral("vmess://%1@203.0.113.20:443?type=ws&security=tls&sni=w.example.com&packetEncoding=xudp#VX")
             .arg(QLatin1String(kUuid))},
        {"shadowsocks UDP over TCP", QStringLiteral("ss://YWVzLTEyOC1nY206cHctNg@203.0.113.23:8388?uot=1#UOT")},
        {"tuic QUIC relay, 0-RTT",
         QStringLiteral("tuic://%1:pw-4@203.0.113.14:443?congestion_control=bbr&alpn=h3&sni=tuic.example.com"
                        "&udp_relay_mode=quic&reduce_rtt=1#T0")
             .arg(QLatin1String(kUuid))},
        {"wireguard with a pre-shared key",
         QStringLiteral("wireguard://AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE%3D@203.0.113.26:51820?"
                        "publickey=AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI%3D"
                        "&presharedkey=AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM%3D&address=172.16.0.2/32#WGP")},
        // A sing-box document as a subscription: a server that brings its
        // own certificate authority.
        {"trojan with its own certificate (JSON)",
         QStringLiteral(R"({"outbounds":[{"type":"trojan","tag":"TC","server":"203.0.113.9","server_port":443,"password":"p",)"
                        R"("tls":{"enabled":true,"server_name":"t.example.com","certificate":%1}}]})")
             .arg(QString::fromStdString(R"(")" + std::string(kTestCertificate) + R"(")"))},
    };
    return all;
}

const QList<BuilderRouting>& builderRoutings() {
    static const QList<BuilderRouting> all = {
        {"full", nullptr, false, false, true, false, {}},
        {"full without IPv6", nullptr, false, false, false, false, {}},
        {"full, DNS over HTTPS", nullptr, false, false, true, true, {}},
        {"split DE, its networks", "DE", true, false, true, false, {}},
        {"split RU, networks and sites, no IPv6", "RU", true, true, false, false, {}},
        {"split GB without rule sets", "GB", false, false, true, false, {}},
        {"direct sites and networks", nullptr, false, false, true, false,
         {QStringLiteral("example.org"), QStringLiteral("intranet.example"), QStringLiteral("10.0.0.5"),
          QStringLiteral("2001:db8::1")}},
        {"split RU with direct sites", "RU", true, true, true, false, {QStringLiteral("example.org"), QStringLiteral("10.0.0.5")}},
    };
    return all;
}

DesktopRouting builderRouting(const BuilderRouting& r, const QString& ruleSetFolder) {
    DesktopRouting routing;
    if (r.country) {
        routing.country = QString::fromLatin1(r.country);
        const QString code = routing.country->toLower();
        if (r.networks) routing.networksRuleSet = ruleSetFolder + QStringLiteral("/geoip-%1.srs").arg(code);
        if (r.sites) routing.sitesRuleSet = ruleSetFolder + QStringLiteral("/geosite-%1.srs").arg(code);
    }
    routing.dnsServer = QStringLiteral("192.0.2.53");
    routing.dnsOverHttps = r.dnsOverHttps;
    routing.nativeIpv6 = r.nativeIpv6;
    routing.directSites = r.directSites;
    return routing;
}

QByteArray ruleSetFile(const QByteArray& item) {
    QByteArray body;
    body.append('\x01');
    body.append('\x00');
    body.append(item);
    body.append('\xff');
    body.append('\x00');
    return QByteArray("SRS\x02", 4) + qCompress(body, 9).mid(4);
}

ServerProfile profileOfLink(const QString& link) {
    const QList<ServerProfile> list = parseSubscription(link, false, false, std::nullopt);
    return list.first();
}

}  // namespace quorvel::test
