#include "app/vault/protected_storage.h"

#include "common/timing.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>
#include <memory>

namespace quorvel {

namespace {
ProtectedStorage*& storageOverride() {
    static ProtectedStorage* storage = nullptr;
    return storage;
}

QString describe(const QKeychain::Job& job) {
    return QStringLiteral("Protected storage error %1: %2").arg(int(job.error())).arg(job.errorString());
}

// Owns a keychain job while it is awaited. A job the watchdog gave up on is
// still referenced by the platform's storage service (a pending unlock
// prompt, a paused daemon), which will call into it when it finally answers:
// it is let go of only then, and that late answer is dropped.
struct JobHolder {
    std::unique_ptr<QKeychain::Job> job;
    bool finished = false;

    ~JobHolder() {
        if (!job || finished) return;
        QKeychain::Job* late = job.release();
        QObject::connect(late, &QKeychain::Job::finished, late, &QObject::deleteLater);
    }
};
// Starts the held job and waits for it within the watchdog; the job's own
// error is for the caller to read.
QCoro::Task<void> run(JobHolder& holder) {
    QKeychain::Job* job = holder.job.get();
    job->setAutoDelete(false);
    // Connect before starting: a job may finish during start().
    auto finished = qCoro(job, &QKeychain::Job::finished, timing().keychainWatchdog);
    job->start();
    const auto done = co_await std::move(finished);
    if (!done) throw StorageError(QStringLiteral("Protected storage did not answer"));
    holder.finished = true;
}
}  // namespace

KeychainStorage::KeychainStorage(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainStorage::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    JobHolder holder{std::unique_ptr<QKeychain::Job>(job)};
    job->setKey(key);
    co_await run(holder);
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) throw StorageError(describe(*job));
    co_return job->textData();
}

QCoro::Task<void> KeychainStorage::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(service_);
    JobHolder holder{std::unique_ptr<QKeychain::Job>(job)};
    job->setKey(key);
    job->setTextData(value);
    co_await run(holder);
    if (job->error() != QKeychain::NoError) throw StorageError(describe(*job));
}

QCoro::Task<void> KeychainStorage::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    JobHolder holder{std::unique_ptr<QKeychain::Job>(job)};
    job->setKey(key);
    co_await run(holder);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) throw StorageError(describe(*job));
}

QCoro::Task<std::optional<QString>> MemoryStorage::read(QString key) {
    if (failReads) throw StorageError(QStringLiteral("Protected storage unavailable"));
    const auto it = values.constFind(key);
    if (it == values.constEnd()) co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryStorage::write(QString key, QString value) {
    if (failWrites) throw StorageError(QStringLiteral("Protected storage unavailable"));
    ++writeCount;
    values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemoryStorage::remove(QString key) {
    if (failWrites) throw StorageError(QStringLiteral("Protected storage unavailable"));
    values.remove(key);
    co_return;
}

void setPlatformStorageForTesting(ProtectedStorage* storage) { storageOverride() = storage; }

ProtectedStorage* storageForTesting() { return storageOverride(); }

}  // namespace quorvel
