/*
 * Builds the paths of a state folder's files, reads short texts back from them and replaces them
 * whole. Both launcher readers go through readStateFileTail, where a failed open or seek gives an
 * empty string, so they cannot tell a missing file from an empty one.
 */
#include "runtime/launcher/launcher_files.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QStringDecoder>

namespace quorvel {

QString LauncherFiles::path(const char* name) const { return folder + QLatin1Char('/') + QLatin1String(name); }

QString LauncherFiles::elevatedPath(const char* name) const {
    return elevatedFolder() + QLatin1Char('/') + QLatin1String(name);
}

QString readStateFileTail(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const qint64 size = file.size();
    // A 20000-byte file is read from offset 3616, one of 16384 bytes from its start. The cut may
    // split a UTF-8 character, whose leftover bytes then decode as replacement characters.
    if (size > kStateFileTailBytes && !file.seek(size - kStateFileTailBytes)) return {};
    const QByteArray bytes = file.read(kStateFileTailBytes);
    // The default decoder replaces bad bytes and drops a leading BOM (the
    // Windows launcher writes its texts with one).
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text;
}

QString readLauncherStatus(const LauncherFiles& files) {
    const QString elevated = readStateFileTail(files.status()).trimmed();
    // Trimming comes first, so a status file holding only whitespace also falls back to the
    // wrapper's.
    return elevated.isEmpty() ? readStateFileTail(files.promptStatus()).trimmed() : elevated;
}

QString readLauncherError(const LauncherFiles& files) {
    QStringList parts;
    for (const QString& path : {files.error(), files.promptError()}) {
        const QString text = readStateFileTail(path).trimmed();
        // Skipping blank texts keeps a stray newline out of the join when only one side wrote.
        if (!text.isEmpty()) parts << text;
    }
    return parts.join(QLatin1Char('\n'));
}

bool writeStateFile(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    // Until this succeeds the target keeps its old content; without it the destructor would
    // discard the new bytes.
    return file.commit();
}

}  // namespace quorvel
