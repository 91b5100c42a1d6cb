/*
 * Checks the JSON helpers and the hex helpers next to them. Compact text is also the input of a
 * digest, so key order, spacing and escapes are compared exactly. Parsing reports bad text through
 * an empty result, not an exception.
 */
#include "common/crypto.h"
#include "common/json.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(CompactJson, KeepsKeyOrderAndWritesNoWhitespace) {
    Json v = Json::object();
    v["type"] = "vless";
    v["tag"] = "A";
    v["server_port"] = 443;
    v["list"] = Json::array({1, "x", true, nullptr});
    EXPECT_EQ(compactJson(v), R"({"type":"vless","tag":"A","server_port":443,"list":[1,"x",true,null]})");
}

// The quote, the backslash and control characters below 0x20 are escaped; the slash, non-ASCII
// letters and 0x7f pass through unchanged.
TEST(CompactJson, EscapesOnlyWhatJsonRequires) {
    const Json v = std::string("q\"b\\/ü漢\x01\n\x7f");
    EXPECT_EQ(compactJson(v), "\"q\\\"b\\\\/ü漢\\u0001\\n\x7f\"");
}

TEST(CompactJson, ServerKeyDigestInput) {
    const Json pair = Json::array({"", "example.com"});
    EXPECT_EQ(compactJson(pair), R"(["","example.com"])");
    // Independently computed: printf '["","example.com"]' | sha256sum
    EXPECT_EQ(sha256Hex(compactJsonBytes(pair)), "e3fda19c1053c51a8e6c2d46433f7cf8edc94671b9dbf73f8fae35a7ee375493");
}

TEST(TryParseJson, RejectsMalformedAndTooDeep) {
    EXPECT_FALSE(tryParseJson(std::string_view("{")));
    EXPECT_FALSE(tryParseJson(std::string(100000, '[')));
    EXPECT_FALSE(tryParseJson(std::string_view("\"\xff\"")));
    // The parser alone would stop at the NUL and read the object.
    EXPECT_FALSE(tryParseJson(std::string_view("{}\0garbage", 10)));
    // The length is given by hand because a plain literal would end at the NUL: 2 + 1 + 3 = 6
    // bytes.
    EXPECT_FALSE(tryParseJson(std::string_view("{}\0[[[", 6)));
    const auto ok = tryParseJson(std::string_view(R"({"b":1,"a":[2]})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(compactJson(*ok), R"({"b":1,"a":[2]})");
}

TEST(Crypto, RandomIdsAreLowerHexAndDistinct) {
    const QString a = randomHexId();
    EXPECT_TRUE(isLowerHex(a, 32));
    EXPECT_NE(a, randomHexId());
    EXPECT_FALSE(isLowerHex(QStringLiteral("ABCDEF"), 6));
}
