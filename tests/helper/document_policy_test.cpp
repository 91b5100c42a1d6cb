// The root helper's allow-list against what the configuration builder
// writes: every document of every protocol in every routing mode (and the
// service's own ones) passes, every member of the table is written by some
// document, and hostile documents are refused, each for its own reason.

#include "runtime/helper/document_policy.h"

#include "app/models/protocols.h"
#include "common/settings.h"
#include "routing/config/desktop_config.h"
#include "routing_config/builder_documents.h"
#include "runtime/engine/desktop_engine.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using helper::DocumentPolicy;
using helper::Message;

namespace {

// Gives each test its own folder of rule set files and a fixed service gateway address, and turns
// the builder's output into the form the helper checks.
class DocumentPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_.isValid());
        // The settings are global, so they are saved before the gateway address is replaced and
        // put back in TearDown; otherwise later tests would see the changed address.
        saved_ = settings();
        settings().gatewayAddresses = {QStringLiteral("198.51.100.20")};
        for (const char* name : {"geoip-de.srs", "geoip-ru.srs", "geosite-ru.srs"}) {
            QFile f(work_.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The literal is in two pieces because the e of "example" is a hexadecimal digit and
            // would be read as part of the escape before it. The length of 10 is three bytes plus
            // seven letters.
            f.write(ruleSetFile(QByteArray("\x03\x01\x07" "example", 10)));
        }
    }
    void TearDown() override { settings() = saved_; }

    // Points the routing at the work folder, so that rule set paths in the built documents lead to
    // the files from SetUp.
    DesktopRouting routingFor(const BuilderRouting& r) const { return builderRouting(r, work_.path()); }

    // The document as the engine hands it to the helper, and the policy the
    // helper applies to it (the rule sets it was sent).
    static std::pair<Message, DocumentPolicy> asSent(const Json& built) {
        // helperDocument separates the document from the rule set files that are sent along with
        // it.
        auto [document, files] = helperDocument(built);
        DocumentPolicy policy;
        // Only the names matter to the policy. A rule set the document mentions without its file
        // having been sent is refused.
        for (const auto& [name, bytes] : files.items()) policy.ruleSetFiles.insert(name);
        // Writing the document out and parsing it again gives the check the helper's own Message
        // type, built from text.
        return {Message::parse(compactJson(document)), policy};
    }

    // Every document the builder writes, by name.
    std::vector<std::pair<std::string, Json>> builderDocuments() const {
        std::vector<std::pair<std::string, Json>> out;
        for (const BuilderProtocol& p : builderProtocols()) {
            // The profile is made inside the try block but needed after it, hence the optional. A
            // link that cannot be imported fails the test, and the loop still goes on to the other
            // protocols.
            std::optional<ServerProfile> read;
            try {
                read = profileOfLink(p.link);
            } catch (const std::exception&) {
                ADD_FAILURE() << p.name << ": not imported";
                continue;
            }
            const ServerProfile& profile = *read;
            for (const BuilderRouting& r : builderRoutings())
                out.emplace_back(std::string(p.name) + " / " + r.name,
                                 desktopConfig(profile, 9090, routingFor(r), QStringLiteral("s3cret-s3cret-s3cret")));
        }
        // The service's own types (submarine, AmneziaWG), as the builder's
        // golden documents hold them.
        const QDir expected(sourceDir() + QStringLiteral("/tests/routing_config/expected"));
        for (const QString& name : expected.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            QFile f(expected.filePath(name));
            // ASSERT_TRUE would not compile here, since it returns without a value and this
            // function returns a vector.
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            QByteArray text = f.readAll();
            // The stored documents hold a placeholder for the rule set folder. It is replaced in
            // the raw text, before parsing, so every path that uses it changes at once.
            text.replace("@RULES@", work_.path().toUtf8());
            Json document = Json::parse(text.toStdString());
            // The policy refuses a missing or short secret, so these documents get the same one as
            // the built documents above.
            document["experimental"]["clash_api"]["secret"] = "s3cret-s3cret-s3cret";
            out.emplace_back(name.toStdString(), std::move(document));
        }
        return out;
    }

    QTemporaryDir work_;
    Settings saved_;
};

TEST_F(DocumentPolicyTest, EveryDocumentTheBuilderWritesRuns) {
    for (const auto& [name, built] : builderDocuments()) {
        const auto [document, policy] = asSent(built);
        // The refusal is an optional text: empty means the document may run, otherwise it holds
        // the reason, which is printed with the whole document.
        const auto refused = helper::refusal(document, policy);
        EXPECT_FALSE(refused) << name << ": " << refused.value_or("") << "\n" << document.dump();
    }
}

// The table holds nothing the builder does not write: a member added to
// one side only fails here or above.
TEST_F(DocumentPolicyTest, EveryMemberOfTheTableIsWrittenBySomeDocument) {
    std::set<std::string> used;
    auto documents = builderDocuments();
    // The tests' local inbound in place of the TUN (engine tests only).
    Json local = documents.front().second;
    // Replaces the whole inbound list of a copy. This document is never put to the policy, which
    // would refuse it without allowLocalInbound; only the paths it uses are collected.
    local["inbounds"] = Json::parse(R"([{"type":"mixed","tag":"tun-in","listen":"127.0.0.1","listen_port":1080}])");
    documents.emplace_back("local inbound", local);
    // merge moves over the paths not yet in the set, so used ends up as the union over all
    // documents.
    for (const auto& [name, built] : documents) used.merge(helper::usedPaths(asSent(built).first));
    std::set<std::string> unused;
    for (const std::string& path : helper::allowedPaths())
        if (!used.contains(path)) unused.insert(path);
    // All unused paths are gathered into one message, so a single run shows everything that could
    // leave the table.
    std::string list;
    for (const std::string& path : unused) list += path + "\n";
    EXPECT_TRUE(unused.empty()) << "allowed but never written:\n" << list;
}

// The types a document may carry are the protocol table's, plus the
// builder's own carriers.
TEST(DocumentPolicy, TypesAreTheProtocolTables) {
    // These three outbound types are not rows of the protocol table, so they are listed by hand. A
    // new protocol row extends the expectation by itself, and the test then fails until the policy
    // allows that type too.
    std::set<std::string> expected{"direct", "block", "submarine-direct"};
    std::set<std::string> endpoints;
    for (const ProtocolInfo& p : protocolTable()) {
        // Protocols carried by an endpoint all share the one type "wireguard", however many rows
        // the table has, and must not turn up among the outbound types.
        if (p.carrier == ProtocolCarrier::endpoint) endpoints.insert("wireguard");
        else expected.insert(std::string(p.id.data(), p.id.size()));
    }
    const auto outbound = helper::allowedOutboundTypes();
    // Both sides are compared as sets, so the order in which the policy lists its types does not
    // matter.
    EXPECT_EQ(std::set<std::string>(outbound.begin(), outbound.end()), expected);
    const auto endpoint = helper::allowedEndpointTypes();
    EXPECT_EQ(std::set<std::string>(endpoint.begin(), endpoint.end()), endpoints);
}

// One change to an otherwise accepted document and the refusal it must cause. The reason is
// searched for inside the refusal text, so a row may give just the part that does not vary, as the
// rows on rule set paths do.
struct Hostile {
    const char* what;
    const char* pointer;  // where the change goes (JSON pointer)
    const char* value;    // the value put there (JSON)
    const char* reason;   // the refusal must say this
};

// Each way a document could make the core act as root on something a user's
// process controls, and keys the builder never writes.
const Hostile kHostile[] = {
    {"tor starts a program", "/outbounds/1",
     R"({"type":"tor","tag":"t","executable_path":"/home/u/evil.sh"})", "outbounds[].type may not be \"tor\""},
    {"log into any file", "/log/output", R"("/etc/cron.d/x")", "log.output is not allowed"},
    {"cache file replaces any file", "/experimental/cache_file", R"({"enabled":true,"path":"/etc/shadow"})",
     "experimental.cache_file is not allowed"},
    {"serves any folder", "/experimental/clash_api/external_ui", R"("/root")",
     "experimental.clash_api.external_ui is not allowed"},
    {"unpacks a download as root", "/experimental/clash_api/external_ui_download_url", R"("http://x/ui.zip")",
     "experimental.clash_api.external_ui_download_url is not allowed"},
    {"services", "/services", R"([{"type":"ssm-api","cache_path":"/etc/passwd"}])", "services is not allowed"},
    {"ntp writes the system clock", "/ntp", R"({"enabled":true,"write_to_system":true})", "ntp is not allowed"},
    {"inbound on every address", "/inbounds/0/listen", R"("0.0.0.0")", "inbounds[].listen is not allowed for tun"},
    {"second inbound", "/inbounds/1", R"({"type":"mixed","tag":"m","listen":"0.0.0.0","listen_port":1080})",
     "inbounds must hold exactly one inbound"},
    {"mixed inbound in a release", "/inbounds/0", R"({"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":1080})",
     "inbounds[].type may not be \"mixed\""},
    {"rule set from the user's folder", "/route/rule_set/0/path", R"("/home/u/geoip-ru.srs")",
     "is not a rule set the helper wrote"},
    {"rule set beside the helper's folder", "/route/rule_set/0/path", R"("../geoip-ru.srs")",
     "is not a rule set the helper wrote"},
    {"remote rule set", "/route/rule_set/0/type", R"("remote")", "route.rule_set[].type may not be \"remote\""},
    {"certificate from a file", "/outbounds/0/tls/certificate_path", R"("/home/u/ca.pem")",
     "outbounds[].tls.certificate_path is not allowed"},
    {"key from a file", "/outbounds/0/tls/key_path", R"("/home/u/key.pem")", "outbounds[].tls.key_path is not allowed"},
    {"debug listener", "/debug", R"({"listen":"0.0.0.0:6060"})", "debug is not allowed"},
    {"control API on every address", "/experimental/clash_api/external_controller", R"("0.0.0.0:9090")",
     "external_controller must be 127.0.0.1 with a port"},
    {"control API without a secret", "/experimental/clash_api/secret", R"("")", "secret is missing or short"},
    {"unknown member at the top", "/certificate", R"({})", "certificate is not allowed"},
    {"unknown member deep down", "/outbounds/0/tls/reality/unknown", R"(1)", "outbounds[].tls.reality.unknown is not allowed"},
    {"unknown member in a nested rule", "/route/rules/1/rules/0/process_path", R"(["/bin/sh"])",
     "route.rules[].rules[].process_path is not allowed"},
    {"a value of the wrong kind", "/route/auto_detect_interface", R"("yes")",
     "route.auto_detect_interface must be true or false"},
    {"an endpoint of another kind", "/endpoints", R"([{"type":"tailscale","tag":"x"}])",
     "endpoints[].type may not be \"tailscale\""},
    {"a bind interface", "/outbounds/1/bind_interface", R"("eth0")", "outbounds[].bind_interface is not allowed"},
    {"the tunnel under a name the block does not let out", "/inbounds/0/interface_name", R"("eth0")",
     "inbounds[].interface_name must be \"quorvel0\""},
    {"the core's traffic unmarked", "/route/default_mark", R"(0)", "route.default_mark must be 20822"},
    {"the core's mark given away", "/outbounds/1/routing_mark", R"(20822)", "outbounds[].routing_mark is not allowed"},
};

TEST_F(DocumentPolicyTest, HostileDocumentsAreRefusedWithTheirReason) {
    // A realistic start: split routing with both rule sets and direct sites.
    BuilderRouting routing{"split RU", "RU", true, true, true, false, {QStringLiteral("example.org")}};
    // The pointers in the table are positions in the document made from this first protocol and
    // the routing above. Changing either can make a row hit another member, such as a different
    // rule at /route/rules/1.
    const ServerProfile profile = profileOfLink(builderProtocols().front().link);
    const auto [base, policy] = asSent(desktopConfig(profile, 9090, routingFor(routing), QStringLiteral("s3cret-s3cret-s3cret")));
    // The unchanged document has to pass first. Otherwise a refusal below could come from the base
    // and not from the row's change.
    ASSERT_FALSE(helper::refusal(base, policy));
    for (const Hostile& h : kHostile) {
        // Each row starts from a fresh copy, so one change cannot hide behind the refusal of an
        // earlier one.
        Message document = base;
        // Indexing by pointer replaces what exists and creates what does not: /inbounds/0 swaps
        // the inbound, /inbounds/1 adds a second one and /log/output adds a member.
        document[Message::json_pointer(h.pointer)] = Message::parse(h.value);
        const auto refused = helper::refusal(document, policy);
        // An assertion, because the next line reads the text and an empty optional has none.
        ASSERT_TRUE(refused) << h.what;
        EXPECT_NE(refused->find(h.reason), std::string::npos) << h.what << ": " << *refused;
    }
}

TEST(DocumentPolicy, LocalInboundOnlyOnLoopbackAndOnlyWhenAllowed) {
    // A minimal document with the loopback control address, secret and mark that the policy asks
    // for, so that the inbound alone decides the outcome.
    Message document = Message::parse(
        R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s3cret-s3cret-s3cret"}},)"
        R"("inbounds":[{"type":"mixed","tag":"tun-in","listen":"127.0.0.1","listen_port":1080}],)"
        R"("outbounds":[{"type":"direct","tag":"proxy"}],"route":{"default_mark":20822,"final":"proxy"}})");
    DocumentPolicy policy;
    EXPECT_TRUE(helper::refusal(document, policy)) << "a release helper runs only the TUN inbound";
    // Only this flag changes between the two checks, which shows that the first refusal was about
    // the inbound.
    policy.allowLocalInbound = true;
    EXPECT_FALSE(helper::refusal(document, policy));
    document["inbounds"][0]["listen"] = "0.0.0.0";
    // The flag admits the type but does not lift the address rule: a listener on every address is
    // still refused.
    EXPECT_TRUE(helper::refusal(document, policy));
    // The port is the number after the colon in external_controller. It is read without regard to
    // the policy, since the document at this point is one that is refused.
    EXPECT_EQ(helper::controlApiPort(document), 9090);
}

// The name must be a plain file name with the .srs ending, because anything with a folder part
// could lead out of the helper's own folder.
TEST(DocumentPolicy, RuleSetFileNames) {
    for (const char* good : {"geoip-ru.srs", "local-sites.srs", "A-1.srs"}) EXPECT_TRUE(helper::ruleSetFileName(good)) << good;
    // The bad names cover an empty stem, folder parts, another ending, a space and an overlong
    // stem. The one with a newline after .srs shows that the whole string has to match, not just
    // its first line.
    for (const char* bad : {"", ".srs", "../x.srs", "a/b.srs", "x.json", "x.srs\n", "x y.srs", "/etc/x.srs",
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.srs"})
        EXPECT_FALSE(helper::ruleSetFileName(bad)) << bad;
}

}  // namespace
