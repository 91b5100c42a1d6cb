/*
 * Filters connection events down to known words and bounded numbers and appends them as JSON lines
 * to a log that is kept small. recordVpnDiagnostic filters an event, adds time and version, and
 * hands the line to a single DiagnosticsWriter. The writer takes one line per pass of the event
 * loop and passes it to appendVpnDiagnosticLine, which shortens the file first when needed. The
 * log path is resolved at the first write and kept until a write fails or it is forgotten.
 */
#include "runtime/diagnostics/connection_diagnostics.h"

#include "common/time.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>
#include <array>
#include <initializer_list>
#include <string_view>

namespace quorvel {

namespace {

struct WordKey {
    const char* key;
    std::initializer_list<std::string_view> words;
};

// The whitelist behind safeConnectionDiagnostic. A new event word has to be added here, or the
// filter leaves its key out of the record.
const std::array<WordKey, 6>& wordKeys() {
    static const std::array<WordKey, 6> keys = {{
        {"event", {"stage", "request", "connected", "failed", "probe", "channel"}},
        {"stage",
         {"prepare", "stop_previous", "release_previous", "detect_country", "wait_previous", "activate",
          "start_transport", "save"}},
        {"protocol",
         {"hysteria2", "vless", "trojan", "shadowsocks", "tuic", "amneziawg", "submarine", "submarine-h2", "vmess",
          "anytls", "hysteria", "wireguard", "socks", "http"}},
        {"action", {"access", "activate", "heartbeat", "disconnect", "transport_health", "core_api"}},
        {"result", {"success", "failure", "deferred"}},
        {"failure",
         {"timeout", "network", "state", "http", "format", "type", "other", "gateway_busy", "gateway_tls",
          "gateway_eof", "gateway_reset", "gateway_refused", "gateway_timeout", "gateway_dns", "core_missing", "core_unusable", "core_version",
          "core_rejected", "core_exited", "helper_missing", "helper_refused"}},
    }};
    return keys;
}

// The integer value of a JSON number that is written as an integer and lies
// within [low, high].
std::optional<qint64> boundedInteger(const Json& value, qint64 low, qint64 high) {
    // Unsigned values are tested first because the JSON library also reports them as integers, and
    // one above the signed range would wrap when read as int64. The cast of high requires it to be
    // non-negative, as it is for both callers.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::uint64_t(high)) return std::nullopt;
        const auto s = qint64(v);
        return s >= low ? std::optional<qint64>(s) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= low && v <= high ? std::optional<qint64>(v) : std::nullopt;
    }
    // Floating-point numbers end here too, so 200.0 is refused although its value is whole.
    return std::nullopt;
}

// Resolves the log file, creating its folder; none when there is no usable
// folder.
std::optional<QString> resolveLogPath() {
    const auto folder = vpnDiagnosticsFolder();
    if (!folder) return std::nullopt;
    if (!QDir().mkpath(*folder)) return std::nullopt;
    return *folder + QLatin1Char('/') + QLatin1String(kDiagnosticsFileName);
}

// The ordered write queue. Everything runs on the event loop: a queued call
// writes the oldest record and schedules itself again while records remain,
// so only one file operation runs at a time and order is kept.
class DiagnosticsWriter {
public:
    // The queue has no lock, so calls belong on the application object's thread, where the queued
    // writes also run.
    void enqueue(QByteArray line) {
        queue_.append(std::move(line));
        schedule();
    }
    int pending() const { return int(queue_.size()); }
    void forgetPath() { path_.reset(); }

private:
    void schedule() {
        // At most one call is posted at a time. Without the flag, each enqueue would start its own
        // chain of calls.
        if (scheduled_ || queue_.isEmpty()) return;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // No event loop (a command-line tool): write in place.
            while (!queue_.isEmpty()) writeNext();
            return;
        }
        scheduled_ = true;
        // The lambda holds a bare this, which relies on the writer being the static instance in
        // writer() and not a temporary.
        QMetaObject::invokeMethod(
            app,
            [this] {
                // Cleared before the write so that the schedule() below can post the next call.
                // Writing one record per call lets other events run between records.
                scheduled_ = false;
                writeNext();
                schedule();
            },
            Qt::QueuedConnection);
    }

    void writeNext() {
        if (queue_.isEmpty()) return;
        // The record leaves the queue before the write is tried, so a failed one is not retried
        // and cannot hold up those behind it.
        const QByteArray line = queue_.takeFirst();
        if (!path_) path_ = resolveLogPath();
        // After a failure the path is dropped, so the next record resolves it again and recreates
        // the folder if it was deleted meanwhile.
        if (!path_ || !appendVpnDiagnosticLine(*path_, line)) path_.reset();
    }

    QList<QByteArray> queue_;
    std::optional<QString> path_;
    bool scheduled_ = false;
};

DiagnosticsWriter& writer() {
    static DiagnosticsWriter instance;
    return instance;
}

}  // namespace

// A word must equal a list entry exactly, including case: "failed" passes as an event, "Failed" or
// "failed: host" does not. A rejected value removes only its own key, and input that is not an
// object gives an empty object.
Json safeConnectionDiagnostic(const Json& event) {
    Json safe = Json::object();
    if (!event.is_object()) return safe;
    for (const WordKey& entry : wordKeys()) {
        const auto it = event.find(entry.key);
        if (it == event.end() || !it->is_string()) continue;
        const std::string& word = it->get_ref<const std::string&>();
        for (std::string_view allowed : entry.words) {
            if (word == allowed) {
                safe[entry.key] = word;
                break;
            }
        }
    }
    if (const auto it = event.find("elapsed_ms"); it != event.end()) {
        // Values outside the range are left out, not clamped: 3600001 gives no elapsed_ms at all.
        if (const auto v = boundedInteger(*it, 0, 3600000)) safe["elapsed_ms"] = *v;
    }
    if (const auto it = event.find("status"); it != event.end()) {
        if (const auto v = boundedInteger(*it, 100, 599)) safe["status"] = *v;
    }
    return safe;
}

void recordVpnDiagnostic(const Json& event) {
    Json record = Json::object();
    record["at"] = toStd(now().toUtc().toIso());
    record["version"] = kVersion;
    record["build"] = kBuildNumber;
    const Json safe = safeConnectionDiagnostic(event);
    // The filtered keys never include at, version or build, so an event cannot overwrite the
    // fields set above.
    for (const auto& [key, value] : safe.items()) record[key] = value;
    QByteArray line = compactJsonBytes(record);
    // The newline belongs to the record: appendVpnDiagnosticLine adds none, and it splits on
    // newlines when it shortens the file.
    line.append('\n');
    writer().enqueue(std::move(line));
}

std::optional<QString> vpnDiagnosticsFolder() {
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (!localAppData.isEmpty()) return localAppData + QStringLiteral("/Quorvel/Logs");
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) return std::nullopt;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty()) state = home + QStringLiteral("/.local/state");
    return state + QStringLiteral("/quorvel");
}

bool appendVpnDiagnosticLine(const QString& path, const QByteArray& line) {
    const QFileInfo info(path);
    // The size is checked before the append, so the file may exceed the limit by the last record.
    // Size triggers the cut, but the number of lines decides what stays.
    if (info.exists() && info.size() > kDiagnosticsLogLimit) {
        QFile current(path);
        if (!current.open(QIODevice::ReadOnly)) return false;
        const QByteArray content = current.readAll();
        if (current.error() != QFileDevice::NoError) return false;
        // Closed before the replacement below, since Windows does not let a file be replaced while
        // it is open this way.
        current.close();
        QList<QByteArray> lines = content.split('\n');
        // Text ending in a newline splits into one extra empty piece, which would otherwise take
        // up one of the kept lines.
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        const qsizetype first = qMax<qsizetype>(0, lines.size() - kDiagnosticsKeptLines);
        QByteArray kept;
        for (qsizetype i = first; i < lines.size(); ++i) {
            QByteArray one = lines.at(i);
            if (one.endsWith('\r')) one.chop(1);
            kept.append(one).append('\n');
        }
        // Written whole and renamed into place, so a failed cut leaves the
        // old log as it was.
        QSaveFile cut(path);
        if (!cut.open(QIODevice::WriteOnly) || cut.write(kept) != kept.size() || !cut.commit()) return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    if (file.write(line) != line.size()) return false;
    // QFile buffers writes, so an error such as a full disk may show up only here.
    return file.flush();
}

int pendingVpnDiagnostics() { return writer().pending(); }

// Queued records stay queued; only the stored path is cleared.
void forgetVpnDiagnosticsPath() { writer().forgetPath(); }

}  // namespace quorvel
