// Fuzzes the subscription content reader with arbitrary bodies. It never
// raises; every record has a tag of its own, and the skipped entries point
// at positions inside the record list.

#include "common/json.h"
#include "singbox/subscription_content.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quorvel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "subscription fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString body = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QList<SkippedEntry> skipped;
    const QList<SingBoxOutbound> records = parseSubscriptionContent(body, &skipped);
    QSet<QString> tags;
    for (const SingBoxOutbound& record : records) {
        expect(!record.type().isEmpty(), "record without a type");
        expect(!tags.contains(record.tag()), "tag used twice");
        tags.insert(record.tag());
        expect(record.json().is_object(), "record without an object");
        const auto tag = record.json().find("tag");
        expect(tag != record.json().end() && tag->is_string() && toQ(tag->get_ref<const std::string&>()) == record.tag(),
               "object tag differs from the record's");
        (void)compactJson(record.json());
    }
    qsizetype last = 0;
    for (const SkippedEntry& entry : skipped) {
        expect(entry.beforeRecord >= last && entry.beforeRecord <= records.size(), "skipped entry out of order");
        last = entry.beforeRecord;
    }
    // The same body without the report gives the same records.
    expect(parseSubscriptionContent(body) == records, "report changes the result");
    return 0;
}
