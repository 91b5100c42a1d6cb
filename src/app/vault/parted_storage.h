#pragma once

#include "app/vault/protected_storage.h"
#include "common/serial_chain.h"

#include <QStringList>

namespace quorvel {

// A store whose entries take only a few kilobytes each (the Windows
// credential store: about 19 KB a value after encryption) holding values of
// megabytes (a stored list of tens of thousands of servers). A value that
// fits is one entry as before. A longer one is cut into parts of at most
// `partBytes` bytes of UTF-8, never inside a character, and the entry under
// the key holds a manifest with the length and the SHA-256 of the whole text.
//
// The cuts depend on the text around them (a rolling hash picks them), not on
// their distance from the start, so a change in one place (a selected server,
// a language) changes one or two parts and leaves the others as they were.
// A part is stored under a name made from its content, "<key>.<digest>", so
// a save writes only the parts that are new and never overwrites a part a
// stored value uses. The ordered list of part names (the index) is written
// in chunks of a new generation, "<key>.<generation>.<n>", then the
// manifest, then what the old value used and the new one does not is
// removed: a write cut short leaves the value before it readable.
//
// Values written by earlier versions (a manifest naming parts
// "<key>.<generation>.<n>" directly) still read, and are replaced the same
// way.
//
// A read accepts the parts only when length and digest match the manifest;
// otherwise it fails with StorageError. A write whose reading of the stored
// manifest fails, fails too: which parts are live is then unknown.
//
// Operations run one after another in the order they were started: a write
// is several steps, and two of them interleaved would mix their parts.
class PartedStorage : public ProtectedStorage {
public:
    PartedStorage(ProtectedStorage* inner, qsizetype partBytes);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // An index chunk of a generation (and a part of an earlier version's
    // layout).
    static QString partKey(const QString& key, qint64 generation, qsizetype part);
    // Where the cuts of a text fall: the end offset of every part, in bytes.
    static QList<qsizetype> cutPoints(const QByteArray& bytes, qsizetype partBytes);

private:
    struct Manifest {
        int layout = 0;  // 1: parts by generation; 2: parts by content with an index
        qint64 generation = 0;
        qsizetype parts = 0;
        qsizetype chunks = 0;  // index chunks (layout 2)
        qsizetype length = 0;
        QString digest;
    };
    static std::optional<Manifest> manifestOf(const QString& text);
    // The entries a stored value uses: index chunks and parts, in order.
    // Throws StorageError when they cannot be read.
    QCoro::Task<QStringList> indexOf(QString key, Manifest manifest);
    QCoro::Task<std::optional<QString>> readNow(QString key);
    QCoro::Task<void> writeNow(QString key, QString value);
    QCoro::Task<void> removeQuietly(QStringList keys);

    ProtectedStorage* inner_;
    qsizetype partBytes_;
    SerialChain chain_;
};

}  // namespace quorvel
