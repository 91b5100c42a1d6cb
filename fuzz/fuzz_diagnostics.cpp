// Fuzzes the reading of the diagnostics log for "Copy diagnostics": whatever
// the file holds, nothing crashes, at most the asked number of lines comes
// back, and every line is a JSON object of the log's whitelisted keys (and a
// valid time stamp) only, so nothing else can reach the clipboard.

#include "app/controller/diagnostics_report.h"
#include "common/json.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

using namespace quorvel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "diagnostics fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    static const std::set<std::string> allowed{"at",     "event",   "stage",      "protocol", "action",
                                               "result", "failure", "elapsed_ms", "status"};
    for (const int count : {1, 24}) {
        const QStringList lines = filteredDiagnosticLines(bytes, count);
        expect(lines.size() <= count, "more lines than asked for");
        for (const QString& line : lines) {
            const auto record = tryParseJson(line.toUtf8());
            expect(record && record->is_object() && !record->empty(), "a line is not a JSON object");
            for (const auto& [key, value] : record->items()) {
                expect(allowed.count(key) == 1, "a key outside the whitelist");
                if (key == "at")
                    expect(value.is_string() && QDateTime::fromString(QString::fromStdString(value.get<std::string>()),
                                                                      Qt::ISODateWithMs)
                                                    .isValid(),
                           "a time stamp that is none");
            }
        }
    }
    return 0;
}
