#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// JSON value that keeps the order in which keys were set. Profile identities
// are digests of its compact text, so key order is part of the data.
using Json = nlohmann::ordered_json;

// Compact JSON text: no whitespace, only '"', '\\' and control characters
// below U+0020 escaped, every other character written as itself, integers
// without a fraction. Byte-exact and stable across runs.
std::string compactJson(const Json& value);
QByteArray compactJsonBytes(const Json& value);
QString compactJsonText(const Json& value);

// Parses JSON text; none for malformed text, invalid UTF-8, or nesting deeper
// than maxDepth (which would otherwise exhaust the stack on hostile input).
std::optional<Json> tryParseJson(std::string_view text, int maxDepth = 256);
inline std::optional<Json> tryParseJson(const QByteArray& text, int maxDepth = 256) {
    return tryParseJson(std::string_view(text.constData(), size_t(text.size())), maxDepth);
}

inline std::string toStd(const QString& s) { return s.toStdString(); }
inline QString toQ(const std::string& s) { return QString::fromStdString(s); }
inline QString toQ(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Text of a JSON string value, or the fallback for any other kind.
QString jsonText(const Json& value, const QString& fallback = {});

}  // namespace quorvel
