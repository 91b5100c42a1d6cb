/*
 * Stores one text per vault, either through a keychain backend or, when the factory gives none,
 * through the platform storage behind a single chain shared by all vaults. The backend loads its
 * text once, moving it into the current namespace if it is found under the recorded or legacy one,
 * and then answers reads from memory. Writes wait for that load. The recovery part reads the
 * vaults up front, collects those that fail with a consent error and reloads them according to a
 * yes-or-no choice.
 */
#include "app/vault/secure_vault.h"

#include <QCoroSignal>
#include <QRegularExpression>
#include <QVariantMap>
#include <deque>

namespace quorvel {

namespace {
// Rethrowing is how the type behind an exception_ptr is examined; an error of another type, or a
// PlatformError with another code, gives false.
bool isConsentFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.code() == QLatin1String("vault_consent");
    } catch (...) {
        return false;
    }
}

// Argument maps are built outside the coroutines: g++ 12 miscompiles string
// literals inside a co_await expression.
QVariantMap args(const QString& key, const QString& service = {}) {
    QVariantMap map{{QStringLiteral("key"), key}};
    // The test is for null, not empty: an empty but non-null service is still passed on.
    if (!service.isNull()) map.insert(QStringLiteral("service"), service);
    return map;
}
QVariantMap readArgs(const QString& key, const QString& service, bool interactive) {
    QVariantMap map = args(key, service);
    map.insert(QStringLiteral("interactive"), interactive);
    return map;
}
QVariantMap writeArgs(const QString& key, const QString& service, const QString& value) {
    QVariantMap map = args(key, service);
    map.insert(QStringLiteral("value"), value);
    return map;
}
QString migrationUnverified() { return QStringLiteral("Secure storage migration could not be verified"); }
const QString kVaultRead = QStringLiteral("vaultRead");
const QString kVaultWrite = QStringLiteral("vaultWrite");
const QString kNamespaceRead = QStringLiteral("vaultNamespaceRead");
const QString kNamespaceWrite = QStringLiteral("vaultNamespaceWrite");

// Every read and write of the platform's storage, for all vaults, one after
// another in the order they were started: two saves of one vault started
// close together (a refresh and a selection) would otherwise race, and the
// older text could land last. A read waits for the writes before it.
SerialChain& platformChain() {
    static SerialChain chain;
    return chain;
}

SecureVault::KeychainFactory& keychainFactory() {
    static SecureVault::KeychainFactory factory;
    return factory;
}
}  // namespace

MigratingKeychainVault::MigratingKeychainVault(QString key, QString currentNamespace, MethodChannel* channel,
                                               QString legacyNamespace, QObject* parent)
    : QObject(parent), key_(std::move(key)), current_(std::move(currentNamespace)), legacy_(std::move(legacyNamespace)),
      channel_(channel) {}

bool MigratingKeychainVault::isValidLocalNamespace(const QString& ns) {
    // The anchors make the whole string match: the prefix followed by four dot-separated numbers
    // passes, while three numbers or a trailing newline fail.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\Acom\.quorvel\.quorvel\.local\.vault\.v1\.[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\z)"));
    return ns.size() <= 128 && pattern.match(ns).hasMatch();
}

QCoro::Task<std::optional<QString>> MigratingKeychainVault::readFrom(QString ns, bool interactive) {
    const QVariant reply = co_await channel_->invokeMethod(kVaultRead, readArgs(key_, ns, interactive));
    if (reply.isNull() || !reply.isValid()) co_return std::nullopt;
    co_return reply.toString();
}

QCoro::Task<std::optional<QString>> MigratingKeychainVault::recordedNamespace() {
    const QVariant reply = co_await channel_->invokeMethod(kNamespaceRead, args(key_));
    if (reply.isNull() || !reply.isValid()) co_return std::nullopt;
    co_return reply.toString();
}

QCoro::Task<void> MigratingKeychainVault::recordNamespace() {
    co_await channel_->invokeMethod(kNamespaceWrite, args(key_, current_));
}

// The order matters: the namespace is recorded only after the copy has been read back equal. If
// the write or the check throws, the record still names the old place, and the next load can start
// from there again. The source entry is not removed.
QCoro::Task<void> MigratingKeychainVault::migrate(QString value) {
    co_await channel_->invokeMethod(kVaultWrite, writeArgs(key_, current_, value));
    const auto readBack = co_await readFrom(current_, false);
    if (readBack != value) throw StorageError(migrationUnverified());
    co_await recordNamespace();
    settled_ = true;
    value_ = value;
}

// Tries the recorded namespace, then the current one, then the legacy one, and stops at the first
// that holds a value; currentOnly leaves just the middle step. Errors are kept in loadError_ for
// waitForLoad to rethrow, because nobody awaits this task.
QCoro::Task<void> MigratingKeychainVault::runLoad(bool currentOnly, bool interactive, quint64 generation) {
    std::exception_ptr error;
    try {
        const auto recorded = co_await recordedNamespace();
        bool found = false;
        if (!currentOnly && recorded && *recorded != current_ && isValidLocalNamespace(*recorded)) {
            if (const auto old = co_await readFrom(*recorded, interactive)) {
                co_await migrate(*old);
                found = true;
            }
        }
        if (!found) {
            if (const auto here = co_await readFrom(current_, interactive)) {
                // Also true when nothing was recorded, since an empty optional differs from any
                // string.
                if (recorded != current_) co_await recordNamespace();
                settled_ = true;
                value_ = here;
                found = true;
            }
        }
        if (!found && !currentOnly) {
            if (const auto legacy = co_await readFrom(legacy_, interactive)) {
                co_await migrate(*legacy);
                found = true;
            }
        }
        if (!found) value_ = std::nullopt;
    } catch (...) {
        error = std::current_exception();
    }
    // If a reload raises the counter from 1 to 2 while load 1 runs, load 1 ends here without a
    // signal, and those waiting stay in their loop until load 2 finishes.
    if (generation != loadGeneration_) co_return;  // replaced by a newer load
    loadError_ = error;
    state_ = error ? LoadState::failed : LoadState::done;
    emit loadFinished();
}

QCoro::Task<void> MigratingKeychainVault::waitForLoad() {
    if (state_ == LoadState::none) {
        // Set before the call because runLoad starts at once and may finish inside it; set
        // afterwards, it would overwrite the final state and leave callers waiting.
        state_ = LoadState::running;
        runLoad(false, false, ++loadGeneration_);
    }
    while (state_ == LoadState::running) co_await qCoro(this, &MigratingKeychainVault::loadFinished);
    // A failure is remembered: later reads and writes get the same error without a new attempt
    // until reload is called.
    if (state_ == LoadState::failed) std::rethrow_exception(loadError_);
}

QCoro::Task<void> MigratingKeychainVault::reload(bool currentOnly, bool interactive) {
    state_ = LoadState::running;
    runLoad(currentOnly, interactive, ++loadGeneration_);
    co_await waitForLoad();
}

QCoro::Task<std::optional<QString>> MigratingKeychainVault::read() {
    co_await waitForLoad();
    std::optional<QString> value = value_;  // a copy: co_return moves from lvalues
    co_return value;
}

QCoro::Task<void> MigratingKeychainVault::write(QString text) {
    const auto turn = co_await writes_.turn();
    // A failed load fails the write too, so a stored value that could not be read is not
    // overwritten.
    co_await waitForLoad();
    // An equal text is skipped only once settled; before that, the namespace still has to be
    // recorded.
    if (settled_ && value_ == text) co_return;
    co_await channel_->invokeMethod(kVaultWrite, writeArgs(key_, current_, text));
    if (!settled_) co_await recordNamespace();
    settled_ = true;
    value_ = text;
}

SecureVault::SecureVault(QString name) : name_(std::move(name)) {}

void SecureVault::setKeychainFactory(KeychainFactory factory) { keychainFactory() = std::move(factory); }

MigratingKeychainVault* SecureVault::keychain() {
    if (!chosen_) {
        // Set even if the factory is missing or returns null, so the choice is made once, and a
        // factory installed later does not affect this vault.
        chosen_ = true;
        if (keychainFactory()) mac_.reset(keychainFactory()(name_));
    }
    return mac_.get();
}

QCoro::Task<std::optional<QString>> SecureVault::read() {
    if (auto* k = keychain()) co_return co_await k->read();
    // The turn is held until the coroutine ends, so it covers the whole storage call.
    const auto turn = co_await platformChain().turn();
    co_return co_await platformStorage().read(name_);
}

QCoro::Task<void> SecureVault::write(QString text) {
    if (auto* k = keychain()) {
        co_await k->write(std::move(text));
        co_return;
    }
    const auto turn = co_await platformChain().turn();
    co_await platformStorage().write(name_, std::move(text));
}

MacVaultRecovery::MacVaultRecovery(bool value, QObject* parent) : QObject(parent), value_(value) {}

void MacVaultRecovery::setValue(bool value) {
    if (value_ == value) return;
    value_ = value;
    emit changed();
}

void MacVaultRecovery::choose(bool restore) {
    if (!pending_) return;
    // Cleared before the signal: a second choice is ignored, and prepare, once resumed, may raise
    // the next question.
    pending_ = false;
    setValue(false);
    emit chosen(restore);
}

QCoro::Task<void> MacVaultRecovery::prepare(QList<SecureVault*> vaults) {
    std::deque<QPointer<MigratingKeychainVault>> collected;
    for (SecureVault* vault : vaults) {
        MigratingKeychainVault* backend = vault->keychain();
        if (!backend) continue;
        try {
            co_await backend->read();
        } catch (...) {
            // Other errors are passed over here; the backend keeps them for its own callers.
            if (isConsentFailure(std::current_exception())) collected.push_back(backend);
        }
    }
    while (!collected.empty()) {
        pending_ = true;
        setValue(true);
        const bool answer = co_await qCoro(this, &MacVaultRecovery::chosen);
        // One answer serves the vaults in turn until one fails for consent again. With A, B and C
        // waiting and B failing, A is dropped, the question returns, and the next answer starts at
        // B.
        while (!collected.empty()) {
            QPointer<MigratingKeychainVault> backend = collected.front();
            if (!backend) {
                collected.pop_front();
                continue;
            }
            bool consent = false;
            try {
                // Restore gives reload(false, true): every namespace, interactively. Starting over
                // gives reload(true, false): the current namespace only, without interaction.
                co_await backend->reload(!answer, answer);
            } catch (...) {
                consent = isConsentFailure(std::current_exception());
            }
            if (consent) {
                // Starting over has itself met a consent failure, so that option is withdrawn
                // before the question is asked again.
                if (!answer && startOverAllowed_) {
                    startOverAllowed_ = false;
                    emit changed();
                }
                break;
            }
            collected.pop_front();
        }
    }
}

}  // namespace quorvel
