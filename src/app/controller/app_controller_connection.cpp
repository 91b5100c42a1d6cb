// The connection flow: starting, trying the candidates of the selected
// server, stopping, and following the engine's reports.
#include "app/controller/app_controller.h"

#include "app/controller/attempt_failures.h"
#include "app/controller/failure_kinds.h"
#include "routing/policy/country_detection_flight.h"
#include "routing/policy/routing_policy.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/engine/vpn_engine.h"

#include <QCoroSignal>

namespace quorvel {

namespace {
QString genericFailureMessage() {
    return QStringLiteral("Не удалось подключиться. Проверьте сервер, оплату и системное разрешение VPN.");
}
QString accessUnavailableMessage() { return QStringLiteral("Сервер доступа временно недоступен."); }
QString saveFailedMessage() {
    return QStringLiteral("Не удалось сохранить выбор протокола. Проверьте доступ к защищённому хранилищу.");
}


Json diagnosticEvent(const char* name) {
    Json e = Json::object();
    e["event"] = name;
    return e;
}
}  // namespace

bool AppController::coreCarries(const QString& protocol) const {
    if (protocol == QLatin1String("amneziawg") || protocol == QLatin1String("submarine")) return submarineSupported_;
    return true;
}

bool AppController::showsConnectionFailure() const {
    return update_.phase == VpnPhase::failed && error_ && update_.message && *error_ == *update_.message;
}

void AppController::clearConnectionFailure() {
    if (update_.phase != VpnPhase::failed) return;
    if (showsConnectionFailure()) error_.reset();
    update_ = VpnUpdate::disconnected();
}

void AppController::stage(const QString& name, const std::optional<QString>& protocol) {
    stage_ = name;
    stageProtocol_ = protocol;
    Json e = diagnosticEvent("stage");
    e["stage"] = toStd(name);
    e["protocol"] = protocol ? Json(toStd(*protocol)) : Json(nullptr);
    recordVpnDiagnostic(e);
}

QCoro::Task<void> AppController::toggle() {
    if (connectionRunning() || busy_ || attemptRunning_) co_await disconnect();
    else co_await startConnection();
}

QCoro::Task<void> AppController::startConnection(bool recovering) {
    if (attemptRunning_) {
        while (attemptRunning_) co_await qCoro(this, &AppController::attemptEnded);
        co_return;
    }
    const int generation = ++generation_;
    wanted_ = true;
    busy_ = true;
    halted_ = false;
    error_.reset();
    QString server;
    std::optional<QString> skip;
    if (recovering) {
        if (activeProfile_) {
            server = activeProfile_->serverKey();
            skip = activeProfile_->protocolType();
        }
    } else if (const auto group = selectedGroup()) {
        server = group->key();
    }
    update_ = VpnUpdate::connecting();
    attemptRunning_ = true;
    emit changed();

    co_await runAttempt(generation, server, skip);

    attemptRunning_ = false;
    if (generation_ == generation) {
        busy_ = false;
        waitingForRelease_ = false;
        emit changed();
    }
    emit attemptEnded();
}

QCoro::Task<void> AppController::runAttempt(int generation, QString server, std::optional<QString> skip) {
    std::exception_ptr failure;
    try {
        co_await attemptBody(generation, server, skip);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await failAttempt(generation, failure);
}

QCoro::Task<void> AppController::stopTransport() {
    if (!engine_) co_return;
    const auto group = activeProfile_ ? std::optional<QString>(activeProfile_->serverKey()) : std::nullopt;
    QString choice = QStringLiteral("auto");
    if (group) {
        const auto it = protocolChoices_.find(toStd(*group));
        if (it != protocolChoices_.end() && it->is_string()) choice = jsonText(*it);
    }
    const bool keep = choice == QLatin1String("auto") && wanted_;
    engine_->setKeepLauncher(keep);
    try {
        if (keep) co_await engine_->pauseForRotation();
        else co_await engine_->disconnect();
    } catch (...) {
        // A failed stop leaves nothing for the flow to do; the next start
        // stops the core again.
    }
}

QCoro::Task<void> AppController::attemptBody(int generation, QString server, std::optional<QString> skip) {
    stage(QStringLiteral("prepare"), std::nullopt);
    if (engineError_) throw StateError(*engineError_);
    if (expired()) throw StateError(QStringLiteral("Доступ закончился. Продлите его в личном кабинете."));
    const std::optional<ServerGroup> group = serverGroup(server);
    if (!group) throw StateError(QStringLiteral("Сначала добавьте подписку."));
    const auto choiceEntry = protocolChoices_.find(toStd(group->key()));
    const QString choice = choiceEntry != protocolChoices_.end() && choiceEntry->is_string() ? jsonText(*choiceEntry)
                                                                                              : QStringLiteral("auto");
    std::optional<QString> last;
    const auto lastEntry = lastProtocols_.find(toStd(group->key()));
    if (lastEntry != lastProtocols_.end() && lastEntry->is_string()) last = jsonText(*lastEntry);
    const QList<ServerProfile> offered = group->candidates(last, choice, skip);
    const bool autoChoice = choice == QLatin1String("auto");
    // A protocol the installed core cannot carry is never tried: its attempt
    // could only end in the core refusing the document, and in "auto" that
    // refusal would hide the real cause of the other candidates' failures.
    QList<ServerProfile> candidates;
    for (const ServerProfile& profile : offered)
        if (coreCarries(profile.protocolType())) candidates << profile;
    if (candidates.isEmpty()) {
        if (!offered.isEmpty()) throw StateError(autoChoice ? noCarriedProtocolMessage() : protocolNotCarriedMessage());
        if (autoChoice)
            throw StateError(QStringLiteral(
                "На выбранном сервере нет другого доступного протокола. Обновите подписку или подключитесь заново."));
        throw StateError(QStringLiteral("Выбранный протокол недоступен. Выберите другой протокол или «Авто»."));
    }

    stage(QStringLiteral("stop_previous"), std::nullopt);
    if (engine_) {
        engine_->setKeepLauncher(autoChoice && wanted_);
        if (autoChoice && wanted_) co_await engine_->pauseForRotation();
        else co_await engine_->disconnect();
    }

    stage(QStringLiteral("release_previous"), std::nullopt);
    co_await releaseAccess();

    if (!current(generation)) co_return;
    co_await countryDetection_->wait();

    std::optional<QString> country;
    if (routingMode_ == RoutingMode::automatic) {
        stage(QStringLiteral("detect_country"), std::nullopt);
        country = co_await detectCountry(false);
        if (!current(generation)) co_return;
        if (!country) throw StateError(countryDetectionFailedMessage());
    } else if (routingMode_ == RoutingMode::manual) {
        country = routingCountry_;
    }

    attemptCount_ = int(candidates.size());
    // Every candidate's failure, so that a failed "auto" attempt reports the
    // most telling of them rather than the last.
    QList<std::exception_ptr> failures;
    bool connected = false;
    for (int i = 0; i < candidates.size() && !connected; ++i) {
        const ServerProfile& candidate = candidates.at(i);
        const QString protocol = candidate.protocolType();
        if (!current(generation)) co_return;
        stage(QStringLiteral("wait_previous"), protocol);
        co_await awaitAccessReleased(candidate.access(), generation);
        if (!current(generation)) co_return;

        activeProfile_ = candidate;
        selectedId_ = candidate.id();
        selectedServer_ = group->key();
        attempt_ = i + 1;
        lastDelay_.reset();
        update_ = VpnUpdate::connecting();
        emit changed();

        std::exception_ptr failure;
        try {
            if (candidate.requiresActivation()) {
                stage(QStringLiteral("activate"), protocol);
                co_await activate(*candidate.access(), generation);
            } else {
                lease_ = candidate.access();
                leaseId_.reset();
            }
            if (!current(generation)) {
                co_await releaseAccess();
                co_return;
            }
            stage(QStringLiteral("start_transport"), protocol);
            if (!engine_) throw StateError(engineErrorText());
            co_await engine_->connect(candidate, RoutingPolicy(country, directSites_));
            if (!current(generation)) co_return;

            lastProtocols_[toStd(group->key())] = toStd(protocol);
            VpnUpdate up = VpnUpdate::withPhase(VpnPhase::connected);
            up.delay = lastDelay_;
            update_ = up;
            if (!connectedAt_) connectedAt_ = now();
            error_.reset();
            Json e = diagnosticEvent("connected");
            e["protocol"] = toStd(protocol);
            recordVpnDiagnostic(e);
            emit changed();
            connected = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await stopTransport();
            co_await releaseAccess();
            if (!current(generation)) co_return;
            failures << failure;
            if (autoChoice && tryNextCandidate(failure) && i + 1 < candidates.size()) continue;
            std::rethrow_exception(autoChoice ? mostTellingFailure(failures) : failure);
        }
    }

    stage(QStringLiteral("save"), stageProtocol_);
    try {
        co_await save();
    } catch (...) {
        error_ = saveFailedMessage();
        emit changed();
    }
}

QCoro::Task<void> AppController::failAttempt(int generation, std::exception_ptr failure) {
    Json e = diagnosticEvent("failed");
    e["stage"] = toStd(stage_);
    e["protocol"] = stageProtocol_ ? Json(toStd(*stageProtocol_)) : Json(nullptr);
    e["failure"] = toStd(failureKind(failure));
    recordVpnDiagnostic(e);

    if (!current(generation)) {
        co_await releaseAccess();
        co_return;
    }
    wanted_ = false;
    halted_ = true;
    if (engine_) {
        engine_->setKeepLauncher(false);
        try {
            co_await engine_->disconnect();
        } catch (...) {
        }
    }
    co_await releaseAccess();

    QString message;
    if (coreRefusedDocument(failure)) {
        // The core's own wording of a refusal is for developers.
        message = coreRefusedMessage();
    } else if (const auto own = failureMessage(failure)) {
        message = *own;
    } else {
        const QString kind = failureKind(failure);
        const bool leaseStage = stage_ == QLatin1String("wait_previous") || stage_ == QLatin1String("activate");
        message = leaseStage && (kind == QLatin1String("timeout") || kind == QLatin1String("network")) ? accessUnavailableMessage()
                                                                                                       : genericFailureMessage();
    }
    error_ = message;
    lastFailure_ = message;
    lastFailureKind_ = failureKind(failure);
    VpnUpdate up = VpnUpdate::withPhase(VpnPhase::failed);
    up.message = message;
    update_ = up;
    emit changed();
}

QCoro::Task<void> AppController::disconnect() {
    halted_ = true;
    wanted_ = false;
    ++generation_;
    busy_ = true;
    update_ = VpnUpdate::disconnecting();
    emit changed();
    // Lease requests of the ended attempt stop now; the release below uses a
    // fresh abort.
    abortLeaseRequests();

    if (engine_) {
        engine_->setKeepLauncher(false);
        try {
            co_await engine_->disconnect();
        } catch (...) {
        }
    }
    while (attemptRunning_) co_await qCoro(this, &AppController::attemptEnded);
    co_await releaseAccess();

    update_ = VpnUpdate::disconnected();
    busy_ = false;
    waitingForRelease_ = false;
    connectedAt_.reset();
    emit changed();
}

void AppController::onEngineUpdate(const VpnUpdate& report) {
    if (halted_) return;
    const bool isConnected = report.phase == VpnPhase::connected;
    if (isConnected) {
        wanted_ = true;
        if (!activeProfile_) {
            if (selectedId_) activeProfile_ = profileWithId(*selectedId_);
            if (!activeProfile_)
                if (const auto group = selectedGroup()) activeProfile_ = group->profiles.first();
        }
    }
    if (busy_ && !isConnected) return;
    if (isConnected) {
        error_.reset();
        if (!connectedAt_) connectedAt_ = now();
        if (report.delay) lastDelay_ = report.delay;
        history_.removeFirst();
        history_.append(double(report.download));
    } else if (report.phase == VpnPhase::disconnected || report.phase == VpnPhase::failed) {
        connectedAt_.reset();
        if (!busy_ && !wanted_) releaseAccess();
    }
    update_ = report;
    if (report.message) error_ = report.message;
    if (report.phase == VpnPhase::failed && report.message) {
        lastFailure_ = report.message;
        lastFailureKind_ = QStringLiteral("state");
    }
    emit changed();

    if (report.recoverable && wanted_ && !busy_ && protocolPreference() == QLatin1String("auto") &&
        (report.phase == VpnPhase::failed || report.phase == VpnPhase::disconnected)) {
        startConnection(true);
        return;
    }
    if (report.phase == VpnPhase::failed && !busy_) {
        wanted_ = false;
        halted_ = true;
        releaseAccess();
    }
}

}  // namespace quorvel
