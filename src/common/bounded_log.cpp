#include "common/bounded_log.h"

#include <QFileInfo>
#include <QProcess>
#include <memory>

namespace quorvel {

QString rotatedLogPath(const QString& path) { return path + QStringLiteral(".1"); }

BoundedLog::BoundedLog(QString path, qint64 cap) : path_(std::move(path)), cap_(qMax<qint64>(1, cap)) {}

void BoundedLog::append(QByteArrayView bytes) {
    if (closed_ || bytes.isEmpty()) return;
    failed_ = false;
    // Of a burst larger than both files together only its end can stay.
    if (bytes.size() > 2 * cap_) bytes = bytes.last(2 * cap_);
    while (!bytes.isEmpty()) {
        if (!ensureOpen()) {
            failed_ = true;
            return;
        }
        const qint64 room = cap_ - size_;
        qsizetype take = bytes.size();
        if (take > room) {
            // Cut after the last whole line that fits. A line that does not
            // fit starts a new file; a file with nothing in it yet takes what
            // fits of it.
            const qsizetype newline = room > 0 ? bytes.first(room).lastIndexOf('\n') : -1;
            if (newline >= 0) {
                take = newline + 1;
            } else if (size_ > 0) {
                if (!rotate()) {
                    failed_ = true;
                    return;
                }
                continue;
            } else {
                take = qsizetype(room);
            }
        }
        const qint64 written = file_.write(bytes.data(), take);
        if (written > 0) size_ += written;
        if (written != take) {
            // A full disk or a folder gone: the next append tries afresh.
            file_.close();
            failed_ = true;
            return;
        }
        bytes = bytes.sliced(take);
    }
}

void BoundedLog::close() {
    closed_ = true;
    file_.close();
}

bool BoundedLog::ensureOpen() {
    if (file_.isOpen()) {
        // Someone removed the file (or the folder): its bytes would go to a
        // file no one can see, so it starts again.
        if (QFileInfo::exists(path_)) return true;
        file_.close();
    }
    file_.setFileName(path_);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return false;
    size_ = file_.size();
    return true;
}

bool BoundedLog::rotate() {
    // Closed first: Windows renames no file that is open.
    file_.close();
    const QString older = rotatedLogPath(path_);
    QFile::remove(older);
    if (!QFile::rename(path_, older) && QFile::exists(path_) && !QFile::remove(path_)) {
        // Neither moved nor removed: cut it instead, so that the bound holds.
        QFile cut(path_);
        if (!cut.resize(0)) return false;
    }
    if (!ensureOpen()) return false;
    return size_ == 0;
}

void keepProcessOutput(QProcess* process, const QString& path, qint64 cap) {
    auto log = std::make_shared<BoundedLog>(path, cap);
    // The connection holds the log: it closes when the process object goes.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [process, log] { log->append(process->readAllStandardOutput()); });
}

namespace {

QByteArray readEnd(const QString& path, qint64 maxBytes) {
    QFile file(path);
    if (maxBytes <= 0 || !file.open(QIODevice::ReadOnly)) return {};
    const qint64 size = file.size();
    if (size > maxBytes && !file.seek(size - maxBytes)) return {};
    return file.read(maxBytes);
}

}  // namespace

QByteArray readLogTail(const QString& path, qint64 maxBytes) {
    QByteArray tail = readEnd(path, maxBytes);
    if (tail.size() < maxBytes) tail.prepend(readEnd(rotatedLogPath(path), maxBytes - tail.size()));
    return tail;
}

}  // namespace quorvel
