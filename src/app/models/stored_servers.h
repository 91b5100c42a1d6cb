#pragma once

#include "app/models/server_profile.h"
#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One record of a stored server list as the one-pass reader found it.
struct StoredEntry {
    std::string_view text;       // the record's text inside the document
    StoredFields fields;
    std::optional<Json> access;  // the text members of its "_quorvel" block
    bool plain = true;           // "type", "server" and any "tag" are texts
};

// A preferences document read in one pass, without a JSON tree for its
// server list (tens of thousands of records, megabytes of text).
struct StoredDocument {
    // The document with its "servers" list replaced by null: the small
    // rest, for the usual reading.
    std::string preferences;
    // The list's text, when "servers" holds a list.
    std::optional<std::string_view> serversText;
    // Its records, when every one is an object.
    std::vector<StoredEntry> entries;
    bool entriesComplete = false;
};

// None for text that is not a JSON object: malformed, invalid UTF-8, or
// nested deeper than 256 levels. The views point into `document`.
std::optional<StoredDocument> readStoredDocument(std::string_view document);

}  // namespace quorvel
