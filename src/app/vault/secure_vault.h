#pragma once

#include "app/vault/protected_storage.h"
#include "common/method_channel.h"
#include "common/serial_chain.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Keychain back end for desktop shells that keep secrets in a keychain and
// expose it over the desktop channel. Values live under a per-installation
// namespace; values found under an older namespace or the legacy one are
// migrated with a verification read.
class MigratingKeychainVault : public QObject {
    Q_OBJECT
public:
    // Service name under which earlier versions kept their entries.
    static QString legacyNamespace() { return QStringLiteral("com.quorvel.quorvel.vault"); }

    MigratingKeychainVault(QString key, QString currentNamespace, MethodChannel* channel,
                           QString legacyNamespace = MigratingKeychainVault::legacyNamespace(), QObject* parent = nullptr);

    // The kept value; starts the one shared load on first need.
    QCoro::Task<std::optional<QString>> read();
    // Queued behind earlier writes; equal text after settling writes nothing.
    QCoro::Task<void> write(QString text);
    // Replaces the load (after a consent failure) and waits for it.
    QCoro::Task<void> reload(bool currentOnly, bool interactive);

    static bool isValidLocalNamespace(const QString& ns);
    const QString& key() const { return key_; }
    bool settled() const { return settled_; }

signals:
    void loadFinished();

private:
    enum class LoadState { none, running, done, failed };
    QCoro::Task<void> runLoad(bool currentOnly, bool interactive, quint64 generation);
    QCoro::Task<void> waitForLoad();
    QCoro::Task<std::optional<QString>> readFrom(QString ns, bool interactive);
    QCoro::Task<std::optional<QString>> recordedNamespace();
    QCoro::Task<void> recordNamespace();
    QCoro::Task<void> migrate(QString value);

    QString key_;
    QString current_;
    QString legacy_;
    MethodChannel* channel_;
    LoadState state_ = LoadState::none;
    quint64 loadGeneration_ = 0;
    std::exception_ptr loadError_;
    std::optional<QString> value_;
    bool settled_ = false;
    SerialChain writes_;
};

// One named vault holding one text value.
class SecureVault {
public:
    explicit SecureVault(QString name);

    QCoro::Task<std::optional<QString>> read();
    QCoro::Task<void> write(QString text);

    const QString& name() const { return name_; }
    // The keychain back end, chosen once on first use; none unless the host
    // offers a keychain (never on Windows or Linux).
    MigratingKeychainVault* keychain();

    using KeychainFactory = std::function<MigratingKeychainVault*(const QString& name)>;
    static void setKeychainFactory(KeychainFactory factory);

private:
    QString name_;
    bool chosen_ = false;
    std::unique_ptr<MigratingKeychainVault> mac_;
};

// Holds the state of the keychain recovery prompt.
class MacVaultRecovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool value READ value NOTIFY changed)
    Q_PROPERTY(bool startOverAllowed READ startOverAllowed NOTIFY changed)
public:
    explicit MacVaultRecovery(bool value = false, QObject* parent = nullptr);

    bool value() const { return value_; }
    bool startOverAllowed() const { return startOverAllowed_; }

    QCoro::Task<void> prepare(QList<SecureVault*> vaults);
    // true: "Restore saved data"; false: "Start over".
    Q_INVOKABLE void choose(bool restore);

signals:
    void changed();
    void chosen(bool restore);

private:
    void setValue(bool value);
    bool value_;
    bool startOverAllowed_ = true;
    bool pending_ = false;
};

}  // namespace quorvel
