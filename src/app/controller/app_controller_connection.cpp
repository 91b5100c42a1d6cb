// The connection flow: starting, trying the candidates of the selected
// server, stopping, and following the engine's reports.
#include "app/controller/app_controller.h"

#include "app/controller/attempt_failures.h"
#include "app/controller/failure_kinds.h"
#include "common/settings.h"
#include "common/timing.h"
#include "routing/policy/country_detection_flight.h"
#include "routing/policy/routing_policy.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/engine/vpn_engine.h"

#include <QCoroSignal>
#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvel {

namespace {
QString genericFailureMessage() {
    return QStringLiteral("Не удалось подключиться. Проверьте сервер, оплату и системное разрешение VPN.");
}
QString accessUnavailableMessage() { return QStringLiteral("Сервер доступа временно недоступен."); }
QString unprotectedNotice() { return QStringLiteral("VPN выключен: трафик идёт без защиты."); }
QString blockedNotice() {
    return QStringLiteral("Интернет заблокирован, пока VPN не подключён. Подключитесь или снимите блокировку.");
}
QString blockFailedNotice() {
    return QStringLiteral("Блокировка без VPN не включилась: при переподключении трафик может пойти без защиты.");
}
QString saveFailedMessage() {
    return QStringLiteral("Не удалось сохранить выбор протокола. Проверьте доступ к защищённому хранилищу.");
}


Json diagnosticEvent(const char* name) {
    Json e = Json::object();
    e["event"] = name;
    return e;
}
}  // namespace

// Two protocols depend on submarineSupported_. All other names pass, so a protocol that a core may
// lack has to be added here, or attemptBody will try it.
bool AppController::coreCarries(const QString& protocol) const {
    if (protocol == QLatin1String("amneziawg") || protocol == QLatin1String("submarine")) return submarineSupported_;
    return true;
}

// error_ also carries messages that are no connection failure, such as a failed save. Comparing
// the texts tells whether the error on show is the one failAttempt put into both error_ and
// update_.
bool AppController::showsConnectionFailure() const {
    return update_.phase == VpnPhase::failed && error_ && update_.message && *error_ == *update_.message;
}

void AppController::clearConnectionFailure() {
    if (update_.phase != VpnPhase::failed) return;
    // This has to run before update_ is replaced, because the comparison reads its phase and
    // message. An error with another text stays on show.
    if (showsConnectionFailure()) error_.reset();
    update_ = VpnUpdate::disconnected();
}

// Both values outlive the step they describe: failAttempt reads them after the exception has left
// attemptBody, to name the failed step and to choose the message.
void AppController::stage(const QString& name, const std::optional<QString>& protocol) {
    stage_ = name;
    stageProtocol_ = protocol;
    Json e = diagnosticEvent("stage");
    e["stage"] = toStd(name);
    e["protocol"] = protocol ? Json(toStd(*protocol)) : Json(nullptr);
    recordVpnDiagnostic(e);
}

// ---- the firewall block -------------------------------------------------------

Protection AppController::protection() const {
    // Built anew from the current fields on each call, so a setting has to be assigned before the
    // result is handed to the engine.
    Protection p;
    p.allowLocalNetwork = allowLocalNetwork_;
    p.lockdown = lockdown_;
    const Settings& s = settings();
    for (const QString& address : s.gatewayAddresses) p.service.append({address, s.gatewayPort});
    return p;
}

QString AppController::protectionNotice() const {
    // The order is the priority, and one notice at most is returned. startConnection sets
    // blockLeft_ in lockdown before anything has failed, so wanted_ and busy_ keep this notice
    // back while a connection is being made.
    if (blockLeft_ && !wanted_ && !busy_) return blockedNotice();
    if (unprotected_ && !wanted_) return unprotectedNotice();
    if (engine_ && wanted_ && update_.phase == VpnPhase::connected && !engine_->protectionFailure().isEmpty())
        return blockFailedNotice();
    return {};
}

QCoro::Task<void> AppController::endProtectionAfterFailure() {
    if (!engine_) co_return;
    if (lockdown_) {
        // A flag that is already set stays set here, even if the engine reports no block now. It
        // is cleared where the block is actually released: setLockdown, liftBlock and disconnect.
        blockLeft_ = engine_->protectionHeld() || blockLeft_;
        // Remembered at once: the block outlives the application.
        try {
            // A failed save is swallowed so that the callers still go on to release the access and
            // the change is still announced.
            co_await save();
        } catch (...) {
        }
    } else {
        co_await engine_->releaseProtection(false);
        unprotected_ = true;
    }
    emit changed();
}

QCoro::Task<void> AppController::setLockdown(bool on) {
    if (lockdown_ == on) co_return;
    // Assigned before the first await, so a repeated call with the same value returns at once and
    // protection() below already sees the new value.
    lockdown_ = on;
    emit changed();
    if (engine_) {
        engine_->setProtection(protection());
        // While the connection is wanted, the new rules are applied at once. Otherwise they wait
        // in the engine for the next start, unless a block that was left has to be lifted.
        if (wanted_) {
            co_await engine_->applyProtection();
        } else if (!on && blockLeft_) {
            // Turning lockdown off lifts a block it left.
            co_await engine_->releaseProtection(true);
            blockLeft_ = engine_->protectionHeld();
        }
    }
    co_await saveOrReport();
    emit changed();
}

QCoro::Task<void> AppController::setAllowLocalNetwork(bool on) {
    if (allowLocalNetwork_ == on) co_return;
    allowLocalNetwork_ = on;
    emit changed();
    if (engine_) {
        engine_->setProtection(protection());
        if (wanted_) co_await engine_->applyProtection();
    }
    co_await saveOrReport();
}

QCoro::Task<void> AppController::liftBlock() {
    // While a connection is wanted or a flow is running, the block belongs to that flow.
    // disconnect releases it in that case.
    if (!engine_ || wanted_ || busy_) co_return;
    co_await engine_->releaseProtection(true);
    blockLeft_ = engine_->protectionHeld();
    unprotected_ = false;
    emit changed();
    co_await saveOrReport();
}

QCoro::Task<void> AppController::toggle() {
    // A press during an attempt cancels it: any of these three signs leads to disconnect and not
    // to a second start.
    if (connectionRunning() || busy_ || attemptRunning_) co_await disconnect();
    else co_await startConnection();
}

QCoro::Task<void> AppController::startConnection(bool recovering) {
    // One attempt runs at a time. A second caller waits for the running one to end and then
    // returns without starting its own, whatever the outcome was.
    if (attemptRunning_) {
        while (attemptRunning_) co_await qCoro(this, &AppController::attemptEnded);
        co_return;
    }
    // disconnect raises generation_ too. An attempt keeps its own number and compares it after
    // awaits: if it started as 5 and the field is now 6, it has been superseded and must leave the
    // shared state alone.
    const int generation = ++generation_;
    wanted_ = true;
    busy_ = true;
    // onEngineUpdate drops reports while halted_ is set, so it has to be cleared before the engine
    // is started.
    halted_ = false;
    error_.reset();
    unprotected_ = false;
    if (engine_) engine_->setProtection(protection());
    // A lockdown block outlives the application: remembered until the user
    // turns the VPN off.
    if (lockdown_) blockLeft_ = true;
    QString server;
    std::optional<QString> skip;
    if (recovering) {
        // The lost protocol first: it is the one that worked last.
        if (activeProfile_) server = activeProfile_->serverKey();
    } else if (const auto group = selectedGroup()) {
        server = group->key();
    }
    update_ = VpnUpdate::connecting();
    // Set before changed() is emitted, so a slot that calls back into toggle or startConnection
    // finds the attempt running.
    attemptRunning_ = true;
    emit changed();

    co_await runAttempt(generation, server, skip);

    // Cleared before attemptEnded is emitted, because the waiters test this flag again when the
    // signal wakes them.
    attemptRunning_ = false;
    // After a disconnect the busy state belongs to disconnect, which is still waiting for this
    // attempt. Clearing it here would show the flow as finished too early.
    if (generation_ == generation) {
        busy_ = false;
        waitingForRelease_ = false;
        emit changed();
    }
    emit attemptEnded();
}

QCoro::Task<void> AppController::runAttempt(int generation, QString server, std::optional<QString> skip) {
    // C++ does not allow co_await inside a catch handler, so the exception is stored and handled
    // after the block. attemptBody does the same for each candidate.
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
    // The choice is looked up for the server of the active profile. Without a profile, or with a
    // missing or non-text entry, it counts as "auto".
    const auto group = activeProfile_ ? std::optional<QString>(activeProfile_->serverKey()) : std::nullopt;
    QString choice = QStringLiteral("auto");
    if (group) {
        const auto it = protocolChoices_.find(toStd(*group));
        if (it != protocolChoices_.end() && it->is_string()) choice = jsonText(*it);
    }
    // Pausing for rotation is for an "auto" connection that is still wanted, where another
    // candidate may follow. With a fixed protocol, or once disconnect has cleared wanted_, the
    // engine is fully disconnected.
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

// There are two ways out besides success: a throw, which runAttempt passes to failAttempt, and a
// quiet return when the attempt has been superseded. After an await that may take long, check
// current(generation) before changing shared state.
QCoro::Task<void> AppController::attemptBody(int generation, QString server, std::optional<QString> skip) {
    // Set before the checks, so that a refusal below is recorded under this stage and not under
    // the last stage of an earlier attempt.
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
    // The two empty cases have different causes: the server offered protocols but the core carries
    // none of them, or nothing was offered for this choice at all.
    if (candidates.isEmpty()) {
        if (!offered.isEmpty()) throw StateError(autoChoice ? noCarriedProtocolMessage() : protocolNotCarriedMessage());
        if (autoChoice)
            throw StateError(QStringLiteral(
                "На выбранном сервере нет другого доступного протокола. Обновите подписку или подключитесь заново."));
        throw StateError(QStringLiteral("Выбранный протокол недоступен. Выберите другой протокол или «Авто»."));
    }

    stage(QStringLiteral("stop_previous"), std::nullopt);
    if (engine_) {
        // Same rule as in stopTransport, but an exception here is not swallowed: it ends the
        // attempt before any candidate is tried.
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
        // Automatic routing without a country fails the attempt instead of connecting with a
        // policy that lacks it.
        if (!country) throw StateError(countryDetectionFailedMessage());
    } else if (routingMode_ == RoutingMode::manual) {
        country = routingCountry_;
    }

    // Counted after the filter. With four protocols offered and one not carried, attempt_ runs
    // from 1 to 3 and attemptCount_ is 3.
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
        // This wait is outside the try below, so an exception from it ends the whole attempt and
        // does not move on to the next candidate.
        co_await awaitAccessReleased(candidate.access(), generation);
        if (!current(generation)) co_return;

        // Set before the start, because stopTransport reads the protocol choice through
        // activeProfile_ and a recovery takes its server from it.
        activeProfile_ = candidate;
        selectedId_ = candidate.id();
        selectedServer_ = group->key();
        attempt_ = i + 1;
        // A connected report may reach onEngineUpdate while connect is still awaited, and it
        // passes there despite busy_. Its delay is stored here and picked up below, so the value
        // of the previous candidate must be gone.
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
                // A candidate without activation uses its own access directly, and a lease id left
                // from an earlier candidate must not stay beside it.
                leaseId_.reset();
            }
            // The attempt may have been superseded during activation. This path returns without
            // throwing, so the failure branch below won't release the access.
            if (!current(generation)) {
                co_await releaseAccess();
                co_return;
            }
            stage(QStringLiteral("start_transport"), protocol);
            // Thrown inside the try, so a missing engine goes through the same cleanup and
            // candidate choice as a failed connect.
            if (!engine_) throw StateError(engineErrorText());
            co_await engine_->connect(candidate, RoutingPolicy(country, directSites_));
            if (!current(generation)) co_return;

            // Written once connect has succeeded, so a failed candidate does not replace the
            // protocol that worked last. The save at the end of the attempt stores it.
            lastProtocols_[toStd(group->key())] = toStd(protocol);
            VpnUpdate up = VpnUpdate::withPhase(VpnPhase::connected);
            up.delay = lastDelay_;
            update_ = up;
            // onEngineUpdate may have set the time already from the engine's own report, and the
            // earlier time is kept.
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
            // The transport is stopped before the access it uses is released.
            co_await stopTransport();
            co_await releaseAccess();
            if (!current(generation)) co_return;
            failures << failure;
            // Example with three candidates in "auto": a failure at i = 0 continues if
            // tryNextCandidate agrees, but at i = 2 the test 3 < 3 fails and the most telling of
            // the collected failures is thrown. A fixed protocol throws its own failure at once.
            if (autoChoice && tryNextCandidate(failure) && i + 1 < candidates.size()) continue;
            std::rethrow_exception(autoChoice ? mostTellingFailure(failures) : failure);
        }
    }

    // Reached with a working connection, since failures have left the loop by throwing. A failed
    // save therefore sets error_ alone and the phase stays connected.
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

    // A superseded attempt is recorded and its access released, but messages, phase and protection
    // are left to the flow that replaced it.
    if (!current(generation)) {
        co_await releaseAccess();
        co_return;
    }
    // Decided once, before wanted_ is cleared, since recoveryGoesOn reads that flag. The same
    // answer is used after the awaits below, even if the window runs out meanwhile.
    const bool anotherRound = recoveryGoesOn();
    if (!anotherRound) {
        wanted_ = false;
        // From here on onEngineUpdate ignores the reports caused by the disconnect below, so they
        // can't overwrite the message of this failure.
        halted_ = true;
    }
    if (engine_) {
        engine_->setKeepLauncher(false);
        try {
            co_await engine_->disconnect();
        } catch (...) {
        }
    }
    // A recovery's round that failed keeps the block for the next one.
    if (!anotherRound) co_await endProtectionAfterFailure();
    co_await releaseAccess();

    QString message;
    if (coreRefusedDocument(failure)) {
        // The core's own wording of a refusal is for developers.
        message = coreRefusedMessage();
    } else if (const auto own = failureMessage(failure)) {
        message = *own;
    } else {
        const QString kind = failureKind(failure);
        // The same failure reads differently by stage: a timeout in "activate" gives the message
        // about the access server, while a timeout in "start_transport" gives the generic one.
        const bool leaseStage = stage_ == QLatin1String("wait_previous") || stage_ == QLatin1String("activate");
        message = leaseStage && (kind == QLatin1String("timeout") || kind == QLatin1String("network")) ? accessUnavailableMessage()
                                                                                                       : genericFailureMessage();
    }
    error_ = message;
    lastFailure_ = message;
    lastFailureKind_ = failureKind(failure);
    // Between a recovery's rounds the connection is still wanted: it shows
    // as connecting, with the last round's cause.
    VpnUpdate up = VpnUpdate::withPhase(anotherRound ? VpnPhase::connecting : VpnPhase::failed);
    // The same text as in error_, which is what showsConnectionFailure compares.
    up.message = message;
    update_ = up;
    emit changed();
}

QCoro::Task<void> AppController::disconnect() {
    // Both flags change before the first await: engine reports are dropped from now on, and
    // recoveryGoesOn turns false.
    halted_ = true;
    wanted_ = false;
    if (recovering_) {
        recoveryCancelled_ = true;
        // Ends the pause of recover at once. Its loop then sees the cancellation and starts no
        // further round.
        emit recoveryWake();
    }
    // Makes the running attempt stop at its next check of current(generation).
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
    // The user turned the VPN off: the block goes, a lockdown one too.
    if (engine_) co_await engine_->releaseProtection(blockLeft_);
    // exchange stores what the engine still holds and returns the old flag. If a block was
    // remembered and is now gone, the values differ (true and false) and the change is saved
    // below.
    const bool hadBlockLeft = std::exchange(blockLeft_, engine_ && engine_->protectionHeld());
    unprotected_ = false;
    co_await releaseAccess();
    if (hadBlockLeft != blockLeft_) co_await saveOrReport();

    update_ = VpnUpdate::disconnected();
    busy_ = false;
    waitingForRelease_ = false;
    connectedAt_.reset();
    emit changed();
}

void AppController::onEngineUpdate(const VpnUpdate& report) {
    if (halted_) return;
    const bool isConnected = report.phase == VpnPhase::connected;
    // The engine can report a connection this controller did not start in its present state. It is
    // adopted as wanted and given a profile: the selected one, or else the first of the selected
    // group, which must then hold at least one.
    if (isConnected) {
        wanted_ = true;
        if (!activeProfile_) {
            if (selectedId_) activeProfile_ = profileWithId(*selectedId_);
            if (!activeProfile_)
                if (const auto group = selectedGroup()) activeProfile_ = group->profiles.first();
        }
    }
    // While a flow is busy, reports of other phases are side effects of its own steps, such as
    // stopping one candidate before the next. The flow sets update_ itself.
    if (busy_ && !isConnected) return;
    if (isConnected) {
        error_.reset();
        if (!connectedAt_) connectedAt_ = now();
        if (report.delay) lastDelay_ = report.delay;
        // One value leaves for each that enters, so the length stays constant. history_ must be
        // filled beforehand, since removeFirst needs an element.
        history_.removeFirst();
        history_.append(double(report.download));
    } else if (report.phase == VpnPhase::disconnected || report.phase == VpnPhase::failed) {
        connectedAt_.reset();
        // Not awaited, as this is a plain function: a QCoro task starts running when called. While
        // the connection is wanted the access is left to the recovery or failure path.
        if (!busy_ && !wanted_) releaseAccess();
    }
    update_ = report;
    if (report.message) error_ = report.message;
    if (report.phase == VpnPhase::failed && report.message) {
        lastFailure_ = report.message;
        lastFailureKind_ = QStringLiteral("state");
    }
    emit changed();

    // The return keeps a recoverable loss away from the branch below, which would clear wanted_
    // and end the protection that should last through the recovery.
    if (report.recoverable && wanted_ && !busy_ && (report.phase == VpnPhase::failed || report.phase == VpnPhase::disconnected)) {
        recover();
        return;
    }
    if (report.phase == VpnPhase::failed && !busy_) {
        wanted_ = false;
        halted_ = true;
        endFailedConnection();
    }
}

// ---- recovery ---------------------------------------------------------------

bool AppController::recoveryGoesOn() const {
    return recovering_ && !recoveryCancelled_ && wanted_ && recoveryDeadline_ &&
           std::chrono::steady_clock::now() < *recoveryDeadline_;
}

void AppController::networkChanged() {
    Json e = diagnosticEvent("network_changed");
    e["recovering"] = recovering_;
    recordVpnDiagnostic(e);
    if (recovering_) {
        // While busy_ is set a round is already running and there is no pause to cut short.
        if (!busy_) emit recoveryWake();
        return;
    }
    if (engine_ && wanted_ && !busy_ && update_.phase == VpnPhase::connected) engine_->checkNow();
}

QCoro::Task<void> AppController::recover() {
    if (recovering_) co_return;
    // The controller may be destroyed during an await. QPointer then turns null and has to be
    // tested before any member is touched.
    QPointer<AppController> self(this);
    recovering_ = true;
    recoveryCancelled_ = false;
    recoveryDeadline_ = std::chrono::steady_clock::now() + timing().recoveryWindow;
    auto pause = timing().recoveryBackoff;
    while (self && recoveryGoesOn()) {
        co_await startConnection(true);
        if (!self || recoveryCancelled_ || !wanted_ || update_.phase == VpnPhase::connected) break;
        // A pause that grows each round; a change of the network ends it.
        Json e = diagnosticEvent("recovery_pause");
        e["ms"] = qint64(pause.count());
        recordVpnDiagnostic(e);
        // Returns on the signal or when the pause has passed, whichever comes first. disconnect
        // and networkChanged send the signal.
        co_await qCoro(this, &AppController::recoveryWake, pause);
        if (!self) co_return;
        // Doubles up to the cap: a start of 2 s with a cap of 10 s would give 2, 4, 8, 10, 10.
        pause = std::min(pause * 2, timing().recoveryBackoffMax);
    }
    if (!self) co_return;
    recovering_ = false;
    recoveryDeadline_.reset();
    // The window ended between two rounds: the last failure is final.
    if (wanted_ && !busy_ && update_.phase != VpnPhase::connected) {
        wanted_ = false;
        halted_ = true;
        VpnUpdate up = VpnUpdate::withPhase(VpnPhase::failed);
        up.message = error_.value_or(genericFailureMessage());
        update_ = up;
        emit changed();
        co_await endFailedConnection();
    }
}

QCoro::Task<void> AppController::endFailedConnection() {
    // Same order as in failAttempt: the protection is settled first, then the access is released.
    co_await endProtectionAfterFailure();
    co_await releaseAccess();
}

}  // namespace quorvel
