#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the application and the root helper say to each other over the
// helper's standard input and output: frames of a 4-byte big-endian length
// followed by that many bytes of one JSON object. Plain C++ and nlohmann
// only, so that the helper, which runs as root, links nothing else.
namespace quorvel::helper {

using Message = nlohmann::ordered_json;

// The largest frame either side accepts: a document with its rule sets
// (Base64) fits many times over; anything longer is a fault and ends the
// conversation.
inline constexpr std::size_t kMaxFrameBytes = 32u * 1024u * 1024u;
// The helper's frames (events) are much smaller: a core output line is cut
// to kMaxOutputLine bytes before it is sent.
inline constexpr std::size_t kMaxEventFrameBytes = 64u * 1024u;
inline constexpr std::size_t kMaxOutputLine = 4096;

// Requests, from the application ("op").
namespace op {
inline constexpr char start[] = "start";  // {"op","document":{…},"files":{"name.srs":"<Base64>"}}
inline constexpr char stop[] = "stop";    // {"op"}: stop the core, keep the helper
inline constexpr char block[] = "block";      // {"op","local_network":bool,"lockdown":bool}: hold the firewall block
inline constexpr char unblock[] = "unblock";  // {"op"}: lift it (a lockdown block left from earlier too)
}  // namespace op

// Events, from the helper ("event").
namespace event {
inline constexpr char ready[] = "ready";      // {"event","version","core_user"}: up, with root's rights
inline constexpr char refused[] = "refused";  // {"event","reason"}: the document or request was not taken
inline constexpr char failed[] = "failed";    // {"event","reason"}: the core could not be started
inline constexpr char started[] = "started";  // {"event","pid"}: a core runs
inline constexpr char api[] = "api";          // {"event","port"}: the core itself listens on its control API port
inline constexpr char output[] = "output";    // {"event","line"}: one line the core wrote
inline constexpr char stopped[] = "stopped";  // {"event","code","signal","requested"}: the core ended
inline constexpr char blocked[] = "blocked";      // {"event","lockdown","local_network"}: the block holds
inline constexpr char unblocked[] = "unblocked";  // {"event"}: no block of ours is left
inline constexpr char blockFailed[] = "block_failed";  // {"event","reason"}: the firewall refused
}  // namespace event

// One frame for the message (compact JSON text after its length).
std::string encodeFrame(const Message& message);

// Reads frames from a byte stream that arrives in pieces. A frame longer
// than the limit, a body that is not one JSON object, or text that is not
// UTF-8 is an error: the reader keeps the reason and takes nothing more.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}

    // Adds bytes; false once the stream is broken (see error()).
    bool feed(std::string_view bytes);
    // The next whole message, if one has arrived.
    std::optional<Message> next();
    const std::string& error() const { return error_; }
    bool broken() const { return !error_.empty(); }
    // Bytes received that are not yet a whole frame.
    std::size_t pending() const { return buffer_.size() - offset_; }

private:
    void parse();

    std::size_t max_;
    std::string buffer_;
    std::size_t offset_ = 0;
    std::vector<Message> ready_;
    std::size_t readyOffset_ = 0;
    std::string error_;
};

// A text member of a message, or none.
std::optional<std::string> textMember(const Message& message, const char* key);

}  // namespace quorvel::helper
