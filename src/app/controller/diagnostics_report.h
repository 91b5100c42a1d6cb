#pragma once

#include <QString>

namespace quorvel {

class AppController;

// The short report that "Copy diagnostics" puts on the clipboard for
// support: the last failure's VPN code and its fixed text, the versions of
// the application, the core it requires and the system, the protocol and the
// routing mode, and the last lines of the connection diagnostics log.
//
// Nothing in it comes from outside as free text: the failure text is one of
// the fixed VPN texts (any other message shows only its kind word), names
// and addresses of servers, links and keys are never read, and every log
// line is filtered again through the log's whitelist, so a log that was
// edited by hand cannot carry anything else into the report.
QString diagnosticsReport(const AppController& app, int logLines = 24);

// The log lines of the report: the last `count` lines of the diagnostics
// log, each filtered through the whitelist and written again; lines that are
// not JSON objects are left out.
QStringList recentDiagnosticLines(int count);

// The same from the log's text: the last `count` lines that are JSON
// objects, each reduced to "at" (a valid time stamp) and the whitelisted
// fields, in the log's order; lines left with nothing are left out.
QStringList filteredDiagnosticLines(const QByteArray& text, int count);

}  // namespace quorvel
