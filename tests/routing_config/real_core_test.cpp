// Every kind of tunnel document the client writes, from the share link
// through the profile builder and the configuration builder, is accepted by
// the real proxy core's own "check". Documents for the service's private
// outbound types (submarine, submarine-direct, the AmneziaWG keys) are not
// understood by the upstream core; the core stand-in checks those
// (DesktopConfig.CoreAcceptsEveryDocument).
#include "app/profiles/profile_builder.h"
#include "common/errors.h"
#include "common/settings.h"
#include "routing/config/desktop_config.h"
#include "routing/config/latency_config.h"
#include "support/testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>

using namespace quorvel;

namespace {

const char* const kUuid = "bf000d23-0752-40b4-affe-68f7707a9661";
// 32 bytes of URL-safe Base64, as REALITY public keys are.
const char* const kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

QString ssLink(const QString& method, const QString& password, const QString& hostPort, const QString& name) {
    const QByteArray user = (method + QLatin1Char(':') + password).toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QStringLiteral("ss://%1@%2#%3").arg(QString::fromLatin1(user), hostPort, name);
}

struct Protocol {
    const char* name;
    QString link;
};

const QList<Protocol>& protocols() {
    static const QList<Protocol> all = {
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
    };
    return all;
}

struct Routing {
    const char* name;
    const char* country;  // none: full tunnel
    bool networks;
    bool sites;
    bool nativeIpv6;
    bool dnsOverHttps;
    QStringList directSites;
};

const QList<Routing>& routings() {
    static const QList<Routing> all = {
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

// A binary rule set of one default rule: "SRS", version 2, one zlib stream.
QByteArray ruleSetFile(const QByteArray& item) {
    QByteArray body;
    body.append('\x01');
    body.append('\x00');
    body.append(item);
    body.append('\xff');
    body.append('\x00');
    return QByteArray("SRS\x02", 4) + qCompress(body, 9).mid(4);
}

class RealCore : public ::testing::Test {
protected:
    void SetUp() override {
        core_ = test::realCore();
        if (core_.isEmpty()) QUORVEL_SKIP_UNLESS_REQUIRED(test::realCoreMissing().toStdString());
        ASSERT_TRUE(work_.isValid());
        saved_ = settings();
        settings().gatewayAddresses = {QStringLiteral("198.51.100.20")};
        QByteArray ipItem("\x06\x01", 2);  // ip_cidr 192.0.2.0/24
        ipItem.append(QByteArray("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
        ipItem.append(QByteArray("\x04\xc0\x00\x02\x00\x04\xc0\x00\x02\xff", 10));
        const QByteArray keywordItem("\x03\x01\x07" "example", 10);  // domain_keyword example
        for (const auto& [name, item] : {std::pair{"geoip-de.srs", ipItem}, std::pair{"geoip-ru.srs", ipItem},
                                         std::pair{"geosite-ru.srs", keywordItem}}) {
            QFile f(work_.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ruleSetFile(item));
        }
    }
    void TearDown() override { settings() = saved_; }

    DesktopRouting routingFor(const Routing& r) const {
        DesktopRouting routing;
        if (r.country) {
            routing.country = QString::fromLatin1(r.country);
            const QString code = routing.country->toLower();
            if (r.networks) routing.networksRuleSet = work_.filePath(QStringLiteral("geoip-%1.srs").arg(code));
            if (r.sites) routing.sitesRuleSet = work_.filePath(QStringLiteral("geosite-%1.srs").arg(code));
        }
        routing.dnsServer = QStringLiteral("192.0.2.53");
        routing.dnsOverHttps = r.dnsOverHttps;
        routing.nativeIpv6 = r.nativeIpv6;
        routing.directSites = r.directSites;
        return routing;
    }

    // The core's verdict on a document: empty when accepted, else its output.
    QString check(const Json& document, const QString& name) {
        const QString path = work_.filePath(name + QStringLiteral(".json"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write ") + path;
        f.write(compactJsonBytes(document));
        f.close();
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(core_, {QStringLiteral("check"), QStringLiteral("-c"), path});
        if (!process.waitForFinished(30000)) return QStringLiteral("no answer");
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
        return QString::fromUtf8(process.readAll()).trimmed();
    }

    QString core_;
    QTemporaryDir work_;
    Settings saved_;
};

ServerProfile profileOf(const QString& link) {
    const QList<ServerProfile> list = parseSubscription(link, false, false, std::nullopt);
    return list.first();
}

}  // namespace

// Every protocol the profile builder accepts, in every routing mode.
TEST_F(RealCore, AcceptsTheDocumentOfEveryProtocolAndRoutingMode) {
    int index = 0;
    for (const Protocol& p : protocols()) {
        std::optional<ServerProfile> profile;
        try {
            profile = profileOf(p.link);
        } catch (const Error& e) {
            ADD_FAILURE() << p.name << ": not imported: " << e.message().toStdString();
            continue;
        }
        for (const Routing& r : routings()) {
            const Json document = desktopConfig(*profile, 9090, routingFor(r), QStringLiteral("s3cret-1"));
            const QString verdict = check(document, QStringLiteral("doc-%1").arg(++index));
            EXPECT_TRUE(verdict.isEmpty()) << p.name << " / " << r.name << ": " << verdict.toStdString() << "\n"
                                           << compactJson(document);
            if (verdict.isEmpty())
                std::cout << "accepted by sing-box: " << p.name << " / " << r.name << "\n";
        }
    }
}

// The latency check's document with one server of every protocol at once.
TEST_F(RealCore, AcceptsTheLatencyDocumentOfEveryProtocolAtOnce) {
    QList<Json> outbounds;
    for (const Protocol& p : protocols()) {
        try {
            outbounds.append(profileOf(p.link).outbound());
        } catch (const Error&) {
        }
    }
    ASSERT_EQ(outbounds.size(), protocols().size());
    const Json document = latencyConfig(outbounds, 9090, QStringLiteral("s3cret-1"));
    const QString verdict = check(document, QStringLiteral("latency"));
    EXPECT_TRUE(verdict.isEmpty()) << verdict.toStdString() << "\n" << compactJson(document);
}

// Links whose servers the real core would refuse are never imported: the
// user would see a listed server that can only fail.
TEST_F(RealCore, LinksTheCoreWouldRefuseAreNotImported) {
    const QStringList links = {
        QStringLiteral("hy2://pw@203.0.113.13:443?obfs=salamander#no-obfs-password"),
        ssLink(QStringLiteral("2022-blake3-aes-128-gcm"), QStringLiteral("secret"), QStringLiteral("203.0.113.12:8388"),
               QStringLiteral("short-2022-key")),
        ssLink(QStringLiteral("2022-blake3-aes-256-gcm"), QStringLiteral("AAECAwQFBgcICQoLDA0ODw=="),
               QStringLiteral("203.0.113.12:8388"), QStringLiteral("2022-key-of-16-for-256")),
    };
    for (const QString& link : links) {
        try {
            const ServerProfile profile = profileOf(link);
            const QString verdict = check(desktopConfig(profile, 9090, routingFor(routings().first()), QStringLiteral("s")),
                                          QStringLiteral("refused"));
            ADD_FAILURE() << link.toStdString() << " was imported; the core says: "
                          << (verdict.isEmpty() ? std::string("accepted") : verdict.toStdString());
        } catch (const FormatError&) {
        }
    }
}
