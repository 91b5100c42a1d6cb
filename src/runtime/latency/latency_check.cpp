#include "runtime/latency/latency_check.h"

#include "common/bounded_log.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "routing/config/latency_config.h"
#include "runtime/engine/core_process.h"
#include "runtime/engine/core_support.h"
#include "runtime/helper/listener_owner.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace quorvel {

namespace {

using namespace std::chrono_literals;

// The delay in a "/proxies/{tag}/delay" answer; none for a failed or timed
// out test (503, 504) and anything that is not a positive number.
std::optional<qint64> delayOf(int status, const QByteArray& body) {
    if (status != 200) return std::nullopt;
    const std::optional<Json> answer = tryParseJson(body);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto delay = answer->find("delay");
    if (delay == answer->end() || !delay->is_number()) return std::nullopt;
    const double value = delay->get<double>();
    if (!(value >= 1) || value > 1e9) return std::nullopt;
    return qint64(value);
}

}  // namespace

LatencyCheck::LatencyCheck(QObject* parent)
    : QObject(parent), limit_(new QTimer(this)), poll_(new QTimer(this)) {
    constexpr int kConnectionsPerManager = 6;  // Qt's own limit per host
    for (int i = 0; i < (kLatencyParallel + kConnectionsPerManager - 1) / kConnectionsPerManager; ++i) {
        auto* network = new QNetworkAccessManager(this);
        // The control API lives on 127.0.0.1: never through a proxy.
        network->setProxy(QNetworkProxy::NoProxy);
        networks_.push_back(network);
    }
    poll_->setSingleShot(true);
    QObject::connect(poll_, &QTimer::timeout, this, &LatencyCheck::pollEnded);
    limit_->setSingleShot(true);
    QObject::connect(limit_, &QTimer::timeout, this, [this] {
        if (running_) finish(generation_);
    });
}

LatencyCheck::~LatencyCheck() {
    closed_ = true;
    stop();
}

QString LatencyCheck::failedMessage() { return QStringLiteral("Не удалось проверить задержку."); }

qint64 LatencyCheck::coreProcessId() const { return core_ ? core_->processId() : 0; }

QString LatencyCheck::coreFolder() const { return folder_ ? folder_->path() : QString(); }

QCoro::Task<void> LatencyCheck::run(QList<LatencyTarget> targets) {
    // A running check ends here; its run() returns on its own.
    stop();
    const int check = ++generation_;
    results_.clear();
    error_.reset();
    next_ = 0;
    running_ = true;
    limit_->start(timing().latencyCheck);
    emit changed();
    co_await start(check, std::move(targets));
}

QCoro::Task<void> LatencyCheck::start(int check, QList<LatencyTarget> targets) {
    QPointer<LatencyCheck> self(this);
    if (targets.isEmpty()) {
        finish(check);
        co_return;
    }

    // The core the tunnel would run, under the same version gate.
    QString core;
    std::optional<QString> refused;
    try {
        core = findBundledCorePath();
        co_await requireCoreVersion(core);
    } catch (const Error& e) {
        refused = e.message();
    } catch (...) {
        refused = failedMessage();
    }
    if (!self || !current(check)) co_return;
    if (refused) {
        fail(check, *refused);
        co_return;
    }

    folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorvel-latency-XXXXXX"));
    port_ = freeLocalPort();
    secret_ = newApiSecret();
    QList<Json> outbounds;
    outbounds.reserve(targets.size());
    for (const LatencyTarget& target : targets) outbounds.append(target.outbound);
    const QString config = folder_->isValid() ? folder_->filePath(QStringLiteral("config.json")) : QString();
    if (config.isEmpty() || port_ == 0 ||
        !writeCoreFile(config, compactJsonBytes(latencyConfig(outbounds, port_, secret_)))) {
        fail(check, failedMessage());
        co_return;
    }

    auto* process = new QProcess(this);
    core_ = process;
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
    process->setWorkingDirectory(folder_->path());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Read through the pipe and kept bounded: a file handed to the core
    // would grow with every failed test for as long as the core runs.
    keepProcessOutput(process, folder_->filePath(QStringLiteral("core.log")));
    // A core that ends (or never starts) while the check runs ends the check.
    QObject::connect(process, &QProcess::finished, this, [this, check] { fail(check, failedMessage()); });
    QObject::connect(process, &QProcess::errorOccurred, this, [this, check](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) fail(check, failedMessage());
    });
    process->start(core, {QStringLiteral("run"), QStringLiteral("-c"), config, QStringLiteral("-D"), folder_->path(),
                           QStringLiteral("--disable-color")});
    if (!current(check)) co_return;

    const auto deadline = std::chrono::steady_clock::now() + timing().latencyCoreReady;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // The secret goes only to a listener of this core: a program that
        // took the port first is never asked.
        const auto owner = helper::listenerOwnerSupported() && core_
                               ? helper::listenerOwner(core_->processId(), port_)
                               : helper::ListenerOwner::process;
        if (owner == helper::ListenerOwner::other) break;
        std::pair<int, QByteArray> answer(0, QByteArray());
        if (owner == helper::ListenerOwner::process) answer = co_await api(QStringLiteral("/version"), timing().coreApi);
        if (!self || !current(check)) co_return;
        if (answer.first == 200) {
            ready = true;
            break;
        }
        poll_->start(timing().coreReadyPoll);
        co_await qCoro(this, &LatencyCheck::pollEnded);
        if (!self || !current(check)) co_return;
    }
    if (!ready) {
        fail(check, failedMessage());
        co_return;
    }

    std::vector<QCoro::Task<void>> workers;
    const qsizetype parallel = std::min<qsizetype>(kLatencyParallel, targets.size());
    for (qsizetype i = 0; i < parallel; ++i) workers.push_back(probeNext(check, targets, int(i)));
    for (QCoro::Task<void>& worker : workers) co_await std::move(worker);
    if (!self) co_return;
    finish(check);
}

QCoro::Task<void> LatencyCheck::probeNext(int check, QList<LatencyTarget> targets, int worker) {
    QPointer<LatencyCheck> self(this);
    const QString url = settings().probeUrl;
    while (self && current(check) && next_ < targets.size()) {
        const qsizetype index = next_++;
        const auto limit = timing().latencyProbe;
        // The request outlasts the core's own limit, so that the core's
        // "Timeout" answer arrives rather than a cut connection.
        const auto answer = co_await api(delayProbePath(latencyTag(index), url, limit), limit + 2s, worker);
        if (!self || !current(check)) co_return;
        if (answer.first == 0) {
            // The core answers every delay test, even a failed one: no answer
            // at all may mean that the core itself has gone.
            const auto alive = co_await api(QStringLiteral("/version"), timing().coreApi, worker);
            if (!self || !current(check)) co_return;
            if (alive.first != 200) {
                fail(check, failedMessage());
                co_return;
            }
        }
        results_.insert(targets[index].key, delayOf(answer.first, answer.second));
        emit changed();
    }
}

QCoro::Task<std::pair<int, QByteArray>> LatencyCheck::api(QString path, std::chrono::milliseconds limit, int worker) {
    QNetworkAccessManager* network = networks_[size_t(worker) % networks_.size()];
    QNetworkReply* reply = network->get(controlApiRequest(port_, secret_, path, limit));
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply;
    // An HTTP error status still counts as an answer; a cut or aborted
    // request does not.
    const auto error = reply->error();
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        co_return std::pair<int, QByteArray>(0, QByteArray());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    co_return std::pair<int, QByteArray>(status, reply->readAll());
}

void LatencyCheck::stop() {
    ++generation_;
    running_ = false;
    limit_->stop();
    // A start waiting between two looks at its core resumes now and sees the
    // newer generation.
    if (poll_->isActive()) {
        poll_->stop();
        emit pollEnded();
    }
    // Pending requests end now; their coroutines see the newer generation.
    for (QNetworkAccessManager* network : networks_)
        for (QNetworkReply* reply : network->findChildren<QNetworkReply*>())
            if (reply->isRunning()) reply->abort();
    if (QProcess* process = core_.data()) {
        core_ = nullptr;
        QObject::disconnect(process, nullptr, this, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(3000);
        }
        // Later, not now: a check can end inside one of the process's own
        // signals (it failed to start), and the process goes on using
        // itself after that signal returns.
        process->deleteLater();
    }
    folder_.reset();
}

void LatencyCheck::fail(int check, const QString& message) {
    if (!current(check)) return;
    stop();
    error_ = message;
    emit changed();
}

void LatencyCheck::finish(int check) {
    if (!current(check)) return;
    stop();
    emit changed();
}

void LatencyCheck::cancel() {
    if (!running_) return;
    stop();
    emit changed();
}

void LatencyCheck::clear() {
    const bool had = running_ || !results_.isEmpty() || error_;
    stop();
    results_.clear();
    error_.reset();
    if (had) emit changed();
}

}  // namespace quorvel
