// The stand-in's configuration check, called as a library: the documents the
// client writes pass, and each kind of problem is reported with its path.
#include "core/config_check.h"
#include "core/rule_set_file.h"
#include "core_standin/standin_support.h"
#include "support/testsupport.h"

#include <QFile>
#include <QProcess>
#include <functional>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

using standin::CheckProblem;
using standin::CheckSettings;

// The base document that most tests change. They address its entries by position, for example
// outbounds[0] for the proxy and route.rules[9] for the rule naming local-networks, so adding or
// moving an entry here shifts what those tests edit and the paths they expect. The rule-set paths
// are relative and resolve in the scratch folder.
const char* kTunnel = R"({
  "log": {"level": "warn", "timestamp": true},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "c2RcsxK7v3NqtlB0f2WslnO5j3YsfpE0c5MzaeD1ANX=", "access_control_allow_origin": ["http://127.0.0.1"]}},
  "dns": {
    "servers": [{"type": "udp", "tag": "dns-direct", "server": "77.88.8.8"}, {"type": "https", "tag": "dns-proxy", "server": "1.1.1.1", "detour": "proxy"}],
    "rules": [
      {"domain_suffix": ["example.org"], "server": "dns-direct", "strategy": "ipv4_only"},
      {"domain": ["managed.example.com"], "server": "dns-direct"},
      {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["ru"]}, {"rule_set": ["local-sites"]}], "server": "dns-direct"}],
    "final": "dns-proxy", "strategy": "ipv4_only", "reverse_mapping": true, "independent_cache": true},
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["198.18.0.1/30"], "auto_route": true, "strict_route": true, "stack": "system"}],
  "outbounds": [
    {"type": "vless", "tag": "proxy", "server": "vless.example.com", "server_port": 443, "uuid": "bf000d23-0752-40b4-affe-68f7707a9661", "flow": "xtls-rprx-vision",
     "tls": {"enabled": true, "server_name": "www.example.com", "insecure": false, "reality": {"enabled": true, "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", "short_id": "0123456789abcdef"}, "utls": {"enabled": true, "fingerprint": "chrome"}}},
    {"type": "direct", "tag": "direct"},
    {"type": "direct", "tag": "direct-sites", "domain_resolver": {"server": "dns-direct", "strategy": "ipv4_only"}},
    {"type": "direct", "tag": "direct-sites-ip"}],
  "route": {
    "auto_detect_interface": true, "default_domain_resolver": "dns-direct",
    "rules": [
      {"domain_regex": [".+"], "invert": true, "action": "sniff"},
      {"type": "logical", "mode": "or", "rules": [{"protocol": "dns"}, {"port": 53}], "action": "hijack-dns"},
      {"domain_suffix": ["example.org"], "outbound": "direct-sites"},
      {"ip_cidr": ["203.0.113.0/24"], "outbound": "direct-sites-ip"},
      {"domain": ["managed.example.com"], "outbound": "direct"},
      {"ip_cidr": ["198.51.100.20/32"], "port": [443], "outbound": "direct"},
      {"ip_is_private": true, "outbound": "direct"},
      {"type": "logical", "mode": "or", "rules": [{"domain_suffix": ["ru"]}, {"rule_set": ["local-sites"]}], "outbound": "direct"},
      {"action": "resolve"},
      {"rule_set": ["local-networks"], "outbound": "direct"}],
    "rule_set": [
      {"type": "local", "tag": "local-networks", "format": "binary", "path": "geoip-ru.srs"},
      {"type": "local", "tag": "local-sites", "format": "binary", "path": "geosite-ru.srs"}],
    "final": "proxy"}
})";

// The second kind of document: a local HTTP inbound with a user name and password, and one HTTP
// outbound. One domain on port 443 goes to that outbound, and the last rule rejects whatever the
// first did not match.
const char* kAccountChannel = R"({
  "log": {"level": "warn", "timestamp": true, "output": "proxy.log"},
  "inbounds": [{"type": "http", "listen": "127.0.0.1", "listen_port": 40123, "users": [{"username": "quorvel", "password": "c2RcsxK7v3NqtlB0f2WslnO5j3YsfpE0c5MzaeD1ANX="}]}],
  "outbounds": [{"type": "http", "tag": "account", "server": "198.51.100.20", "server_port": 443, "tls": {"enabled": true, "server_name": "gw.quorvel.app"}, "connect_timeout": "8s"}],
  "route": {"auto_detect_interface": true, "rules": [{"domain": ["api.quorvel.app"], "port": [443], "outbound": "account"}, {"action": "reject"}]}
})";

// A key of valid form, 32 equal bytes in base64, for fields where only the form matters to these
// tests.
Json keyBase64() { return QByteArray(32, '\x11').toBase64().toStdString(); }

// A WireGuard endpoint with the extra fields of the service build. The header values h1 to h4 are
// strings on purpose, since a number there is refused. It carries the tag "proxy" so that it can
// take the place of the outbound with that tag.
Json amneziaEndpoint() {
    Json e = Json::parse(R"({"type": "wireguard", "tag": "proxy", "address": ["10.77.3.6/32"], "mtu": 1280,
        "jc": 4, "jmin": 40, "jmax": 70, "s1": 0, "s2": 0, "s3": 0, "s4": 0, "h1": "1234", "h2": "5678", "h3": "9012", "h4": "4294967295",
        "peers": [{"address": "203.0.113.9", "port": 51820, "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 25}]})");
    e["private_key"] = keyBase64();
    e["peers"][0]["public_key"] = QByteArray(32, '\x22').toBase64().toStdString();
    return e;
}

// The seed and the certificate are filled in after parsing; the certificate comes from the test
// PKI and is a plain PEM string here, not a list as under "tls".
Json submarineOutbound() {
    Json o = Json::parse(R"({"type": "submarine", "tag": "proxy", "server": "203.0.113.7", "server_port": 443,
        "server_name": "sub.example.net", "transport": "h2", "http2_connections": 4})");
    o["device_seed"] = keyBase64();
    o["certificate"] = testPki().serverCertificate.toPem().toStdString();
    // Keep the key order of the client's profile object.
    Json ordered = Json::object();
    // Copies the listed keys one by one, as the object keeps the order of insertion. A field added
    // above but left out of this list would be missing from the result without any error.
    for (const char* key : {"type", "tag", "server", "server_port", "device_seed", "server_name", "certificate", "transport", "http2_connections"})
        ordered[key] = o[key];
    return ordered;
}

// Gives each test its own scratch folder and the helpers to check a document in it. A test usually
// builds a variant with tunnelWith() and passes it to problemOf(), which runs the check with
// settings(). Tests that need the normalised document or other settings call the check directly.
class StandinCheck : public ::testing::Test {
protected:
    // The base document names both files, and a missing rule-set file is itself a reported
    // problem, so they must exist before the first check.
    void SetUp() override {
        writeExampleRuleSet(scratch.path(QStringLiteral("geoip-ru.srs")));
        writeExampleRuleSet(scratch.path(QStringLiteral("geosite-ru.srs")));
    }

    // Build 7 is the default because the service additions used here pass with it, while 6 is
    // already too old for one of them. A build of -1 stands for a core without the additions.
    CheckSettings settings(int build = 7) const {
        CheckSettings s;
        s.serviceBuild = build;
        s.workingDir = scratch.dir.path();
        // No deprecated feature is let through unless a test replaces this callback.
        s.deprecatedAllowed = [](const std::string&) { return false; };
        return s;
    }

    // The check returns either a problem or the normalised document. This keeps only the problem,
    // so nullopt means the document passed.
    std::optional<CheckProblem> problemOf(const Json& doc, int build = 7) const {
        const auto result = standin::checkConfig(doc, settings(build));
        if (const auto* p = std::get_if<CheckProblem>(&result)) return *p;
        return std::nullopt;
    }

    // Parses the base text anew on each call, so a change made for one case cannot leak into the
    // next.
    static Json tunnelWith(const std::function<void(Json&)>& change) {
        Json doc = Json::parse(kTunnel);
        change(doc);
        return doc;
    }

    Scratch scratch;
};

TEST_F(StandinCheck, AcceptsTheDocumentsTheClientWrites) {
    const std::vector<std::pair<const char*, Json>> documents = {
        {"split tunnel with rule sets", Json::parse(kTunnel)},
        {"account channel", Json::parse(kAccountChannel)},
        {"amneziawg endpoint", tunnelWith([](Json& d) {
             // Removes the proxy outbound and lets the endpoint take over its tag, so route.final
             // and the detour of the DNS server still find "proxy".
             d["outbounds"].erase(0);
             d["endpoints"] = Json::array({amneziaEndpoint()});
         })},
        {"submarine", tunnelWith([](Json& d) {
             d["outbounds"][0] = submarineOutbound();
             d["outbounds"][1] = Json::parse(R"({"type": "submarine-direct", "tag": "direct", "domain_resolver": {"server": "dns-direct", "strategy": "ipv4_only"}})");
             // Placed ahead of the other DNS rules so that AAAA queries are met here first, before
             // a domain rule can send them to a server.
             d["dns"]["rules"].insert(d["dns"]["rules"].begin(), Json::parse(R"({"query_type": ["AAAA"], "action": "predefined", "rcode": "NOERROR"})"));
             auto& rules = d["route"]["rules"];
             // Goes to index 2, behind the sniff and hijack-dns rules and ahead of the rules that
             // choose an outbound.
             rules.insert(rules.begin() + 2, Json::parse(R"({"network": "udp", "port": [443], "action": "reject", "no_drop": true})"));
             rules.push_back(Json::parse(R"({"ip_version": 6, "domain_regex": ["^(?:[a-zA-Z0-9-]+\\.)+[a-zA-Z][a-zA-Z0-9-]*\\.?$"], "action": "route", "outbound": "proxy"})"));
             // Rejects the IPv6 traffic that the rule before it did not route. In the opposite
             // order that rule would not be reached.
             rules.push_back(Json::parse(R"({"ip_version": 6, "action": "reject", "no_drop": true})"));
         })},
        {"hysteria2", tunnelWith([](Json& d) {
             d["outbounds"][0] = Json::parse(R"({"type": "hysteria2", "tag": "proxy", "server": "h.example.com", "server_port": 443, "password": "pw",
                 "tls": {"enabled": true, "server_name": "h.example.com", "insecure": false, "alpn": ["h3"]},
                 "server_ports": ["20000:30000"], "hop_interval": "30s", "obfs": {"type": "salamander", "password": "ob"}})");
         })},
        {"shadowsocks", tunnelWith([](Json& d) {
             d["outbounds"][0] = Json::parse(R"({"type": "shadowsocks", "tag": "proxy", "server": "203.0.113.3", "server_port": 8388, "password": "pw", "method": "2022-blake3-aes-128-gcm"})");
         })},
        {"trojan with pinned certificate", tunnelWith([](Json& d) {
             d["outbounds"][0] = Json::parse(R"({"type": "trojan", "tag": "proxy", "server": "t.example.com", "server_port": 443, "password": "pw",
                 "tls": {"enabled": true, "server_name": "t.example.com", "insecure": false}})");
             // Under "tls" the certificate is a list of PEM texts, here with one entry. It is
             // added after parsing because the PKI supplies it at run time.
             d["outbounds"][0]["tls"]["certificate"] = Json::array({testPki().serverCertificate.toPem().toStdString()});
         })},
        {"tuic", tunnelWith([](Json& d) {
             // The UUID is in upper case, which has to be accepted as well as the lower-case form
             // in the base document.
             d["outbounds"][0] = Json::parse(R"({"type": "tuic", "tag": "proxy", "server": "u.example.com", "server_port": 443, "password": "pw",
                 "uuid": "BF000D23-0752-40B4-AFFE-68F7707A9661", "tls": {"enabled": true, "server_name": "u.example.com", "insecure": true}, "congestion_control": "bbr"})");
         })},
    };
    // The name is printed with the problem's message, so a failure shows which document was
    // refused and why.
    for (const auto& [name, doc] : documents) {
        const auto problem = problemOf(doc);
        EXPECT_FALSE(problem) << name << ": " << (problem ? problem->message.toStdString() : "");
    }
}

// Documents the stand-in's check refuses, each with the start of its
// message, and what the real core (sing-box 1.13.2) does with the same
// document: its `check` refuses it too (most rows), or it passes `check` and
// the core refuses to start (missing rule sets, a missing final outbound, the
// empty direct detour, an unknown tun stack), or the core even starts and
// fails only a connection that meets the rule (a rule's missing outbound or
// DNS server). The stand-in refuses all of them at `check` on purpose: a
// document that passes its check also starts, and the client must never
// write the last kind. RealCoreAgreesWithTheRejectionTable holds each row's
// note to the real core's check. (The start-time notes were seen with the
// tun inbound swapped for a local one; the tun stack's needs root.)
enum class RealCore { refusesAtCheck, refusesAtStart, starts };
struct Rejection {
    const char* name;
    std::function<void(Json&)> change;
    // Looked up anywhere in the message, so a row can leave out the leading "decode config at
    // config.json: ".
    const char* expected;
    // Rows that say nothing are taken as refused by the real core's check too, so a row with a
    // later or no refusal has to state it.
    RealCore core = RealCore::refusesAtCheck;
};

const std::vector<Rejection>& rejections() {
    static const std::vector<Rejection> table = {
        {"unknown key in a rule", [](Json& d) { d["route"]["rules"][0]["foo"] = 1; }, "decode config at config.json: route.rules[0].foo: json: unknown field \"foo\""},
        {"unknown key in a DNS server", [](Json& d) { d["dns"]["servers"][1]["foo"] = "x"; }, "dns.servers[1].foo: json: unknown field \"foo\""},
        {"empty unknown object in a plain object", [](Json& d) { d["log"]["foo"] = Json::object(); }, "log.foo: json: unknown field \"foo\""},
        {"wrong type", [](Json& d) { d["log"]["timestamp"] = "yes"; }, "log.timestamp: json: cannot unmarshal string into Go value of type bool"},
        {"number out of range", [](Json& d) { d["outbounds"][0]["server_port"] = 70000; }, "outbounds[0].server_port: json: cannot unmarshal number 70000 into Go value of type uint16"},
        {"rule names a missing rule set", [](Json& d) { d["route"]["rules"][9]["rule_set"] = {"local-other"}; }, "route.rules[9]: rule-set not found: local-other", RealCore::refusesAtStart},
        {"DNS rule names a missing rule set", [](Json& d) { d["dns"]["rules"][2]["rules"][1]["rule_set"] = {"nope"}; }, "dns.rules[2].rules[1]: rule-set not found: nope", RealCore::refusesAtStart},
        {"rule names a missing outbound", [](Json& d) { d["route"]["rules"][2]["outbound"] = "nope"; }, "route.rules[2].outbound: outbound not found: nope", RealCore::starts},
        {"final names a missing outbound", [](Json& d) { d["route"]["final"] = "gone"; }, "route.final: outbound not found: gone", RealCore::refusesAtStart},
        {"DNS rule names a missing server", [](Json& d) { d["dns"]["rules"][0]["server"] = "dns-x"; }, "dns.rules[0].server: DNS server not found: dns-x", RealCore::starts},
        {"rule-set file missing", [](Json& d) { d["route"]["rule_set"][1]["path"] = "gone.srs"; }, "initialize router: parse rule-set[1]: open "},
        {"removed tun option", [](Json& d) { d["inbounds"][0]["inet4_address"] = "172.19.0.1/30"; }, "inbounds[0].inet4_address: `inet4_address` in tun options is removed"},
        {"tun address without prefix length", [](Json& d) { d["inbounds"][0]["address"] = {"198.18.0.1"}; }, "inbounds[0].address[0]: netip.ParsePrefix(\"198.18.0.1\"): no '/'"},
        {"unknown tun stack", [](Json& d) { d["inbounds"][0]["stack"] = "kernel"; }, "inbounds[0].stack: unknown stack: kernel", RealCore::refusesAtStart},
        {"removed dns outbound", [](Json& d) { d["outbounds"][1] = {{"type", "dns"}, {"tag", "direct"}}; }, "outbounds[1]: dns outbound is deprecated in sing-box 1.11.0 and removed"},
        {"unknown outbound type", [](Json& d) { d["outbounds"][1]["type"] = "wireguard2"; }, "outbounds[1]: unknown outbound type: wireguard2"},
        {"unknown rule action", [](Json& d) { d["route"]["rules"][6]["action"] = "teleport"; }, "route.rules[6]: unknown rule action: teleport"},
        {"route rule without outbound", [](Json& d) { d["route"]["rules"][6].erase("outbound"); }, "route.rules[6]: missing outbound", RealCore::starts},
        {"hysteria2 without TLS", [](Json& d) { d["outbounds"][0] = {{"type", "hysteria2"}, {"tag", "proxy"}, {"server", "1.2.3.4"}, {"server_port", 443}, {"password", "x"}}; }, "initialize outbound[0]: TLS required"},
        {"reality without uTLS", [](Json& d) { d["outbounds"][0]["tls"].erase("utls"); }, "initialize outbound[0]: uTLS is required by reality client"},
        {"duplicate outbound tag", [](Json& d) { d["outbounds"][3]["tag"] = "direct"; }, "duplicate outbound/endpoint tag: direct"},
        {"DNS detour to an empty direct outbound", [](Json& d) { d["dns"]["servers"][1]["detour"] = "direct"; }, "dns.servers[1].detour: detour to an empty direct outbound makes no sense", RealCore::refusesAtStart},
        {"direct outbound with detour", [](Json& d) { d["outbounds"][1]["detour"] = "proxy"; }, "initialize outbound[1]: `detour` is not supported in direct context"},
        {"reject drop with no_drop", [](Json& d) { d["route"]["rules"].push_back({{"action", "reject"}, {"method", "drop"}, {"no_drop", true}}); }, "no_drop is not available in current context"},
        {"JSON that is not an object", [](Json& d) { d = Json::array(); }, "cannot unmarshal array"},
    };
    return table;
}

TEST_F(StandinCheck, ReportsTheFirstProblemWithItsPath) {
    for (const Rejection& c : rejections()) {
        const auto problem = problemOf(tunnelWith(c.change));
        // Stops the test at the first document that passes, since the next line reads the problem
        // and there would be none.
        ASSERT_TRUE(problem) << c.name;
        EXPECT_TRUE(problem->message.contains(QString::fromUtf8(c.expected))) << c.name << ": " << problem->message.toStdString();
    }

    Json account = Json::parse(kAccountChannel);
    // The listen field takes an IP address, not a host name, so even "localhost" is refused.
    account["inbounds"][0]["listen"] = "localhost";
    ASSERT_TRUE(problemOf(account));
    EXPECT_TRUE(problemOf(account)->message.contains(QLatin1String("inbounds[0].listen: ParseAddr(\"localhost\")")));
    // Starts from a fresh copy. With the bad listen address still in place, that problem could be
    // reported instead of the port's.
    account = Json::parse(kAccountChannel);
    // Digits in quotes are still a string: the port is not converted from text.
    account["inbounds"][0]["listen_port"] = "40123";
    EXPECT_TRUE(problemOf(account)->message.contains(QLatin1String("inbounds[0].listen_port: json: cannot unmarshal string")));
}

TEST_F(StandinCheck, RealCoreAgreesWithTheRejectionTable) {
    const QString core = realCore();
    if (core.isEmpty()) QUORVEL_SKIP_UNLESS_REQUIRED(realCoreMissing().toStdString());
    // The real core's own check of a document in the scratch folder (where
    // the rule-set files are): its exit code and output.
    const auto coreCheck = [&](const Json& doc) -> std::pair<int, std::string> {
        // Each document overwrites the same config.json. The process runs in the scratch folder,
        // so the relative rule-set paths lead to the files written in SetUp().
        scratch.writeJson(QStringLiteral("config.json"), doc);
        QProcess check;
        check.setWorkingDirectory(scratch.dir.path());
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(core, {QStringLiteral("check"), QStringLiteral("-c"), QStringLiteral("config.json")});
        if (!check.waitForFinished(30000)) return {-1, "no answer within 30 s"};
        // The code is -1 for a process that crashed, as for one that gave no answer in time, so
        // neither can be mistaken for a passed check with exit code 0.
        return {check.exitStatus() == QProcess::NormalExit ? check.exitCode() : -1, check.readAll().toStdString()};
    };
    const auto base = coreCheck(Json::parse(kTunnel));
    // The base document has to pass first. If it were refused, each changed document could fail
    // for that same reason and the rows would show nothing.
    ASSERT_EQ(base.first, 0) << "the real core refuses the table's base document: " << base.second;
    for (const Rejection& c : rejections()) {
        const auto [code, output] = coreCheck(tunnelWith(c.change));
        // The two other notes are treated alike: whether the core then refuses to start or runs,
        // its check must exit with 0. Telling those two apart is not done here.
        if (c.core == RealCore::refusesAtCheck)
            EXPECT_NE(code, 0) << c.name << ": the real core accepts what the stand-in refuses";
        else
            EXPECT_EQ(code, 0) << c.name << ": the real core's check refuses this now (the row's note is out of date): " << output;
    }
}

// Looks at the normalised document that a passed check returns, not just at the absence of a
// problem.
TEST_F(StandinCheck, TypedObjectsDropEmptyUnknownValuesAndKeysMatchWithoutCase) {
    const Json doc = tunnelWith([](Json& d) {
        // An empty object under an unknown key is dropped in an outbound, whereas the same thing
        // under "log" is an error in the rejection table.
        d["outbounds"][1]["foo"] = Json::object();
        // The base document already has server_port 443. This key differs only in case and comes
        // later, so it names the same field and its 8443 replaces the first value.
        d["outbounds"][0]["Server_Port"] = 8443;
        // A single string is accepted where a list is expected and comes back as a list with one
        // entry.
        d["route"]["rules"][2]["domain_suffix"] = "example.org";
    });
    const auto result = standin::checkConfig(doc, settings());
    // The streamed text is evaluated only when the assertion fails, so taking the problem out of
    // the result does not throw on success.
    ASSERT_TRUE(std::holds_alternative<Json>(result)) << std::get<CheckProblem>(result).message.toStdString();
    const Json& normal = std::get<Json>(result);
    EXPECT_FALSE(normal["outbounds"][1].contains("foo"));
    EXPECT_EQ(normal["outbounds"][0]["server_port"], 8443);
    EXPECT_EQ(normal["route"]["rules"][2]["domain_suffix"], Json::array({"example.org"}));
    EXPECT_EQ(normal["route"]["rules"][0]["action"], "sniff");
    // The rule has no action in the base document; the check fills in "route". Rule 0, which names
    // its own action, keeps it.
    EXPECT_EQ(normal["route"]["rules"][2]["action"], "route");
}

// Runs the same documents against different builds. What a build does not know must be refused
// with the message that fits its age, not accepted silently.
TEST_F(StandinCheck, ServiceAdditionsNeedTheServiceBuild) {
    const Json submarine = tunnelWith([](Json& d) { d["outbounds"][0] = submarineOutbound(); });
    EXPECT_FALSE(problemOf(submarine, 7));
    EXPECT_FALSE(problemOf(submarine, 12));
    ASSERT_TRUE(problemOf(submarine, 6));
    // Build 6 knows the outbound type but not the h2 transport, so it fails when the outbound is
    // set up. With -1 the type itself is unknown, which gives a different message.
    EXPECT_EQ(problemOf(submarine, 6)->message, QStringLiteral("initialize outbound[0]: unknown submarine transport: h2"));
    ASSERT_TRUE(problemOf(submarine, -1));
    EXPECT_TRUE(problemOf(submarine, -1)->message.endsWith(QLatin1String("outbounds[0]: unknown outbound type: submarine")));

    const Json submarineDirect = tunnelWith([](Json& d) { d["outbounds"][1]["type"] = "submarine-direct"; });
    EXPECT_FALSE(problemOf(submarineDirect, 7));
    EXPECT_TRUE(problemOf(submarineDirect, -1)->message.endsWith(QLatin1String("unknown outbound type: submarine-direct")));

    const Json amnezia = tunnelWith([](Json& d) {
        d["outbounds"].erase(0);
        d["endpoints"] = Json::array({amneziaEndpoint()});
    });
    EXPECT_FALSE(problemOf(amnezia, 7));
    ASSERT_TRUE(problemOf(amnezia, -1));
    // The plain core does know WireGuard endpoints, so the complaint is not about the type but
    // about the first extra field, "jc".
    EXPECT_TRUE(problemOf(amnezia, -1)->message.endsWith(QLatin1String("endpoints[0].jc: json: unknown field \"jc\"")));
    Json numericHeader = amnezia;
    numericHeader["endpoints"][0]["h1"] = 1234;
    EXPECT_TRUE(problemOf(numericHeader, 7)->message.contains(QLatin1String("endpoints[0].h1: json: cannot unmarshal number")));
    // The seed is a string, so decoding accepts it. Its content is judged only when the outbound
    // is initialised, which is why the message has no field path.
    Json badSeed = submarine;
    badSeed["outbounds"][0]["device_seed"] = "not-base64";
    EXPECT_EQ(problemOf(badSeed, 7)->message, QStringLiteral("initialize outbound[0]: invalid device seed"));
}

// A deprecated feature is a problem of its own kind: the message names the environment variable
// that would allow it, and the deprecation notice comes separately in the warning.
TEST_F(StandinCheck, DeprecatedFeaturesNeedTheirEscapeHatch) {
    // A server with an address and no type is the legacy form that triggers this.
    const Json legacyDns = tunnelWith([](Json& d) { d["dns"]["servers"][0] = {{"tag", "dns-direct"}, {"address", "77.88.8.8"}}; });
    const auto problem = problemOf(legacyDns);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->message,
              QStringLiteral("to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"));
    EXPECT_TRUE(problem->warning.contains(QLatin1String("is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0")));
    CheckSettings allowed = settings();
    // The callback gets the feature's name without the "ENABLE_DEPRECATED_" that starts the
    // environment variable.
    allowed.deprecatedAllowed = [](const std::string& name) { return name == "LEGACY_DNS_SERVERS"; };
    EXPECT_TRUE(std::holds_alternative<Json>(standin::checkConfig(legacyDns, allowed)));

    const Json noResolver = tunnelWith([](Json& d) { d["route"].erase("default_domain_resolver"); });
    EXPECT_TRUE(problemOf(noResolver)->message.contains(QLatin1String("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true")));
    // One DNS server needs no resolver.
    const Json oneServer = tunnelWith([](Json& d) {
        d["route"].erase("default_domain_resolver");
        // Removes dns-proxy and leaves dns-direct as the only server.
        d["dns"]["servers"].erase(1);
        // The final server was the one just removed, so it has to point to the remaining one;
        // otherwise the document would name a server that does not exist.
        d["dns"]["final"] = "dns-direct";
    });
    EXPECT_FALSE(problemOf(oneServer));
}

TEST_F(StandinCheck, SyntaxErrorsCarryRowAndColumn) {
    // Rows and columns count from 1. In the second row come two spaces, five characters for the
    // quoted key, a colon, a space and the brace, which makes 10, so the stray comma is at column
    // 11.
    const auto result = standin::checkConfigText("{\n  \"log\": {,}\n}", settings());
    ASSERT_TRUE(std::holds_alternative<CheckProblem>(result));
    EXPECT_TRUE(std::get<CheckProblem>(result).message.startsWith(QLatin1String("decode config at config.json: row 2, column 11: syntax error")))
        << std::get<CheckProblem>(result).message.toStdString();
    // Comments are allowed, as in the core.
    EXPECT_TRUE(std::holds_alternative<Json>(standin::checkConfigText("// note\n{\"log\": {/* quiet */ \"level\": \"warn\"}}", settings())));
}

// Starts from one valid file and damages a different part of it in each case: the version, the
// marker, the length or the checksum.
TEST(StandinRuleSetFile, ChecksHeaderVersionAndCompressedBody) {
    Scratch scratch;
    writeExampleRuleSet(scratch.path(QStringLiteral("ok.srs")));
    const QByteArray good = scratch.read(QStringLiteral("ok.srs"));
    QByteArray version5 = good;
    // The version is the fourth byte, right after the three letters "SRS". Version 5 is too new,
    // while 0 is still read.
    version5[3] = 5;
    QByteArray version0 = good;
    version0[3] = 0;
    QByteArray badChecksum = good;
    // The XOR is sure to change the byte. A zlib stream ends with a four-byte checksum, so the
    // data still unpacks and only the comparison at the end fails.
    badChecksum[badChecksum.size() - 1] = char(badChecksum.back() ^ 0x55);
    const std::vector<std::tuple<const char*, QByteArray, QString>> files = {
        {"example", good, QString()},
        {"version 0 is read", version0, QString()},
        {"newer version", version5, QStringLiteral("unsupported version: 5")},
        {"not a rule set", QByteArray("{\"version\": 2}"), QStringLiteral("invalid sing-box rule-set file")},
        {"cut short", good.left(good.size() - 6), QStringLiteral("unexpected EOF")},
        {"bad checksum", badChecksum, QStringLiteral("zlib: invalid checksum")},
        {"no stream", QByteArray("SRS\x02", 4), QStringLiteral("unexpected EOF")},
    };
    for (const auto& [name, bytes, expected] : files) {
        // Each case overwrites the same file, so the check reads exactly the bytes of the current
        // row.
        scratch.write(QStringLiteral("f.srs"), bytes);
        EXPECT_EQ(standin::checkBinaryRuleSetFile(scratch.path(QStringLiteral("f.srs"))), expected) << name;
    }
    // Only the end of the message is compared, because it starts with the scratch folder's path,
    // which is not known in advance.
    EXPECT_TRUE(standin::checkBinaryRuleSetFile(scratch.path(QStringLiteral("none.srs"))).endsWith(QLatin1String("none.srs: no such file or directory")));
}

}  // namespace
}  // namespace quorvel::test
