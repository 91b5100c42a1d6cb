#pragma once

// A log file that cannot grow without limit. The cores the application runs
// next to the tunnel (the account channel's, the latency check's) write their
// log to a pipe; the application keeps it here. A core left running for weeks
// would otherwise fill the disk with its own error lines.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

class QProcess;

namespace quorvel {

// The largest a core's log file grows before it is rotated. With the one
// rotated file beside it, a log takes at most twice this on disk.
inline constexpr qint64 kCoreLogCap = 1048576;

// "<path>.1": where the older half of a log goes.
QString rotatedLogPath(const QString& path);

// Appends bytes to the file at a path and keeps it at most cap bytes: a write
// that would cross the cap moves the file to rotatedLogPath (replacing the
// older one) and goes on in a new file. Lines stay whole where they fit; a
// single line longer than the cap is split, and only the newest 2 x cap bytes
// of it survive. A file removed underneath is started again. Write failures
// drop the bytes (a log must never stop the core it records) and show in
// failed(). After close() nothing is written.
class BoundedLog {
public:
    explicit BoundedLog(QString path, qint64 cap = kCoreLogCap);
    BoundedLog(const BoundedLog&) = delete;
    BoundedLog& operator=(const BoundedLog&) = delete;

    void append(QByteArrayView bytes);
    void close();

    const QString& path() const { return path_; }
    qint64 cap() const { return cap_; }
    // True when the last append could not write all of its bytes.
    bool failed() const { return failed_; }

private:
    bool ensureOpen();
    bool rotate();

    QString path_;
    qint64 cap_;
    QFile file_;
    qint64 size_ = 0;
    bool failed_ = false;
    bool closed_ = false;
};

// Keeps what the process writes on its standard output (with its errors when
// its channels are merged) in a BoundedLog at the path, for as long as the
// process object lives.
void keepProcessOutput(QProcess* process, const QString& path, qint64 cap = kCoreLogCap);

// The last maxBytes of a log: the end of the file, with the end of its
// rotated file before it when the file alone is shorter. Empty when neither
// can be read.
QByteArray readLogTail(const QString& path, qint64 maxBytes);

}  // namespace quorvel
