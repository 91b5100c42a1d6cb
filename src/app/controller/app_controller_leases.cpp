// Leases of servers managed by the service: taking one, keeping it alive,
// waiting for an earlier one to end, and releasing it.
#include "app/controller/app_controller.h"

#include "account/client/service_client.h"
#include "app/controller/failure_kinds.h"
#include "common/crypto.h"
#include "common/timing.h"
#include "runtime/diagnostics/connection_diagnostics.h"

#include <QCoroTimer>
#include <QTimer>

namespace quorvel {

namespace {
// Upper limit for one heartbeat request; requestBudgetMillis lowers it when the lease window has
// less time left.
constexpr qint64 kBudgetMillis = 15000;

QString leaseNotIssued() { return QStringLiteral("Сервер не выдал разрешение на подключение."); }
QString leaseRevoked() { return QStringLiteral("Разрешение на подключение отозвано."); }
QString leaseEnded() { return QStringLiteral("Доступ завершён. Активируйте профиль снова."); }
QString accessUnavailable() { return QStringLiteral("Сервер доступа временно недоступен."); }
QString previousNotEnded() {
    return QStringLiteral("Предыдущее подключение ещё не завершено на сервере. Повторите попытку позже.");
}

// The timer lives in the coroutine frame and the event loop keeps running during the wait. State
// can change meanwhile, so the polling loops check their generation again after the sleep.
QCoro::Task<void> sleepFor(std::chrono::milliseconds delay) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
}

bool isLeaseId(const Json& lease) {
    return lease.is_object() && lease.contains("id") && lease["id"].is_string() && isLowerHex(jsonText(lease["id"]), 32);
}

// Only the number 1 counts as revoked; a missing field, a JSON true or another number does not.
bool revoked(const Json& lease) {
    return lease.is_object() && lease.contains("revoked") && lease["revoked"].is_number() && lease["revoked"].get<double>() == 1;
}

// Selects the failures that accessRequest may repeat by itself. It is narrower than isTransient,
// which decides whether a heartbeat is tried again.
bool isNetworkError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Separates failures that may pass from final answers. After 408, 429 or 500 and above touchAccess
// may try again, while 401, 403 and 409 make it disconnect at once.
bool isTransient(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutError&) {
        return true;
    } catch (const NetworkError&) {
        return true;
    } catch (const HttpStatusError& e) {
        return e.status() == 408 || e.status() == 429 || e.status() >= 500;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The device requests through the service client: no redirects, the whole
// exchange within the limit, at most 10 s of silence and 65,536 bytes.
QCoro::Task<AppController::AccessReply> sendThroughClient(AccountProxyClient* client, QByteArray method, QUrl url, QString token,
                                                          std::optional<Json> body, std::chrono::milliseconds limit,
                                                          QPointer<ServiceAbort> abort) {
    // Thrown as NetworkError, so isNetworkError and isTransient treat a missing client like a
    // failed connection.
    if (!client) throw NetworkError(QStringLiteral("no service client"));
    ServiceRequest request;
    request.url = url;
    request.method = method;
    request.json = body;
    request.bearer = token;
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    request.totalLimit = limit;
    request.headLimit = limit;
    request.silenceLimit = std::chrono::milliseconds(10000);
    request.bodyLimit = 65536;
    request.abort = abort;
    AppController::AccessReply reply;
    try {
        ServiceResponse response = co_await client->send(request);
        reply.status = response.status();
        reply.body = co_await response.readAll();
    } catch (const ServiceBodyTooLargeError&) {
        // An oversized body gives the same message as one that accessRequest cannot read as a JSON
        // object.
        throw FormatError(QStringLiteral("Некорректный ответ сервиса доступа."));
    }
    co_return reply;
}

AppController::AccessSender AppController::serviceAccessSender(AccountProxyClient* client) {
    // The lambda is not a coroutine itself. It passes its capture on as an argument, which the
    // frame of sendThroughClient holds, so a running request does not depend on the lambda's
    // lifetime. The client is a plain pointer and must outlive the request.
    return [client](QByteArray method, QUrl url, QString token, std::optional<Json> body, std::chrono::milliseconds limit,
                    QPointer<ServiceAbort> abort) { return sendThroughClient(client, method, url, token, body, limit, abort); };
}

// Created on demand and shared by the lease requests that start before the next
// abortLeaseRequests. Requests started after that get a new object, so the earlier abort does not
// reach them.
QPointer<ServiceAbort> AppController::leaseAbort() {
    if (!leaseAbort_) leaseAbort_ = new ServiceAbort(this);
    return leaseAbort_;
}

void AppController::abortLeaseRequests() {
    if (!leaseAbort_) return;
    // The member is cleared before abort() runs, so a request started from then on gets a fresh
    // object. Deletion is left to the event loop because code woken by the abort may still be
    // using the old one.
    ServiceAbort* abort = std::exchange(leaseAbort_, nullptr);
    abort->abort();
    abort->deleteLater();
}

// ---- the validity window ----------------------------------------------------

AccessLeaseWindow::AccessLeaseWindow() { clock_.start(); }

// Counts from a QElapsedTimer rather than the wall clock, so setting the system time does not move
// the deadline.
qint64 AccessLeaseWindow::nowMillis() const { return clock_.elapsed() + offset_; }

// Empty means that no limit is known, zero that the window is over. A past deadline is raised to
// exactly 0, which the callers compare against.
std::optional<qint64> AccessLeaseWindow::remainingMillis() const {
    if (!deadline_) return std::nullopt;
    return qMax<qint64>(0, *deadline_ - nowMillis());
}

// With 40000 ms left, or no deadline, the result is 15000; with 6000 left it is 6000. A result of
// 0 tells touchAccess not to send anything.
qint64 AccessLeaseWindow::requestBudgetMillis() const {
    const auto remaining = remainingMillis();
    if (!remaining || *remaining >= kBudgetMillis) return kBudgetMillis;
    return *remaining;
}

// Takes the validity in whole seconds from 0 to 90, or null for a lease without a limit. The
// caller measures requestMillis around the request that brought the answer.
void AccessLeaseWindow::confirm(const Json& leaseValidFor, qint64 requestMillis) {
    if (leaseValidFor.is_null()) {
        deadline_.reset();
        return;
    }
    if (!leaseValidFor.is_number_integer() || leaseValidFor.get<qint64>() < 0 || leaseValidFor.get<qint64>() > 90)
        throw FormatError(QStringLiteral("Invalid server lease window"));
    // The window is counted from the start of the request, since the time the answer spent on the
    // way is unknown, and ends 2 s early as a margin. For 90 s and a request of 500 ms, 87500 ms
    // remain; a value of 2 or less leaves nothing.
    deadline_ = nowMillis() + leaseValidFor.get<qint64>() * 1000 - requestMillis - 2000;
}

// ---- one device request -----------------------------------------------------

QCoro::Task<Json> AppController::accessRequest(ManagedAccess access, QString action, std::optional<Json> body,
                                               std::optional<std::chrono::milliseconds> timeout) {
    using namespace std::chrono;
    // The budget covers the whole call, including a second try and the pause before it.
    // touchAccess passes its own timeout, cut to the lease window.
    const milliseconds budget = timeout ? *timeout
                                : action == QLatin1String("activate")  ? milliseconds(25000)
                                : action == QLatin1String("heartbeat") ? milliseconds(15000)
                                                                       : milliseconds(10000);
    QElapsedTimer watch;
    watch.start();
    const QUrl url(access.origin + QStringLiteral("/api/devices/") + access.deviceId + QLatin1Char('/') + action);
    // The presence of a body selects the method, so even an empty object is sent as a POST. Only
    // the "access" query comes without one.
    const QByteArray method = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    const AccessSender send = accessSender_ ? accessSender_ : serviceAccessSender(service_);
    // Taken once for both tries. A null pointer later means that the object was aborted and
    // deleted, which is why the checks below treat null like an abort.
    const QPointer<ServiceAbort> abort = leaseAbort();
    bool retried = false;
    for (;;) {
        // C++ does not allow co_await inside a catch handler, so the failure is carried out of it
        // and the pause before a second try happens below.
        std::exception_ptr failure;
        try {
            const milliseconds left = budget - milliseconds(watch.elapsed());
            if (left <= milliseconds(0)) throw TimeoutError(QStringLiteral("lease request budget used up"));
            if (!abort || abort->aborted())
                throw ServiceClientError(ServiceClientError::Kind::aborted, QStringLiteral("lease request aborted"));
            const AccessReply reply = co_await send(method, url, access.token, body, left, abort);
            const bool heartbeat = action == QLatin1String("heartbeat");
            // The same status means different things: for a heartbeat the running lease is gone,
            // for the other actions the device or account is refused. The status stays in the
            // exception because isTransient decides by it.
            if (reply.status == 401 || reply.status == 403)
                throw HttpStatusError(reply.status, heartbeat ? leaseRevoked() : QStringLiteral("Устройство отозвано или доступ не оплачен."));
            if (reply.status == 409)
                throw HttpStatusError(reply.status, heartbeat ? leaseEnded()
                                                              : QStringLiteral("На аккаунте уже есть активный доступ либо он завершён. "
                                                                               "Отключите прежнее устройство; при сбое VPS ожидание до 90 секунд."));
            if (reply.status != 200) throw HttpStatusError(reply.status, accessUnavailable());
            const auto doc = tryParseJson(reply.body);
            if (!doc || !doc->is_object()) throw FormatError(QStringLiteral("Некорректный ответ сервиса доступа."));
            Json ok = Json::object();
            ok["event"] = "request";
            ok["action"] = toStd(action);
            ok["result"] = "success";
            ok["elapsed_ms"] = watch.elapsed();
            recordVpnDiagnostic(ok);
            Json answer = *doc;
            co_return answer;
        } catch (...) {
            failure = std::current_exception();
        }
        Json record = Json::object();
        record["event"] = "request";
        record["action"] = toStd(action);
        record["result"] = "failure";
        record["elapsed_ms"] = watch.elapsed();
        record["failure"] = toStd(failureKind(failure));
        try {
            std::rethrow_exception(failure);
        } catch (const HttpStatusError& e) {
            record["status"] = e.status();
        } catch (...) {
        }
        recordVpnDiagnostic(record);
        // Heartbeats are left out because touchAccess repeats them against the lease window, and a
        // disconnect gets one try.
        const bool retryable = (action == QLatin1String("activate") || action == QLatin1String("access")) &&
                               isNetworkError(failure) && abort && !abort->aborted();
        // At most one repeat, and only with a second or more left. An "access" query that fails
        // after 4000 ms has 6000 of its 10000 left and goes again; one that fails after 9500 ms is
        // reported at once.
        if (!retried && retryable && budget - milliseconds(watch.elapsed()) >= milliseconds(1000)) {
            retried = true;
            co_await sleepFor(timing().accessRetry);
            continue;
        }
        std::rethrow_exception(failure);
    }
}

// ---- taking a lease ---------------------------------------------------------

QCoro::Task<void> AppController::activate(ManagedAccess access, int generation) {
    Json body = Json::object();
    body["node_id"] = toStd(access.nodeId);
    Json answer;
    try {
        answer = co_await accessRequest(access, QStringLiteral("activate"), body);
    } catch (const ServiceClientError& e) {
        // Abandoned by a disconnect: the service may have issued a lease all
        // the same, so the release sends a disconnect without its id.
        if (e.kind() == ServiceClientError::Kind::aborted) lease_ = access;
        throw;
    }
    if (!answer.contains("lease") || !isLeaseId(answer["lease"])) throw StateError(leaseNotIssued());
    lease_ = access;
    leaseId_ = jsonText(answer["lease"]["id"]);

    QElapsedTimer poll;
    poll.start();
    for (;;) {
        // Checked before each poll, so a superseded attempt and one that ran out of time end with
        // the same exception.
        if (!current(generation) || poll.elapsed() >= timing().activatePoll.count())
            throw StateError(QStringLiteral("VPS не подтвердил применение доступа. Попробуйте позже."));
        const qint64 before = leaseWindow_.nowMillis();
        const Json state = co_await accessRequest(access, QStringLiteral("access"), std::nullopt);
        const qint64 took = leaseWindow_.nowMillis() - before;
        const Json lease = state.contains("lease") ? state["lease"] : Json();
        // The answer must still name the lease taken above. Another id, no lease or a revoked one
        // means that this device no longer holds it, and further polling would not help.
        if (!lease.is_object() || !lease.contains("id") || !lease["id"].is_string() || jsonText(lease["id"]) != leaseId_ ||
            revoked(lease))
            throw StateError(leaseRevoked());
        if (state.contains("ready") && state["ready"].is_boolean() && state["ready"].get<bool>()) {
            leaseWindow_.confirm(state.contains("lease_valid_for") ? state["lease_valid_for"] : Json(), took);
            // An empty optional does not equal 0, so a lease without a limit passes here and only
            // a window that is already used up fails.
            if (leaseWindow_.remainingMillis() == 0) throw StateError(leaseEnded());
            // Drops the connection made by an earlier activation; otherwise each tick would call
            // touchAccess once more for every lease taken before.
            heartbeat_.disconnect();
            connect(&heartbeat_, &QTimer::timeout, this, [this] { touchAccess(); });
            heartbeat_.start(timing().leaseHeartbeat);
            co_return;
        }
        co_await sleepFor(timing().leasePoll);
    }
}

// ---- heartbeat -------------------------------------------------------------

QCoro::Task<void> AppController::touchAccess() {
    // A tick that comes while a renewal is still waiting or retrying is dropped. Each exit below
    // must therefore clear touching_, or no later heartbeat would be sent.
    if (touching_ || !lease_ || !leaseId_) co_return;
    touching_ = true;
    const int generation = generation_;
    const QString id = *leaseId_;
    const ManagedAccess access = *lease_;
    int retries = 0;
    for (;;) {
        if (generation_ != generation || !wanted_ || leaseId_ != id) {
            touching_ = false;
            co_return;
        }
        std::exception_ptr failure;
        const qint64 budget = leaseWindow_.requestBudgetMillis();
        if (budget == 0) {
            // An expired window is treated like the service's own 409: isTransient refuses it, so
            // the connection ends without another request.
            failure = std::make_exception_ptr(HttpStatusError(409, leaseEnded()));
        } else {
            try {
                Json body = Json::object();
                body["lease_id"] = toStd(id);
                const qint64 before = leaseWindow_.nowMillis();
                const Json answer =
                    co_await accessRequest(access, QStringLiteral("heartbeat"), body, std::chrono::milliseconds(budget));
                const qint64 took = leaseWindow_.nowMillis() - before;
                if (generation_ != generation || !wanted_ || leaseId_ != id) {
                    touching_ = false;
                    co_return;
                }
                leaseWindow_.confirm(answer.contains("lease_valid_for") ? answer["lease_valid_for"] : Json(), took);
                // Thrown inside the try on purpose, to share the failure path below.
                if (leaseWindow_.remainingMillis() == 0) throw HttpStatusError(409, leaseEnded());
                touching_ = false;
                co_return;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (generation_ != generation || !wanted_ || leaseId_ != id) {
            touching_ = false;
            co_return;
        }
        const auto remaining = leaseWindow_.remainingMillis();
        // With a deadline, retries go on while more than 2 s remain: with 20000 ms left, a request
        // that uses its full 15000 leaves 5000, so another follows. Without a deadline, only one
        // retry is made.
        if (isTransient(failure) && ((remaining && *remaining > 2000) || (!remaining && retries == 0))) {
            Json deferred = Json::object();
            deferred["event"] = "request";
            deferred["action"] = "heartbeat";
            deferred["result"] = "deferred";
            deferred["failure"] = toStd(failureKind(failure));
            recordVpnDiagnostic(deferred);
            co_await sleepFor(timing().heartbeatRetry);
            ++retries;
            continue;
        }
        // The connection is lost.
        co_await disconnect();
        // Exactly one step means that only this disconnect changed the generation. If something
        // else did so during the wait, its state must not be overwritten with this failure. The
        // loop then returns to its first check, which sees the change, clears touching_ and ends.
        if (generation_ == generation + 1) {
            const QString message = failureMessage(failure).value_or(accessUnavailable());
            error_ = message;
            VpnUpdate up = VpnUpdate::withPhase(VpnPhase::failed);
            up.message = message;
            update_ = up;
            emit changed();
        }
    }
}

// ---- waiting for an earlier lease -------------------------------------------

QCoro::Task<void> AppController::awaitAccessReleased(std::optional<ManagedAccess> access, int generation) {
    if (!access) co_return;
    QElapsedTimer deadline;
    deadline.start();
    std::optional<QString> seen;
    auto stop = [this] {
        waitingForRelease_ = false;
    };
    std::exception_ptr failure;
    try {
        for (;;) {
            if (!current(generation)) {
                stop();
                co_return;
            }
            const Json state = co_await accessRequest(*access, QStringLiteral("access"), std::nullopt);
            if (!current(generation)) {
                stop();
                co_return;
            }
            const Json lease = state.contains("lease") ? state["lease"] : Json();
            if (lease.is_null()) {
                stop();
                co_return;
            }
            if (!isLeaseId(lease)) throw StateError(leaseNotIssued());
            const QString id = jsonText(lease["id"]);
            // A different id means that a new lease was taken in the meantime, which this call did
            // not ask to end and must not wait for.
            if (seen && *seen != id) throw StateError(previousNotEnded());
            if (!seen) {
                // A lease already revoked needs no disconnect, only time until the service drops
                // it.
                if (!revoked(lease)) {
                    Json body = Json::object();
                    body["lease_id"] = toStd(id);
                    co_await accessRequest(*access, QStringLiteral("disconnect"), body);
                    if (!current(generation)) {
                        stop();
                        co_return;
                    }
                }
                seen = id;
            }
            // Tested after the query and before the sleep, so at least one query and any needed
            // disconnect are made even with a short deadline.
            if (deadline.elapsed() >= timing().releaseDeadline.count()) throw StateError(previousNotEnded());
            waitingForRelease_ = true;
            emit changed();
            co_await sleepFor(timing().leasePoll);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stop();
    std::rethrow_exception(failure);
}

// ---- release ----------------------------------------------------------------

QCoro::Task<void> AppController::releaseAccess() {
    heartbeat_.stop();
    // The copies are taken and the members reset before the first co_await. A heartbeat in
    // progress then sees that its id is gone, and a lease stored during the wait is not wiped by
    // this call.
    const std::optional<ManagedAccess> access = lease_;
    const std::optional<QString> id = leaseId_;
    lease_.reset();
    leaseId_.reset();
    leaseWindow_.clear();
    // Requested before the check for a lease, so a call with nothing to release also waits for its
    // turn. The object stays in scope until the request below has finished.
    const auto turn = co_await releases_.turn();
    if (!access) co_return;
    try {
        Json body = Json::object();
        // Without an id, as after an aborted activation, the body stays an empty object and the
        // request is still a POST.
        if (id) body["lease_id"] = toStd(*id);
        co_await accessRequest(*access, QStringLiteral("disconnect"), body);
    } catch (...) {
        // A failed release is not the user's concern; the service ends the
        // lease on its own.
    }
}

}  // namespace quorvel
