/*
 * Checks the lenient readers that turn loosely typed JSON values into strings, numbers, flags and
 * lists, and the outbound record built from a JSON object. Reading a value of the wrong kind gives
 * no value, while an object without a type is a caller's error and throws. The record keeps its
 * JSON text as it came and derives type, tag, server and port from it; equality, the changed tag
 * and the text form are then checked on such records.
 */
#include "common/errors.h"
#include "singbox/outbound.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

Json parse(const char* text) { return Json::parse(text); }

}  // namespace

TEST(ValueRules, ReadString) {
    struct Case {
        const char* json;
        std::optional<QString> expected;
    };
    // Strings are trimmed, and a blank one counts as absent, like null. Numbers and booleans are
    // turned into text, but arrays and objects are not.
    const Case cases[] = {
        {R"(" a ")", QStringLiteral("a")}, {R"("   ")", std::nullopt}, {"5", QStringLiteral("5")},
        {"-7", QStringLiteral("-7")},      {"1.5", QStringLiteral("1.5")}, {"true", QStringLiteral("true")},
        {"null", std::nullopt},            {"[1]", std::nullopt},         {"{}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readString(parse(c.json)), c.expected) << c.json;
}

TEST(ValueRules, ReadInt) {
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    // Fractions are cut towards zero, so -3.9 gives -3 and "-0.5" gives 0. Text may hold any of
    // these number forms, with a sign or an exponent ("1e3" is 1000). A number beyond the signed
    // 64-bit range, such as 18446744073709551615, gives no value instead of wrapping round, and
    // true does not count as 1.
    const Case cases[] = {
        {"42", 42},          {"-3.9", -3},          {R"("12.7")", 12},   {R"(" 42 ")", 42},     {R"("+8")", 8},
        {R"("-0.5")", 0},    {R"("1e3")", 1000},    {R"("abc")", std::nullopt}, {R"("")", std::nullopt},
        {"true", std::nullopt}, {"null", std::nullopt}, {"1e300", std::nullopt}, {"18446744073709551615", std::nullopt},
        {R"("99999999999999999999")", std::nullopt}, {R"("nan")", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readInt(parse(c.json)), c.expected) << c.json;
}

TEST(ValueRules, ReadBool) {
    struct Case {
        const char* json;
        std::optional<bool> expected;
    };
    // Any number other than zero is true, negative ones included. Words are matched without regard
    // to case or outer spaces, and an unknown word gives no value, so a caller can tell it from a
    // clear "false".
    const Case cases[] = {
        {"true", true},        {"false", false},      {"2", true},         {"0", false},
        {"0.0", false},        {"-1", true},          {R"("Off")", false}, {R"(" YES ")", true},
        {R"("on")", true},     {R"("0")", false},     {R"("maybe")", std::nullopt}, {"null", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readBool(parse(c.json)), c.expected) << c.json;
    EXPECT_EQ(readBool(std::optional<QString>(QStringLiteral(" No "))), false);
    EXPECT_EQ(readBool(std::optional<QString>()), std::nullopt);
}

TEST(ValueRules, ReadStringList) {
    EXPECT_EQ(readStringList(parse(R"(" a ")")), QStringList{QStringLiteral("a")});
    EXPECT_EQ(readStringList(parse(R"("  ")")), QStringList{});
    // Scalars become text in their original order, while blanks, nulls and nested containers drop
    // out without failing the whole list.
    EXPECT_EQ(readStringList(parse(R"([" a ", "", 1, true, null, {}, ["x"], 2.5])")),
              (QStringList{QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("true"), QStringLiteral("2.5")}));
    // A bare number is not taken as a list of one, although a single string is.
    EXPECT_EQ(readStringList(parse("5")), QStringList{});
}

TEST(ValueRules, DeepCopyKeepsOrderAndOwnsChildren) {
    const Json original = parse(R"({"b":{"y":1,"x":[1,{"z":2}]},"a":2})");
    Json copy = deepCopy(original);
    // The change is made below an object, an array and another object; a copy that shared any of
    // these levels would alter the original as well.
    copy["b"]["x"][1]["z"] = 3;
    EXPECT_EQ(compactJson(original), R"({"b":{"y":1,"x":[1,{"z":2}]},"a":2})");
    EXPECT_EQ(compactJson(copy), R"({"b":{"y":1,"x":[1,{"z":3}]},"a":2})");
    // A value that is not an object becomes an empty object, so the result can be used as a map in
    // either case.
    EXPECT_EQ(compactJson(deepCopyMap(parse("[1]"))), "{}");
}

TEST(SingBoxOutbound, FromJsonReadsTopLevelFields) {
    // The type has outer spaces and the port is a string: the accessors return the cleaned values,
    // while the stored JSON keeps both as they were written.
    const auto record = SingBoxOutbound::fromJson(parse(R"({"type":" vless ","server":"example.com","server_port":"443"})"),
                                                  QStringLiteral("Name"), QStringLiteral("vless://x"));
    EXPECT_EQ(record.type(), "vless");
    // A missing tag becomes the type, appended after the existing keys.
    EXPECT_EQ(record.tag(), "vless");
    EXPECT_EQ(record.toJson(), R"({"type":" vless ","server":"example.com","server_port":"443","tag":"vless"})");
    EXPECT_EQ(record.server(), QStringLiteral("example.com"));
    EXPECT_EQ(record.serverPort(), 443);
    EXPECT_EQ(record.name(), QStringLiteral("Name"));
    EXPECT_EQ(record.link(), QStringLiteral("vless://x"));
}

TEST(SingBoxOutbound, FromJsonTakesServerFromFirstPeerOrPortList) {
    // With no server at the top level, address and port come from the first peer; the second one
    // is ignored.
    const auto wg = SingBoxOutbound::fromJson(
        parse(R"({"type":"wireguard","tag":"wg","peers":[{"address":"1.2.3.4","port":51820},{"address":"5.6.7.8"}]})"),
        std::nullopt);
    EXPECT_EQ(wg.server(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(wg.serverPort(), 51820);

    // With no single port, the start of the first range is used: "20000:30000" gives 20000.
    const auto hy2 = SingBoxOutbound::fromJson(
        parse(R"({"type":"hysteria2","server":"h.example.com","server_ports":["20000:30000","443:443"]})"), std::nullopt);
    EXPECT_EQ(hy2.server(), QStringLiteral("h.example.com"));
    EXPECT_EQ(hy2.serverPort(), 20000);

    // The part before the dash is not a number, so there is no port, and that does not make the
    // record fail.
    const auto dashed = SingBoxOutbound::fromJson(parse(R"({"type":"hysteria2","server_ports":"x-1"})"), std::nullopt);
    EXPECT_EQ(dashed.server(), std::nullopt);
    EXPECT_EQ(dashed.serverPort(), std::nullopt);
}

TEST(SingBoxOutbound, FromJsonWithoutTypeIsAContractBreach) {
    // A missing type, a blank one and a value that is not an object at all end in the same error.
    for (const char* text : {R"({"tag":"x"})", R"({"type":"  "})", "[]"}) {
        try {
            SingBoxOutbound::fromJson(parse(text), std::nullopt);
            // Reached only when nothing was thrown. ADD_FAILURE does not stop the test, so the
            // remaining inputs are still tried.
            ADD_FAILURE() << text;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(e.name(), "json");
            EXPECT_EQ(e.message(), "Outbound object has no \"type\"");
        }
    }
}

TEST(SingBoxOutbound, EqualityAndHashFollowNameLinkAndText) {
    const auto a = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h"})"), QStringLiteral("A"));
    const auto b = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h"})"), QStringLiteral("A"));
    // The same keys and values in another order: the records differ, because the JSON text is
    // compared.
    const auto reordered = SingBoxOutbound::fromJson(parse(R"({"type":"socks","server":"h","tag":"A"})"), QStringLiteral("A"));
    const auto otherName = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h"})"), std::nullopt);
    const auto otherLink = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h"})"), QStringLiteral("A"),
                                                     QStringLiteral("socks://h"));
    EXPECT_EQ(a, b);
    // Equal records must hash alike or hashed containers would miss them. Nothing is asked of the
    // hashes of unequal records, since collisions are allowed.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, reordered);
    EXPECT_NE(a, otherName);
    EXPECT_NE(a, otherLink);
    // 1 and 1.0 compare equal as JSON values but are different texts.
    const auto real = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h","x":1.0})"), QStringLiteral("A"));
    const auto whole = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h","x":1})"), QStringLiteral("A"));
    EXPECT_NE(real, whole);
}

TEST(SingBoxOutbound, TextForm) {
    // An IPv6 server is put in brackets so that its own colons cannot be confused with the one
    // before the port.
    EXPECT_EQ(SingBoxOutbound::fromJson(parse(R"({"type":"vless","tag":"A","server":"2001:db8::1","server_port":443})"),
                                        std::nullopt)
                  .toString(),
              "SingBoxOutbound(type: vless, tag: A, server: [2001:db8::1]:443)");
    EXPECT_EQ(SingBoxOutbound::fromJson(parse(R"({"type":"vless","server":"example.com"})"), std::nullopt).toString(),
              "SingBoxOutbound(type: vless, tag: vless, server: example.com)");
    EXPECT_EQ(SingBoxOutbound::fromJson(parse(R"({"type":"direct"})"), std::nullopt).toString(),
              "SingBoxOutbound(type: direct, tag: direct)");
}

TEST(SingBoxOutbound, WithTagKeepsKeyPositionAndFields) {
    const auto record = SingBoxOutbound::fromJson(parse(R"({"type":"socks","tag":"A","server":"h","server_port":1})"),
                                                  QStringLiteral("A"), QStringLiteral("socks://h:1#A"));
    // withTag returns a new record and leaves the old one alone. Only the tag changes, in its old
    // place among the keys; name and link still describe the source.
    const auto renamed = record.withTag(QStringLiteral("A (2)"));
    // The raw string needs the delimiter "j" because the tag "A (2)" puts a closing parenthesis
    // right before a quote, which would end a plain raw string early.
    EXPECT_EQ(renamed.toJson(), R"j({"type":"socks","tag":"A (2)","server":"h","server_port":1})j");
    EXPECT_EQ(renamed.tag(), "A (2)");
    EXPECT_EQ(renamed.name(), QStringLiteral("A"));
    EXPECT_EQ(renamed.link(), QStringLiteral("socks://h:1#A"));
    EXPECT_EQ(record.tag(), "A");
}

TEST(SingBoxOutbound, ProxyTypes) {
    for (const char* type : {"direct", "block", "dns", "selector", "urltest"}) EXPECT_FALSE(isProxyType(QString::fromLatin1(type)));
    // Whatever is not on the short list above counts as a proxy, even an unknown type. The
    // comparison is case-sensitive, so "Direct" is not "direct".
    for (const char* type : {"vless", "wireguard", "submarine", "Direct"}) EXPECT_TRUE(isProxyType(QString::fromLatin1(type)));
}
