#pragma once

#include "routing/assets/routing_assets.h"
#include "runtime/engine/transport_health.h"
#include "runtime/engine/vpn_engine.h"
#include "runtime/helper/helper_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace quorvel {

// What the engine may be given instead of the real system (tests and the
// demo; the application uses the defaults).
struct DesktopEngineOptions {
    // The network probes of the routing preparation (default: the system's).
    std::optional<RoutingProbes> routingProbes;
    // The routing asset store (default: the installation's).
    std::optional<RoutingAssetStore> routingStore;
    // How the helper gets administrator rights.
    HelperStartOptions helper;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    // Tests only: the document's TUN inbound becomes a mixed (HTTP and
    // SOCKS) inbound on 127.0.0.1 at this port, so the real core runs the
    // whole tunnel document without creating an adapter or touching routes.
    int testLocalInboundPort = 0;
#endif
};

// Runs the proxy core for the tunnel through the root helper, which the
// engine starts once (one elevation prompt a session) and keeps until it is
// destroyed. The application sends the helper each attempt's document with
// its rule sets and never writes anything root reads; the core's control API
// is used only once the helper has seen the core itself listen on its port,
// proves the tunnel, and is sampled once a second while connected. Every
// state change is reported through updated().
class DesktopEngine : public VpnEngine {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit DesktopEngine(QObject* parent = nullptr);
    explicit DesktopEngine(DesktopEngineOptions options, QObject* parent = nullptr);
    // Ends the helper (which stops its core and removes what it set up) and
    // waits briefly for it; no report is published any more.
    ~DesktopEngine() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> supportsSubmarine() override;
    QCoro::Task<bool> supportsSubmarineHTTP2() override;
    QCoro::Task<void> connect(ServerProfile profile, RoutingPolicy policy) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> pauseForRotation() override;
    // The helper lives for the whole session either way; a rotation only
    // stops the core.
    void setKeepLauncher(bool keep) override { keepLauncher_ = keep; }
    bool keepLauncher() const { return keepLauncher_; }
    void setProtection(Protection protection) override { protection_ = std::move(protection); }
    QCoro::Task<void> applyProtection() override;
    QCoro::Task<void> releaseProtection(bool leftOver) override;
    bool protectionHeld() const override { return heldProtection_.has_value(); }
    QString protectionFailure() const override { return blockFailure_; }
    void checkNow() override;

    // The absolute path of the core executable, searched again on every call.
    QCoro::Task<QString> findBundledCore();

    // State, for the diagnostics screen and tests.
    const std::optional<QString>& stateFolder() const { return stateFolder_; }
    bool hasHelper() const { return helper_ != nullptr; }
    bool helperEnded() const { return helper_ && helper_->ended(); }
    qint64 helperProcessId() const { return helper_ ? helper_->processId() : 0; }
    // The running core's process id (0 when none runs).
    qint64 coreProcessId() const { return corePid_; }
    // The core's output lines and the helper's own complaints, the last
    // 16384 characters.
    QString coreOutput() const;
    int generation() const { return generation_; }
    bool sampling() const { return sampling_; }
    bool sampleTimerActive() const;
    int apiPort() const { return apiPort_; }
    const QString& probeUrl() const { return probeUrl_; }
    const TransportHealth& health() const { return health_; }
    // The core's own first error line of the last refused document (also
    // kept as "check.err" in the state folder until it is removed), or the
    // helper's reason for refusing one.
    const QString& lastCoreRejection() const { return lastCoreRejection_; }

private:
    // Control API call: GET on 127.0.0.1, the answer as a JSON object. Throws
    // Error "Core API unavailable" for any other status or a failure.
    QCoro::Task<Json> _api(QString path, std::chrono::milliseconds timeout);
    // The same for a request made beforehand.
    QCoro::Task<Json> _get(QNetworkRequest request);
    // Delay through the outbound "proxy": the connectivity-check endpoint,
    // then the trace endpoint. Throws Error "Сервер не ответил." when both fail.
    QCoro::Task<qint64> _probeDelay();
    // One traffic sample and, every timing().healthProbe, a health probe.
    QCoro::Task<void> _sample(int generation);

    // Throws CoreError when the core does not run ("core_unusable") or is not
    // of the version the documents are written for ("core_version"). A core
    // that passed is not asked again until its file changes.
    QCoro::Task<void> requireSupportedCore(QString core);
    // Starts the helper when none runs, first installing a copy root may
    // run for a folder installation (with the user's consent); throws
    // CoreError ("helper_missing") when no helper may run as root.
    QCoro::Task<void> ensureHelper(QString corePath, int attempt);
    // Takes the helper's waiting events into the engine's state.
    void takeEvents();
    // Asks the helper for the block of protection_ and waits for its answer
    // until the deadline; a refusal is kept in blockFailure_.
    QCoro::Task<void> holdBlock(Clock::time_point deadline);
    // Asks the helper to lift the block and waits for its answer.
    QCoro::Task<void> liftBlock(Clock::time_point deadline);
    // Waits for the next event of the helper (or its end) until the deadline.
    QCoro::Task<void> nextEvent(Clock::time_point deadline);
    void startSampling(int generation);
    void stopSampling();
    // Stops the running core and waits for the helper to say so.
    QCoro::Task<void> haltCore();
    // After a failure: pauseForRotation when the flow keeps going, else
    // disconnect.
    QCoro::Task<void> stopCore();
    // pauseForRotation's and disconnect's work without a new generation.
    QCoro::Task<void> pauseConnection();
    QCoro::Task<void> endConnection();
    void publish(const VpnUpdate& update);
    bool current(int generation) const { return generation_ == generation; }

    DesktopEngineOptions options_;
    QNetworkAccessManager* network_ = nullptr;
    QString probeUrl_;
    std::optional<QString> stateFolder_;
    std::unique_ptr<HelperClient> helper_;
    bool keepLauncher_ = false;
    Protection protection_;
    // The block the helper said it holds; what it said when it could not.
    std::optional<Protection> heldProtection_;
    std::optional<Protection> askedProtection_;
    bool blockAnswered_ = false;
    QString blockFailure_;
    int generation_ = 0;
    int apiPort_ = 0;
    QString apiSecret_;
    // What the helper said of the current core.
    qint64 corePid_ = 0;
    bool apiListening_ = false;
    bool coreStopped_ = false;
    QString helperRefusal_;
    QString helperFailure_;
    QStringList outputLines_;
    qsizetype outputChars_ = 0;
    std::unique_ptr<QTimer> sampleTimer_;
    QNetworkRequest sampleRequest_;
    TransportHealth health_;
    bool sampling_ = false;
    std::optional<Clock::time_point> lastSampleAt_;
    std::optional<Clock::time_point> lastProbeAt_;
    qint64 previousDownloadTotal_ = 0;
    qint64 previousUploadTotal_ = 0;
    bool closed_ = false;
    QString lastCoreRejection_;
    struct CheckedCore {
        QString path;
        QDateTime modified;
        qint64 size = 0;
    };
    std::optional<CheckedCore> coreChecked_;
};

// The document as the helper runs it: every local rule set named by its
// file name (the core's working folder is the helper's own), and the files'
// bytes (Base64) by those names. Throws std::runtime_error when a rule set
// cannot be read.
std::pair<Json, Json> helperDocument(Json document);

// The one engine of the application.
std::unique_ptr<DesktopEngine> createEngine(QObject* parent = nullptr);

}  // namespace quorvel
