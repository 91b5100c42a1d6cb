/*
 * Builds whole tunnel configurations from outbound JSON and a row of routing inputs, then checks
 * them in two ways: against stored documents and through the core's own "check" command. A row of
 * cases() passes through build(), which makes a profile and its routing inputs, and the result is
 * compared as compact text with expected(). Smaller tests call the builders directly for tags,
 * WireGuard endpoints, the submarine IPv4 rewrite and the latency document. The fixture's tests
 * share the process-wide settings and one folder of rule sets, both prepared before the first test
 * and released after the last.
 */
#include "routing/config/desktop_config.h"
#include "routing/config/latency_config.h"

#include "common/settings.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// The tag of each outbound used in cases() must not occur anywhere else in the built document,
// because the whole-document test searches the complete text for it.
const char* const kVless = R"({"type":"vless","tag":"Amsterdam · VLESS","server":"203.0.113.10","server_port":443,
  "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"xtls-rprx-vision",
  "tls":{"enabled":true,"server_name":"www.example.com","insecure":false,
         "reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123456789abcdef"},
         "utls":{"enabled":true,"fingerprint":"chrome"}}})";
const char* const kTrojan = R"({"type":"trojan","tag":"Frankfurt","server":"node-1.example.net","server_port":443,
  "password":"pw-1","tls":{"enabled":true,"server_name":"node-1.example.net","insecure":false}})";
// The port range and hop interval stand beside the ordinary port. The latency test compares this
// outbound field by field, so losing either of them fails there.
const char* const kHysteria2 = R"({"type":"hysteria2","tag":"Helsinki HY2","server":"203.0.113.11","server_port":8443,
  "password":"pw-2","tls":{"enabled":true,"server_name":"hy.example.com","insecure":false},
  "server_ports":["20000:30000"],"hop_interval":"30s"})";
const char* const kShadowsocks = R"({"type":"shadowsocks","tag":"London SS","server":"203.0.113.13","server_port":8388,
  "password":"pw-3","method":"chacha20-ietf-poly1305"})";
// Here local_address is a single string, while the plain WireGuard profiles further down give a
// list, so both forms are built. The h2 value 4294967295 is the largest unsigned 32-bit number and
// would not fit a signed 32-bit integer.
const char* const kAmneziaWg = R"({"type":"amneziawg","tag":"Warsaw AWG","server":"203.0.113.12","server_port":51820,
  "private_key":"AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=",
  "peer_public_key":"ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=","local_address":"10.77.3.6/32",
  "obfuscation":{"jc":4,"jmin":40,"jmax":70,"s1":10,"s2":20,"s3":30,"s4":40,
                 "h1":1234567890,"h2":4294967295,"h3":3,"h4":4}})";
// The \n pairs in the certificate are JSON escapes: the raw literal keeps them as two characters,
// and the JSON parser turns them into line breaks.
const char* const kSubmarine = R"({"type":"submarine","tag":"Riga Submarine","server":"sub.example.net","server_port":443,
  "device_seed":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A=","server_name":"sub.example.net",
  "certificate":"-----BEGIN CERTIFICATE-----\nMIIBiDCCAS+gAwIBAgIUPbxNEIQdDjWVURzJ0qaNp8pnmQkwCgYIKoZIzj0EAwIw\nGjEYMBYGA1UEAwwPc3ViLmV4YW1wbGUubmV0MB4XDTI2MTIxNTEzMzI1NVoXDTM2\nMTIxMjEzMzI1NVowGjEYMBYGA1UEAwwPc3ViLmV4YW1wbGUubmV0MFkwEwYHKoZI\nzj0CAQYIKoZIzj0DAQcDQgAE77lh5C9izqyIN6CbkZYY2u5NaekGdO1wzwwWz0T2\nSi7EtHxg68TurhrnxhWwgkiQ76rOfAk8LU16P/AppyzwAaNTMFEwHQYDVR0OBBYE\nFM5tkN5OPQkwxnVrFGInllX11d3TMB8GA1UdIwQYMBaAFM5tkN5OPQkwxnVrFGIn\nllX11d3TMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgPl/1RdLz\nptmaerUqqBvAiqtsVYryi/SgSLHNHWhnd5oCIHrZMqLBfH+paDuvgTnUs386E9p4\nYPKuv21WUm5KAWxs\n-----END CERTIFICATE-----\n",
  "transport":"h2","http2_connections":4})";

// The values are given by position, so they follow the field order of ManagedAccess. The last one
// repeats the second, followed by a dot and 64 letters.
ManagedAccess serviceAccess() {
    return {QStringLiteral("https://api.quorvel.app"), QStringLiteral("0123456789abcdef0123456789abcdef"),
            QStringLiteral("fedcba9876543210fedcba9876543210"),
            QStringLiteral("0123456789abcdef0123456789abcdef.") + QString(64, QLatin1Char('a'))};
}

// One row is one built document: the server, the routing inputs and the name of the stored result.
// Rows are filled by position, so a new field has to be added to each row in the same place.
struct Case {
    const char* expected;  // file under expected/
    const char* outbound;
    // When true, the profile is built with serviceAccess(); otherwise it gets no managed access at
    // all.
    bool managed;
    // Routing: country, which rule sets exist, DNS, IPv6, direct sites.
    const char* country;
    // This flag and the next are read only when a country is set. A true flag puts the path of a
    // rule set into the routing, so SetUpTestSuite must have written that file.
    bool networks;
    bool sites;
    const char* dnsServer;
    bool dnsOverHttps;
    bool nativeIpv6;
    QStringList directSites;
};

// The list is built on first use and then shared. The first row must stay an unmanaged full
// tunnel, because the gateway test builds it and looks at a fixed rule position. A new row needs a
// stored document of the same name, and that name also becomes a file name in the core check.
const QList<Case>& cases() {
    static const QList<Case> all = {
        {"full_vless", kVless, false, nullptr, false, false, "192.168.1.1", false, true, {}},
        {"full_managed_trojan_sites", kTrojan, true, nullptr, false, false, "1.1.1.1", true, false,
         {"example.org", "10.0.0.5", "2001:db8::1", "intranet.example"}},
        {"split_ru_no_ipv6", kVless, false, "RU", true, true, "77.88.8.8", false, false, {"example.org"}},
        {"split_de_hysteria2", kHysteria2, false, "DE", true, false, "2001:db8:53::1", false, true, {}},
        {"split_without_rule_sets", kShadowsocks, false, "GB", false, false, "8.8.8.8", false, true, {}},
        {"amneziawg_managed", kAmneziaWg, true, nullptr, false, false, "192.168.1.1", false, true, {}},
        {"submarine_split_ru_sites", kSubmarine, true, "RU", true, true, "77.88.8.8", false, true,
         {"example.org", "10.0.0.5"}},
        {"submarine_full", kSubmarine, true, nullptr, false, false, "192.168.1.1", false, true, {}},
        {"submarine_split_de_no_ipv6", kSubmarine, true, "DE", true, false, "192.168.1.1", false, false, {"10.0.0.5"}},
    };
    return all;
}

// A valid binary rule set: "SRS", version 2, then one zlib stream holding
// one default rule with the given item bytes.
QByteArray ruleSetFile(const QByteArray& item) {
    QByteArray body;
    body.append('\x01');  // one rule
    body.append('\x00');  // default rule
    body.append(item);
    body.append('\xff');  // end of items
    body.append('\x00');  // not inverted
    // qCompress puts a four-byte length before the zlib stream, which is not part of the rule set
    // format, so mid(4) cuts it off. The header's length is given explicitly as four bytes: three
    // letters and the version.
    return QByteArray("SRS\x02", 4) + qCompress(body, 9).mid(4);
}

// Settings are saved once for the suite, not for each test. Between tests only the two values
// written in SetUp are reset, so a test that changes another setting passes the change on to the
// tests after it.
class DesktopConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        saved_ = new Settings(settings());
        rules_ = new QTemporaryDir();
        // ip_cidr 192.0.2.0/24 (an IP set of one range)
        QByteArray ipItem("\x06\x01", 2);
        // The byte counts are passed explicitly because the data contains zero bytes, and a
        // QByteArray made from the bare literal would end at the first of them.
        ipItem.append(QByteArray("\x00\x00\x00\x00\x00\x00\x00\x01", 8));
        ipItem.append(QByteArray("\x04\xc0\x00\x02\x00\x04\xc0\x00\x02\xff", 10));
        // domain_keyword ["example"]
        const QByteArray keywordItem("\x03\x01\x07" "example", 10);
        // Only RU and DE have a network rule set, and only RU has one for sites. Rows for other
        // countries must leave both flags false, as the GB row does.
        for (const auto& [name, item] : {std::pair{"geoip-ru.srs", ipItem}, std::pair{"geoip-de.srs", ipItem},
                                         std::pair{"geosite-ru.srs", keywordItem}}) {
            QFile f(rules_->filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ruleSetFile(item));
        }
    }
    // Deleting the QTemporaryDir also removes its folder, so the rule set paths inside built
    // documents are valid only while the suite runs.
    static void TearDownTestSuite() {
        settings() = *saved_;
        delete saved_;
        delete rules_;
    }
    // This runs before each test, so the gateway list that one test replaces is back at its known
    // value for the next. The stored documents are compared with these values in force.
    void SetUp() override {
        settings().gatewayAddresses = {QStringLiteral("198.51.100.20")};
        settings().ruLookupDomain = QStringLiteral("2ip.ru");
    }

    // Without a country, the country and both rule set paths stay unset, whatever the flags say.
    // With "RU" the routing keeps the upper-case code, while the files are looked up in lower
    // case, as geoip-ru.srs and geosite-ru.srs.
    static DesktopRouting routingFor(const Case& c) {
        DesktopRouting routing;
        if (c.country) {
            routing.country = QString::fromLatin1(c.country);
            const QString code = routing.country->toLower();
            if (c.networks) routing.networksRuleSet = rules_->filePath(QStringLiteral("geoip-%1.srs").arg(code));
            if (c.sites) routing.sitesRuleSet = rules_->filePath(QStringLiteral("geosite-%1.srs").arg(code));
        }
        routing.dnsServer = QString::fromLatin1(c.dnsServer);
        routing.dnsOverHttps = c.dnsOverHttps;
        routing.nativeIpv6 = c.nativeIpv6;
        routing.directSites = c.directSites;
        return routing;
    }
    // The controller port and the secret are constants, so the same row gives the same document in
    // every run and can be compared with a stored one.
    static Json build(const Case& c) {
        const auto outbound = tryParseJson(std::string_view(c.outbound));
        EXPECT_TRUE(outbound);
        const ServerProfile profile(*outbound, c.managed ? std::optional(serviceAccess()) : std::nullopt);
        return desktopConfig(profile, 9090, routingFor(c), QStringLiteral("s3cret-1"));
    }
    // Parsing the stored file and writing it out again removes its layout, so it may be indented
    // freely, but key order still counts in the text comparison. The rule set folder differs in
    // each run, hence the @RULES@ mark. A file that can't be read or parsed gives a message in
    // place of JSON, so the comparison fails and names the file.
    static std::string expected(const Case& c) {
        QFile f(test::sourceDir() + QStringLiteral("/tests/routing_config/expected/%1.json").arg(QString::fromLatin1(c.expected)));
        if (!f.open(QIODevice::ReadOnly)) return "missing " + f.fileName().toStdString();
        QByteArray text = f.readAll();
        text.replace("@RULES@", rules_->path().toUtf8());
        const auto doc = tryParseJson(text);
        return doc ? compactJson(*doc) : "malformed " + f.fileName().toStdString();
    }

    // Both pointers are set in SetUpTestSuite and deleted in TearDownTestSuite; the tests only
    // borrow them.
    static inline Settings* saved_ = nullptr;
    static inline QTemporaryDir* rules_ = nullptr;
};

}  // namespace

TEST_F(DesktopConfig, ProducesTheWholeDocumentForEveryMode) {
    for (const Case& c : cases()) {
        const std::string text = compactJson(build(c));
        EXPECT_EQ(text, expected(c)) << c.expected;
        // The subscription's own name for the server never reaches the core.
        const Json outbound = *tryParseJson(std::string_view(c.outbound));
        // The search covers the whole text and not just the proxy entry, so a tag copied into a
        // rule or a DNS entry would be caught too.
        EXPECT_EQ(text.find(outbound["tag"].get<std::string>()), std::string::npos) << c.expected;
    }
}

TEST_F(DesktopConfig, ServiceGatewayComesFromTheSettings) {
    // The settings are changed before build(), since the gateway is taken from them while the
    // document is made. Of the two addresses, the rule checked below names only the first, as a
    // /32.
    settings().gatewayAddresses = {QStringLiteral("203.0.113.200"), QStringLiteral("203.0.113.201")};
    const Json config = build(cases().first());
    EXPECT_EQ(compactJson(config["route"]["rules"][2]),
              R"({"ip_cidr":["203.0.113.200/32"],"port":[443],"outbound":"direct"})");
}

TEST_F(DesktopConfig, OutboundWithoutTagGetsProxyAfterType) {
    const Json outbound = *tryParseJson(std::string_view(
        R"({"type":"trojan","server":"203.0.113.9","server_port":443,"password":"p"})"));
    DesktopRouting routing;
    routing.dnsServer = QStringLiteral("1.1.1.1");
    const Json config = buildDesktopConfig(outbound, 1234, std::nullopt, routing, QStringLiteral("s"));
    // The comparison is on text, so it also fixes the place of the added tag: directly after type,
    // with the other keys in their given order.
    EXPECT_EQ(compactJson(config["outbounds"][0]),
              R"({"type":"trojan","tag":"proxy","server":"203.0.113.9","server_port":443,"password":"p"})");
    EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:1234");
}

// A plain WireGuard profile is carried by an endpoint, as AmneziaWG is, with
// its own MTU, pre-shared key and reserved bytes; IPv6 goes to the peer only
// when the interface has an IPv6 address.
TEST_F(DesktopConfig, PlainWireGuardBecomesTheProxyEndpoint) {
    DesktopRouting routing;
    routing.dnsServer = QStringLiteral("1.1.1.1");
    // Builds a document from one profile text and returns its first endpoint. It also checks that
    // the outbound list starts with "direct", so the proxy tag is held by the endpoint alone.
    const auto endpointOf = [&](const char* text) {
        const Json config = buildDesktopConfig(*tryParseJson(std::string_view(text)), 1234, std::nullopt, routing, QStringLiteral("s"));
        EXPECT_EQ(config["outbounds"][0]["tag"], "direct") << "no proxy outbound beside the endpoint";
        return compactJson(config["endpoints"][0]);
    };
    // The fd00::2 address is what brings "::/0" into allowed_ips. The keepalive of 25 is not in
    // the profile; the builder adds it.
    EXPECT_EQ(endpointOf(R"({"type":"wireguard","tag":"WG","server":"203.0.113.30","server_port":51820,)"
                         R"("local_address":["172.16.0.2/32","fd00::2/128"],"private_key":"K","peer_public_key":"P",)"
                         R"("pre_shared_key":"S","reserved":[1,2,3],"mtu":1420})"),
              R"({"type":"wireguard","tag":"proxy","address":["172.16.0.2/32","fd00::2/128"],"mtu":1420,"private_key":"K",)"
              R"("peers":[{"address":"203.0.113.30","port":51820,"public_key":"P","pre_shared_key":"S",)"
              R"("allowed_ips":["0.0.0.0/0","::/0"],"persistent_keepalive_interval":25,"reserved":[1,2,3]}]})");
    EXPECT_EQ(endpointOf(R"({"type":"wireguard","tag":"WG","server":"wg.example","server_port":51821,)"
                         R"("local_address":["172.16.0.2/32"],"private_key":"K","peer_public_key":"P"})"),
              R"({"type":"wireguard","tag":"proxy","address":["172.16.0.2/32"],"private_key":"K",)"
              R"("peers":[{"address":"wg.example","port":51821,"public_key":"P","allowed_ips":["0.0.0.0/0"],)"
              R"("persistent_keepalive_interval":25}]})");
}

TEST(ConfigureSubmarineIpv4, InsertionPointsStayWithinTheListsAndFakeIpLosesIpv6) {
    const auto doc = tryParseJson(std::string_view(R"({
      "dns":{"servers":[{"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}],
             "rules":[],"strategy":"prefer_ipv4"},
      "inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],
      "outbounds":[{"type":"direct","tag":"direct-sites-ip"},{"type":"direct","tag":"direct"}],
      "route":{"rules":[{"action":"sniff"},{"ip_is_private":true,"outbound":"direct"}]}})"));
    ASSERT_TRUE(doc);
    // The DNS rule list is empty and the route list has two entries, so both offsets, 5 and 7, lie
    // past the end of either list.
    const Json out = configureSubmarineIpv4(*doc, 5, 7);
    // IPv6 lookups get an empty successful answer, so a program asking for AAAA records finds none
    // and can go on with IPv4.
    EXPECT_EQ(compactJson(out["dns"]),
              R"({"servers":[{"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15"}],)"
              R"("rules":[{"query_type":["AAAA"],"action":"predefined","rcode":"NOERROR"}],"strategy":"ipv4_only"})");
    // The interface still gains an IPv6 address, so IPv6 packets can enter the tunnel and meet the
    // two rules at the end of the route list.
    EXPECT_EQ(compactJson(out["inbounds"][0]["address"]), R"(["172.19.0.1/30","fdfe:dcba:9876::1/126"])");
    // Both outbounds have the type "direct", but only the one tagged "direct" is rewritten: the
    // match is on the tag.
    EXPECT_EQ(compactJson(out["outbounds"]),
              R"([{"type":"direct","tag":"direct-sites-ip"},)"
              R"({"type":"submarine-direct","tag":"direct","domain_resolver":{"server":"dns-direct","strategy":"ipv4_only"}}])");
    // One leading sniff rule; an offset beyond the list puts the two reject
    // rules at its end, before the two appended IPv6 rules.
    const Json& rules = out["route"]["rules"];
    // Two given rules, two reject rules and two IPv6 rules make six. This has to be an ASSERT
    // because the lines below index up to 5.
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[1]["ip_is_private"], true);
    EXPECT_EQ(rules[2]["network"], "udp");
    EXPECT_EQ(rules[3]["mode"], "and");
    EXPECT_EQ(compactJson(rules[4]),
              R"({"ip_version":6,"domain_regex":["^(?:[a-zA-Z0-9-]+\\.)+[a-zA-Z][a-zA-Z0-9-]*\\.?$"],"action":"route","outbound":"proxy"})");
    // This rule matches all remaining IPv6 traffic, so it must come after the host name rule,
    // which would otherwise never be reached.
    EXPECT_EQ(compactJson(rules[5]), R"({"ip_version":6,"action":"reject","no_drop":true})");
}

// Every document the builder produces is accepted by the core's own check.
TEST_F(DesktopConfig, CoreAcceptsEveryDocument) {
    // The environment variable takes precedence over the core in the build folder. If neither
    // leads to an executable file, the test is skipped and does not fail.
    QString core = qEnvironmentVariable("QUORVEL_CORE");
    if (core.isEmpty()) core = test::binaryDir() + QStringLiteral("/tools/core/sing-box");
    if (!QFileInfo(core).isExecutable()) GTEST_SKIP() << "core stand-in not built: " << core.toStdString();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    for (const Case& c : cases()) {
        const QString path = work.filePath(QString::fromLatin1(c.expected) + QStringLiteral(".json"));
        {
            // The inner block closes the file before the process starts. Without it, buffered data
            // might not yet be on disk when the core reads the document.
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(compactJsonBytes(build(c)));
        }
        QProcess check;
        // The service's own build of the core, which knows submarine and the
        // AmneziaWG keys.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUORVEL_CORE_BUILD_SUFFIX"), QStringLiteral("-quorvel-submarine.7"));
        // This call replaces the child's whole environment, which is why the variable was added to
        // a copy of the system's.
        check.setProcessEnvironment(env);
        check.start(core, {QStringLiteral("check"), QStringLiteral("-c"), path});
        ASSERT_TRUE(check.waitForFinished(20000)) << c.expected;
        // A crashed process has no meaningful exit code, so the way it ended is checked apart from
        // the code.
        EXPECT_EQ(check.exitStatus(), QProcess::NormalExit) << c.expected;
        EXPECT_EQ(check.exitCode(), 0) << c.expected << ": " << check.readAllStandardError().toStdString();
    }
}

// The latency check's document: every server under its own tag, AmneziaWG as
// an endpoint, no inbound at all (so no TUN and nothing that needs
// administrator rights), and a document the core's own check accepts.
TEST_F(DesktopConfig, LatencyDocumentTagsEveryServerAndHasNoInbounds) {
    // The position in this list gives the tag: 0 becomes t0, 1 becomes t1 and so on. AmneziaWG, at
    // position 1, moves to the endpoints, so the outbound tags below go from t0 straight to t2.
    const QList<Json> outbounds{*tryParseJson(QByteArray(kVless)), *tryParseJson(QByteArray(kAmneziaWg)),
                                *tryParseJson(QByteArray(kHysteria2)), *tryParseJson(QByteArray(kSubmarine))};
    const Json document = latencyConfig(outbounds, 41234, QStringLiteral("s3cret"));
    EXPECT_FALSE(document.contains("inbounds"));
    EXPECT_FALSE(document.contains("dns"));
    EXPECT_EQ(compactJson(document["experimental"]),
              R"({"clash_api":{"external_controller":"127.0.0.1:41234","secret":"s3cret","access_control_allow_origin":["http://127.0.0.1"]}})");
    EXPECT_EQ(document["log"]["level"], "warn");
    ASSERT_EQ(document["endpoints"].size(), 1u);
    EXPECT_EQ(document["endpoints"][0]["type"], "wireguard");
    EXPECT_EQ(document["endpoints"][0]["tag"], "t1");
    std::vector<std::string> tags;
    for (const Json& o : document["outbounds"]) tags.push_back(o["tag"].get<std::string>());
    EXPECT_EQ(tags, (std::vector<std::string>{"t0", "t2", "t3", "direct"}));
    EXPECT_EQ(document["outbounds"][0]["type"], "vless");
    EXPECT_EQ(compactJson(document["route"]), R"({"final":"direct"})");
    // The profile's outbound is carried whole, only its tag replaced.
    Json carried = document["outbounds"][1];
    // Outbound 1 of the document is t2, which is input 2, the Hysteria2 server. Putting its old
    // tag back lets the whole object be compared at once.
    carried["tag"] = outbounds[2]["tag"];
    EXPECT_EQ(carried, outbounds[2]);

    // The checks above have already run by this point, so a missing core costs only the core's own
    // verdict.
    QString core = qEnvironmentVariable("QUORVEL_CORE");
    if (core.isEmpty()) core = test::binaryDir() + QStringLiteral("/tools/core/sing-box");
    if (!QFileInfo(core).isExecutable()) GTEST_SKIP() << "core stand-in not built: " << core.toStdString();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString path = work.filePath(QStringLiteral("latency.json"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(compactJsonBytes(document));
    }
    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUORVEL_CORE_BUILD_SUFFIX"), QStringLiteral("-quorvel-submarine.7"));
    check.setProcessEnvironment(env);
    check.start(core, {QStringLiteral("check"), QStringLiteral("-c"), path});
    ASSERT_TRUE(check.waitForFinished(20000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
}
