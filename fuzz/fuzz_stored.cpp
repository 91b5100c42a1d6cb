// Stored preferences documents read in one pass: the reader accepts exactly
// the texts the JSON parser reads as an object, every record it finds is an
// object's text, and the rest of the document still reads.
#include "app/models/stored_servers.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = readStoredDocument(text);
    const auto parsed = tryParseJson(text);
    const bool object = parsed && parsed->is_object();
    if (bool(read) != object) __builtin_trap();
    if (!read) return 0;
    const auto rest = tryParseJson(read->preferences);
    if (!rest || !rest->is_object()) __builtin_trap();
    for (const StoredEntry& entry : read->entries) {
        const auto record = tryParseJson(entry.text);
        if (!record || !record->is_object()) __builtin_trap();
        if (entry.plain && record->contains("type") && !(*record)["type"].is_string()) __builtin_trap();
    }
    if (read->serversText) {
        const auto list = tryParseJson(*read->serversText);
        if (!list || !list->is_array()) __builtin_trap();
        if (read->entriesComplete && list->size() != read->entries.size()) __builtin_trap();
    }
    return 0;
}
