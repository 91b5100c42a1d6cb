#pragma once

#include "common/errors.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <optional>

namespace quorvel {

// A failure of the platform's protected storage (missing service, locked
// keyring, no answer). The controllers turn it into their storage message.
class StorageError : public Error {
public:
    using Error::Error;
};

// The platform's protected key-value storage.
class ProtectedStorage {
public:
    virtual ~ProtectedStorage() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removes the entry; nothing happens for a key that has none.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Windows credential store, Secret Service on Linux, keychain on macOS,
// through QtKeychain. Never falls back to a plain file.
class KeychainStorage : public ProtectedStorage {
public:
    explicit KeychainStorage(QString service = QStringLiteral("Quorvel"));
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString service_;
};

// Storage held in memory, for tests; can be told to fail.
class MemoryStorage : public ProtectedStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    QHash<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;
    int writeCount = 0;
};

// The storage every SecureVault uses unless a test installed another one.
ProtectedStorage& platformStorage();
void setPlatformStorageForTesting(ProtectedStorage* storage);
// The storage a test installed, or none.
ProtectedStorage* storageForTesting();

}  // namespace quorvel
