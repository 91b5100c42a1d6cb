/*
 * Round-trips JSON text through the reader and the compact writer to show that key order and
 * number forms survive, and that malformed, badly encoded or too deeply nested input yields no
 * document. All tests but the last go through one helper that turns the optional document into a
 * string, so a refusal is compared like any other output.
 */
#include "singbox/json_document.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

std::string read(std::string_view text) {
    const auto document = readJsonDocument(text);
    return document ? compactJson(*document) : std::string("none");
}

}  // namespace

// 18446744073709551615 is the largest unsigned 64-bit value, so a reader that went through a
// signed integer or a double would change it; 1.0 must not shrink to 1.
TEST(JsonDocument, KeepsKeyOrderAndNumberForms) {
    EXPECT_EQ(read(R"( {"b":1,"a":[2,1.0,-3,18446744073709551615,"x",null,true],"c":{}} )"),
              R"({"b":1,"a":[2,1.0,-3,18446744073709551615,"x",null,true],"c":{}})");
}

TEST(JsonDocument, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    EXPECT_EQ(read(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
    // The same for an object large enough to be indexed.
    std::string large = "{";
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        expected += "\"k" + std::to_string(i) + "\":" + (i == 3 ? std::string("{\"x\":1}") : std::to_string(i)) + ",";
    }
    // The late k3 must replace the number 3 in fourth place, not add a 41st key.
    large += "\"k3\":{\"x\":1}}";
    expected.back() = '}';
    EXPECT_EQ(read(large), expected);
}

TEST(JsonDocument, RejectsMalformedInvalidUtf8AndTooDeep) {
    EXPECT_EQ(read("{"), "none");
    EXPECT_EQ(read(R"({"a":1} x)"), "none");
    EXPECT_EQ(read("\"\xff\""), "none");
    EXPECT_EQ(read(""), "none");
    // The length is explicit because the literal alone would end at the NUL.
    EXPECT_EQ(read(std::string("{}\0{}", 5)), "none");
    EXPECT_EQ(read(std::string(100000, '[')), "none");
    EXPECT_EQ(read(std::string(257, '[') + std::string(257, ']')), "none");
    // 256 levels is the deepest nesting accepted: 256 opening and 256 closing brackets give 512
    // characters.
    EXPECT_EQ(read(std::string(256, '[') + std::string(256, ']')).size(), 512u);
}

TEST(JsonDocument, ManyKeysInOneObject) {
    // Tens of thousands of keys are read in linear time (a linear key search per
    // insertion would take seconds here).
    std::string text = "{";
    for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    text.back() = '}';
    const auto document = readJsonDocument(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->size(), 50000u);
    EXPECT_EQ(document->begin().key(), "k0");
}
