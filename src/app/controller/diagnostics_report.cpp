/*
 * Builds a plain-text diagnostics report from the controller's state, version constants, system
 * details and the end of the connection log. Text that could carry outside content is reduced
 * first: a failure message passes only if it equals a known fixed text, and a log line is parsed,
 * filtered and written out again, never copied. diagnosticsReport() gathers the parts,
 * recentDiagnosticLines() supplies the tail of the log file, and filteredDiagnosticLines() does
 * the reduction on bytes alone, so it works without a file.
 */
#include "app/controller/diagnostics_report.h"

#include "app/controller/app_controller.h"
#include "app/controller/attempt_failures.h"
#include "common/json.h"
#include "common/version.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/diagnostics/startup_failure.h"
#include "runtime/engine/core_support.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>

namespace quorvel {

namespace {

// The fixed texts a failure may be reported with.
bool fixedVpnText(const QString& text) {
    // The bound must follow the highest startup code: the text of a code 11 would not match here
    // and would be reported as "no VPN code".
    for (int code = 1; code <= 10; ++code)
        if (text == vpnStartupMessage(code)) return true;
    return text == connectionCheckFailedMessage() || text == coreStoppedMessage();
}

QString failureLine(const AppController& app) {
    const auto& failure = app.lastFailure();
    if (!failure) return QStringLiteral("none");
    if (fixedVpnText(*failure)) return *failure;
    // Any other message may hold text from outside (a service's answer):
    // only the kind of failure is reported.
    const QString kind = app.lastFailureKind();
    // An empty kind becomes "other", so the brackets are never empty.
    return QStringLiteral("no VPN code (%1)").arg(kind.isEmpty() ? QStringLiteral("other") : kind);
}

// The time stamp of a log line, when it is one.
bool validTimestamp(const Json& value) {
    if (!value.is_string()) return false;
    const QString text = toQ(value.get<std::string>());
    // The length test comes first, so an overlong string is refused without being parsed.
    return text.size() <= 32 && QDateTime::fromString(text, Qt::ISODateWithMs).isValid();
}

}  // namespace

QStringList recentDiagnosticLines(int count) {
    QStringList lines;
    const auto folder = vpnDiagnosticsFolder();
    if (!folder || count <= 0) return lines;
    QFile file(*folder + QLatin1Char('/') + QLatin1String(kDiagnosticsFileName));
    // The log is cut at 128 KiB; a larger file was not written by this
    // program and is read only from its end.
    if (!file.open(QIODevice::ReadOnly)) return lines;
    // The seek may land in the middle of a line. Such a remainder does not parse as a JSON object,
    // so the filter drops it.
    if (file.size() > kDiagnosticsLogLimit * 2) file.seek(file.size() - kDiagnosticsLogLimit * 2);
    return filteredDiagnosticLines(file.readAll(), count);
}

QStringList filteredDiagnosticLines(const QByteArray& text, int count) {
    QStringList lines;
    if (count <= 0) return lines;
    const QList<QByteArray> raw = text.split('\n');
    // Walks from the newest line back and prepends, so the result keeps the log's order. Dropped
    // lines do not use up the count: with count 2 and the lines A, B, broken, C, the result is B,
    // C.
    for (auto it = raw.crbegin(); it != raw.crend() && lines.size() < count; ++it) {
        const auto record = tryParseJson(*it);
        if (!record || !record->is_object()) continue;
        Json safe = Json::object();
        const auto at = record->find("at");
        if (at != record->end() && validTimestamp(*at)) safe["at"] = *at;
        const Json filtered = safeConnectionDiagnostic(*record);
        // Tested on the filtered fields, not on `safe`, so a line with nothing but a time stamp is
        // dropped too.
        if (filtered.empty()) continue;
        for (const auto& [key, value] : filtered.items()) safe[key] = value;
        try {
            lines.prepend(toQ(safe.dump()));
        } catch (const Json::exception&) {
            // Not UTF-8 after all: left out.
        }
    }
    return lines;
}

QString diagnosticsReport(const AppController& app, int logLines) {
    QStringList out;
    out << QStringLiteral("Quorvel diagnostics");
    out << QStringLiteral("Time: %1").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    out << QStringLiteral("Application: %1 (build %2)").arg(QLatin1String(kVersion)).arg(kBuildNumber);
    out << QStringLiteral("Core: sing-box %1.%2, service build: %3")
               .arg(kCoreMajor)
               .arg(kCoreMinor)
               .arg(app.submarineSupported() ? QStringLiteral("yes") : QStringLiteral("no"));
    // One arg() call with four values replaces all places in one pass, so a "%" sequence inside a
    // system name is not taken for a place.
    out << QStringLiteral("System: %1; %2 %3; %4")
               .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                    QSysInfo::currentCpuArchitecture());
    out << QStringLiteral("Language: %1").arg(app.language());
    out << QStringLiteral("State: %1").arg(app.phaseName());
    out << QStringLiteral("Last failure: %1").arg(failureLine(app));
    const auto selected = app.selected();
    out << QStringLiteral("Protocol: %1 (choice: %2)")
               .arg(selected ? selected->protocolType() : QStringLiteral("none"), app.protocolPreference());
    out << QStringLiteral("Routing: %1").arg(app.routingModeText());
    // Read before the heading is written, because the heading gives the number of lines kept,
    // which may be below `logLines`.
    const QStringList lines = recentDiagnosticLines(logLines);
    out << QStringLiteral("Recent connection log (%1 lines):").arg(lines.size());
    out << lines;
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace quorvel
