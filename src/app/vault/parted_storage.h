#pragma once

#include "app/vault/protected_storage.h"

namespace quorvel {

// A store whose entries take only a few kilobytes each (the Windows
// credential store: about 19 KB a value after encryption) holding values of
// megabytes (a stored list of tens of thousands of servers). A value that
// fits is one entry as before. A longer one is cut at character boundaries
// into parts of at most `partBytes` bytes of UTF-8, stored as
// "<key>.<generation>.<n>", and the entry under the key holds a manifest:
// the generation, the number of parts, the length and the SHA-256 of the
// whole text. A write puts the parts of a new generation first, then the
// manifest, then removes the old generation's parts, so a write cut short
// leaves the value before it readable. A read accepts the parts only when
// length and digest match the manifest; otherwise it fails with
// StorageError.
class PartedStorage : public ProtectedStorage {
public:
    PartedStorage(ProtectedStorage* inner, qsizetype partBytes);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    static QString partKey(const QString& key, qint64 generation, qsizetype part);

private:
    struct Manifest {
        qint64 generation = 0;
        qsizetype parts = 0;
        qsizetype length = 0;
        QString digest;
    };
    static std::optional<Manifest> manifestOf(const QString& text);
    QCoro::Task<std::optional<Manifest>> storedManifest(const QString& key);
    QCoro::Task<void> removeParts(QString key, Manifest manifest);

    ProtectedStorage* inner_;
    qsizetype partBytes_;
};

}  // namespace quorvel
