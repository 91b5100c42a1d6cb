// The frames between the application and the root helper: whole messages
// however the bytes are cut, and a broken stream is never half-believed.

#include "runtime/helper/helper_wire.h"

#include <gtest/gtest.h>

using namespace quorvel::helper;

namespace {

TEST(HelperWire, MessagesSurviveAnyCutOfTheStream) {
    const Message first{{"op", "start"}, {"document", {{"log", {{"level", "warn"}}}}}, {"files", {{"a.srs", "AAEC"}}}};
    const Message second{{"event", "output"}, {"line", "строка \xe2\x9c\x93"}};
    const std::string stream = encodeFrame(first) + encodeFrame(second);
    // Piece sizes run from 1 byte, which splits even the four-byte length prefix, up to the whole
    // stream, where a single feed completes both messages.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        FrameReader reader;
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece)));
            while (auto m = reader.next()) got.push_back(*m);
        }
        // Fatal on a mismatch, since got[0] and got[1] below need both messages.
        ASSERT_EQ(got.size(), 2u) << "pieces of " << piece;
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(HelperWire, BrokenStreamsStopTheReader) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Its frame below holds {"a":, 200 brackets, three spaces and a closing brace: 5 + 200 + 3 + 1
    // = 209 bytes, or 0xd1. The length is right, so only the nesting can break the stream.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    // Explicit byte counts keep the NULs that would otherwise end the text. The first case is a
    // header alone: 0x00100001 is 1,048,577, one above the reader's limit of 1,048,576, so the
    // length must break the stream before any payload comes.
    const Case cases[] = {
        {"longer than the limit", std::string("\x00\x10\x00\x01", 4)},
        {"not JSON", std::string("\x00\x00\x00\x03" "abc", 7)},
        {"not an object", std::string("\x00\x00\x00\x02" "[]", 6)},
        {"an object, a NUL and more", std::string("\x00\x00\x00\x08" "{}\x00junk!", 12)},
        {"not UTF-8", std::string("\x00\x00\x00\x0a" "{\"a\":\"\xff\xfe\"}", 14)},
        {"nested too deep", std::string("\x00\x00\x00\xd1", 4) + "{\"a\":" + deep + std::string(3, ' ') + "}"},
    };
    for (const Case& c : cases) {
        FrameReader reader(1024 * 1024);
        reader.feed(c.bytes);
        EXPECT_TRUE(reader.broken()) << c.what;
        EXPECT_FALSE(reader.next()) << c.what;
        // Nothing after a break is read, not even a good frame.
        EXPECT_FALSE(reader.feed(encodeFrame(Message{{"op", "stop"}}))) << c.what;
        EXPECT_FALSE(reader.next()) << c.what;
    }
}

}  // namespace
