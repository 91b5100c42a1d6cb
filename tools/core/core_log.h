#pragma once

#include "common/json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

namespace quorvel::standin {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// The core's log: standard error by default, or the file, "stdout" or
// "stderr" named by log.output; lines look like the core's own
// ("INFO[0000] text", or "+0000 2006-01-02 15:04:05 INFO text" with
// timestamps), without colours.
class CoreLog {
public:
    CoreLog();

    // Applies the normal-form "log" object; a relative output path is taken
    // against workingDir. Returns the problem when the file cannot be opened.
    QString configure(const Json& log, const QString& workingDir);

    void write(LogLevel level, const QString& message);
    // A line written as it stands (fault injection).
    void writeRaw(const QString& line);
    // A FATAL line on the log and, when the log is a file, on standard error too.
    void fatal(const QString& message);

    bool fileOutput() const { return file_.isOpen(); }

private:
    QString format(LogLevel level, const QString& message) const;
    void emitLine(const QByteArray& line);

    bool disabled_ = false;
    LogLevel minimum_ = LogLevel::Trace;
    bool timestamp_ = false;
    bool toStdout_ = false;
    QFile file_;
    QElapsedTimer started_;
};

CoreLog& coreLog();

}  // namespace quorvel::standin
