#include "singbox/subscription_content.h"

#include <QByteArray>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

std::vector<std::string> texts(const QList<SingBoxOutbound>& records) {
    std::vector<std::string> out;
    for (const SingBoxOutbound& r : records) out.push_back(compactJson(r.json()));
    return out;
}

QString base64(const QString& text, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

// Base64 broken into lines of 76 characters, as MIME writes it.
QString wrapped(const QString& encoded) {
    QString out;
    for (qsizetype i = 0; i < encoded.size(); i += 76) out += encoded.mid(i, 76) + QStringLiteral("\r\n");
    return out;
}

const QString kPlainList = QStringLiteral(
    "vless://id@example.com#A\r\n"
    "trojan://pw@t.example.com:8443#B\r\n"
    "ss://aes-128-gcm:pw@1.2.3.4:8388#C\n");

const std::vector<std::string> kPlainRecords = {
    R"({"type":"vless","tag":"A","server":"example.com","server_port":443,"uuid":"id"})",
    R"({"type":"trojan","tag":"B","server":"t.example.com","server_port":8443,"password":"pw","tls":{"enabled":true}})",
    R"({"type":"shadowsocks","tag":"C","server":"1.2.3.4","server_port":8388,"method":"aes-128-gcm","password":"pw"})",
};

}  // namespace

TEST(SubscriptionContent, EmptyBodies) {
    EXPECT_TRUE(parseSubscriptionContent(u"").isEmpty());
    EXPECT_TRUE(parseSubscriptionContent(u" \r\n\t\uFEFF ").isEmpty());
    EXPECT_TRUE(parseSubscriptionContent(u"[]").isEmpty());
    EXPECT_TRUE(parseSubscriptionContent(uR"({"outbounds":[{"type":"direct","tag":"d"},{"type":"block"}]})").isEmpty());
}

TEST(SubscriptionContent, ByteOrderMarkBeforeALink) {
    const auto records = parseSubscriptionContent(u"\uFEFFvless://id@example.com#A\n");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(texts(records)[0], kPlainRecords[0]);
    EXPECT_EQ(records[0].link(), QStringLiteral("vless://id@example.com#A"));
}

TEST(SubscriptionContent, PlainAndBase64FormsGiveTheSameRecords) {
    const auto plain = parseSubscriptionContent(kPlainList);
    EXPECT_EQ(texts(plain), kPlainRecords);
    const QString forms[] = {
        base64(kPlainList),
        wrapped(base64(kPlainList)),
        base64(kPlainList, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        QStringLiteral("\uFEFF") + wrapped(base64(QStringLiteral("\uFEFF") + kPlainList, QByteArray::Base64UrlEncoding)),
    };
    for (const QString& body : forms) {
        const auto records = parseSubscriptionContent(body);
        EXPECT_EQ(records, plain) << body.toStdString();
    }
}

TEST(SubscriptionContent, Base64LinesAndCommentsInAPlainBody) {
    const QString block = base64(QStringLiteral("trojan://pw@t.example.com#B\n# note\nhy2://pw@h.example.com#C"));
    const QString body = QStringLiteral("# vless://id@skipped.example.com#X\n"
                                        "vless://id@example.com#A\n"
                                        "// socks://skipped.example.com#Y\n") +
                         block + QStringLiteral("\n; ss://aes-128-gcm:pw@skipped.example.com:1#Z\n  socks5://s.example.com#D  ");
    const auto records = parseSubscriptionContent(body);
    std::vector<QString> tags;
    for (const auto& r : records) tags.push_back(r.tag());
    EXPECT_EQ(tags, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}));
}

TEST(SubscriptionContent, BadLinesAreSkippedWithTheirReasons) {
    const QString body = QStringLiteral(
        "vless://id@example.com#A\n"
        "ssr://abc\n"
        "not a link at all\n") +
                         base64(QStringLiteral("ssr://x\nvless://@e.com")) +
                         QStringLiteral("\ntrojan://pw@t.example.com#B");
    QList<SkippedEntry> skipped;
    const auto records = parseSubscriptionContent(body, &skipped);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].tag(), "A");
    EXPECT_EQ(records[1].tag(), "B");
    ASSERT_EQ(skipped.size(), 4);
    EXPECT_EQ(skipped[0].beforeRecord, 1);
    EXPECT_EQ(skipped[0].item, "ssr://abc");
    EXPECT_EQ(skipped[0].reason, "ShadowsocksR is not supported by sing-box");
    EXPECT_EQ(skipped[1].item, "not a link at all");
    EXPECT_EQ(skipped[1].reason, "Not a share link (missing \"scheme://\")");
    EXPECT_EQ(skipped[2].item, "ssr://x");
    EXPECT_EQ(skipped[3].item, "vless://@e.com");
    EXPECT_EQ(skipped[3].reason, "VLESS link has no UUID");
    // Their kinds, for what a user is told (a link inside a Base64 block too).
    EXPECT_EQ(skipped[0].fault, LinkFault::unsupported);
    EXPECT_EQ(skipped[1].fault, LinkFault::notLink);
    EXPECT_EQ(skipped[2].fault, LinkFault::unsupported);
    EXPECT_EQ(skipped[3].fault, LinkFault::malformed);

    QList<SkippedEntry> elements;
    parseSubscriptionContent(uR"([{"type":"direct","tag":"d"},5,{"tag":"x"},"vless://id@e.com?type=xhttp",)"
                             uR"({"servers":1}])",
                             &elements);
    std::vector<LinkFault> faults;
    for (const SkippedEntry& entry : elements) faults.push_back(entry.fault);
    EXPECT_EQ(faults, (std::vector<LinkFault>{LinkFault::notProxy, LinkFault::notLink, LinkFault::notLink,
                                              LinkFault::transport, LinkFault::notLink}));
}

TEST(SubscriptionContent, CoreFormDocumentKeepsProxiesEndpointsFirst) {
    const QString body = QStringLiteral(R"({"log":{},"outbounds":[
        {"type":"selector","tag":"proxy","outbounds":["a","b"]},
        {"type":"direct","tag":"direct"},
        {"type":"vless","tag":"a","server":"a.example.com","server_port":443,"uuid":"u1"},
        {"type":"vless","tag":"b","server":"b.example.com","server_port":443,"uuid":"u2"}],
      "endpoints":[{"type":"wireguard","tag":"wg-ep","address":["10.0.0.2/32"],"private_key":"K",
        "peers":[{"address":"1.2.3.4","port":51820,"public_key":"P","allowed_ips":["0.0.0.0/0"]}]}],
      "route":{}})");
    const auto records = parseSubscriptionContent(body);
    EXPECT_EQ(texts(records), (std::vector<std::string>{
                                  R"({"type":"wireguard","tag":"wg-ep","address":["10.0.0.2/32"],"private_key":"K","peers":[{"address":"1.2.3.4","port":51820,"public_key":"P","allowed_ips":["0.0.0.0/0"]}]})",
                                  R"({"type":"vless","tag":"a","server":"a.example.com","server_port":443,"uuid":"u1"})",
                                  R"({"type":"vless","tag":"b","server":"b.example.com","server_port":443,"uuid":"u2"})",
                              }));
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].name(), QStringLiteral("wg-ep"));
    EXPECT_EQ(records[0].server(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(records[0].link(), std::nullopt);
}

TEST(SubscriptionContent, JsonListOfLinksAndObjects) {
    const QString body = QStringLiteral(
        R"(["vless://id@example.com#A","ssr://x",5,null,{"tag":"no type"},{"type":"trojan","server":"t.example.com","server_port":443,"password":"p"}])");
    QList<SkippedEntry> skipped;
    const auto records = parseSubscriptionContent(body, &skipped);
    EXPECT_EQ(texts(records), (std::vector<std::string>{
                                  kPlainRecords[0],
                                  R"({"type":"trojan","server":"t.example.com","server_port":443,"password":"p","tag":"trojan"})",
                              }));
    EXPECT_EQ(records[1].name(), std::nullopt);
    EXPECT_EQ(skipped.size(), 4);
}

TEST(SubscriptionContent, SingleObjectAndBase64Json) {
    const QString solo = QStringLiteral(R"({"type":"vless","tag":"solo","server":"s.example.com","server_port":443,"uuid":"u"})");
    EXPECT_EQ(texts(parseSubscriptionContent(solo)), std::vector<std::string>{solo.toStdString()});
    EXPECT_EQ(texts(parseSubscriptionContent(wrapped(base64(solo)))), std::vector<std::string>{solo.toStdString()});
    // An object whose type is null is no document; read as a line it is no link.
    EXPECT_TRUE(parseSubscriptionContent(u"{\"type\":null}").isEmpty());
}

TEST(SubscriptionContent, Sip008) {
    const QString body = QStringLiteral(R"({"version":1,"servers":[
        {"id":"27b8a625","remarks":"Server 1","server":"ss1.example.com","server_port":8388,"password":"p1",
         "method":"AES-256-GCM","plugin":"simple-obfs","plugin_opts":"obfs=http;obfs-host=www.example.com"},
        {"id":"only-id","server":"ss2.example.com","server_port":"8389","password":"","method":"chacha20-poly1305"},
        {"server":"ss3.example.com","server_port":8390,"password":"p3","method":"aes-128-gcm","plugin":"v2ray-plugin"},
        {"remarks":"bad plugin","server":"ss4.example.com","server_port":1,"password":"p","method":"aes-128-gcm","plugin":"kcptun"},
        {"remarks":"bad method","server":"ss5.example.com","server_port":1,"password":"p","method":"rc4"},
        {"remarks":"no password","server":"ss6.example.com","server_port":1,"method":"aes-128-gcm"},
        {"remarks":"number password","server":"ss7.example.com","server_port":1,"method":"aes-128-gcm","password":1},
        "not an object"]})");
    const auto records = parseSubscriptionContent(body);
    EXPECT_EQ(texts(records), (std::vector<std::string>{
                                  R"({"type":"shadowsocks","tag":"Server 1","server":"ss1.example.com","server_port":8388,"method":"aes-256-gcm","password":"p1","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=www.example.com"})",
                                  R"({"type":"shadowsocks","tag":"only-id","server":"ss2.example.com","server_port":8389,"method":"chacha20-ietf-poly1305","password":""})",
                                  R"({"type":"shadowsocks","tag":"shadowsocks-ss3.example.com-8390","server":"ss3.example.com","server_port":8390,"method":"aes-128-gcm","password":"p3","plugin":"v2ray-plugin"})",
                              }));
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].name(), QStringLiteral("Server 1"));
    EXPECT_EQ(records[1].name(), QStringLiteral("only-id"));
    EXPECT_EQ(records[2].name(), std::nullopt);
    EXPECT_EQ(parseSubscriptionContent(base64(body)), records);
}

TEST(SubscriptionContent, LegacyWireGuard) {
    const Json old = Json::parse(R"({"type":"wireguard","tag":"old","server":"wg.example.com","server_port":51821,
        "local_address":"10.0.0.2/32","private_key":"K","peer_public_key":"P","mtu":1280,"reserved":[0,0,0],
        "detour":"d","workers":2,"system_interface":true})");
    EXPECT_EQ(compactJson(convertLegacyWireGuard(old)),
              R"({"type":"wireguard","tag":"old","mtu":1280,"address":["10.0.0.2/32"],"private_key":"K","peers":[{"address":"wg.example.com","port":51821,"public_key":"P","allowed_ips":["0.0.0.0/0","::/0"],"reserved":[0,0,0]}],"detour":"d","workers":2})");

    const Json untagged = Json::parse(R"({"type":"wireguard","tag":null,"server":"1.2.3.4","address":["10.0.0.3"," "],
        "private_key":"K","peer_public_key":"P","pre_shared_key":"S"})");
    EXPECT_EQ(compactJson(convertLegacyWireGuard(untagged)),
              R"({"type":"wireguard","address":["10.0.0.3"],"private_key":"K","peers":[{"address":"1.2.3.4","port":51820,"public_key":"P","pre_shared_key":"S","allowed_ips":["0.0.0.0/0","::/0"]}]})");

    for (const char* unchanged : {R"({"type":"wireguard","server":"h","peers":[]})", R"({"type":"wireguard","tag":"x"})",
                                  R"({"type":"vless","server":"h","private_key":"k"})", "[1]"}) {
        EXPECT_EQ(compactJson(convertLegacyWireGuard(Json::parse(unchanged))), unchanged);
    }

    const auto records = parseSubscriptionContent(QString::fromStdString("[" + untagged.dump() + "]"));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].tag(), "wireguard");
    EXPECT_EQ(records[0].server(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(records[0].serverPort(), 51820);
}

TEST(SubscriptionContent, UniqueTags) {
    const auto records = parseSubscriptionContent(
        u"socks://a.example.com#A\nsocks://b.example.com#A\nsocks://c.example.com#A%20(2)\nsocks://d.example.com#A");
    std::vector<QString> tags;
    for (const auto& r : records) tags.push_back(r.tag());
    EXPECT_EQ(tags, (std::vector<QString>{QStringLiteral("A"), QStringLiteral("A (2)"), QStringLiteral("A (2) (2)"),
                                          QStringLiteral("A (3)")}));
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(compactJson(records[2].json()),
              R"j({"type":"socks","tag":"A (2) (2)","server":"c.example.com","server_port":1080})j");
    EXPECT_EQ(records[2].name(), QStringLiteral("A (2)"));
    EXPECT_EQ(records[2].link(), QStringLiteral("socks://c.example.com#A%20(2)"));
}

// The record's tag and its object's "tag" are the same text, whatever form
// the tag had in the body (found by the fuzzer: a trailing space).
TEST(SubscriptionContent, ObjectTagIsTheRecordTag) {
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"{\"type\":\"vless\",\"tag\":\"solo \"}", "solo"},
        {u"[{\"type\":\"vless\",\"tag\":\" a\\t\"}]", "a"},
        {u"{\"outbounds\":[{\"type\":\"vless\",\"tag\":7}]}", "7"},
        {u"{\"type\":\"vless\",\"tag\":\"  \"}", "vless"},
    };
    for (const auto& [body, tag] : cases) {
        const auto records = parseSubscriptionContent(QString::fromUtf16(body));
        ASSERT_EQ(records.size(), 1) << QString::fromUtf16(body).toStdString();
        EXPECT_EQ(records[0].tag(), QString::fromUtf8(tag));
        const auto it = records[0].json().find("tag");
        ASSERT_TRUE(it != records[0].json().end() && it->is_string()) << QString::fromUtf16(body).toStdString();
        EXPECT_EQ(it->get<std::string>(), tag);
    }
}

TEST(SubscriptionContent, HostileBodiesGiveNoRecords) {
    EXPECT_TRUE(parseSubscriptionContent(QString(100000, u'[')).isEmpty());
    EXPECT_TRUE(parseSubscriptionContent(QString(300000, u'A')).isEmpty());
    EXPECT_TRUE(parseSubscriptionContent(QStringLiteral("vless://") + QString(300000, u'@')).isEmpty());
    QString manyPorts = QStringLiteral("hy2://pw@example.com:1");
    for (int i = 0; i < 20000; ++i) manyPorts += QStringLiteral(",1-65535");
    const auto records = parseSubscriptionContent(manyPorts);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].json()["server_ports"].size(), 20001u);
}
