#pragma once

#include "routing/assets/routing_assets.h"
#include "runtime/engine/transport_health.h"
#include "runtime/engine/vpn_engine.h"
#include "runtime/launcher/launcher_start.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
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
    // The process the launcher watches (0: this application).
    qint64 watchedProcessId = 0;
    // How the launcher gets administrator rights.
    LauncherStartOptions launcher;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    // Tests only: the document's TUN inbound becomes a mixed (HTTP and
    // SOCKS) inbound on 127.0.0.1 at this port, so the real core runs the
    // whole tunnel document without creating an adapter or touching routes.
    int testLocalInboundPort = 0;
#endif
};

// Runs the proxy core for the tunnel through an elevated launcher that
// survives between attempts when the connection flow asks for it. The
// application and the launcher talk only through files in a private state
// folder; the core's control API proves the tunnel and is sampled once a
// second while connected. Every state change is reported through updated().
class DesktopEngine : public VpnEngine {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    explicit DesktopEngine(QObject* parent = nullptr);
    explicit DesktopEngine(DesktopEngineOptions options, QObject* parent = nullptr);
    // Tells a live launcher to stop and waits briefly for it; no report is
    // published any more.
    ~DesktopEngine() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> supportsSubmarine() override;
    QCoro::Task<bool> supportsSubmarineHTTP2() override;
    QCoro::Task<void> connect(ServerProfile profile, RoutingPolicy policy) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> pauseForRotation() override;
    void setKeepLauncher(bool keep) override { keepLauncher_ = keep; }
    bool keepLauncher() const { return keepLauncher_; }

    // The absolute path of the core executable, searched again on every call.
    QCoro::Task<QString> findBundledCore();

    // State, for the diagnostics screen and tests.
    const std::optional<QString>& stateFolder() const { return stateFolder_; }
    bool hasLauncher() const { return launcher_ != nullptr; }
    bool launcherExited() const { return launcherExited_; }
    qint64 launcherProcessId() const;
    // What the launcher process wrote, its last 16384 characters.
    QString launcherOutput() const;
    int generation() const { return generation_; }
    bool sampling() const { return sampling_; }
    bool sampleTimerActive() const;
    int apiPort() const { return apiPort_; }
    const QString& probeUrl() const { return probeUrl_; }
    const TransportHealth& health() const { return health_; }
    // The core's own first error line of the last refused document (also
    // kept as "check.err" in the state folder until it is removed).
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
    void startLauncher(const QString& corePath);
    void startSampling(int generation);
    void stopSampling();
    // pauseForRotation when the launcher is kept, else disconnect.
    QCoro::Task<void> stopCore();
    // The work of disconnect and pauseForRotation without a new generation:
    // connect takes its own before it stops the previous core.
    QCoro::Task<void> endLauncher();
    QCoro::Task<void> pauseLauncher();
    void publish(const VpnUpdate& update);
    bool current(int generation) const { return generation_ == generation; }

    DesktopEngineOptions options_;
    QNetworkAccessManager* network_ = nullptr;
    QString probeUrl_;
    std::optional<QString> stateFolder_;
    QPointer<QProcess> launcher_;
    bool launcherExited_ = false;
    QByteArray launcherBytes_;
    bool keepLauncher_ = false;
    int generation_ = 0;
    int apiPort_ = 0;
    QString apiSecret_;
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

// The one engine of the application.
std::unique_ptr<DesktopEngine> createEngine(QObject* parent = nullptr);

}  // namespace quorvel
