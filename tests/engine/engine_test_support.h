#pragma once

// Helpers for the launcher and engine tests that run real processes: finding
// the processes a test started (by a folder their command lines mention),
// small fake programs, and the engine's environment (core stand-in, probe
// target, diagnostics folder, private temporary folder).

#include "app/models/server_profile.h"
#include "common/json.h"
#include "routing/assets/routing_assets.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>

namespace quorvel::test {

// Process ids (other than this process) whose command line contains the text.
QList<qint64> processesMentioning(const QString& text);
// Waits until no such process is left; false when some still run.
bool waitForNoProcessMentioning(const QString& text, std::chrono::milliseconds limit);
bool processRunning(qint64 pid);
// The running children of a process (the cores a helper started).
QList<qint64> childProcesses(qint64 pid);

// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& body);

// Writes NAME=VALUE lines for the core stand-in's fault switches.
void writeFaults(const QString& path, const QList<QPair<QByteArray, QByteArray>>& faults);

// Network probes that ask nothing: the given DNS server answers and the
// network has native IPv6.
RoutingProbes quietNetwork(const QString& dnsServer = QStringLiteral("192.0.2.53"));

// Profiles the stand-in's check accepts.
ServerProfile vlessProfile();
ServerProfile hysteria2Profile();

// Restores an environment variable when it goes away.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const QByteArray& value);
    ~EnvironmentVariable();
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace quorvel::test
