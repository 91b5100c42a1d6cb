#include "runtime/helper/helper_wire.h"

namespace quorvel::helper {

std::string encodeFrame(const Message& message) {
    const std::string body = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string frame;
    frame.reserve(4 + body.size());
    const auto size = std::uint32_t(body.size());
    frame.push_back(char((size >> 24) & 0xff));
    frame.push_back(char((size >> 16) & 0xff));
    frame.push_back(char((size >> 8) & 0xff));
    frame.push_back(char(size & 0xff));
    frame += body;
    return frame;
}

bool FrameReader::feed(std::string_view bytes) {
    if (broken()) return false;
    // Drop what was already taken before growing the buffer again.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
    parse();
    return !broken();
}

void FrameReader::parse() {
    while (!broken() && buffer_.size() - offset_ >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
        const std::size_t size = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | std::size_t(p[3]);
        if (size > max_) {
            error_ = "a frame of " + std::to_string(size) + " bytes is longer than the limit of " + std::to_string(max_);
            return;
        }
        if (buffer_.size() - offset_ - 4 < size) return;
        const std::string_view body(buffer_.data() + offset_ + 4, size);
        offset_ += 4 + size;
        // The parser ends its input at a NUL byte; a frame of an object, a
        // NUL and more must be refused, not read as the object alone.
        if (body.find('\0') != std::string_view::npos) {
            error_ = "a frame is not one JSON object";
            return;
        }
        // Depth is bounded by the parser callback: hostile nesting must not
        // exhaust the stack of a root process.
        constexpr int kMaxDepth = 64;
        bool tooDeep = false;
        const nlohmann::ordered_json::parser_callback_t depthGuard =
            [&tooDeep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
                if (depth > kMaxDepth) tooDeep = true;
                return !tooDeep;
            };
        Message message = Message::parse(body, depthGuard, false);
        if (tooDeep) {
            error_ = "a frame nests deeper than " + std::to_string(kMaxDepth) + " levels";
            return;
        }
        if (message.is_discarded() || !message.is_object()) {
            error_ = "a frame is not one JSON object";
            return;
        }
        ready_.push_back(std::move(message));
    }
}

std::optional<Message> FrameReader::next() {
    if (readyOffset_ >= ready_.size()) {
        ready_.clear();
        readyOffset_ = 0;
        return std::nullopt;
    }
    return std::move(ready_[readyOffset_++]);
}

std::optional<std::string> textMember(const Message& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace quorvel::helper
