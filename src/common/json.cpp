#include "common/json.h"

namespace quorvel {

std::string compactJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QByteArray compactJsonBytes(const Json& value) {
    const std::string text = compactJson(value);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString compactJsonText(const Json& value) { return toQ(compactJson(value)); }

// The parser ends its input at a NUL byte, as it would a C string, and
// would read "{}\0anything" as "{}". No JSON text holds a NUL byte, so a
// text with one is refused whole.
static bool nestingWithin(std::string_view text, int maxDepth) {
    if (text.find('\0') != std::string_view::npos) return false;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}': --depth; break;
        default: break;
        }
    }
    return true;
}

std::optional<Json> tryParseJson(std::string_view text, int maxDepth) {
    if (!nestingWithin(text, maxDepth)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

QString jsonText(const Json& value, const QString& fallback) {
    if (!value.is_string()) return fallback;
    return toQ(value.get_ref<const std::string&>());
}

}  // namespace quorvel
