/*
 * Checks how a server profile derives its identity, label, storage text and encryption mark from
 * outbound JSON, and how profiles sharing a server are grouped and ordered for connection
 * attempts. Small builders make the outbounds and access blocks, so each test varies one property.
 * Digest tests spell out the exact text being hashed, so a change in key order or normalization
 * shows up as a different id. The parse test starts from one accepted access block and then breaks
 * its rules, and the last test covers byte formatting and which failure codes permit another
 * protocol.
 */
#include "app/models/server_profile.h"
#include "common/crypto.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {
// Members go in as type, tag, server, port, and the tests below compare exact compact text, so
// this insertion order matters. A null tag leaves the member out rather than storing an empty one.
Json outbound(const char* type, const char* server, const char* tag = nullptr) {
    Json o = Json::object();
    o["type"] = type;
    if (tag) o["tag"] = tag;
    o["server"] = server;
    o["server_port"] = 443;
    return o;
}

// The token repeats the device id before the dot, followed by 64 characters. Only the origin
// varies between calls, so profiles built with it differ in nothing else of their access.
ManagedAccess access(const QString& origin) {
    const QString device(32, QLatin1Char('a'));
    return ManagedAccess{origin, device, QString(32, QLatin1Char('b')), device + QLatin1Char('.') + QString(64, QLatin1Char('c'))};
}

// Keeps the list's order and repeats, so a comparison checks both the sequence and that no type
// appears twice.
QStringList types(const QList<ServerProfile>& list) {
    QStringList out;
    for (const auto& p : list) out << p.protocolType();
    return out;
}
}  // namespace

// Renaming a server must not change its id, since the tag is left out before hashing.
TEST(ServerProfile, IdIsDigestOfCompactTextWithoutTag) {
    const ServerProfile a(outbound("vless", "h.example", "A"));
    const ServerProfile b(outbound("vless", "h.example", "B"));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.id(), sha256Hex(R"({"type":"vless","server":"h.example","server_port":443})"));
    // Key order is part of the identity.
    Json reordered = Json::object();
    // Same three members and values as in profile a, but with server first; the digest covers the
    // text as ordered, so the id differs.
    reordered["server"] = "h.example";
    reordered["type"] = "vless";
    reordered["server_port"] = 443;
    EXPECT_NE(ServerProfile(reordered).id(), a.id());
    EXPECT_EQ(a.name(), QStringLiteral("A"));
    // Without a tag the server address serves as the name.
    EXPECT_EQ(ServerProfile(outbound("x", "h.example")).name(), QStringLiteral("h.example"));
    EXPECT_EQ(a.protocol(), QStringLiteral("VLESS Reality"));
    // A type with no label of its own gets the generic one.
    EXPECT_EQ(ServerProfile(outbound("naive", "h")).protocol(), QStringLiteral("VPN"));
}

// The key identifies a server rather than a protocol: the vless and trojan profiles agree once the
// host is lowercased and its final dot dropped.
TEST(ServerProfile, ServerKeyFoldsCaseAndTrailingDotAndSeparatesOrigins) {
    const ServerProfile upper(outbound("vless", "Example.COM."));
    const ServerProfile lower(outbound("trojan", "example.com"));
    EXPECT_EQ(upper.serverKey(), lower.serverKey());
    // The hashed text is a compact JSON array of origin and host, with an empty origin for a
    // profile that has no access block.
    EXPECT_EQ(upper.serverKey(), sha256Hex(R"(["","example.com"])"));
    const ServerProfile managedA(outbound("vless", "example.com"), access(QStringLiteral("https://a.example")));
    const ServerProfile managedB(outbound("vless", "example.com"), access(QStringLiteral("https://b.example:8443")));
    EXPECT_NE(managedA.serverKey(), lower.serverKey());
    EXPECT_NE(managedA.serverKey(), managedB.serverKey());
    // A port in the origin stays part of the key, so two services on one host name but different
    // ports would not be merged.
    EXPECT_EQ(managedB.serverKey(), sha256Hex(R"(["https://b.example:8443","example.com"])"));
    // Four profiles make three groups: upper and lower share a key, while the two managed ones
    // each have their own because of their origins.
    EXPECT_EQ(ServerGroup::fromProfiles({upper, managedA, lower, managedB}).size(), 3);
}

TEST(ServerProfile, StorageFormAddsAccessBlockLast) {
    const ServerProfile p(outbound("vless", "h", "T"), access(QStringLiteral("https://a.example")));
    const std::string text = compactJson(p.toStorage());
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It fixes the outbound's own members first and the access block after them.
    EXPECT_EQ(text.rfind(R"({"type":"vless","tag":"T","server":"h","server_port":443,"_quorvel":{"origin":"https://a.example","device_id":")", 0), 0u);
    EXPECT_TRUE(p.requiresActivation());
    // An access block alone does not call for activation; the protocol decides too, as hysteria2
    // with the same access shows.
    EXPECT_FALSE(ServerProfile(outbound("hysteria2", "h"), access(QStringLiteral("https://a.example"))).requiresActivation());
}

// Which profiles carry traffic in the clear, for the mark under the selector.
TEST(ServerProfile, UnencryptedProtocolsWithoutTls) {
    // VLESS, SOCKS and HTTP depend on TLS for secrecy, so they count as unencrypted without it.
    // VMess and Shadowsocks encrypt by themselves, but VMess with security "none" loses that and
    // is marked unless TLS is present.
    const struct {
        const char* json;
        bool unencrypted;
    } cases[] = {
        {R"({"type":"vless","server":"a.example"})", true},
        {R"({"type":"vless","server":"a.example","tls":{"enabled":true}})", false},
        {R"({"type":"vmess","server":"a.example","security":"auto"})", false},
        {R"({"type":"vmess","server":"a.example","security":"none"})", true},
        {R"({"type":"vmess","server":"a.example","security":"zero","tls":{"enabled":true}})", false},
        {R"({"type":"socks","server":"a.example"})", true},
        {R"({"type":"http","server":"a.example"})", true},
        {R"({"type":"http","server":"a.example","tls":{"enabled":true}})", false},
        {R"({"type":"shadowsocks","server":"a.example","method":"aes-128-gcm"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerProfile(Json::parse(c.json)).unencrypted(), c.unencrypted) << c.json;
}

TEST(ManagedAccess, ParseRules) {
    const QUrl sub(QStringLiteral("https://svc.example/sub/d/x"));
    const QString device(32, QLatin1Char('1'));
    const QString token = device + QLatin1Char('.') + QString(64, QLatin1Char('f'));
    // Fills in a valid node id, so a refusal comes from the origin, device, token or subscription
    // address the case supplies.
    auto block = [&](const QString& origin, const QString& dev, const QString& tok) {
        Json j = Json::object();
        j["origin"] = toStd(origin);
        j["device_id"] = toStd(dev);
        j["node_id"] = std::string(32, '2');
        j["token"] = toStd(tok);
        return j;
    };
    const auto ok = ManagedAccess::parse(block(QStringLiteral("https://svc.example/"), device, token), sub);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->origin, QStringLiteral("https://svc.example"));
    // The first 48 characters reach three digits into the device id, enough to fix the order of
    // origin and device_id.
    EXPECT_EQ(compactJson(ok->toJson()).substr(0, 48), R"({"origin":"https://svc.example","device_id":"111)");

    // Well formed by itself, but not the id the token starts with, so the pair must be refused.
    const QString otherDevice(32, QLatin1Char('3'));
    struct Case { QString origin, dev, tok; std::optional<QUrl> url; };
    // In row order: a foreign host, plain http, a path, a query, user info in the origin, a device
    // that does not match the token, uppercase hex in the token, and no subscription address to
    // compare the origin with.
    const Case bad[] = {
        {QStringLiteral("https://other.example"), device, token, sub},
        {QStringLiteral("http://svc.example"), device, token, sub},
        {QStringLiteral("https://svc.example/path"), device, token, sub},
        {QStringLiteral("https://svc.example?q=1"), device, token, sub},
        {QStringLiteral("https://u@svc.example"), device, token, sub},
        {QStringLiteral("https://svc.example"), otherDevice, token, sub},
        {QStringLiteral("https://svc.example"), device, device + QStringLiteral(".") + QString(64, QLatin1Char('F')), sub},
        {QStringLiteral("https://svc.example"), device, token, std::nullopt},
    };
    for (const auto& c : bad) EXPECT_FALSE(ManagedAccess::parse(block(c.origin, c.dev, c.tok), c.url)) << c.origin.toStdString();
    EXPECT_FALSE(ManagedAccess::parse(Json::array(), sub));
}

// The arguments are the protocol that last worked, the chosen protocol or "auto", and optionally
// one to leave out.
TEST(ServerGroup, CandidatesFollowLastProtocolThenOrder) {
    const ServerGroup g{{ServerProfile(outbound("vless", "h")), ServerProfile(outbound("trojan", "h")),
                         ServerProfile(outbound("hysteria2", "h")), ServerProfile(outbound("vless", "h", "second"))}};
    // The last protocol moves to the front and the others keep the fixed order hysteria2, vless,
    // trojan. The second vless profile is absent because each type gives one candidate.
    EXPECT_EQ(types(g.candidates(QStringLiteral("trojan"), QStringLiteral("auto"))),
              (QStringList{"trojan", "hysteria2", "vless"}));
    // Exclusion wins over the preference: trojan is left out although it is also the last
    // protocol.
    EXPECT_EQ(types(g.candidates(QStringLiteral("trojan"), QStringLiteral("auto"), QStringLiteral("trojan"))),
              (QStringList{"hysteria2", "vless"}));
    EXPECT_EQ(types(g.candidates(std::nullopt, QStringLiteral("auto"))), (QStringList{"hysteria2", "vless", "trojan"}));
    // Choosing a protocol the group does not have gives nothing, with no fallback to the others.
    EXPECT_TRUE(g.candidates(std::nullopt, QStringLiteral("tuic")).isEmpty());
    EXPECT_EQ(g.protocols(), (QStringList{"hysteria2", "vless", "trojan"}));
    // The first profile of a type is the one tried.
    EXPECT_EQ(g.candidates(std::nullopt, QStringLiteral("vless")).first().name(), QStringLiteral("h"));
    // The choice "submarine-h2" differs from the outbound type "submarine", yet must select that
    // profile; a plain comparison of the two strings would find none.
    const ServerGroup sub{{ServerProfile(outbound("submarine", "h"))}};
    EXPECT_EQ(types(sub.candidates(QStringLiteral("submarine-h2"), QStringLiteral("submarine-h2"))), (QStringList{"submarine"}));

    // The share links' protocols come after the service's, in their order.
    const ServerGroup mixed{{ServerProfile(outbound("http", "h")), ServerProfile(outbound("wireguard", "h")),
                             ServerProfile(outbound("vmess", "h")), ServerProfile(outbound("tuic", "h")),
                             ServerProfile(outbound("socks", "h")), ServerProfile(outbound("hysteria", "h")),
                             ServerProfile(outbound("anytls", "h"))}};
    // The profiles are stored in another order, so the result shows that ranking, not position,
    // decides. Only socks leaves its rank, as the last protocol.
    EXPECT_EQ(types(mixed.candidates(QStringLiteral("socks"), QStringLiteral("auto"))),
              (QStringList{"socks", "tuic", "vmess", "anytls", "hysteria", "wireguard", "http"}));
    EXPECT_TRUE(isProtocolChoice(QStringLiteral("wireguard")));
    // A profile of this type can exist, but the user's choice of protocol does not accept it.
    EXPECT_FALSE(isProtocolChoice(QStringLiteral("naive")));
}

// Below 1024 the count is shown whole; from there on it has one decimal and units step by 1024, so
// 1536 gives 1.5 KB.
TEST(Models, BytesAndFallbackFailures) {
    EXPECT_EQ(bytes(512), QStringLiteral("512 B"));
    EXPECT_EQ(bytes(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(bytes(1024), QStringLiteral("1.0 KB"));
    EXPECT_EQ(bytes(1536), QStringLiteral("1.5 KB"));
    // TB is the largest unit, so the number keeps growing instead of moving to another one.
    EXPECT_EQ(bytes(2048.0 * 1024 * 1024 * 1024 * 1024), QStringLiteral("2048.0 TB"));
    // The code at the start of the message decides whether another protocol may be tried.
    EXPECT_TRUE(VpnFailure(QStringLiteral("VPN-09: x")).allowsFallback());
    EXPECT_TRUE(VpnFailure(QStringLiteral("VPN-10: x")).allowsFallback());
    EXPECT_FALSE(VpnFailure(QStringLiteral("VPN-06: x")).allowsFallback());
}
