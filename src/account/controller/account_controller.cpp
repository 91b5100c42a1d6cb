// The account session: the stored record, the request function with its error
// handling, the operation guard, sign-in, loading the account with the trial
// and the device, the hand-off of the issued link, logout and expiry, and the
// two timers.
#include "account/controller/account_controller.h"
#include "common/tasks.h"

#include "account/client/service_client.h"
#include "account/controller/account_values.h"
#include "account/controller/mobile_configuration_controller.h"
#include "app/controller/app_controller.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "common/time.h"
#include "common/timing.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRegularExpression>

namespace quorvel {

using account::flag;
using account::textOf;
using account::wholeNumber;

namespace {

// The session, the installation id and an unfinished checkout are kept under this name. Under
// another name the stored record would not be found, and the installation would start with a new
// id and no session.
const QString kVaultName = QStringLiteral("quorvel_account_v1");

const QString kSignIn = QStringLiteral("Войдите в аккаунт.");
const QString kTooMany = QStringLiteral("Слишком много попыток. Подождите минуту.");
const QString kGeneric = QStringLiteral("Не удалось выполнить запрос. Попробуйте ещё раз.");
// Used when no usable answer came back, as opposed to kGeneric, which covers refusals without a
// presentable text and unexpected errors.
const QString kChannel =
    QStringLiteral("Служебный канал недоступен. Данные аккаунта и оплаты сохранены. Повторите попытку.");
const QString kBadEmail = QStringLiteral("Введите корректный адрес электронной почты.");
const QString kFlowExpired = QStringLiteral("Время входа истекло. Введите почту заново.");
const QString kBadCode = QStringLiteral("Введите шестизначный код из письма.");
const QString kStillUpdating = QStringLiteral("Серверы ещё обновляются. Повторите попытку.");
const QString kStorage = QStringLiteral("Не удалось открыть защищённое хранилище. Войдите заново.");

constexpr qint64 kBodyLimit = 2097152;
// The service's own text is shown only when it is shorter than this: 349 characters pass, 350 are
// replaced by the generic message.
constexpr qsizetype kDetailLimit = 350;

// Must agree with isPendingOrder() in account_checkout.cpp. load() picks the order to show by this
// test, while paymentPending() decides by the other whether the refresh goes on; if they differed,
// a shown order could stop being updated.
bool isPendingState(const Json& order) {
    const auto state = textOf(order, "state");
    return state == QLatin1String("awaiting_payment") || state == QLatin1String("funded");
}

// The order id as a path segment: only the id form the service issues.
QString orderPath(const QString& id) {
    if (!isLowerHex(id, 32)) throw FormatError(QStringLiteral("order id"));
    return QStringLiteral("/api/desktop/checkouts/") + id;
}


}  // namespace

AccountController::AccountController(AccountProxyClient* client, AppController* app, QString deviceName, QObject* parent)
    : QObject(parent), client_(client), app_(app), vault_(kVaultName), deviceName_(std::move(deviceName)) {
    // Both timers run before initialize() has restored anything. That works because the tick
    // handlers check for a flow, an account state or a valid session before they act.
    clock_.setInterval(timing().accountClock);
    connect(&clock_, &QTimer::timeout, this, &AccountController::clockTick);
    clock_.start();
    paymentTimer_.setInterval(timing().paymentRefresh);
    connect(&paymentTimer_, &QTimer::timeout, this, &AccountController::paymentTick);
    paymentTimer_.start();
}

AccountController::~AccountController() = default;

// ---- derived values -----------------------------------------------------------

qint64 AccountController::epoch() const {
    const qint64 micros = now().micros();
    // Rounds down on both sides of zero, where plain integer division would round toward zero. For
    // -1 microsecond the result is -((1 + 999999) / 1000000) = -1, and for -1000001 it is -2.
    return micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
}

// The second of expiry no longer counts: with sessionExpiresAt_ at 1000 the session is valid at
// 999 and over at 1000.
bool AccountController::sessionValid() const { return sessionToken_ && epoch() < sessionExpiresAt_; }

bool AccountController::signedIn() const { return sessionValid(); }

// Never negative: paid time that has run out, a missing paid_until and an absent account all read
// as 0.
qint64 AccountController::remaining() const {
    if (!accountState_) return 0;
    const qint64 paidUntil = wholeNumber(*accountState_, "paid_until").value_or(0);
    const qint64 t = epoch();
    return paidUntil > t ? paidUntil - t : 0;
}

bool AccountController::lifetime() const {
    return flag(accountState_, "lifetime_access") && !flag(accountState_, "access_disabled");
}

bool AccountController::trialActive() const {
    if (!accountState_ || !accountState_->is_object()) return false;
    const auto trial = accountState_->find("trial");
    if (trial == accountState_->end() || !trial->is_object()) return false;
    if (!flag(*accountState_, "active") || lifetime()) return false;
    const qint64 trialEnd = wholeNumber(*trial, "expires_at").value_or(0);
    const qint64 paidUntil = wholeNumber(*accountState_, "paid_until").value_or(0);
    // Paid time reaching more than 60 seconds past the trial's end means the access is no longer
    // just the trial. With a trial end of 1000, a paid_until of 1060 still counts as a trial and
    // 1061 does not. The trial must also still be running.
    return paidUntil <= trialEnd + 60 && trialEnd > epoch();
}

// A flow without resend_at gives 0, which lets resendSteps() send at once.
qint64 AccountController::resendSeconds() const {
    if (!signInFlow_) return 0;
    const qint64 resendAt = wholeNumber(*signInFlow_, "resend_at").value_or(0);
    const qint64 t = epoch();
    return resendAt > t ? resendAt - t : 0;
}

bool AccountController::active() const { return flag(accountState_, "active"); }
bool AccountController::accessDisabled() const { return flag(accountState_, "access_disabled"); }
bool AccountController::trialPending() const { return flag(accountState_, "trial_pending"); }
bool AccountController::vpnReady() const { return flag(serviceInfo_, "vpn_ready"); }

QVariantMap AccountController::signInFlowMap() const {
    if (!signInFlow_ || !signInFlow_->is_object()) return {};
    // The token is removed from a copy, because resendSteps() and verifySteps() still need it in
    // signInFlow_.
    Json shown = *signInFlow_;
    shown.erase("flow_token");
    return account::toVariant(shown).toMap();
}

// Prefers the address hint the service returned with the flow; without one, the address as it was
// entered is shown.
QString AccountController::emailHint() const {
    if (signInFlow_) {
        if (const auto hint = textOf(*signInFlow_, "email_hint")) return *hint;
    }
    return email_;
}

QVariant AccountController::accountStateValue() const { return account::toVariant(accountState_); }
QVariant AccountController::serviceInfoValue() const { return account::toVariant(serviceInfo_); }
QVariant AccountController::currentOrderValue() const { return account::toVariant(currentOrder_); }
QVariantList AccountController::plansList() const { return account::toVariant(plans()).toList(); }
QVariantList AccountController::networksList() const { return account::toVariant(networks()).toList(); }
QVariantList AccountController::ordersList() const { return account::toVariant(orders()).toList(); }

QString AccountController::orderStateText(const QString& state) const { return account::orderStateText(state); }
QString AccountController::priceText(qint64 units) const { return account::priceText(units); }
QString AccountController::amountText(qint64 units) const { return account::amountText(units); }

// ---- the account record ---------------------------------------------------------

QString AccountController::recordText() const {
    // The keys must match those initialize() reads. The sign-in flow and the e-mail address are
    // not part of the record, so a sign-in that was not finished starts again after a restart.
    Json record = Json::object();
    record["installation"] = toStd(installationId_);
    record["token"] = sessionToken_ ? Json(toStd(*sessionToken_)) : Json(nullptr);
    record["expires_at"] = sessionExpiresAt_;
    record["profile_url"] = profileUrl_ ? Json(toStd(*profileUrl_)) : Json(nullptr);
    record["checkout_intent"] = checkoutIntent_ ? *checkoutIntent_ : Json(nullptr);
    return compactJsonText(record);
}

QCoro::Task<void> AccountController::writeRecord() {
    // The text is taken now; writes reach the vault in the order they were made.
    const QString text = recordText();
    // The turn is held in a local until the coroutine ends, so it covers the whole vault write and
    // not just its start.
    const auto turn = co_await writes_.turn();
    co_await vault_.write(text);
}

QCoro::Task<void> AccountController::initialize() {
    try {
        // The record is first read into locals. A malformed field throws before any member has
        // been set from a half-read record.
        QString installation;
        std::optional<QString> token;
        qint64 expiresAt = 0;
        std::optional<QString> profile;
        std::optional<Json> intent;
        const std::optional<QString> stored = co_await vault_.read();
        if (stored) {
            const auto record = tryParseJson(stored->toUtf8());
            if (!record || !record->is_object()) throw FormatError(QStringLiteral("account record"));
            const Json& r = *record;
            // A missing key gives no value. A null does so only where the field is nullable, so
            // "token": null is accepted, while "installation": null throws like any other wrong
            // type.
            auto textField = [&r](const char* key, bool nullable) -> std::optional<QString> {
                const auto it = r.find(key);
                if (it == r.end() || (nullable && it->is_null())) return std::nullopt;
                if (!it->is_string()) throw FormatError(QStringLiteral("account record"));
                return toQ(it->get_ref<const std::string&>());
            };
            installation = textField("installation", false).value_or(QString());
            token = textField("token", true);
            if (const auto it = r.find("expires_at"); it != r.end() && !it->is_null()) {
                const auto seconds = wholeNumber(*it);
                if (!seconds) throw FormatError(QStringLiteral("account record"));
                expiresAt = *seconds;
            }
            profile = textField("profile_url", true);
            if (const auto it = r.find("checkout_intent"); it != r.end() && it->is_object()) intent = *it;
        }
        // A stored id of the wrong form is replaced without failing, so the rest of the record is
        // still used.
        installationId_ = isLowerHex(installation, 32) ? installation : randomHexId();
        profileUrl_ = profile;
        checkoutIntent_ = intent;
        // A token is restored only if it has not expired and has the expected form; otherwise the
        // installation starts signed out.
        if (token && epoch() < expiresAt && account::isSessionToken(*token)) {
            sessionToken_ = token;
            sessionExpiresAt_ = expiresAt;
        } else {
            sessionToken_.reset();
            sessionExpiresAt_ = 0;
            // profileUrl_ has to be set before this call: detach() compares it with the
            // application's link to tell whether the servers came from this account.
            co_await detach();
        }
        // Saves what was corrected above, such as a new installation id or a dropped session, so
        // that the next start reads the same values.
        co_await writeRecord();
    } catch (...) {
        // Any failure, from reading the vault to the last write, ends signed out. The new
        // installation id exists only in memory until a later writeRecord() succeeds.
        sessionToken_.reset();
        sessionExpiresAt_ = 0;
        installationId_ = randomHexId();
        error_ = kStorage;
    }
    // Set after a failure as well, and before the refresh below, because refresh() returns at once
    // while this is false.
    initialized_ = true;
    emit changed();
    if (signedIn()) co_await refresh();
}

// ---- the guard and the request function ---------------------------------------

QCoro::Task<void> AccountController::act(Operation operation) {
    // There is no await between this test and setting busy_, so two operations started one after
    // the other on the same thread cannot both get past it.
    if (busy_) co_return;
    busy_ = true;
    error_.reset();
    emit changed();
    try {
        // The callable is a parameter of this coroutine and lives in its frame, so its captured
        // values last until the operation has finished.
        co_await operation();
    } catch (const AccountFailure& failure) {
        error_ = failure.detail();
    } catch (...) {
        // Other exceptions, such as a FormatError for a malformed answer, carry no text meant for
        // the user and are replaced by the generic one.
        error_ = kGeneric;
    }
    // Both handlers above swallow the exception, so the guard is released after failures too and
    // callers of act() do not see them.
    busy_ = false;
    emit changed();
}

QCoro::Task<Json> AccountController::request(QString path, bool authorized, std::optional<Json> body) {
    QString token;
    if (authorized) {
        // A session that has run out by the local clock ends here without asking the service.
        if (!sessionValid()) {
            co_await expire();
            throw AccountFailure(kSignIn);
        }
        token = *sessionToken_;
    }

    int status = 0;
    Json answer;
    try {
        // Thrown inside the try block so that a missing client ends as the same channel message as
        // a broken connection.
        if (!client_) throw ServiceClientError(ServiceClientError::Kind::closed, QStringLiteral("Client closed"));
        ServiceRequest r;
        r.url = QUrl(settings().serviceBaseUrl + path, QUrl::StrictMode);
        r.json = std::move(body);
        r.bearer = token;
        r.headLimit = timing().serviceHead;
        r.silenceLimit = timing().serviceSilence;
        r.bodyLimit = kBodyLimit;
        ServiceResponse response = co_await client_->send(std::move(r));
        status = response.status();
        const QByteArray bytes = co_await response.readAll();
        auto parsed = tryParseJson(bytes);
        // Checked before the status is looked at. An HTML error page from something in between
        // therefore counts as a channel failure, and a 401 without a JSON object does not end the
        // session.
        if (!parsed || !parsed->is_object()) throw FormatError(QStringLiteral("response"));
        answer = std::move(*parsed);
    } catch (const AccountFailure&) {
        throw;
    } catch (...) {
        throw AccountFailure(kChannel);
    }

    if (status >= 200 && status <= 299) co_return answer;

    // A 401 to a call made without a session says nothing about the session and falls through to
    // the texts below.
    if (status == 401 && authorized) {
        // Only the session that was rejected ends; one started meanwhile stays.
        if (sessionToken_ == token) co_await expire();
        throw AccountFailure(kSignIn);
    }
    const auto code = textOf(answer, "code");
    // With either code the pending flow cannot be continued. It is dropped whatever the status,
    // and the error text is still chosen below.
    if (code == QLatin1String("auth_flow_expired") || code == QLatin1String("account_customer_required")) {
        if (signInFlow_) {
            signInFlow_.reset();
            emit changed();
        }
    }
    // Comes before the detail, so for this status the service's own text is not shown.
    if (status == 429) throw AccountFailure(kTooMany);
    const auto detail = textOf(answer, "detail");
    if (detail && !detail->trimmed().isEmpty() && account::characterCount(*detail) < kDetailLimit)
        throw AccountFailure(*detail);
    throw AccountFailure(kGeneric);
}

// ---- sign-in ----------------------------------------------------------------------

QCoro::Task<void> AccountController::begin(QString email) {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this, email] { return beginSteps(email); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::beginSteps(QString email) {
    static const QRegularExpression form(QStringLiteral("\\A[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    // Stored before the check, so a refused address is still available to the screen for
    // correction.
    email_ = email.trimmed();
    if (account::characterCount(email_) > 254 || !form.match(email_).hasMatch()) throw AccountFailure(kBadEmail);
    Json body = Json::object();
    body["email"] = toStd(email_);
    Json flow = co_await request(QStringLiteral("/api/desktop/auth/email"), false, body);
    // A flow already pending is replaced only once the new request has succeeded.
    signInFlow_ = std::move(flow);
}

QCoro::Task<void> AccountController::resend() {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this] { return resendSteps(); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::resendSteps() {
    if (!signInFlow_ || resendSeconds() > 0) co_return;
    // A copy is taken because clockTick() or an error answer can reset signInFlow_ during the
    // wait.
    const Json flow = *signInFlow_;
    Json body = Json::object();
    body["flow_token"] = flow.is_object() && flow.contains("flow_token") ? flow["flow_token"] : Json(nullptr);
    const Json answer = co_await request(QStringLiteral("/api/desktop/auth/resend"), false, body);
    Json merged = flow.is_object() ? flow : Json::object();
    // Values in the answer replace those of the flow and the rest stays. A flow with token A and
    // resend_at 100, merged with an answer holding only resend_at 160, keeps token A and gets 160.
    for (auto it = answer.begin(); it != answer.end(); ++it) merged[it.key()] = it.value();
    signInFlow_ = std::move(merged);
}

QCoro::Task<void> AccountController::verify(QString code) {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this, code] { return verifySteps(code); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::verifySteps(QString code) {
    static const QRegularExpression sixDigits(QStringLiteral("\\A[0-9]{6}\\z"));
    if (!signInFlow_) throw AccountFailure(kFlowExpired);
    const QString digits = code.trimmed();
    // Surrounding spaces are trimmed first: " 123456 " is accepted, "12345" is refused here
    // without a request that could count as an attempt.
    if (!sixDigits.match(digits).hasMatch()) throw AccountFailure(kBadCode);
    Json body = Json::object();
    body["flow_token"] = signInFlow_->is_object() && signInFlow_->contains("flow_token") ? (*signInFlow_)["flow_token"]
                                                                                         : Json(nullptr);
    body["code"] = toStd(digits);
    const Json answer = co_await request(QStringLiteral("/api/desktop/auth/verify"), false, body);

    const auto token = textOf(answer, "token");
    const auto expiresAt = wholeNumber(answer, "expires_at");
    // All parts are checked before any member changes, so a malformed answer leaves the flow
    // pending and no half-made session.
    if (!token || !account::isSessionToken(*token) || !expiresAt) throw FormatError(QStringLiteral("session"));
    sessionToken_ = token;
    // Raised when a session starts and again when one ends, so a reader that kept the old number
    // can tell that its session is gone. No await separates the token from its expiry, so no tick
    // sees the new token with the old time.
    ++sessionGeneration_;
    sessionExpiresAt_ = *expiresAt;
    signInFlow_.reset();
    emit changed();
    // The session is saved before the account is loaded; if loading fails, the user stays signed
    // in, also after a restart.
    co_await writeRecord();
    co_await load();
}

void AccountController::changeEmail() {
    // Ignored while an operation runs, since a pending begin() or resend() would set the flow
    // again after its answer.
    if (busy_) return;
    signInFlow_.reset();
    error_.reset();
    emit changed();
}

// ---- loading the account ------------------------------------------------------------

QCoro::Task<void> AccountController::refresh() {
    // Returning before act() keeps the current error, such as the request to sign in, which act()
    // would clear.
    if (!initialized_ || !signedIn()) co_return;
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this] { return load(); };
    co_await act(std::move(operation));
}

// Runs inside an operation that already holds the guard. It must therefore not call refresh() or
// other guarded operations, which act() would drop.
QCoro::Task<void> AccountController::load() {
    const QString me = QStringLiteral("/api/desktop/me");

    // 1. The account and the service information, at the same time.
    {
        // Both calls start as soon as the tasks are created, before the first await, so the wait
        // is about that of the slower one.
        auto accountTask = request(me, true);
        auto infoTask = request(QStringLiteral("/api/info"), false);
        std::optional<Json> account;
        std::optional<Json> info;
        std::exception_ptr failure;
        // The second answer is awaited even when the first call failed, so no request of this load
        // is left running. If both fail, the first exception is the one reported.
        try {
            account = co_await std::move(accountTask);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            info = co_await std::move(infoTask);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (failure) std::rethrow_exception(failure);
        // Set together, only after both answers have arrived, so the account is not paired with
        // service information from an earlier load.
        accountState_ = std::move(account);
        serviceInfo_ = std::move(info);
        emit changed();
    }

    // 2. The trial, claimed as soon as the service offers it and has servers.
    if (flag(accountState_, "trial_available") && flag(serviceInfo_, "vpn_ready")) {
        bool pending = false;
        try {
            co_await request(QStringLiteral("/api/desktop/trial"), true, Json::object());
            Json account = co_await request(me, true);
            accountState_ = std::move(account);
        } catch (const AccountFailure&) {
            // A lost session ends the load. Any other refusal of the trial is not shown as an
            // error; the account is only marked, and the rest of the load goes on.
            if (!sessionValid()) throw;
            pending = true;
        }
        // This mark is set locally. It makes paymentTick() refresh again, which repeats the claim
        // if the trial is still on offer; the next account answer replaces it.
        if (pending && accountState_ && accountState_->is_object()) (*accountState_)["trial_pending"] = true;
        emit changed();
    }

    // 3. The order to show: the current one, else the first one waiting.
    const Json list = orders();
    std::optional<Json> found;
    if (currentOrder_) {
        if (const auto id = textOf(*currentOrder_, "id")) {
            for (const Json& order : list)
                if (textOf(order, "id") == id) {
                    found = order;
                    break;
                }
        }
    }
    if (!found) {
        for (const Json& order : list)
            if (isPendingState(order)) {
                found = order;
                break;
            }
    }
    // When the list has neither the current order nor a waiting one, currentOrder_ stays as it is,
    // for example an order just created that the list does not show yet.
    if (found) currentOrder_ = decorate(*found);

    // 4. A checkout the service has recorded is done.
    if (checkoutIntent_ && checkoutIntent_->is_object() && checkoutIntent_->contains("request_key")) {
        const Json key = (*checkoutIntent_)["request_key"];
        bool seen = false;
        for (const Json& order : list)
            if (order.contains("request_key") && order["request_key"] == key) seen = true;
        // This covers a checkout whose answer was lost: its order shows up here with the stored
        // key. If the intent stayed, a later purchase of the same plan and network would repeat
        // the used key.
        if (seen) {
            checkoutIntent_.reset();
            co_await writeRecord();
        }
    }

    // 5. A funded order is asked for again; once paid, the account is reloaded.
    if (currentOrder_ && textOf(*currentOrder_, "state") == QLatin1String("funded")) {
        const QString id = textOf(*currentOrder_, "id").value_or(QString());
        // An id of the wrong form only skips this step; the account and its servers are still
        // loaded.
        if (isLowerHex(id, 32)) {
            Json order = co_await request(orderPath(id), true);
            currentOrder_ = std::move(order);
            if (textOf(*currentOrder_, "state") == QLatin1String("paid")) {
                // The payment can change the access flags, and step 6 decides by them, so the
                // account is read again before that.
                Json account = co_await request(me, true);
                accountState_ = std::move(account);
            }
        }
    }
    emit changed();

    // 6. Without access the account's servers go.
    if (!flag(accountState_, "active") || flag(accountState_, "access_disabled")) {
        // Returning here also means that no device is registered for an account without access.
        co_await detach();
        co_return;
    }

    // 7. This installation's device and its subscription link.
    Json device = Json::object();
    device["installation_id"] = toStd(installationId_);
    device["name"] = toStd(deviceName_);
    const Json registered = co_await request(QStringLiteral("/api/desktop/device"), true, device);
    const auto link = textOf(registered, "subscription_url");
    // The application will import servers from this link, so one that does not pass the check
    // against the service's base address is refused before it is stored.
    if (!link || !account::isIssuedSubscriptionUrl(*link, settings().serviceBaseUrl))
        throw FormatError(QStringLiteral("subscription link"));
    // Set and saved before the hand-off, since detach() recognises the account's servers by this
    // link alone, also after a restart.
    profileUrl_ = link;
    co_await writeRecord();
    emit changed();

    // 8. The servers come from that link.
    co_await handOff(*link);
}

QCoro::Task<void> AccountController::handOff(QString link) {
    if (!app_) co_return;
    // With the same link already in use, the connection is left up and the servers are only
    // refreshed; an import already under way is left to finish.
    if (app_->url() == link) {
        if (app_->importing()) co_return;
        co_await app_->refresh();
        co_return;
    }
    co_await app_->disconnect();
    QElapsedTimer waited;
    waited.start();
    // A running import has to end before the servers are replaced. app_ is tested on each round
    // because it becomes null if the application controller is destroyed during a sleep.
    while (app_ && app_->importing()) {
        // The limit covers the whole wait, not a single sleep. Being an AccountFailure, its own
        // text reaches the user, and a later refresh tries the hand-off again.
        if (waited.elapsed() >= timing().accountImportWait.count()) throw AccountFailure(kStillUpdating);
        co_await QCoro::sleepFor(timing().accountImportPoll);
    }
    if (!app_) co_return;
    co_await app_->clear();
    co_await app_->importUrl(link);
}

QCoro::Task<void> AccountController::detach() {
    // Only servers that came from the account's link are touched; a subscription the user added
    // from elsewhere keeps its connection.
    if (!profileUrl_ || !app_ || app_->url() != profileUrl_) co_return;
    co_await app_->disconnect();
    if (app_) co_await app_->clear();
}

QCoro::Task<void> AccountController::expire() {
    // All session members are cleared before the first await, so code that resumes during the
    // clean-up already finds no session. profileUrl_ stays because detach() needs it, and
    // checkoutIntent_ stays so that an interrupted checkout can be repeated after signing in.
    ++sessionGeneration_;
    sessionToken_.reset();
    sessionExpiresAt_ = 0;
    accountState_.reset();
    currentOrder_.reset();
    emit changed();
    // The session is over whatever happens below; the message that follows
    // ("sign in") is the one that matters to the user.
    try {
        co_await detach();
    } catch (...) {
    }
    try {
        co_await writeRecord();
    } catch (...) {
    }
}

// ---- logout -----------------------------------------------------------------------------

QCoro::Task<void> AccountController::logout() {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this] { return logoutSteps(); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::logoutSteps() {
    // The account's servers go first, even if the service then cannot be reached.
    co_await detach();
    // A failure here leaves the operation before the lines below, so after a channel error the
    // session stays and logout can be tried again.
    co_await request(QStringLiteral("/api/desktop/logout"), true, Json::object());
    // Cleared before expire(), which writes the record; the stored copy then no longer holds the
    // checkout either.
    checkoutIntent_.reset();
    signInFlow_.reset();
    co_await expire();
}

// ---- timers -----------------------------------------------------------------------------

void AccountController::clockTick() {
    const qint64 t = epoch();
    // A flow without expires_at reads as 0 and is dropped at the next tick.
    if (signInFlow_ && t >= wholeNumber(*signInFlow_, "expires_at").value_or(0)) {
        signInFlow_.reset();
        error_ = kFlowExpired;
        emit changed();
    }
    // An account is still shown although its session has run out. While another operation is busy
    // this waits for a later tick; expire() clears accountState_, so it does not repeat.
    if (accountState_ && !sessionValid() && !busy_) startDetached(act([this] { return expireSteps(); }));
    // remaining() and resendSeconds() are computed from the clock on each read, so the screens
    // need this signal to count down even when no data has changed.
    if (signedIn() || signInFlow_) emit changed();
}

QCoro::Task<void> AccountController::expireSteps() {
    co_await expire();
    // act() cleared the error at its start; throwing after the clean-up is what puts the request
    // to sign in on the screen.
    throw AccountFailure(kSignIn);
}

void AccountController::paymentTick() {
    // Polls only while something is expected to change: an order that waits, or a trial whose
    // claim failed. A tick during another operation has no effect.
    if (signedIn() && (paymentPending() || trialPending())) startDetached(refresh());
}

// ---- the screens' entry points ------------------------------------------------------

void AccountController::doBegin(const QString& email) { startDetached(begin(email)); }
void AccountController::doResend() { startDetached(resend()); }
void AccountController::doVerify(const QString& code) { startDetached(verify(code)); }
void AccountController::doRefresh() { startDetached(refresh()); }
void AccountController::doLogout() { startDetached(logout()); }
// The texts arrive by reference but are copied into the by-value parameters of checkout(), so the
// detached task does not depend on the caller's strings.
void AccountController::doCheckout(const QString& planId, const QString& networkId) {
    startDetached(checkout(planId, networkId));
}
void AccountController::doResumeOrder(const QString& orderId) { startDetached(resumeOrder(orderId)); }

MobileConfigurationController* AccountController::createMobileConfiguration() {
    return new MobileConfigurationController(this);
}

// ---- requests of the phone configurations --------------------------------------------

QCoro::Task<Json> AccountController::mobileAccess() {
    // This and mobileRequest() do not go through act(): they leave busy_ and error_ alone, can run
    // beside a guarded operation, and pass failures to their caller.
    Json answer = co_await request(QStringLiteral("/api/desktop/sharing"), true, Json::object());
    co_return answer;
}

QCoro::Task<Json> AccountController::mobileRequest(QString name, QString sharingToken, std::optional<Json> values) {
    // The name becomes the end of the request path, so only these two are let through. The local
    // session is required although the call itself is authorised by the sharing token in its body.
    if (!signedIn() || (name != QLatin1String("info") && name != QLatin1String("config"))) throw AccountFailure(kSignIn);
    Json body = Json::object();
    body["token"] = toStd(sharingToken);
    if (values && values->is_object())
        for (auto it = values->begin(); it != values->end(); ++it) body[it.key()] = it.value();
    Json answer = co_await request(QStringLiteral("/api/sharing/") + name, false, body);
    co_return answer;
}

}  // namespace quorvel
