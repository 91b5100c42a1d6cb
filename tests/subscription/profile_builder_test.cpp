// Building server profiles from subscription records: every acceptance rule,
// the rebuilt objects' exact key order, and the re-validation of stored lists.
#include "app/profiles/profile_builder.h"
#include "support/testsupport.h"

#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace quorvel;

namespace {

const QUrl kSubscription(QStringLiteral("https://sub.example/sub/d/list"));
const std::string kDevice(32, 'd');
const std::string kNode(32, 'e');
// 32 bytes of 0x01, canonical; the same bytes with non-zero padding bits; zero bytes.
const char* kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const char* kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const char* kKeyLoose = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=";
const char* kKeyZero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char* kUuid = "b831381d-6324-4d53-AD4F-8cda48b30811";
const std::string kRealityKey(43, 'R');
// Shadowsocks 2022 keys: 16 bytes for AES-128, 32 for AES-256 and ChaCha20.
const char* kSsKey = "AAECAwQFBgcICQoLDA0ODw==";
const char* kSsKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const char* kCert =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUJ0n+/=\nAAAA\n-----END CERTIFICATE-----\n";

Json access(const char* origin = "https://sub.example") {
    Json a = Json::object();
    a["origin"] = origin;
    a["device_id"] = kDevice;
    a["node_id"] = kNode;
    a["token"] = kDevice + "." + std::string(64, 'f');
    return a;
}

Json record(const char* type) {
    Json r = Json::object();
    r["type"] = type;
    r["tag"] = std::string("T-") + type;
    r["server"] = "srv.example";
    r["server_port"] = 8443;
    const std::string t = type;
    if (t == "hysteria2" || t == "trojan" || t == "tuic" || t == "anytls") r["password"] = "secret";
    if (t == "shadowsocks") r["password"] = kSsKey;
    if (t == "vless" || t == "tuic" || t == "vmess") r["uuid"] = kUuid;
    if (t == "wireguard") {
        // The core's endpoint form, as links and documents give it.
        r.erase("server");
        r.erase("server_port");
        r["address"] = Json::parse(R"(["172.16.0.2/32","fd00::2/128"])");
        r["private_key"] = kKeyA;
        r["peers"] = Json::array({Json::object({{"address", "srv.example"}, {"port", 8443}, {"public_key", kKeyB},
                                                {"allowed_ips", Json::parse(R"(["0.0.0.0/0"])")}})});
    }
    if (t == "shadowsocks") r["method"] = "2022-blake3-aes-128-gcm";
    if (t == "amneziawg") {
        r["private_key"] = kKeyA;
        r["peer_public_key"] = kKeyB;
        r["local_address"] = "10.77.3.6/32";
        r["obfuscation"] = Json::parse(R"({"h4":4,"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":68,"s3":0,"s4":0,"h1":1,"h2":2,"h3":3})");
        r["_quorvel"] = access();
    }
    if (t == "submarine") {
        r["device_seed"] = kKeyA;
        r["server_name"] = "edge.example";
        r["certificate"] = kCert;
        r["transport"] = "h2";
        r["_quorvel"] = access();
    }
    return r;
}

QString body(const Json& records) {
    Json doc = Json::object();
    doc["outbounds"] = records;
    return compactJsonText(doc);
}

// The outbound built from one record, or none when it was skipped.
std::optional<std::string> built(const Json& r, bool submarine = true, bool http2 = true,
                                 const std::optional<QUrl>& url = kSubscription) {
    try {
        const auto list = parseSubscription(body(Json::array({r})), submarine, http2, url);
        return compactJson(list.first().outbound());
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN."));
        return std::nullopt;
    }
}

Json with(Json r, const std::function<void(Json&)>& change) {
    change(r);
    return r;
}

}  // namespace

TEST(ProfileBuilder, RebuildsEveryTypeInItsKeyOrder) {
    EXPECT_EQ(built(with(record("hysteria2"), [](Json& r) {
                  r["tls"] = Json::parse(R"({"server_name":"sni.example","insecure":true,"alpn":["h3"],"min_version":"1.3"})");
                  r["up_mbps"] = 100;
                  r["server_ports"] = Json::parse(R"(["20000:30000","443"])");
                  r["hop_interval"] = "30s";
                  r["obfs"] = Json::parse(R"({"password":"o","type":"salamander","extra":1})");
              })),
              R"({"type":"hysteria2","tag":"T-hysteria2","server":"srv.example","server_port":8443,"password":"secret",)"
              R"("tls":{"enabled":true,"server_name":"sni.example","insecure":true,"alpn":["h3"]},)"
              R"("server_ports":["20000:30000","443"],"hop_interval":"30s","obfs":{"type":"salamander","password":"o"}})");
    EXPECT_EQ(built(with(record("vless"), [](Json& r) {
                  r["flow"] = "xtls-rprx-vision";
                  r["tls"] = Json::parse(R"({"server_name":"www.example","utls":{"enabled":true,"fingerprint":"firefox"}})");
                  r["tls"]["reality"] = Json::object({{"short_id", "0123abcd"}, {"public_key", kRealityKey}, {"enabled", true}});
              })),
              R"({"type":"vless","tag":"T-vless","server":"srv.example","server_port":8443,"uuid":"b831381d-6324-4d53-AD4F-8cda48b30811",)"
              R"("flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example","insecure":false,"reality":{"enabled":true,)"
              R"("public_key":")" + kRealityKey + R"(","short_id":"0123abcd"},"utls":{"enabled":true,"fingerprint":"chrome"}}})");
    EXPECT_EQ(built(record("trojan")),
              R"({"type":"trojan","tag":"T-trojan","server":"srv.example","server_port":8443,"password":"secret",)"
              R"("tls":{"enabled":true,"server_name":"srv.example","insecure":false}})");
    EXPECT_EQ(built(with(record("shadowsocks"), [](Json& r) { r["udp_over_tcp"] = true; })),
              R"({"type":"shadowsocks","tag":"T-shadowsocks","server":"srv.example","server_port":8443,"password":"AAECAwQFBgcICQoLDA0ODw==",)"
              R"("method":"2022-blake3-aes-128-gcm"})");
    EXPECT_EQ(built(with(record("tuic"), [](Json& r) { r["congestion_control"] = "cubic"; r["udp_relay_mode"] = "quic"; })),
              R"({"type":"tuic","tag":"T-tuic","server":"srv.example","server_port":8443,"password":"secret",)"
              R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811","tls":{"enabled":true,"server_name":"srv.example","insecure":false},)"
              R"("congestion_control":"bbr"})");
    EXPECT_EQ(built(record("amneziawg")),
              std::string(R"({"type":"amneziawg","tag":"T-amneziawg","server":"srv.example","server_port":8443,"private_key":")") +
                  kKeyA + R"(","peer_public_key":")" + kKeyB +
                  R"(","local_address":"10.77.3.6/32","obfuscation":{"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":68,"s3":0,"s4":0,)"
                  R"("h1":1,"h2":2,"h3":3,"h4":4}})");
    const auto submarine = built(record("submarine"));
    ASSERT_TRUE(submarine);
    EXPECT_EQ(*submarine, std::string(R"({"type":"submarine","tag":"T-submarine","server":"srv.example","server_port":8443,)"
                                      R"("device_seed":")") +
                              kKeyA + R"(","server_name":"edge.example","certificate":)" + compactJson(Json(kCert)) +
                              R"(,"transport":"h2","http2_connections":4})");
}

TEST(ProfileBuilder, RecordRules) {
    struct Case {
        const char* what;
        Json record;
        bool kept;
    };
    const std::string longServer(254, 'a');
    const Case cases[] = {
        {"unknown type", with(record("vless"), [](Json& r) { r["type"] = "naive"; }), false},
        {"no server", with(record("vless"), [](Json& r) { r.erase("server"); }), false},
        {"server with space", with(record("vless"), [](Json& r) { r["server"] = "a b.example"; }), false},
        {"server with slash", with(record("vless"), [](Json& r) { r["server"] = "a/b"; }), false},
        {"server with control", with(record("vless"), [](Json& r) { r["server"] = "a\x01" "b"; }), false},
        {"server of 254", with(record("vless"), [&](Json& r) { r["server"] = longServer; }), false},
        {"server of 253", with(record("vless"), [&](Json& r) { r["server"] = longServer.substr(1); }), true},
        {"port 0", with(record("vless"), [](Json& r) { r["server_port"] = 0; }), false},
        {"port 65536", with(record("vless"), [](Json& r) { r["server_port"] = 65536; }), false},
        {"no password", with(record("trojan"), [](Json& r) { r.erase("password"); }), false},
        {"empty password", with(record("trojan"), [](Json& r) { r["password"] = ""; }), false},
        {"password of 4097", with(record("trojan"), [](Json& r) { r["password"] = std::string(4097, 'p'); }), false},
        {"password of 4096", with(record("trojan"), [](Json& r) { r["password"] = std::string(4096, 'p'); }), true},
        {"numeric password", with(record("trojan"), [](Json& r) { r["password"] = 1234; }), false},
        {"bad uuid", with(record("vless"), [](Json& r) { r["uuid"] = "b831381d63244d53ad4f8cda48b30811"; }), false},
        {"ss cfb", with(record("shadowsocks"), [](Json& r) { r["method"] = "aes-128-cfb"; }), false},
        {"ss 2022 key not Base64", with(record("shadowsocks"), [](Json& r) { r["password"] = "secret"; }), false},
        {"ss 2022 key of 32 for AES-128", with(record("shadowsocks"), [](Json& r) { r["password"] = kSsKey32; }), false},
        {"ss 2022 AES-256 key of 32", with(record("shadowsocks"), [](Json& r) { r["method"] = "2022-blake3-aes-256-gcm"; r["password"] = kSsKey32; }), true},
        {"ss 2022 two keys", with(record("shadowsocks"), [](Json& r) { r["password"] = std::string(kSsKey) + ":" + kSsKey; }), true},
        {"ss 2022 key without padding", with(record("shadowsocks"), [](Json& r) { r["password"] = "AAECAwQFBgcICQoLDA0ODw"; }), false},
        {"ss AEAD any password", with(record("shadowsocks"), [](Json& r) { r["method"] = "chacha20-ietf-poly1305"; r["password"] = "secret"; }), true},
        {"ss plugin", with(record("shadowsocks"), [](Json& r) { r["plugin"] = "obfs-local"; }), false},
        {"hy2 salamander", with(record("hysteria2"), [](Json& r) { r["obfs"] = Json::parse(R"({"type":"salamander","password":"o"})"); }), true},
        {"hy2 salamander without password", with(record("hysteria2"), [](Json& r) { r["obfs"] = Json::parse(R"({"type":"salamander"})"); }), false},
        {"hy2 salamander empty password", with(record("hysteria2"), [](Json& r) { r["obfs"] = Json::parse(R"({"type":"salamander","password":""})"); }), false},
        {"hy2 other obfs", with(record("hysteria2"), [](Json& r) { r["obfs"] = Json::parse(R"({"type":"other","password":"o"})"); }), false},
        {"hy2 obfs without type", with(record("hysteria2"), [](Json& r) { r["obfs"] = Json::parse(R"({"password":"o"})"); }), true},
        {"vless ws", with(record("vless"), [](Json& r) { r["transport"] = Json::parse(R"({"type":"ws"})"); }), true},
        {"trojan ws", with(record("trojan"), [](Json& r) { r["transport"] = Json::parse(R"({"type":"ws","path":"/x"})"); }), true},
        {"trojan grpc", with(record("trojan"), [](Json& r) { r["transport"] = Json::parse(R"({"type":"grpc","service_name":"g"})"); }), true},
        {"vless other flow", with(record("vless"), [](Json& r) { r["flow"] = "xtls-rprx-direct"; }), false},
        {"vless empty flow", with(record("vless"), [](Json& r) { r["flow"] = ""; }), true},
        {"reality short key", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey.substr(1)}}); }), false},
        {"reality key alphabet", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", "+" + kRealityKey.substr(1)}}); }), false},
        {"reality odd short id", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey}, {"short_id", "abc"}}); }), false},
        {"reality short id of 18", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey}, {"short_id", std::string(18, 'a')}}); }), false},
        {"reality without short id", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey}}); }), true},
        {"one certificate text", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = kCert; }), true},
        {"eight certificates", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = Json(std::vector<std::string>(8, kCert)); }), true},
        {"nine certificates", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = Json(std::vector<std::string>(9, kCert)); }), false},
        {"empty certificate list", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = Json::array(); }), false},
        {"certificate number", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = 5; }), false},
        {"two blocks in one", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = std::string(kCert) + kCert; }), false},
        {"key instead of certificate", with(record("trojan"), [](Json& r) { r["tls"]["certificate"] = "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----"; }), false},
        {"access of another origin", with(record("trojan"), [](Json& r) { r["_quorvel"] = access("https://other.example"); }), false},
        {"broken access block", with(record("trojan"), [](Json& r) { r["_quorvel"] = "yes"; }), false},
        {"awg without access", with(record("amneziawg"), [](Json& r) { r.erase("_quorvel"); }), false},
        {"awg remainder 1", with(record("amneziawg"), [](Json& r) { r["local_address"] = "10.77.3.5/32"; }), false},
        {"awg last octet 254", with(record("amneziawg"), [](Json& r) { r["local_address"] = "10.77.15.254/32"; }), true},
        {"awg third octet 16", with(record("amneziawg"), [](Json& r) { r["local_address"] = "10.77.16.6/32"; }), false},
        {"awg /24", with(record("amneziawg"), [](Json& r) { r["local_address"] = "10.77.3.6/24"; }), false},
        {"awg loose key", with(record("amneziawg"), [](Json& r) { r["private_key"] = kKeyLoose; }), false},
        {"awg zero key", with(record("amneziawg"), [](Json& r) { r["peer_public_key"] = kKeyZero; }), false},
        {"awg h1 = h2", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["h2"] = 1; }), false},
        {"awg h3 zero", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["h3"] = 0; }), false},
        {"awg h4 max", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["h4"] = 4294967295LL; }), true},
        {"awg h4 over", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["h4"] = 4294967296LL; }), false},
        {"awg jmax below jmin", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["jmax"] = 39; }), false},
        {"awg jc 129", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["jc"] = 129; }), false},
        {"awg s1 real", with(record("amneziawg"), [](Json& r) { r["obfuscation"]["s1"] = 15.0; }), false},
        {"awg s4 missing", with(record("amneziawg"), [](Json& r) { r["obfuscation"].erase("s4"); }), false},
        {"submarine without transport", with(record("submarine"), [](Json& r) { r.erase("transport"); }), false},
        {"submarine 5 connections", with(record("submarine"), [](Json& r) { r["http2_connections"] = 5; }), false},
        {"submarine 1 connection", with(record("submarine"), [](Json& r) { r["http2_connections"] = 1; }), true},
        {"submarine without access", with(record("submarine"), [](Json& r) { r.erase("_quorvel"); }), false},
        {"submarine loose seed", with(record("submarine"), [](Json& r) { r["device_seed"] = kKeyLoose; }), false},
        {"submarine server name", with(record("submarine"), [](Json& r) { r["server_name"] = "edge example"; }), false},
        {"submarine private key", with(record("submarine"), [](Json& r) { r["certificate"] = std::string(kCert) + "PRIVATE KEY"; }), false},
        // A trailing newline is not part of a whole value.
        {"uuid with newline", with(record("vless"), [](Json& r) { r["uuid"] = std::string(kUuid) + "\n"; }), false},
        {"reality key with newline", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey + "\n"}}); }), false},
        {"reality short id with newline", with(record("vless"), [&](Json& r) { r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", kRealityKey}, {"short_id", "0123abcd\n"}}); }), false},
        {"awg address with newline", with(record("amneziawg"), [](Json& r) { r["local_address"] = "10.77.3.6/32\n"; }), false},
        {"submarine server name with newline", with(record("submarine"), [](Json& r) { r["server_name"] = "edge.example\n"; }), false},
        {"submarine long certificate", with(record("submarine"), [](Json& r) { r["certificate"] = std::string(kCert) + std::string(16384, 'A'); }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(built(c.record).has_value(), c.kept) << c.what;
}

TEST(ProfileBuilder, OptionalValuesAreDroppedNotFatal) {
    const auto hy = built(with(record("hysteria2"), [](Json& r) {
        r["hop_interval"] = "1h";
        r["server_ports"] = Json(std::vector<std::string>(65, "443"));
        r["tls"] = Json::parse(R"({"insecure":"true","alpn":["h3","h2","a","b","c","d","e","f","g"]})");
    }));
    ASSERT_TRUE(hy);
    EXPECT_EQ(*hy, R"({"type":"hysteria2","tag":"T-hysteria2","server":"srv.example","server_port":8443,"password":"secret",)"
                   R"("tls":{"enabled":true,"server_name":"srv.example","insecure":false}})");
    // Hop ports and interval with a trailing newline are dropped like any other malformed value.
    const auto hop = built(with(record("hysteria2"), [](Json& r) {
        r["hop_interval"] = "30s\n";
        r["server_ports"] = Json::array({"20000:30000\n"});
    }));
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->find("hop_interval"), std::string::npos) << *hop;
    EXPECT_EQ(hop->find("server_ports"), std::string::npos) << *hop;
    const auto alpn = built(with(record("trojan"), [](Json& r) { r["tls"]["alpn"] = Json::array({std::string(33, 'a')}); }));
    EXPECT_EQ(alpn->find("alpn"), std::string::npos);
    // Without an enabled reality no fingerprint is kept; a missing port is 443.
    const auto plain = built(with(record("vless"), [](Json& r) {
        r.erase("server_port");
        r["tls"] = Json::parse(R"({"utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":false}})");
    }));
    EXPECT_EQ(*plain, R"({"type":"vless","tag":"T-vless","server":"srv.example","server_port":443,)"
                      R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811","tls":{"enabled":true,"server_name":"srv.example","insecure":false}})");
}

TEST(ProfileBuilder, SubmarineNeedsBothFlags) {
    EXPECT_FALSE(built(record("submarine"), false, false));
    EXPECT_FALSE(built(record("submarine"), true, false));  // submarine but not over HTTP/2
    EXPECT_FALSE(built(record("submarine"), false, true));
    EXPECT_TRUE(built(record("submarine"), true, true));
}

TEST(ProfileBuilder, ManagedRecordsNeedTheSubscriptionOrigin) {
    const Json managed = with(record("trojan"), [](Json& r) { r["_quorvel"] = access(); });
    EXPECT_FALSE(built(managed, true, true, std::nullopt));
    EXPECT_FALSE(built(managed, true, true, QUrl(QStringLiteral("https://other.example/list"))));
    const auto list = parseSubscription(body(Json::array({managed})), false, false, kSubscription);
    ASSERT_EQ(list.size(), 1);
    ASSERT_TRUE(list[0].access());
    EXPECT_EQ(list[0].access()->origin, QStringLiteral("https://sub.example"));
    EXPECT_FALSE(list[0].outbound().contains("_quorvel"));
}

TEST(ProfileBuilder, DuplicatesAndEmptyResults) {
    const Json a = record("vless");
    const Json b = with(record("vless"), [](Json& r) { r["tag"] = "Other name"; });
    const Json c = with(record("vless"), [](Json& r) { r["server"] = "other.example"; });
    const auto list = parseSubscription(body(Json::array({a, b, c, a})), false, false, kSubscription);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].name(), QStringLiteral("T-vless"));  // the first one stays
    EXPECT_EQ(list[1].host(), QStringLiteral("other.example"));

    for (const QString& text : {QString(), QStringLiteral("not a subscription"), body(Json::array({with(record("shadowsocks"), [](Json& r) { r.erase("method"); })}))}) {
        try {
            parseSubscription(text, false, false, kSubscription);
            ADD_FAILURE() << text.toStdString();
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN."));
        }
    }
}

TEST(ProfileBuilder, SizeLimitCountsUtf8Bytes) {
    auto messageOf = [](const QString& text) {
        try {
            parseSubscription(text, false, false, kSubscription);
        } catch (const FormatError& e) {
            return e.message();
        }
        return QString();
    };
    const QString tooLarge = QStringLiteral("Подписка слишком большая.");
    EXPECT_NE(messageOf(QString(2097152, QLatin1Char(' '))), tooLarge);
    EXPECT_EQ(messageOf(QString(2097153, QLatin1Char(' '))), tooLarge);
    // 1,048,577 two-byte characters: fewer characters than the limit, more bytes.
    EXPECT_EQ(messageOf(QString(1048577, QChar(0x0436))), tooLarge);
    EXPECT_NE(messageOf(QString(1048576, QChar(0x0436))), tooLarge);
}

TEST(ProfileBuilder, StoredListReadsBackIdentically) {
    Json records = Json::array();
    for (const char* type : {"hysteria2", "vless", "trojan", "shadowsocks", "tuic", "amneziawg", "submarine"}) records.push_back(record(type));
    records[0]["server_ports"] = Json::array({"1000:2000"});
    records[1]["tls"] = Json::object({{"reality", Json::object({{"enabled", true}, {"public_key", kRealityKey}, {"short_id", "ab"}})}});
    records[2]["tls"] = Json::object({{"certificate", kCert}, {"alpn", Json::array({"h2"})}});
    const auto first = parseSubscription(body(records), true, true, kSubscription);
    ASSERT_EQ(first.size(), 7);
    Json stored = Json::array();
    for (const auto& p : first) stored.push_back(p.toStorage());
    const auto again = parseSubscription(body(stored), true, true, kSubscription);
    ASSERT_EQ(again.size(), first.size());
    for (qsizetype i = 0; i < first.size(); ++i) {
        EXPECT_EQ(compactJson(again[i].outbound()), compactJson(first[i].outbound()));
        EXPECT_EQ(again[i].access(), first[i].access());
        EXPECT_EQ(again[i].id(), first[i].id());
    }
    // A core without submarine over HTTP/2 drops the stored submarine profile.
    EXPECT_EQ(parseSubscription(body(stored), true, false, kSubscription).size(), 6);
}

TEST(ProfileBuilder, AmneziaWgReaderAddsKeysOnlyWhenValid) {
    Json profile = Json::object();
    profile["type"] = "amneziawg";
    EXPECT_TRUE(readAmneziaWG(record("amneziawg"), profile));
    std::vector<std::string> keys;
    for (auto it = profile.begin(); it != profile.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "private_key", "peer_public_key", "local_address", "obfuscation"}));
    Json other = Json::object();
    EXPECT_FALSE(readAmneziaWG(with(record("amneziawg"), [](Json& r) { r["local_address"] = Json::array({"10.77.3.6/32"}); }), other));
}

// Every protocol of the protocol table has its reader, and nothing else does.
TEST(ProfileBuilder, OneReaderForEveryProtocolOfTheTable) { EXPECT_EQ(profileReaderTypes(), protocolOrder()); }

TEST(ProfileBuilder, RebuildsTheOtherShareLinkTypesInTheirKeyOrder) {
    const std::string head = R"("server":"srv.example","server_port":8443,)";
    const struct {
        const char* what;
        Json record;
        std::string profile;
    } cases[] = {
        {"vmess over ws with TLS",
         with(record("vmess"), [](Json& r) {
             r["security"] = "chacha20-poly1305";
             r["alter_id"] = 0;
             r["packet_encoding"] = "xudp";
             r["tls"] = Json::parse(R"({"enabled":true,"server_name":"cdn.example"})");
             r["transport"] = Json::parse(R"({"type":"ws","path":"/v?x=1","headers":{"host":"cdn.example","X-A":"b"},)"
                                          R"("max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})");
         }),
         R"({"type":"vmess","tag":"T-vmess",)" + head + R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811","security":"chacha20-poly1305",)"
         R"("packet_encoding":"xudp","tls":{"enabled":true,"server_name":"cdn.example","insecure":false},)"
         R"("transport":{"type":"ws","path":"/v?x=1","headers":{"Host":"cdn.example"},"max_early_data":2048,)"
         R"("early_data_header_name":"Sec-WebSocket-Protocol"}})"},
        {"vmess plain, security by default",
         record("vmess"),
         R"({"type":"vmess","tag":"T-vmess",)" + head + R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811","security":"auto"})"},
        {"vless over gRPC without TLS",
         with(record("vless"), [](Json& r) { r["transport"] = Json::parse(R"({"type":"grpc","service_name":"Tun.Service"})"); }),
         R"({"type":"vless","tag":"T-vless",)" + head + R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811",)"
         R"("transport":{"type":"grpc","service_name":"Tun.Service"}})"},
        {"trojan over HTTPUpgrade",
         with(record("trojan"), [](Json& r) { r["transport"] = Json::parse(R"({"type":"httpupgrade","host":"h.example","path":"/up"})"); }),
         R"({"type":"trojan","tag":"T-trojan",)" + head + R"("password":"secret",)"
         R"("tls":{"enabled":true,"server_name":"srv.example","insecure":false},"transport":{"type":"httpupgrade","host":"h.example","path":"/up"}})"},
        {"vless over HTTP/2 with TLS",
         with(record("vless"), [](Json& r) {
             r["tls"] = Json::parse(R"({"enabled":true})");
             r["transport"] = Json::parse(R"({"type":"http","host":["a.example","b.example"],"path":"/h2"})");
         }),
         R"({"type":"vless","tag":"T-vless",)" + head + R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811",)"
         R"("tls":{"enabled":true,"server_name":"srv.example","insecure":false},)"
         R"("transport":{"type":"http","host":["a.example","b.example"],"path":"/h2"}})"},
        {"anytls", record("anytls"),
         R"({"type":"anytls","tag":"T-anytls",)" + head + R"("password":"secret","tls":{"enabled":true,"server_name":"srv.example","insecure":false}})"},
        {"hysteria with obfs and auth",
         with(record("hysteria"), [](Json& r) {
             r["up_mbps"] = 20;
             r["obfs"] = "ob";
             r["auth_str"] = "pw";
             r["tls"] = Json::parse(R"({"alpn":["hysteria"]})");
         }),
         R"({"type":"hysteria","tag":"T-hysteria",)" + head + R"("up_mbps":20,"down_mbps":50,"obfs":"ob","auth_str":"pw",)"
         R"("tls":{"enabled":true,"server_name":"srv.example","insecure":false,"alpn":["hysteria"]}})"},
        {"wireguard",
         with(record("wireguard"), [](Json& r) {
             r["mtu"] = 1420;
             r["peers"][0]["pre_shared_key"] = kKeyA;
             r["peers"][0]["reserved"] = Json::parse("[1,2,3]");
         }),
         std::string(R"({"type":"wireguard","tag":"T-wireguard",)") + head +
             R"("local_address":["172.16.0.2/32","fd00::2/128"],"private_key":")" + kKeyA + R"(","peer_public_key":")" + kKeyB +
             R"(","pre_shared_key":")" + kKeyA + R"(","reserved":[1,2,3],"mtu":1420})"},
        {"socks with a user",
         with(record("socks"), [](Json& r) { r["username"] = "u"; r["password"] = "p"; r["version"] = "5"; }),
         R"({"type":"socks","tag":"T-socks",)" + head + R"("username":"u","password":"p"})"},
        {"http over TLS",
         with(record("http"), [](Json& r) { r["tls"] = Json::parse(R"({"enabled":true,"server_name":"p.example"})"); }),
         R"({"type":"http","tag":"T-http",)" + head + R"("tls":{"enabled":true,"server_name":"p.example","insecure":false}})"},
        {"shadowsocks with simple-obfs",
         with(record("shadowsocks"), [](Json& r) { r["plugin"] = "obfs-local"; r["plugin_opts"] = "obfs=tls; obfs-host=www.example"; }),
         R"({"type":"shadowsocks","tag":"T-shadowsocks",)" + head + R"("password":"AAECAwQFBgcICQoLDA0ODw==",)"
         R"("method":"2022-blake3-aes-128-gcm","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=www.example"})"},
        {"shadowsocks with v2ray-plugin",
         with(record("shadowsocks"), [](Json& r) { r["plugin"] = "v2ray-plugin"; r["plugin_opts"] = "path=/ws;host=w.example;tls;mode=websocket"; }),
         R"({"type":"shadowsocks","tag":"T-shadowsocks",)" + head + R"("password":"AAECAwQFBgcICQoLDA0ODw==",)"
         R"("method":"2022-blake3-aes-128-gcm","plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;host=w.example;path=/ws"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(built(c.record).value_or("skipped"), c.profile) << c.what;
}

TEST(ProfileBuilder, RecordsOfTheOtherTypesThatCannotConnectAreSkipped) {
    const auto transport = [](const char* type, const char* json) {
        return with(record(type), [json](Json& r) { r["transport"] = Json::parse(json); });
    };
    const struct {
        const char* what;
        Json record;
        bool kept;
    } cases[] = {
        {"vmess with an alter id", with(record("vmess"), [](Json& r) { r["alter_id"] = 64; }), true},
        {"vmess unknown security", with(record("vmess"), [](Json& r) { r["security"] = "rc4"; }), false},
        {"vmess unknown packet encoding", with(record("vmess"), [](Json& r) { r["packet_encoding"] = "x"; }), false},
        {"vmess QUIC without TLS", transport("vmess", R"({"type":"quic"})"), false},
        {"vmess QUIC with TLS", with(transport("vmess", R"({"type":"quic"})"), [](Json& r) { r["tls"] = Json::parse(R"({"enabled":true})"); }), true},
        {"unknown transport", transport("vless", R"({"type":"xhttp"})"), false},
        {"transport without a type", transport("trojan", R"({"path":"/"})"), false},
        {"ws path without a slash", transport("vmess", R"({"type":"ws","path":"v"})"), true},
        {"ws path with a space", transport("vmess", R"({"type":"ws","path":"/a b"})"), false},
        {"ws host header not a host", transport("vmess", R"({"type":"ws","headers":{"Host":"a b"}})"), false},
        {"ws early data too large", transport("vmess", R"({"type":"ws","max_early_data":1000000})"), false},
        {"grpc service name with a newline", transport("vless", R"({"type":"grpc","service_name":"a\n"})"), false},
        {"http transport of nine hosts", transport("vless", R"({"type":"http","host":["a","b","c","d","e","f","g","h","i"]})"), false},
        {"vless vision over ws", with(transport("vless", R"({"type":"ws"})"), [](Json& r) { r["flow"] = "xtls-rprx-vision"; }), false},
        {"anytls behind REALITY", with(record("anytls"), [&](Json& r) { r["tls"] = Json::object({{"reality", Json::object({{"enabled", true}, {"public_key", kRealityKey}})}}); }), true},
        {"hysteria without rates", record("hysteria"), true},
        {"hysteria rate 0", with(record("hysteria"), [](Json& r) { r["down_mbps"] = 0; }), false},
        {"hysteria Base64 auth", with(record("hysteria"), [](Json& r) { r["auth"] = "cHc="; }), false},
        {"socks 4", with(record("socks"), [](Json& r) { r["version"] = "4a"; }), false},
        {"socks user of 256", with(record("socks"), [](Json& r) { r["username"] = std::string(256, 'u'); }), false},
        {"ss unknown plug-in", with(record("shadowsocks"), [](Json& r) { r["plugin"] = "kcptun"; }), false},
        {"ss simple-obfs without mode", with(record("shadowsocks"), [](Json& r) { r["plugin"] = "obfs-local"; r["plugin_opts"] = "obfs-host=a.example"; }), false},
        {"ss v2ray-plugin over QUIC", with(record("shadowsocks"), [](Json& r) { r["plugin"] = "v2ray-plugin"; r["plugin_opts"] = "mode=quic"; }), false},
        {"ss plug-in option escaped", with(record("shadowsocks"), [](Json& r) { r["plugin"] = "obfs-local"; r["plugin_opts"] = "obfs=http;obfs-host=a\\;b"; }), false},
        {"ss empty plug-in", with(record("shadowsocks"), [](Json& r) { r["plugin"] = ""; }), true},
        {"wireguard loose key", with(record("wireguard"), [](Json& r) { r["private_key"] = kKeyLoose; }), false},
        {"wireguard zero peer key", with(record("wireguard"), [](Json& r) { r["peers"][0]["public_key"] = kKeyZero; }), false},
        {"wireguard two peers", with(record("wireguard"), [](Json& r) { r["peers"].push_back(r["peers"][0]); }), false},
        {"wireguard no address", with(record("wireguard"), [](Json& r) { r["address"] = Json::array(); }), false},
        {"wireguard address not a network", with(record("wireguard"), [](Json& r) { r["address"] = Json::parse(R"(["vpn.example"])"); }), false},
        {"wireguard reserved of two", with(record("wireguard"), [](Json& r) { r["peers"][0]["reserved"] = Json::parse("[1,2]"); }), false},
        {"wireguard reserved over 255", with(record("wireguard"), [](Json& r) { r["peers"][0]["reserved"] = Json::parse("[1,2,256]"); }), false},
        {"wireguard MTU 9000", with(record("wireguard"), [](Json& r) { r["mtu"] = 9000; }), false},
        {"wireguard loose pre-shared key", with(record("wireguard"), [](Json& r) { r["peers"][0]["pre_shared_key"] = kKeyLoose; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(built(c.record).has_value(), c.kept) << c.what;
}

TEST(ProfileBuilder, VlessFollowsTheTlsOfItsRecord) {
    const std::string head = R"({"type":"vless","tag":"T-vless","server":"srv.example","server_port":8443,"uuid":"b831381d-6324-4d53-AD4F-8cda48b30811")";
    const std::string tls = R"(,"tls":{"enabled":true,"server_name":"srv.example","insecure":false})";
    const struct {
        const char* what;
        Json record;
        std::optional<std::string> profile;
    } cases[] = {
        {"no TLS object", record("vless"), head + "}"},
        {"TLS turned off", with(record("vless"), [](Json& r) { r["tls"] = Json::parse(R"({"enabled":false,"server_name":"x.example"})"); }), head + "}"},
        {"TLS on", with(record("vless"), [](Json& r) { r["tls"] = Json::parse(R"({"enabled":true})"); }), head + tls + "}"},
        // A TLS object that does not say is read as TLS, as it always was.
        {"TLS object without enabled", with(record("vless"), [](Json& r) { r["tls"] = Json::object(); }), head + tls + "}"},
        // Vision runs inside TLS: without it there is nothing to connect to.
        {"vision without TLS", with(record("vless"), [](Json& r) { r["flow"] = "xtls-rprx-vision"; }), std::nullopt},
        {"REALITY with TLS turned off", with(record("vless"), [&](Json& r) {
             r["tls"] = Json::object({{"enabled", false}, {"reality", Json::object({{"enabled", true}, {"public_key", kRealityKey}})}});
         }), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(built(c.record), c.profile) << c.what;

    // A plain VLESS link as providers publish it: listed without TLS and
    // marked as a server that does not encrypt.
    const auto plain = parseSubscription(QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.5:8880?encryption=none&type=tcp#Plain\n"
                                                        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.5:443?security=tls&sni=a.example#TLS"),
                                         false, false, kSubscription);
    ASSERT_EQ(plain.size(), 2);
    EXPECT_FALSE(plain[0].outbound().contains("tls"));
    EXPECT_TRUE(plain[0].unencrypted());
    EXPECT_TRUE(plain[1].outbound().contains("tls"));
    EXPECT_FALSE(plain[1].unencrypted());
}

TEST(ProfileBuilder, VmessWithAnAlterIdRunsAsAead) {
    const auto profile = built(with(record("vmess"), [](Json& r) {
        r["alter_id"] = 64;
        r["security"] = "aes-128-gcm";
    }));
    EXPECT_EQ(profile, R"({"type":"vmess","tag":"T-vmess","server":"srv.example","server_port":8443,)"
                       R"("uuid":"b831381d-6324-4d53-AD4F-8cda48b30811","security":"aes-128-gcm"})");
    // From a link as providers still publish it.
    const auto linked = parseSubscription(
        QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(R"({"add":"v.example","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"2","tls":"tls"})").toBase64()),
        false, false, kSubscription);
    ASSERT_EQ(linked.size(), 1);
    EXPECT_FALSE(linked[0].outbound().contains("alter_id"));
}

TEST(ProfileBuilder, RealityUnderTrojanAndAnyTlsWithTheChecksOfVless) {
    const auto reality = [](const char* type, const std::string& key, const char* shortId) {
        return with(record(type), [&](Json& r) {
            r["tls"] = Json::parse(R"({"enabled":true,"server_name":"www.example"})");
            r["tls"]["reality"] = Json::object({{"enabled", true}, {"public_key", key}, {"short_id", shortId}});
        });
    };
    const std::string tail = R"("password":"secret","tls":{"enabled":true,"server_name":"www.example","insecure":false,)"
                             R"("reality":{"enabled":true,"public_key":")" + kRealityKey +
                             R"(","short_id":"0a"},"utls":{"enabled":true,"fingerprint":"chrome"}}})";
    EXPECT_EQ(built(reality("trojan", kRealityKey, "0a")),
              R"({"type":"trojan","tag":"T-trojan","server":"srv.example","server_port":8443,)" + tail);
    EXPECT_EQ(built(reality("anytls", kRealityKey, "0a")),
              R"({"type":"anytls","tag":"T-anytls","server":"srv.example","server_port":8443,)" + tail);
    for (const char* type : {"trojan", "anytls"}) {
        EXPECT_FALSE(built(reality(type, kRealityKey.substr(1), "0a"))) << type;
        EXPECT_FALSE(built(reality(type, kRealityKey, "abc"))) << type;
    }
    // Protocols whose TLS the core does not run as REALITY stay skipped.
    EXPECT_FALSE(built(reality("hysteria2", kRealityKey, "0a")));
    EXPECT_FALSE(built(reality("vmess", kRealityKey, "0a")));
    // A Trojan link over REALITY.
    const auto linked = parseSubscription(QStringLiteral("trojan://pw@t.example:443?security=reality&sni=www.example&pbk=") +
                                              QString::fromStdString(kRealityKey) + QStringLiteral("&sid=0a&fp=firefox#R"),
                                          false, false, kSubscription);
    ASSERT_EQ(linked.size(), 1);
    EXPECT_TRUE(linked[0].outbound()["tls"]["reality"]["enabled"].get<bool>());
}

TEST(ProfileBuilder, UpgradeTransportsOverTlsNeverOfferH2) {
    const auto over = [](const char* transport, const char* alpn) {
        return with(record("trojan"), [&](Json& r) {
            r["tls"] = Json::object({{"alpn", Json::parse(alpn)}});
            r["transport"] = Json::parse(transport);
        });
    };
    const struct {
        const char* transport;
        const char* alpn;
        const char* kept;  // the profile's ALPN, "" for none
    } cases[] = {
        {R"({"type":"ws"})", R"(["h2","http/1.1"])", R"(["http/1.1"])"},
        {R"({"type":"httpupgrade"})", R"(["h2"])", ""},
        {R"({"type":"ws"})", R"(["http/1.1"])", R"(["http/1.1"])"},
        {R"({"type":"grpc"})", R"(["h2","http/1.1"])", R"(["h2","http/1.1"])"},
    };
    for (const auto& c : cases) {
        const auto profile = built(over(c.transport, c.alpn));
        ASSERT_TRUE(profile) << c.transport;
        const Json tls = Json::parse(*profile)["tls"];
        EXPECT_EQ(tls.contains("alpn") ? tls["alpn"].dump() : std::string(), c.kept) << c.transport << " " << c.alpn;
    }
}

TEST(ProfileBuilder, CertificateChecksAreKeptOrTheRecordIsSkipped) {
    const std::string pin = kKeyA;  // a SHA-256 in Base64 has the form of a key
    const auto withTls = [](const Json& tls) { return with(record("hysteria2"), [&](Json& r) { r["tls"] = tls; }); };
    const auto kept = built(withTls(Json::object({{"insecure", true}, {"certificate_public_key_sha256", Json::array({pin})}})));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Json::parse(*kept)["tls"]["certificate_public_key_sha256"], Json::array({pin}));
    EXPECT_FALSE(built(withTls(Json::object({{"certificate_public_key_sha256", Json::array({"not a digest"})}}))));
    EXPECT_FALSE(built(withTls(Json::object({{"certificate_public_key_sha256", Json::array()}}))));
    EXPECT_FALSE(built(withTls(Json::object({{"certificate_path", "/etc/ca.pem"}}))));
}

TEST(ProfileBuilder, SkippedServersAreCountedByReason) {
    const QString links = QStringLiteral(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example?type=xhttp&security=tls#X1\n"
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@b.example?type=xhttp&security=tls#X2\n"
        "hy2://pw@c.example?insecure=1&pinSHA256=AB:CD#Pinned\n"
        "ssr://abc\n"
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@d.example?encryption=mlkem768x25519plus.native.0rtt.S2V5TWF0ZXJpYWw#Enc\n"
        "tuic://not-a-uuid:pw@e.example#BadUuid\n"
        "vless://@f.example#NoId\n"
        "trojan://secret@ok.example#OK\n"
        "not a link\n");
    const SubscriptionRead read = readSubscription(links, false, false, kSubscription);
    ASSERT_EQ(read.profiles.size(), 1);
    const QList<SkippedServers> expected = {
        {QStringLiteral("Протокол или его параметр не поддерживается: {0}"), 2},
        {QStringLiteral("Транспорт не поддерживается: {0}"), 2},
        {QStringLiteral("Нужна проверка сертификата, которую клиент не выполняет: {0}"), 1},
        {QStringLiteral("Параметры сервера не подходят для подключения: {0}"), 1},
        {QStringLiteral("Ссылка повреждена или неполна: {0}"), 1},
        {QStringLiteral("Строка не является сервером: {0}"), 1},
    };
    EXPECT_EQ(read.skipped, expected);
    EXPECT_EQ(read.skippedCount(), 8);

    // Nothing left: the same groups come with the failure. Outbounds that
    // are no servers and repeated profiles are not counted.
    Json records = Json::array({Json::object({{"type", "direct"}, {"tag", "d"}}), record("trojan"), record("trojan"),
                                with(record("vless"), [](Json& r) { r["type"] = "naive"; })});
    try {
        readSubscription(QStringLiteral("ssr://a\nvless://id@x.example?type=kcp"), false, false, kSubscription);
        ADD_FAILURE();
    } catch (const NoServersError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN."));
        EXPECT_EQ(e.skipped(), (QList<SkippedServers>{{QStringLiteral("Протокол или его параметр не поддерживается: {0}"), 1},
                                                       {QStringLiteral("Транспорт не поддерживается: {0}"), 1}}));
    }
    const SubscriptionRead document = readSubscription(body(records), false, false, kSubscription);
    EXPECT_EQ(document.profiles.size(), 1);
    EXPECT_EQ(document.skipped, (QList<SkippedServers>{{QStringLiteral("Протокол или его параметр не поддерживается: {0}"), 1}}));
}

// The held-out subscription (tests/data/held_out_links.txt): 100 links shaped
// like third-party ones, written before the builder and never tuned to it.
// 89 of them import. 10 are links no client can connect (ShadowsocksR,
// XHTTP, mKCP, kcptun, missing keys, broken Base64), and one Hysteria 2 link
// pins the server's certificate (pinSHA256), a check the core cannot make:
// importing any of those would be a fault as much as losing one of the 89.
TEST(HeldOutLinks, EightyNineOfTheHundredImport) {
    QFile file(quorvel::test::sourceDir() + QStringLiteral("/tests/data/held_out_links.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    ASSERT_EQ(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 100);
    const QList<ServerProfile> profiles = parseSubscription(text, false, false, std::nullopt);
    std::map<std::string, int> byType;
    for (const ServerProfile& profile : profiles) ++byType[profile.protocolType().toStdString()];
    EXPECT_EQ(profiles.size(), 89);
    const std::map<std::string, int> expected = {{"vmess", 27}, {"vless", 15}, {"shadowsocks", 15}, {"trojan", 10},
                                                 {"hysteria2", 5}, {"tuic", 3},   {"hysteria", 3},     {"wireguard", 3},
                                                 {"socks", 3},   {"http", 3},    {"anytls", 2}};
    EXPECT_EQ(byType, expected);
}
