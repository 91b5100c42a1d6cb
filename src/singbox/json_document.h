#pragma once

#include "common/json.h"

#include <optional>
#include <string_view>

namespace quorvel {

// Reads a JSON document sent by a server (a subscription body, a VMess link's
// JSON). Like tryParseJson: none for malformed text, invalid UTF-8 or nesting
// deeper than maxDepth. Objects are built with a key index, so an object with
// a huge number of keys costs linear time instead of quadratic time. A key
// that occurs twice keeps its first position and takes the last value.
std::optional<Json> readJsonDocument(std::string_view text, int maxDepth = 256);

}  // namespace quorvel
