#include "runtime/engine/desktop_engine.h"

#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "routing/config/desktop_config.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/diagnostics/startup_failure.h"
#include "runtime/engine/core_process.h"
#include "runtime/engine/core_support.h"
#include "runtime/launcher/launcher_files.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

using std::chrono::milliseconds;

// The launcher's output is kept as raw bytes a little longer than the text
// limit, so that the last 16384 characters survive multi-byte letters.
constexpr qsizetype kLauncherOutputChars = 16384;
// The core's reason for refusing a document, beside the document.
constexpr char kCheckErrorFile[] = "/check.err";
constexpr qsizetype kLauncherOutputBytes = 4 * kLauncherOutputChars;

QString coreApiUnavailable() { return QStringLiteral("Core API unavailable"); }

Json probeRecord(const char* action, bool counts) {
    Json event = Json::object();
    event["event"] = "probe";
    event["action"] = action;
    event["result"] = counts ? "failure" : "deferred";
    return event;
}

// Runs a sample that nobody waits for; whatever escapes it is dropped.
QCoro::Task<void> detachedSample(QPointer<DesktopEngine> engine, QCoro::Task<void> sample) {
    try {
        co_await std::move(sample);
    } catch (...) {
    }
    Q_UNUSED(engine);
}

}  // namespace

// ---- life -------------------------------------------------------------------

DesktopEngine::DesktopEngine(QObject* parent) : DesktopEngine(DesktopEngineOptions{}, parent) {}

DesktopEngine::DesktopEngine(DesktopEngineOptions options, QObject* parent)
    : VpnEngine(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)),
      probeUrl_(settings().probeUrl) {
    // The control API lives on 127.0.0.1: never through a proxy.
    network_->setProxy(QNetworkProxy::NoProxy);
}

DesktopEngine::~DesktopEngine() {
    closed_ = true;
    ++generation_;
    stopSampling();
    if (stateFolder_) {
        const LauncherFiles files{*stateFolder_};
        writeStateFile(files.stop(), QByteArrayLiteral("stop"));
        bool ended = true;
        if (launcher_ && launcher_->state() != QProcess::NotRunning)
            ended = launcher_->waitForFinished(int(timing().launcherStopWait.count()));
        if (ended) QDir(*stateFolder_).removeRecursively();
    }
    // Pending control API calls end here, while the engine is still whole;
    // their callers see a newer generation and stop.
    for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) reply->abort();
    delete network_;
    network_ = nullptr;
}

std::unique_ptr<DesktopEngine> createEngine(QObject* parent) { return std::make_unique<DesktopEngine>(parent); }

QCoro::Task<void> DesktopEngine::initialize() {
    network_->setProxy(QNetworkProxy::NoProxy);
    co_return;
}

void DesktopEngine::publish(const VpnUpdate& update) {
    if (!closed_) emit updated(update);
}

qint64 DesktopEngine::launcherProcessId() const { return launcher_ ? launcher_->processId() : 0; }

QString DesktopEngine::launcherOutput() const {
    const QString text = decodeLossy(launcherBytes_);
    return text.size() > kLauncherOutputChars ? text.right(kLauncherOutputChars) : text;
}

bool DesktopEngine::sampleTimerActive() const { return sampleTimer_ && sampleTimer_->isActive(); }

// ---- the core program --------------------------------------------------------

QCoro::Task<QString> DesktopEngine::findBundledCore() { co_return findBundledCorePath(); }

QCoro::Task<bool> DesktopEngine::supportsSubmarine() {
    const QString core = findBundledCorePath();
    const QStringList arguments{QStringLiteral("version")};
    const auto outcome = co_await runToEnd(core, arguments, timing().coreVersion);
    if (!outcome || !outcome->normalExit || outcome->exitCode != 0) co_return false;
    co_return submarineVersion(decodeLossy(outcome->standardOutput));
}

QCoro::Task<bool> DesktopEngine::supportsSubmarineHTTP2() {
    const QString core = findBundledCorePath();
    const QStringList arguments{QStringLiteral("version")};
    const auto outcome = co_await runToEnd(core, arguments, timing().coreVersion);
    if (!outcome || !outcome->normalExit || outcome->exitCode != 0) co_return false;
    co_return submarineHTTP2Version(decodeLossy(outcome->standardOutput));
}

QCoro::Task<void> DesktopEngine::requireSupportedCore(QString core) {
    const QFileInfo info(core);
    if (coreChecked_ && coreChecked_->path == core && coreChecked_->modified == info.lastModified() &&
        coreChecked_->size == info.size())
        co_return;
    co_await requireCoreVersion(core);
    coreChecked_ = CheckedCore{core, info.lastModified(), info.size()};
}

// ---- connect ----------------------------------------------------------------

void DesktopEngine::startLauncher(const QString& corePath) {
    launcherBytes_.clear();
    launcherExited_ = false;
    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::MergedChannels);
    launcher_ = process;
    QObject::connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray chunk = process->readAllStandardOutput();
        if (launcher_ != process) return;
        launcherBytes_.append(chunk);
        if (launcherBytes_.size() > kLauncherOutputBytes) launcherBytes_.remove(0, launcherBytes_.size() - kLauncherOutputBytes);
    });
    auto ended = [this, process] {
        if (launcher_ == process) launcherExited_ = true;
    };
    QObject::connect(process, &QProcess::finished, this, ended);
    QObject::connect(process, &QProcess::errorOccurred, this, [process, ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && process->state() == QProcess::NotRunning) ended();
    });

    LauncherSetup setup;
    setup.stateFolder = *stateFolder_;
    setup.corePath = corePath;
    setup.applicationPid = options_.watchedProcessId > 0 ? options_.watchedProcessId : QCoreApplication::applicationPid();
    setup.poll = timing().launcherPoll;
    startLauncherProcess(*process, launcherCommand(setup, options_.launcher));
}

QCoro::Task<void> DesktopEngine::connect(ServerProfile profile, RoutingPolicy policy) {
    QPointer<DesktopEngine> self(this);
    // The attempt's generation is taken before the previous core is stopped:
    // a disconnect (or a newer connect) during that wait ends this attempt.
    const int attempt = ++generation_;
    if (!keepLauncher_ || !stateFolder_ || !launcher_ || launcherExited_) {
        co_await endLauncher();
    } else {
        co_await pauseLauncher();
    }
    if (!self || !current(attempt)) co_return;

    const QString core = findBundledCorePath();
    co_await requireSupportedCore(core);
    if (!self || !current(attempt)) co_return;
    apiPort_ = freeLocalPort();
    apiSecret_ = newApiSecret();
    if (!stateFolder_) {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quorvel-XXXXXX"));
        if (!folder.isValid()) throw std::runtime_error("cannot create the engine's state folder");
        folder.setAutoRemove(false);
        stateFolder_ = folder.path();
    }
    const QString folder = *stateFolder_;
    const LauncherFiles files{folder};

    CancellationTest cancelled = [self, attempt] { return !self || self->generation_ != attempt; };
    const bool submarine = profile.protocolType() == QLatin1String("submarine");
    const RoutingProbes probes = options_.routingProbes ? *options_.routingProbes : RoutingProbes::system();
    const DesktopRouting routing = co_await prepareDesktopRouting(policy.country(), folder, cancelled, policy.directSites(),
                                                                  submarine, probes, options_.routingStore);
    if (!self || !current(attempt)) co_return;

    Json config = desktopConfig(profile, apiPort_, routing, apiSecret_);
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    if (options_.testLocalInboundPort > 0) {
        for (Json& inbound : config["inbounds"]) {
            if (inbound.value("type", "") != "tun") continue;
            Json mixed = Json::object();
            mixed["type"] = "mixed";
            mixed["tag"] = inbound.value("tag", "tun-in");
            mixed["listen"] = "127.0.0.1";
            mixed["listen_port"] = options_.testLocalInboundPort;
            inbound = std::move(mixed);
        }
    }
#endif
    if (!writeStateFile(files.config(), compactJsonBytes(config)))
        throw std::runtime_error("cannot write the core configuration");

    const QStringList checkArguments{QStringLiteral("check"), QStringLiteral("-c"), files.config()};
    const auto check = co_await runToEnd(core, checkArguments, timing().coreCheck, true);
    if (!self || !current(attempt)) co_return;
    if (!check || !check->normalExit || check->exitCode != 0) {
        // The core's own reason stays beside the document for whoever looks
        // into the state folder; the user gets the fixed text.
        lastCoreRejection_ = check ? coreErrorLine(decodeLossy(check->standardOutput)) : QStringLiteral("no answer in time");
        writeStateFile(folder + QLatin1String(kCheckErrorFile), lastCoreRejection_.toUtf8() + '\n');
        throw coreRejectedError();
    }

    VpnUpdate connecting = VpnUpdate::connecting();
    connecting.message = allowVpnPromptMessage();
    publish(connecting);

    writeStateFile(files.run(), QByteArrayLiteral("run"));
    if (!launcher_) startLauncher(core);

    const auto deadline = Clock::now() + timing().coreReady;
    bool apiAnswered = false;
    bool coreStopped = false;
    while (Clock::now() < deadline && current(attempt) && !launcherExited_) {
        bool versionAnswered = true;
        try {
            co_await _api(QStringLiteral("/version"), timing().coreApi);
        } catch (...) {
            versionAnswered = false;
        }
        if (!self) co_return;
        if (versionAnswered) {
            std::optional<qint64> delay;
            try {
                delay = co_await _probeDelay();
            } catch (...) {
            }
            if (!self || !current(attempt)) co_return;
            if (delay) {
                lastSampleAt_.reset();
                lastProbeAt_ = Clock::now();
                health_.reset();
                previousDownloadTotal_ = 0;
                previousUploadTotal_ = 0;
                VpnUpdate connected = VpnUpdate::withPhase(VpnPhase::connected);
                connected.delay = *delay;
                publish(connected);
                startSampling(attempt);
                co_return;
            }
            apiAnswered = true;
            break;
        }
        if (!QFile::exists(files.run()) && readLauncherStatus(files) == QLatin1String(launcher_status::paused)) {
            coreStopped = true;
            break;
        }
        co_await QCoro::sleepFor(timing().coreReadyPoll);
        if (!self) co_return;
    }
    if (!current(attempt)) co_return;

    const QString log = QStringList{launcherOutput(), readLauncherError(files), readStateFileTail(files.coreLog()),
                                    readStateFileTail(files.coreError())}
                            .join(QLatin1Char('\n'));
    const QString status = readLauncherStatus(files);
    if (launcherExited_) coreStopped = true;
    const QString message = startupFailureMessage(apiAnswered, coreStopped, status, log, profile.protocolType());

    co_await stopCore();
    if (!self) co_return;
    throw VpnFailure(message);
}

// ---- stopping ---------------------------------------------------------------

QCoro::Task<void> DesktopEngine::stopCore() {
    if (keepLauncher_) {
        co_await pauseForRotation();
    } else {
        co_await disconnect();
    }
}

QCoro::Task<void> DesktopEngine::pauseForRotation() {
    ++generation_;
    co_await pauseLauncher();
}

QCoro::Task<void> DesktopEngine::pauseLauncher() {
    QPointer<DesktopEngine> self(this);
    if (keepLauncher_ && stateFolder_ && launcher_ && !launcherExited_) {
        stopSampling();
        lastProbeAt_.reset();
        health_.reset();
        const QString folder = *stateFolder_;
        const LauncherFiles files{folder};
        QFile::remove(files.run());
        const auto deadline = Clock::now() + timing().launcherPauseWait;
        while (Clock::now() < deadline) {
            if (readLauncherStatus(files) == QLatin1String(launcher_status::paused)) {
                publish(VpnUpdate::disconnected());
                co_return;
            }
            co_await QCoro::sleepFor(timing().launcherPausePoll);
            if (!self) co_return;
            if (stateFolder_ != folder || launcherExited_) break;
        }
    }
    co_await endLauncher();
}

QCoro::Task<void> DesktopEngine::disconnect() {
    ++generation_;
    co_await endLauncher();
}

QCoro::Task<void> DesktopEngine::endLauncher() {
    QPointer<DesktopEngine> self(this);
    lastProbeAt_.reset();
    health_.reset();
    stopSampling();

    const std::optional<QString> folder = std::exchange(stateFolder_, std::nullopt);
    const QPointer<QProcess> launcher = std::exchange(launcher_, nullptr);
    if (folder) writeStateFile(LauncherFiles{*folder}.stop(), QByteArrayLiteral("stop"));
    bool ended = true;
    if (launcher && launcher->state() != QProcess::NotRunning) {
        ended = co_await qCoro(launcher.data()).waitForFinished(timing().launcherStopWait);
        if (!ended && launcher) ended = launcher->state() == QProcess::NotRunning;
    }
    if (folder && ended) QDir(*folder).removeRecursively();
    if (launcher) {
        if (launcher->state() == QProcess::NotRunning) {
            launcher->deleteLater();
        } else {
            // Left to end on its own; the folder stays with it.
            QProcess* raw = launcher.data();
            QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
        }
    }
    if (!self) co_return;
    publish(VpnUpdate::disconnected());
}

// ---- control API, probes, samples --------------------------------------------

QCoro::Task<Json> DesktopEngine::_api(QString path, milliseconds timeout) {
    Json answer = co_await _get(controlApiRequest(apiPort_, apiSecret_, path, timeout));
    co_return answer;
}

QCoro::Task<Json> DesktopEngine::_get(QNetworkRequest request) {
    if (closed_ || !network_) throw Error(coreApiUnavailable());
    QNetworkReply* reply = network_->get(request);
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 || reply->error() != QNetworkReply::NoError) throw Error(coreApiUnavailable());
    // The parser takes the bytes as they came: it refuses text that is not
    // UTF-8 (and skips a leading byte order mark) by itself.
    const QByteArray body = reply->readAll();
    std::optional<Json> answer = tryParseJson(std::string_view(body.constData(), size_t(body.size())));
    if (!answer || !answer->is_object()) throw Error(coreApiUnavailable());
    Json result = std::move(*answer);
    co_return result;
}

QCoro::Task<qint64> DesktopEngine::_probeDelay() {
    QPointer<DesktopEngine> self(this);
    const QStringList targets{probeUrl_, settings().traceUrl};
    for (const QString& target : targets) {
        Json answer;
        bool answered = true;
        try {
            answer = co_await _api(delayProbePath(target), timing().probeRequest);
        } catch (...) {
            answered = false;
        }
        if (!self) break;
        if (!answered) continue;
        const auto delay = answer.find("delay");
        if (delay != answer.end() && delay->is_number()) {
            const qint64 value = delay->is_number_float() ? qint64(delay->get<double>()) : delay->get<qint64>();
            co_return value;
        }
    }
    throw Error(probeFailedMessage());
}

void DesktopEngine::startSampling(int generation) {
    stopSampling();
    // The same request every second: made once per connection.
    sampleRequest_ = controlApiRequest(apiPort_, apiSecret_, QStringLiteral("/connections"), timing().coreApi);
    sampleTimer_ = std::make_unique<QTimer>();
    sampleTimer_->setInterval(timing().sampling);
    QObject::connect(sampleTimer_.get(), &QTimer::timeout, this, [this, generation] {
        detachedSample(QPointer<DesktopEngine>(this), _sample(generation));
    });
    sampleTimer_->start();
}

void DesktopEngine::stopSampling() {
    if (sampleTimer_) sampleTimer_->stop();
    sampleTimer_.reset();
}

QCoro::Task<void> DesktopEngine::_sample(int generation) {
    if (sampling_ || !current(generation)) co_return;
    sampling_ = true;
    QPointer<DesktopEngine> self(this);
    const auto clear = qScopeGuard([self] {
        if (self) self->sampling_ = false;
    });

    Json answer;
    bool failed = false;
    try {
        answer = co_await _get(sampleRequest_);
    } catch (...) {
        failed = true;
    }
    if (!self || !current(generation)) co_return;

    if (!failed) {
        const auto connections = answer.find("connections");
        health_.observeConnections(connections != answer.end() ? *connections : Json(), Clock::now());

        if (!lastProbeAt_ || Clock::now() - *lastProbeAt_ >= timing().healthProbe) {
            lastProbeAt_ = Clock::now();
            bool probed = true;
            try {
                co_await _probeDelay();
            } catch (...) {
                probed = false;
            }
            if (!self || !current(generation)) co_return;
            if (probed) {
                health_.successfulProbe();
            } else {
                const bool counts = health_.failedProbe(Clock::now());
                recordVpnDiagnostic(probeRecord("transport_health", counts));
                if (counts) {
                    co_await stopCore();
                    if (!self) co_return;
                    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
                    lost.message = connectionCheckFailedMessage();
                    lost.recoverable = true;
                    publish(lost);
                    co_return;
                }
            }
        }

        try {
            const qint64 uploadTotal = counterValue(answer, "uploadTotal");
            const qint64 downloadTotal = counterValue(answer, "downloadTotal");
            const auto at = Clock::now();
            double seconds = 1.0;
            if (lastSampleAt_) {
                const auto ms = std::chrono::duration_cast<milliseconds>(at - *lastSampleAt_).count();
                seconds = std::max(0.001, double(ms) / 1000.0);
            }
            VpnUpdate sample = VpnUpdate::withPhase(VpnPhase::connected);
            sample.download = trafficRate(downloadTotal, previousDownloadTotal_, seconds);
            sample.upload = trafficRate(uploadTotal, previousUploadTotal_, seconds);
            sample.downloadTotal = downloadTotal;
            sample.uploadTotal = uploadTotal;
            publish(sample);
            previousDownloadTotal_ = downloadTotal;
            previousUploadTotal_ = uploadTotal;
            lastSampleAt_ = at;
            co_return;
        } catch (...) {
            failed = true;
        }
    }

    if (!current(generation)) co_return;
    const bool counts = health_.failedApi();
    recordVpnDiagnostic(probeRecord("core_api", counts));
    if (!counts && !launcherExited_) co_return;
    co_await stopCore();
    if (!self) co_return;
    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
    lost.message = coreStoppedMessage();
    lost.recoverable = true;
    publish(lost);
}

}  // namespace quorvel
