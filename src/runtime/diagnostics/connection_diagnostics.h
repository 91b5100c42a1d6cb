#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace quorvel {

// The log is cut back to its last kDiagnosticsKeptLines lines before the
// next append once it is larger than kDiagnosticsLogLimit bytes.
inline constexpr qint64 kDiagnosticsLogLimit = 131072;
inline constexpr int kDiagnosticsKeptLines = 96;
inline constexpr char kDiagnosticsFileName[] = "vpn-diagnostics.jsonl";

// Only the whitelisted keys of a connection event, with values from their
// fixed lists or bounded ranges, in the log's key order ("event", "stage",
// "protocol", "action", "result", "failure", "elapsed_ms", "status").
// Anything else (addresses, keys, names, message texts) is dropped.
Json safeConnectionDiagnostic(const Json& event);

// Queues one record for the diagnostics log and returns at once. Records are
// written one after another in the order they were recorded, from the event
// loop; a record that cannot be written is dropped silently.
void recordVpnDiagnostic(const Json& event);

// The folder of the log as the environment gives it: LOCALAPPDATA/Quorvel/Logs,
// else $XDG_STATE_HOME/quorvel (or $HOME/.local/state/quorvel) when HOME is
// set; none otherwise. Nothing is created.
std::optional<QString> vpnDiagnosticsFolder();

// One write: cuts the file when it has grown over the limit, then appends the
// line and flushes. False when anything failed (the file is then unchanged
// or, when only the append failed, cut).
bool appendVpnDiagnosticLine(const QString& path, const QByteArray& line);

// Records queued but not yet written.
int pendingVpnDiagnostics();

// Makes the next write work out the log path again (the path is otherwise
// kept after the first successful resolution).
void forgetVpnDiagnosticsPath();

}  // namespace quorvel
