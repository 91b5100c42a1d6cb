// Fuzzes the share-link parser with arbitrary text. Whatever the bytes, the
// parser either gives a record or raises a FormatError; any other exception
// or crash is a finding. A record has a type and a tag, its object starts with
// "type" and "tag", its link is the trimmed input, and its compact JSON text
// reads back as the same object.

#include "common/errors.h"
#include "common/json.h"
#include "singbox/share_link.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quorvel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "share link fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const SingBoxOutbound record = parseShareLink(text);
        expect(!record.type().isEmpty(), "record without a type");
        expect(!record.tag().isEmpty(), "record without a tag");
        expect(record.link() == text.trimmed(), "link is not the trimmed input");
        const Json& object = record.json();
        expect(object.is_object() && object.size() >= 2, "object too small");
        expect(object.begin().key() == "type" && std::next(object.begin()).key() == "tag", "type and tag not first");
        const std::string compact = compactJson(object);
        const auto again = tryParseJson(std::string_view(compact));
        expect(again && compactJson(*again) == compact, "compact text does not read back");
        expect(schemeOf(text).has_value(), "record from text without a scheme");
    } catch (const FormatError& e) {
        expect(!e.message().isEmpty(), "empty error message");
    }
    return 0;
}
