/*
 * Checks the reader that splits a stored document into its server list, the text and shown fields
 * of each record, and the remaining preferences. The tests compare record texts byte for byte with
 * the input, because records must come out as written and not as reserialized JSON. They go from a
 * well-formed document to one with odd spacing and record kinds, then to input that is refused or
 * holds no list.
 */
#include "app/models/stored_servers.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {
// Copies the view, so it compares with std::string and prints readably when a check fails.
std::string text(std::string_view v) { return std::string(v); }
}  // namespace

TEST(StoredServers, RecordsAreTheirOwnTextsWithTheirShownValues) {
    const std::string access =
        R"({"origin":"https://svc.example","device_id":"d","node_id":"n","token":"t"})";
    // The records hold escaped quotes, a non-ASCII character and nested brackets, which would
    // mislead a search for record ends that merely looked for the next brace.
    const std::string records[] = {
        R"({"type":"vless","tag":"Amsterdam \"1\" ✓","server":"a.example","server_port":443,"tls":{"enabled":true,"server_name":"x","reality":{"short_id":"ab"}},"transport":{"type":"ws","path":"/p"}})",
        R"({"type":"trojan","server":"b.example","server_port":8443,"_quorvel":)" + access + "}",
        R"({"type":"socks","tag":"S","server":"198.51.100.1","server_port":1080,"users":[{"a":[1,{"b":2}]}]})",
    };
    const std::string list = "[" + records[0] + "," + records[1] + "," + records[2] + "]";
    // The list sits between two other members, so the preferences check also shows that what comes
    // before and after it survives.
    const std::string doc = R"({"language":"ru","servers":)" + list + R"(,"importOrigin":null})";

    const auto read = readStoredDocument(doc);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->serversText);
    EXPECT_EQ(text(*read->serversText), list);
    // The list is replaced by null in place, which keeps the key and its position among the
    // members.
    EXPECT_EQ(read->preferences, R"({"language":"ru","servers":null,"importOrigin":null})");
    ASSERT_TRUE(read->entriesComplete);
    ASSERT_EQ(read->entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(text(read->entries[i].text), records[i]);
        EXPECT_TRUE(read->entries[i].plain);
    }
    const StoredFields& first = read->entries[0].fields;
    EXPECT_EQ(first.type, QStringLiteral("vless"));
    // The field is decoded, while the record's text above still has its backslashes.
    EXPECT_EQ(first.tag, QStringLiteral("Amsterdam \"1\" ✓"));
    EXPECT_EQ(first.server, QStringLiteral("a.example"));
    EXPECT_EQ(first.transport, QStringLiteral("ws"));
    EXPECT_FALSE(read->entries[0].access);
    EXPECT_FALSE(read->entries[1].fields.tag);
    ASSERT_TRUE(read->entries[1].access);
    // Serializing the access block again gives the original text, so its members kept their order.
    EXPECT_EQ(compactJson(*read->entries[1].access), access);
    // A missing transport reads as an empty string, whereas a missing tag reads as no value.
    EXPECT_TRUE(read->entries[2].fields.transport.isEmpty());
}

TEST(StoredServers, SpansHoldInTextWithSpacesAndRecordsOfOtherKinds) {
    // Written by hand or by another program: spaces, numbers right before a
    // closing bracket, a record that is not an object, values of other kinds.
    const std::string doc = "{ \"servers\" : [ {\"type\":\"vless\",\"server_port\":443} ,\n"
                            "  {\"type\": 7, \"server\": \"h\"}, 12, {\"type\":{\"a\":\"vless\"}}, {\"server\":[\"h\"]} ] }";
    const auto read = readStoredDocument(doc);
    ASSERT_TRUE(read);
    // Five elements give four entries: the bare 12 is not an object and is skipped, and this flag
    // tells the caller that the entries do not cover the whole list.
    EXPECT_FALSE(read->entriesComplete);
    ASSERT_EQ(read->entries.size(), 4u);
    EXPECT_EQ(text(read->entries[0].text), R"({"type":"vless","server_port":443})");
    // Spaces inside a record stay, while those between records belong to none.
    EXPECT_EQ(text(read->entries[1].text), R"({"type": 7, "server": "h"})");
    // These are objects, so they are listed, but a shown member of the wrong kind (a number, an
    // object or an array) means the fields cannot stand for the record.
    EXPECT_FALSE(read->entries[1].plain);
    EXPECT_FALSE(read->entries[2].plain);
    EXPECT_FALSE(read->entries[3].plain);
    // Cutting the list out must still leave valid JSON in a document with loose spacing.
    const auto rest = tryParseJson(read->preferences);
    ASSERT_TRUE(rest);
    EXPECT_TRUE((*rest)["servers"].is_null());
}

TEST(StoredServers, DocumentsThatAreNotObjectsOrHaveNoList) {
    // Balanced brackets, so only the nesting depth of some 300 levels gives a reason to refuse it.
    const std::string deep = R"({"servers":[)" + std::string(300, '[') + std::string(300, ']') + "]}";
    // The last text needs its explicit length of 17: 14 characters of a valid document, a NUL and
    // two brackets. Without it the string would end at the NUL and be accepted.
    for (const std::string bad : {std::string("{not json"), std::string("[1,2]"), std::string("\"x\""), deep,
                                  std::string("{\"a\":\"\xff\"}"), std::string("{} trailing"), std::string(),
                                  std::string("{\"servers\":[]}\0[[", 17)})
        EXPECT_FALSE(readStoredDocument(bad)) << bad.substr(0, 40);

    // A null, an object or no member at all is not a list, but the document is still valid and its
    // text comes back unchanged as preferences.
    for (const std::string doc : {std::string(R"({"servers":null,"url":"u"})"), std::string(R"({"servers":{"type":"vless"}})"),
                                  std::string(R"({"language":"en"})")}) {
        const auto read = readStoredDocument(doc);
        ASSERT_TRUE(read) << doc;
        EXPECT_FALSE(read->serversText) << doc;
        EXPECT_TRUE(read->entries.empty()) << doc;
        EXPECT_EQ(read->preferences, doc);
    }
    // A list under another key, or deeper, is not the server list.
    const auto nested = readStoredDocument(R"({"other":{"servers":[{"type":"vless"}]},"servers":[]})");
    ASSERT_TRUE(nested);
    // An empty list is still a list: its text is present as "[]", unlike the cases above where
    // there is none.
    ASSERT_TRUE(nested->serversText);
    EXPECT_EQ(text(*nested->serversText), "[]");
    EXPECT_TRUE(nested->entries.empty());
}
