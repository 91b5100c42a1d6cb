#pragma once

// Updates of the application: the silent check every six hours and on
// request, the download of the package for this installation with resume
// after interruptions, its size and digest check, and the hand-off to the
// updater program, after which the application quits. At the next start the
// outcome the updater reported is shown.
//
// Failures are short codes ("unreachable", "hash_mismatch", ...); the update
// panel turns them into texts. Every change emits changed().

#include "common/serial_chain.h"
#include "update/client/update_backend.h"
#include "update/manifest/release_manifest.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

class AccountProxyClient;
class ServiceAbort;

// Fetches "/api/updates/stable.json" through the service client and verifies
// the envelope. UpdateFailure for the named failures; any other error (lost
// connection, time-out, body that is not JSON) is reported as "unreachable".
QCoro::Task<UpdateRelease> fetchRelease(AccountProxyClient* client, bool checkExpiry = true);

class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool supported READ supported NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(bool downloaded READ downloaded NOTIFY changed)
    Q_PROPERTY(bool checked READ checked NOTIFY changed)
    Q_PROPERTY(QString failure READ failureCode NOTIFY changed)
    // The offered release {version, build, notes} and its package {name, os,
    // format, sha256, sizeBytes}; invalid (undefined in QML) while none.
    Q_PROPERTY(QVariant release READ releaseValue NOTIFY changed)
    Q_PROPERTY(QVariant asset READ assetValue NOTIFY changed)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    // Bytes as floating point numbers: QML has no 64-bit integers.
    Q_PROPERTY(double received READ receivedBytes NOTIFY changed)
    Q_PROPERTY(double total READ totalBytes NOTIFY changed)

public:
    // Disconnects the tunnel, shuts the service client down and asks the
    // desktop shell to quit; fails when that is not possible.
    using QuitAction = std::function<QCoro::Task<void>()>;
    // Whether QuitAction can succeed now (a desktop shell hosts the
    // application); asked before the updater is started.
    using QuitCheck = std::function<bool()>;
    void setQuitCheck(QuitCheck check) { quitCheck_ = std::move(check); }

    // Starts the periodic silent check. The version and build default to the
    // running ones.
    UpdateController(std::unique_ptr<UpdateBackend> backend, AccountProxyClient* client, QuitAction quit,
                     QObject* parent = nullptr, QString currentVersion = {}, qint64 currentBuild = -1);
    ~UpdateController() override;

    // Prepares the backend, reads the outcome of the last installation and
    // starts a silent check when updates are supported.
    QCoro::Task<void> initialize();
    QCoro::Task<void> check(bool silent = false);
    QCoro::Task<void> download();
    // Pauses a running download; the partial file stays for the next one.
    void cancel();
    QCoro::Task<void> install();

    // The screens' entry points: start the operation and return at once.
    Q_INVOKABLE void requestCheck();
    Q_INVOKABLE void requestDownload();
    Q_INVOKABLE void requestCancel() { cancel(); }
    Q_INVOKABLE void requestInstall();

    bool initialized() const { return initialized_; }
    bool supported() const { return backend_->supported(); }
    bool checking() const { return checking_; }
    bool downloading() const { return downloading_; }
    bool installing() const { return installing_; }
    bool downloaded() const { return downloaded_; }
    bool checked() const { return checkedAt_.has_value(); }
    const std::optional<QString>& failure() const { return failure_; }
    QString failureCode() const { return failure_.value_or(QString()); }
    bool hasFailure() const { return failure_.has_value(); }
    const std::optional<UpdateRelease>& release() const { return release_; }
    const std::optional<UpdateAsset>& asset() const { return asset_; }
    bool hasRelease() const { return release_.has_value(); }
    QString releaseVersion() const { return release_ ? release_->version.text() : QString(); }
    QVariantMap releaseNotes() const;
    QVariant releaseValue() const;
    QVariant assetValue() const;
    QString currentVersion() const { return currentVersion_; }
    qint64 currentBuild() const { return currentBuild_; }
    const std::optional<QDateTime>& checkedAt() const { return checkedAt_; }
    qint64 received() const { return received_; }
    qint64 total() const { return total_; }
    double receivedBytes() const { return double(received_); }
    double totalBytes() const { return double(total_); }
    quint64 downloadGeneration() const { return downloadGeneration_; }
    UpdateBackend& backend() { return *backend_; }

signals:
    void changed();

private:
    QCoro::Task<void> checkSteps();
    QCoro::Task<void> downloadRun(quint64 generation);
    QCoro::Task<void> transfer(UpdateAsset asset, quint64 generation);
    QCoro::Task<void> attempt(UpdateAsset asset, quint64 generation);
    QCoro::Task<void> installSteps();

    std::unique_ptr<UpdateBackend> backend_;
    AccountProxyClient* client_;
    QuitAction quit_;
    QuitCheck quitCheck_;
    QString currentVersion_;
    qint64 currentBuild_;
    QTimer checkTimer_;

    bool initialized_ = false;
    bool checking_ = false;
    bool downloading_ = false;
    bool installing_ = false;
    bool downloaded_ = false;
    std::optional<QString> failure_;
    std::optional<UpdateRelease> release_;
    std::optional<UpdateAsset> asset_;
    std::optional<QDateTime> checkedAt_;
    qint64 received_ = 0;
    qint64 total_ = 0;
    quint64 downloadGeneration_ = 0;
    QPointer<ServiceAbort> abortSignal_;
    // Download runs take turns, so that a new run starts only after an
    // older, cancelled one has finished its last write.
    SerialChain downloads_;
};

}  // namespace quorvel
