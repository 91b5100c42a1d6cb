/*
 * Filters, formats and writes the core's log lines. write() and writeRaw() end in emitLine(),
 * which picks one sink: the opened file, else standard output, else standard error. Until
 * configure() has run, lines go to standard error without timestamps. fatal() takes its own way,
 * so its message reaches standard error even when logging is disabled.
 */
#include "core/core_log.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>
#include <cstdio>

namespace quorvel::standin {

namespace {

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Fatal: return "FATAL";
    case LogLevel::Panic: return "PANIC";
    }
    return "INFO";
}

// Unknown text gives Trace, like "trace" itself, so a misspelt level shows more lines, not fewer.
LogLevel parseLevel(const std::string& text) {
    if (text == "debug") return LogLevel::Debug;
    if (text == "info") return LogLevel::Info;
    if (text == "warn" || text == "warning") return LogLevel::Warn;
    if (text == "error") return LogLevel::Error;
    if (text == "fatal") return LogLevel::Fatal;
    if (text == "panic") return LogLevel::Panic;
    return LogLevel::Trace;
}

void writeStderr(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

// coreLog() builds its object on first use, so the seconds in "INFO[0012]" count from the first
// call to it, not from process start.
CoreLog::CoreLog() { started_.start(); }

QString CoreLog::configure(const Json& log, const QString& workingDir) {
    disabled_ = log.value("disabled", false);
    minimum_ = parseLevel(log.value("level", std::string("trace")));
    timestamp_ = log.value("timestamp", false);
    const QString output = QString::fromStdString(log.value("output", std::string()));
    // A disabled log returns before its output is looked at, so no file is created for it.
    if (disabled_ || output.isEmpty() || output == QLatin1String("stderr")) return {};
    if (output == QLatin1String("stdout")) {
        toStdout_ = true;
        return {};
    }
    const QString path = QDir::isAbsolutePath(output) || workingDir.isEmpty() ? output : QDir(workingDir).filePath(output);
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return QStringLiteral("open log file %1: %2").arg(path, file_.errorString());
    return {};
}

QString CoreLog::format(LogLevel level, const QString& message) const {
    if (timestamp_) {
        const QDateTime now = QDateTime::currentDateTime();
        // The zone is put together as sign, hours and minutes: an offset of -12600 s gives 12600 /
        // 3600 = 3 and 1800 / 60 = 30, so "-0330".
        const int offset = now.offsetFromUtc();
        const QString zone = QStringLiteral("%1%2%3")
                                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                 .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
                                 .arg(std::abs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
        return QStringLiteral("%1 %2 %3 %4").arg(zone, now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                                 QLatin1String(levelName(level)), message);
    }
    // The message goes in last, so a "%1" inside it is not taken for a place marker by a later
    // arg().
    return QStringLiteral("%1[%2] %3")
        .arg(QLatin1String(levelName(level)))
        .arg(started_.elapsed() / 1000, 4, 10, QLatin1Char('0'))
        .arg(message);
}

void CoreLog::emitLine(const QByteArray& line) {
    if (file_.isOpen()) {
        file_.write(line);
        file_.flush();
    } else if (toStdout_) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    } else {
        writeStderr(line);
    }
}

void CoreLog::write(LogLevel level, const QString& message) {
    // The comparison relies on LogLevel being declared from least to most severe.
    if (disabled_ || level < minimum_) return;
    emitLine(format(level, message).toUtf8() + '\n');
}

void CoreLog::writeRaw(const QString& line) {
    if (disabled_) return;
    emitLine(line.toUtf8() + '\n');
}

void CoreLog::fatal(const QString& message) {
    const QByteArray line = format(LogLevel::Fatal, message).toUtf8() + '\n';
    // Skipped for the default sink, where writeStderr() below would print the line a second time.
    if (!disabled_ && (file_.isOpen() || toStdout_)) emitLine(line);
    writeStderr(line);
}

CoreLog& coreLog() {
    static CoreLog log;
    return log;
}

}  // namespace quorvel::standin
