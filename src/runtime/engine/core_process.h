#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// Short runs of the core program that the engine and the latency check share.
namespace quorvel {

struct ProcessOutcome {
    int exitCode = -1;
    bool normalExit = false;
    QByteArray standardOutput;
};

// Runs a program to its end within the limit. None when it cannot start or
// runs out of time (it is then killed). The error output is dropped, or read
// together with the output when mergeErrors is set.
QCoro::Task<std::optional<ProcessOutcome>> runToEnd(QString program, QStringList arguments,
                                                     std::chrono::milliseconds limit, bool mergeErrors = false);

// Asks the core for its version within timing().coreVersion. Throws CoreError
// when it does not run ("core_unusable") or is not of the version the
// documents are written for ("core_version").
QCoro::Task<void> requireCoreVersion(QString core);

// Writes a file for the core (a document, its check's reason) whole and
// renames it into place; false on failure.
bool writeCoreFile(const QString& path, const QByteArray& content);

// Bytes as UTF-8 text, invalid sequences replaced.
QString decodeLossy(const QByteArray& bytes);

}  // namespace quorvel
