// The service's HTTP API as the client uses it: sign-in, account, devices,
// subscriptions, device leases, checkout, sharing, releases and downloads.

#include "standin.h"

#include "common/crypto.h"

#include <QDateTime>
#include <QRegularExpression>
#include <algorithm>
#include <QUrl>
#include <cstdio>
#include <sodium.h>

namespace standin {

namespace {

using quorvel::jsonText;

// Success and failure replies built as JSON both pass through here, so the content type and
// compact form are set in one place.
HttpResponse jsonResponse(int status, const Json& body) {
    HttpResponse r;
    r.status = status;
    r.body = quorvel::compactJsonBytes(body);
    r.setHeader("Content-Type", "application/json");
    return r;
}

// Builds the error shape shared by the JSON endpoints: code is the fixed key for a program to
// branch on, detail is the text for a person. Changing a code changes the contract with the
// client; changing a detail only changes wording.
HttpResponse failure(int status, const char* code, const QString& detail) {
    Json body = Json::object();
    body["code"] = code;
    body["detail"] = detail.toStdString();
    return jsonResponse(status, body);
}

// HTTP expects a 405 to name the accepted method in Allow, so callers pass the one method their
// route takes.
HttpResponse methodNotAllowed(const char* allowed) {
    HttpResponse r = failure(405, "method_not_allowed", QStringLiteral("Method not allowed."));
    r.setHeader("Allow", allowed);
    return r;
}

// Answer for a missing, unknown or expired account session. Device routes use their own code,
// device_unauthorized, because they check a different credential.
HttpResponse unauthorized() { return failure(401, "unauthorized", QStringLiteral("Войдите в аккаунт.")); }

HttpResponse accessRequired() {
    return failure(403, "access_required", QStringLiteral("Нужна активная подписка."));
}

// Text of a string member, trimmed; empty when absent or of another type.
QString textOf(const Json& body, const char* key) {
    // Nothing is converted: a code sent as the JSON number 123456 reads as empty, so handlers need
    // only deal with the empty case.
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? jsonText(*it).trimmed() : QString();
}

// The sizes must match before sodium_memcmp runs, since it reads the same number of bytes from
// both buffers. The comparison itself takes the same time wherever the bytes differ, so timing
// does not show how much of a guess was right.
bool sameSecret(const QString& a, const QString& b) {
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    return x.size() == y.size() && sodium_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

// The URL-safe alphabet is plain ASCII, so the token survives the Latin-1 conversion and trimming
// that sessionEmail() applies to the Authorization header.
QString sessionTokenText() {
    // 40 random bytes in URL-safe Base64 without padding: 54 characters.
    return QString::fromLatin1(
        quorvel::secureRandomBytes(40).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString emailHint(const QString& email) {
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at <= 0) return email;
    return email.left(1) + QStringLiteral("***") + email.mid(at);
}

const QRegularExpression& emailPattern() {
    static const QRegularExpression re(QStringLiteral("\\A[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z"));
    return re;
}

// Checks the form id.secret, 32 + 1 + 64 = 97 characters. The size test comes first because
// token[32] is only in range once it has passed. Upper-case hex is refused.
bool isSecretToken(const QString& token) {
    return token.size() == 32 + 1 + 64 && token[32] == QLatin1Char('.') && quorvel::isLowerHex(token.left(32), 32) &&
           quorvel::isLowerHex(token.mid(33), 64);
}

}  // namespace

// Produces the path that dispatch() routes to subscription(), with id and secret joined by the dot
// isSecretToken() looks for. The base must not end in a slash, as one is added here.
QString StandIn::Device::subscriptionUrl(const QString& base) const {
    return base + QStringLiteral("/sub/d/") + id + QLatin1Char('.') + subscriptionSecret;
}

// Entry point for every route. There is no timer here: paid orders and expired leases are brought
// up to date at the start of each request, so handlers see current state. The body is then parsed
// once, the path picks a handler, and the wrappers below check method and session before it runs.
// With ignoreRange set, downloads are sent whole whatever range was asked for.
HttpResponse StandIn::dispatch(const HttpRequest& request, bool ignoreRange) {
    advanceOrders();
    dropExpiredLeases();
    const QString path = request.pathText();
    const bool isPost = request.method == "POST";
    const bool isGet = request.method == "GET";

    Json body = Json::object();
    // The body is checked before the path, so a POST with an empty or malformed body gets 400 even
    // on an unknown route. Calls without parameters, such as logout or trial, must still send an
    // empty JSON object.
    if (isPost && !request.body.isEmpty()) {
        const auto parsed = quorvel::tryParseJson(request.body, 64);
        // Handlers look members up by key, so arrays and bare values are refused here even when
        // they are valid JSON.
        if (!parsed || !parsed->is_object())
            return failure(400, "invalid_json", QStringLiteral("Некорректный запрос."));
        body = *parsed;
    } else if (isPost) {
        return failure(400, "invalid_json", QStringLiteral("Некорректный запрос."));
    }

    // The handler is passed as a callable, not a finished response, so nothing in it runs and no
    // state changes when the method is wrong. As this wrapper sits outside authorized, a wrong
    // method gives 405 even without a session.
    auto post = [&](auto&& handler) -> HttpResponse { return isPost ? handler() : methodNotAllowed("POST"); };
    auto get = [&](auto&& handler) -> HttpResponse { return isGet ? handler() : methodNotAllowed("GET"); };
    // The account comes from the session alone; an email in the body of these calls has no say in
    // whose data is used.
    auto authorized = [&](auto&& handler) -> HttpResponse {
        const auto email = sessionEmail(request);
        return email ? handler(*email) : unauthorized();
    };

    if (path == QLatin1String("/api/desktop/auth/email")) return post([&] { return authEmail(body); });
    if (path == QLatin1String("/api/desktop/auth/resend")) return post([&] { return authResend(body); });
    if (path == QLatin1String("/api/desktop/auth/verify")) return post([&] { return authVerify(body); });
    if (path == QLatin1String("/api/desktop/me"))
        return get([&] { return authorized([&](const QString& email) { return me(email); }); });
    if (path == QLatin1String("/api/info")) return get([&] { return info(); });
    if (path == QLatin1String("/api/desktop/trial"))
        return post([&] { return authorized([&](const QString& email) { return trial(email); }); });
    if (path == QLatin1String("/api/desktop/device"))
        return post([&] { return authorized([&](const QString& email) { return device(email, body); }); });
    if (path == QLatin1String("/api/desktop/logout")) {
        // Logout needs the token itself, not just the email, so it calls sessionEmail() directly
        // instead of going through authorized.
        return post([&] {
            QString token;
            if (!sessionEmail(request, &token)) return unauthorized();
            return logout(token);
        });
    }
    if (path == QLatin1String("/api/desktop/checkout"))
        return post([&] { return authorized([&](const QString& email) { return checkout(email, body); }); });
    // Prefix routes take the rest of the path as the id, unchecked; orderStatus() answers 404 when
    // it matches no order.
    if (path.startsWith(QLatin1String("/api/desktop/checkouts/"))) {
        const QString id = path.mid(int(strlen("/api/desktop/checkouts/")));
        return get([&] { return authorized([&](const QString& email) { return orderStatus(email, id); }); });
    }
    if (path == QLatin1String("/api/desktop/sharing"))
        return post([&] { return authorized([&](const QString& email) { return sharingToken(email); }); });
    if (path == QLatin1String("/api/sharing/info")) return post([&] { return sharingInfo(body); });
    if (path == QLatin1String("/api/sharing/config")) return post([&] { return sharingConfig(body); });
    if (path.startsWith(QLatin1String("/api/devices/"))) {
        // Exactly two parts, device id and action, are accepted. A missing action or an extra
        // slash falls through to the 404 at the end. deviceAction() checks the method itself,
        // because it differs by action.
        const QStringList parts = path.mid(int(strlen("/api/devices/"))).split(QLatin1Char('/'));
        if (parts.size() == 2) return deviceAction(request, parts[0], parts[1], body);
    }
    if (path.startsWith(QLatin1String("/sub/d/")))
        return get([&] { return subscription(request, path.mid(int(strlen("/sub/d/")))); });
    if (path == QLatin1String("/api/updates/stable.json")) return get([&] { return release(); });
    if (path.startsWith(QLatin1String("/downloads/"))) {
        // The name serves only as a key into downloads_, so a path with further slashes simply
        // fails to match an entry.
        const QString name = path.mid(int(strlen("/downloads/")));
        return get([&] { return download(request, name, ignoreRange); });
    }
    if (path == QLatin1String("/connect")) return get([&] { return connectPage(); });
    if (path == QLatin1String("/cdn-cgi/trace")) return get([&] { return trace(); });
    if (path == QLatin1String("/country")) return get([&] { return countryAnswer(); });
    return failure(404, "not_found", QStringLiteral("Not found."));
}

// ---- sign-in ----

HttpResponse StandIn::authEmail(const Json& body) {
    const QString email = textOf(body, "email").toLower();
    if (email.size() > 254 || !emailPattern().match(email).hasMatch())
        return failure(400, "invalid_email", QStringLiteral("Введите корректный адрес электронной почты."));
    Flow flow;
    flow.token = quorvel::randomHexId() + quorvel::randomHexId();
    flow.email = email;
    // A configured fixed_code replaces the random one, but only if it is exactly six digits;
    // otherwise the random branch below is taken. That branch pads with zeros, so 42 becomes
    // 000042 and codes keep their six characters.
    const auto fixed = config_.find("fixed_code");
    if (fixed != config_.end() && fixed->is_string() &&
        QRegularExpression(QStringLiteral("\\A[0-9]{6}\\z")).match(jsonText(*fixed)).hasMatch())
        flow.code = jsonText(*fixed);
    else
        flow.code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    const qint64 now = nowS();
    // Flow times are Unix seconds, unlike order and lease times, which are kept in milliseconds.
    // By default a resend is allowed after 30 seconds and the flow ends after 600.
    flow.resendAt = now + cfgInt("resend_seconds", 30);
    flow.expiresAt = now + cfgInt("flow_seconds", 600);
    // Flows are keyed by token, not by address, so starting again for the same email opens a
    // second flow beside the first.
    flows_.insert(flow.token, flow);

    // One record per address, created on first use. It holds the latest code and flow, while sends
    // keeps counting across flows and resends.
    CodeRecord& record = codes_[email];
    record.code = flow.code;
    record.flowToken = flow.token;
    record.sentAt = now;
    record.sends += 1;
    // The "e-mail": the code goes to the console (and to the admin port).
    std::fprintf(stderr, "[service] sign-in code for %s: %s\n", email.toUtf8().constData(), flow.code.toUtf8().constData());
    std::fflush(stderr);

    Json out = Json::object();
    out["flow_token"] = flow.token.toStdString();
    out["email_hint"] = emailHint(email).toStdString();
    out["resend_at"] = flow.resendAt;
    out["expires_at"] = flow.expiresAt;
    return jsonResponse(200, out);
}

// Issues a code within an existing flow. The token and expiresAt stay as they were, so a resend
// gains no time: in a 600 second flow, a resend at second 590 leaves ten seconds to enter the
// code.
HttpResponse StandIn::authResend(const Json& body) {
    const QString token = textOf(body, "flow_token");
    auto it = flows_.find(token);
    const qint64 now = nowS();
    // Expired flows are removed when someone next presents their token. Unknown and expired tokens
    // get the same answer, and in both cases the client has to start again from the email.
    if (it == flows_.end() || now >= it->expiresAt) {
        if (it != flows_.end()) flows_.erase(it);
        return failure(400, "auth_flow_expired", QStringLiteral("Время входа истекло. Введите почту заново."));
    }
    if (now < it->resendAt) {
        HttpResponse r = failure(429, "resend_too_early", QStringLiteral("Повторная отправка пока недоступна."));
        return r;
    }
    // Overwriting the code means a different earlier one stops working, as authVerify() compares
    // only with the value held in the flow.
    it->code = QStringLiteral("%1").arg(randombytes_uniform(1000000), 6, 10, QLatin1Char('0'));
    const auto fixed = config_.find("fixed_code");
    if (fixed != config_.end() && fixed->is_string() && jsonText(*fixed).size() == 6) it->code = jsonText(*fixed);
    it->resendAt = now + cfgInt("resend_seconds", 30);
    // The count of wrong entries belongs to the code just replaced, so it starts again from zero
    // with the new one.
    it->attempts = 0;
    CodeRecord& record = codes_[it->email];
    record.code = it->code;
    record.flowToken = it->token;
    record.sentAt = now;
    record.sends += 1;
    std::fprintf(stderr, "[service] sign-in code for %s: %s\n", it->email.toUtf8().constData(),
                 it->code.toUtf8().constData());
    std::fflush(stderr);
    Json out = Json::object();
    out["flow_token"] = it->token.toStdString();
    out["email_hint"] = emailHint(it->email).toStdString();
    out["resend_at"] = it->resendAt;
    out["expires_at"] = it->expiresAt;
    return jsonResponse(200, out);
}

// Turns a flow token and its code into a session. The flow is removed on success and on too many
// wrong codes, so each flow yields at most one session.
HttpResponse StandIn::authVerify(const Json& body) {
    const QString token = textOf(body, "flow_token");
    const QString code = textOf(body, "code");
    auto it = flows_.find(token);
    const qint64 now = nowS();
    if (it == flows_.end() || now >= it->expiresAt) {
        if (it != flows_.end()) flows_.erase(it);
        return failure(400, "auth_flow_expired", QStringLiteral("Время входа истекло. Введите почту заново."));
    }
    if (!sameSecret(code, it->code)) {
        it->attempts += 1;
        // With the default of 5, wrong codes one to four answer invalid_code and the fifth removes
        // the flow and answers 429. After that even the right code gets auth_flow_expired.
        if (it->attempts >= cfgInt("max_code_attempts", 5)) {
            flows_.erase(it);
            return failure(429, "too_many_attempts", QStringLiteral("Слишком много попыток. Подождите минуту."));
        }
        return failure(400, "invalid_code", QStringLiteral("Неверный код. Проверьте письмо и попробуйте ещё раз."));
    }
    // The email is copied first because erasing the flow invalidates the iterator it is read
    // through.
    const QString email = it->email;
    flows_.erase(it);
    // Called for its side effect: the first successful sign-in creates the account. Asking for a
    // code does not.
    accountFor(email);
    const QString sessionToken = sessionTokenText();
    // The lifetime counts from sign-in and sessionEmail() does not extend it on use. The default
    // is 30 * 86400 = 2592000 seconds.
    Session session{email, now + cfgInt("session_seconds", 30 * 86400)};
    sessions_.insert(sessionToken, session);
    Json out = Json::object();
    out["token"] = sessionToken.toStdString();
    out["expires_at"] = session.expiresAt;
    out["email"] = email.toStdString();
    return jsonResponse(200, out);
}

// Resolves the bearer token to an email, removing the session if it has run out. A session is
// already invalid in the second equal to expiresAt. tokenOut is written only on success, so
// callers must check the result before using it.
std::optional<QString> StandIn::sessionEmail(const HttpRequest& request, QString* tokenOut) {
    const QByteArray header = request.header("Authorization");
    if (!header.startsWith("Bearer ")) return std::nullopt;
    // 7 is the length of the prefix "Bearer ", including its space.
    const QString token = QString::fromLatin1(header.mid(7)).trimmed();
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    if (nowS() >= it->expiresAt) {
        sessions_.erase(it);
        return std::nullopt;
    }
    if (tokenOut) *tokenOut = token;
    return it->email;
}

// ---- account ----

StandIn::Account& StandIn::accountFor(const QString& email) {
    // Finds or creates the account, so callers need no check for a missing one. The result refers
    // to the stored entry, which is why changes made by trial() or checkout() persist without
    // writing it back.
    auto it = accounts_.find(email);
    if (it == accounts_.end()) {
        Account account;
        account.email = email;
        it = accounts_.insert(email, account);
    }
    return *it;
}

// The single test for access. accessDisabled outweighs even lifetime access, and paidUntil must
// lie strictly in the future. Trials need no case of their own because trial() writes its end into
// paidUntil.
bool StandIn::accountActive(const Account& account) const {
    return !account.accessDisabled && (account.lifetime || account.paidUntil > nowS());
}

Json StandIn::accountJson(const Account& account) const {
    const qint64 now = nowS();
    Json out = Json::object();
    out["email"] = account.email.toStdString();
    out["active"] = accountActive(account);
    out["access_disabled"] = account.accessDisabled;
    out["lifetime_access"] = account.lifetime;
    out["paid_until"] = account.paidUntil;
    // The trial member is null until a trial has been taken and an object from then on, so a
    // client can tell "never used" from "used and over".
    if (account.trialUsed) {
        Json t = Json::object();
        t["started_at"] = account.trialStartedAt;
        t["expires_at"] = account.trialExpiresAt;
        t["active"] = account.trialExpiresAt > now;
        out["trial"] = t;
    } else {
        out["trial"] = nullptr;
    }
    // Must agree with the refusal test in trial(), or the client would offer a trial that is then
    // turned down. An account whose paid time has lapsed still qualifies if it never had a trial.
    out["trial_available"] = !account.trialUsed && !account.accessDisabled && !account.lifetime && account.paidUntil <= now;
    out["trial_pending"] = false;
    Json orders = Json::array();
    // checkout() appends ids as orders are made, so walking backwards lists the newest first. Ids
    // with no stored order are left out.
    for (auto it = account.orderIds.crbegin(); it != account.orderIds.crend(); ++it)
        if (orders_.contains(*it)) orders.push_back(orders_[*it].data);
    out["orders"] = orders;
    return out;
}

HttpResponse StandIn::me(const QString& email) { return jsonResponse(200, accountJson(accountFor(email))); }

// Needs no session. Missing plans or networks become empty arrays, so the client can iterate
// either one without a check.
HttpResponse StandIn::info() {
    Json out = Json::object();
    out["vpn_ready"] = cfgBool("vpn_ready", true);
    out["plans"] = config_.value("plans", Json::array());
    out["networks"] = config_.value("networks", Json::array());
    return jsonResponse(200, out);
}

// Grants the one trial of an account. The readiness check comes before any change, so a 503 does
// not use the trial up and the client can try again later.
HttpResponse StandIn::trial(const QString& email) {
    Account& account = accountFor(email);
    if (!cfgBool("vpn_ready", true))
        return failure(503, "vpn_not_ready", QStringLiteral("Серверы пока недоступны. Повторите попытку позже."));
    const qint64 now = nowS();
    if (account.trialUsed || account.accessDisabled || account.lifetime || account.paidUntil > now)
        return failure(409, "trial_unavailable", QStringLiteral("Пробный период недоступен."));
    account.trialUsed = true;
    account.trialStartedAt = now;
    account.trialExpiresAt = now + cfgInt("trial_seconds", 3 * 86400);
    // Access is decided by paidUntil, so the trial has to be written there; the trial fields only
    // feed accountJson(). By default it adds 3 * 86400 = 259200 seconds.
    account.paidUntil = qMax(account.paidUntil, account.trialExpiresAt);
    log(QStringLiteral("trial granted to %1 until %2").arg(email).arg(account.trialExpiresAt));
    return jsonResponse(200, accountJson(account));
}

// Registers an installation, or finds it again. Repeating the call with the same installation_id
// returns the same device and subscription address and only updates the name, so a client may call
// it at every start.
HttpResponse StandIn::device(const QString& email, const Json& body) {
    Account& account = accountFor(email);
    if (!accountActive(account)) return accessRequired();
    const QString installation = textOf(body, "installation_id");
    if (!quorvel::isLowerHex(installation, 32))
        return failure(400, "invalid_installation", QStringLiteral("Некорректный идентификатор устройства."));
    QString name = textOf(body, "name");
    if (name.isEmpty()) name = QStringLiteral("Quorvel");
    if (name.size() > 128) name = name.left(128);

    Device* found = nullptr;
    // Revoked devices are passed over, so an installation that was revoked is registered afresh
    // with a new id and new secrets. Matching the email as well gives one installation a separate
    // device under each account.
    for (auto& d : devices_)
        if (!d.revoked && d.email == email && d.installationId == installation) found = &d;
    if (!found) {
        Device d;
        d.id = quorvel::randomHexId();
        d.email = email;
        d.installationId = installation;
        d.subscriptionSecret = QString::fromLatin1(quorvel::secureRandomBytes(32).toHex());
        d.accessSecret = QString::fromLatin1(quorvel::secureRandomBytes(32).toHex());
        d.index = nextDeviceIndex_++;
        // Points at the entry stored in devices_, not at the local d, because the name is set
        // through this pointer afterwards.
        found = &*devices_.insert(d.id, d);
        log(QStringLiteral("device %1 registered for %2").arg(d.id, email));
    }
    found->name = name;
    Json out = Json::object();
    out["device_id"] = found->id.toStdString();
    out["name"] = found->name.toStdString();
    out["subscription_url"] = found->subscriptionUrl(options_.baseUrl).toStdString();
    return jsonResponse(200, out);
}

// Ends only the session of this token. Other sessions of the account, its devices and their leases
// are left alone.
HttpResponse StandIn::logout(const QString& token) {
    sessions_.remove(token);
    return jsonResponse(200, Json::object());
}

// ---- plans and orders ----

std::optional<Json> StandIn::planById(const QString& id) const {
    // The first entry with this id wins, and entries that are not objects are skipped. An absent
    // plans list behaves like an empty one.
    for (const auto& p : config_.value("plans", Json::array()))
        if (p.is_object() && jsonText(p.value("id", Json())) == id) return p;
    return std::nullopt;
}

// Same lookup as planById(), over the networks list. It does not look at ready; checkout() does.
std::optional<Json> StandIn::networkById(const QString& id) const {
    for (const auto& n : config_.value("networks", Json::array()))
        if (n.is_object() && jsonText(n.value("id", Json())) == id) return n;
    return std::nullopt;
}

// Time is added to what is left, not to the present, so paying early loses nothing. With ten days
// left, 30 more give 40; with access lapsed a week ago, the 30 days start now.
void StandIn::grantPaid(Account& account, qint64 days) {
    const qint64 base = qMax(nowS(), account.paidUntil);
    account.paidUntil = base + days * 86400;
}

// Moves orders along and credits those that are paid. With order_auto_pay_ms at 2000, an order is
// funded 2000 ms after creation and paid at 4000. At 0 no state advances by itself, but an order
// that is already paid is still credited.
void StandIn::advanceOrders() {
    const qint64 step = cfgInt("order_auto_pay_ms", 0);
    const qint64 now = nowMs();
    for (auto& order : orders_) {
        const std::string state = order.data.value("state", "");
        if (step > 0 && state == "awaiting_payment" && now - order.createdAtMs >= step) order.data["state"] = "funded";
        // The state is read again instead of using the copy above, so an order last seen long ago
        // can go from awaiting_payment through funded to paid in one pass.
        if (step > 0 && order.data.value("state", "") == "funded" && now - order.createdAtMs >= 2 * step)
            order.data["state"] = "paid";
        if (order.data.value("state", "") == "paid" && !order.applied) {
            // This mark makes the credit happen once. Without it, each later request would find
            // the order still paid and add its days again.
            order.applied = true;
            auto it = accounts_.find(order.email);
            if (it != accounts_.end()) {
                grantPaid(*it, order.data.value("days", 0));
                log(QStringLiteral("order %1 paid: %2 paid until %3")
                        .arg(jsonText(order.data["id"]), order.email)
                        .arg(it->paidUntil));
            }
        }
    }
}

// Creates an order, or returns the earlier one if the request_key was already used. A client that
// lost the answer can thus repeat the call without ending up with two orders.
HttpResponse StandIn::checkout(const QString& email, const Json& body) {
    Account& account = accountFor(email);
    const QString planId = textOf(body, "plan_id");
    const QString networkId = textOf(body, "network");
    const QString requestKey = textOf(body, "request_key");
    const auto plan = planById(planId);
    if (!plan) return failure(400, "plan_unknown", QStringLiteral("Тариф недоступен."));
    const auto network = networkById(networkId);
    // A network without a ready member counts as not ready. Nodes are the other way round:
    // sharingConfig() and activation treat a missing ready as true.
    if (!network || network->value("ready", false) != true)
        return failure(400, "network_unavailable", QStringLiteral("Сеть оплаты сейчас недоступна."));
    if (!quorvel::isLowerHex(requestKey, 32))
        return failure(400, "invalid_request_key", QStringLiteral("Некорректный запрос."));
    // Only this account's own orders are searched, so the same key under another account makes a
    // separate order. On a match the stored order is returned as it stands now, even if the repeat
    // names another plan.
    for (const QString& id : account.orderIds) {
        const Order& existing = orders_[id];
        if (jsonText(existing.data.value("request_key", Json())) == requestKey) return jsonResponse(200, existing.data);
    }
    const qint64 price = plan->value("price_units", qint64(0));
    Order order;
    order.email = email;
    order.createdAtMs = nowMs();
    const QString id = quorvel::randomHexId();
    Json& d = order.data;
    d = Json::object();
    d["id"] = id.toStdString();
    d["state"] = "awaiting_payment";
    d["plan_id"] = planId.toStdString();
    d["plan_name"] = plan->value("name", planId.toStdString());
    d["network"] = networkId.toStdString();
    d["network_name"] = network->value("name", networkId.toStdString());
    d["contract"] = network->value("contract", "");
    const Json wallets = config_.value("wallets", Json::object());
    // A network with no configured wallet gets a recognizable placeholder built from its id.
    d["wallet"] = wallets.is_object() && wallets.contains(networkId.toStdString())
                      ? wallets[networkId.toStdString()]
                      : Json("test-wallet-" + networkId.toStdString());
    // A few extra units tell payments of the same price apart.
    d["amount_units"] = price + qint64(1 + randombytes_uniform(999));
    // The listed price is kept beside the amount to pay, which is 1 to 999 units higher: a price
    // of 5000000 gives an amount from 5000001 to 5000999.
    d["price_units"] = price;
    // The days are copied into the order and advanceOrders() credits from there, so a later change
    // to the plan does not alter an order already made.
    d["days"] = plan->value("days", 0);
    d["request_key"] = requestKey.toStdString();
    // Clients get seconds, while order.createdAtMs keeps the milliseconds advanceOrders() measures
    // from.
    d["created_at"] = order.createdAtMs / 1000;
    orders_.insert(id, order);
    account.orderIds.append(id);
    log(QStringLiteral("order %1 created for %2 (%3, %4)").arg(id, email, planId, networkId));
    return jsonResponse(200, d);
}

// An order of another account gets the same 404 as one that does not exist, so ids cannot be
// probed. Since dispatch() advances orders first, polling this route is enough to see the state
// move on.
HttpResponse StandIn::orderStatus(const QString& email, const QString& orderId) {
    const auto it = orders_.find(orderId);
    if (it == orders_.end() || it->email != email)
        return failure(404, "order_not_found", QStringLiteral("Заказ не найден."));
    return jsonResponse(200, it->data);
}

// ---- sharing ----

HttpResponse StandIn::sharingToken(const QString& email) {
    Account& account = accountFor(email);
    if (!accountActive(account)) return accessRequired();
    // Made on first request and reused afterwards, so a link already handed out keeps working. The
    // account and sharingTokens_ must be written together: the first gives the token back here,
    // the second lets sharingAccount() find the owner.
    if (account.sharingToken.isEmpty()) {
        account.sharingToken = quorvel::randomHexId() + QLatin1Char('.') +
                               QString::fromLatin1(quorvel::secureRandomBytes(32).toHex());
        sharingTokens_.insert(account.sharingToken, email);
    }
    Json out = Json::object();
    out["token"] = account.sharingToken.toStdString();
    return jsonResponse(200, out);
}

// Resolves a sharing token to its account. On null, fail holds the finished response and the
// caller must return it; on success fail is untouched.
StandIn::Account* StandIn::sharingAccount(const Json& body, HttpResponse& fail) {
    const QString token = textOf(body, "token");
    const auto it = sharingTokens_.find(token);
    // The account is checked for here because the [] lookup below would otherwise create an empty
    // one.
    if (token.isEmpty() || it == sharingTokens_.end() || !accounts_.contains(*it)) {
        fail = failure(401, "sharing_token_invalid", QStringLiteral("Ссылка недействительна."));
        return nullptr;
    }
    Account& account = accounts_[*it];
    if (!accountActive(account)) {
        fail = accessRequired();
        return nullptr;
    }
    return &account;
}

HttpResponse StandIn::sharingInfo(const Json& body) {
    HttpResponse fail;
    // Only the check matters here, as the list is the same for each active account.
    if (!sharingAccount(body, fail)) return fail;
    Json list = Json::array();
    for (const auto& node : nodes()) {
        if (!node.is_object()) continue;
        for (const auto& p : node.value("protocols", Json::array())) {
            const QString protocol = jsonText(p);
            // A node's other protocols, such as submarine, are left out of the sharing list even
            // though subscription() can serve them.
            if (protocol != QLatin1String("hysteria2") && protocol != QLatin1String("vless") &&
                protocol != QLatin1String("amneziawg"))
                continue;
            Json entry = Json::object();
            // One entry per node and protocol: node de with vless and hysteria2 gives de-vless and
            // de-hysteria2. sharingConfig() takes this id apart again, so the two must change
            // together.
            entry["id"] = jsonText(node.value("id", Json())).toStdString() + "-" + protocol.toStdString();
            entry["name"] = node.value("name", "");
            entry["protocol"] = protocol.toStdString();
            // Nodes that are not ready stay in the list and are only flagged; asking for their
            // configuration gives 409.
            entry["ready"] = node.value("ready", true) == true;
            list.push_back(entry);
        }
    }
    Json out = Json::object();
    out["nodes"] = list;
    out["limit"] = cfgInt("sharing_limit", 3);
    return jsonResponse(200, out);
}

HttpResponse StandIn::sharingConfig(const Json& body) {
    HttpResponse fail;
    Account* account = sharingAccount(body, fail);
    if (!account) return fail;
    const QString entryId = textOf(body, "node_id");
    const qint64 limit = cfgInt("sharing_limit", 3);
    const auto slotIt = body.find("slot");
    // The type is tested before the value is read, so "1" in quotes or 1.0 is refused. Slots run
    // from 1 to sharing_limit, 3 by default; a limit of zero or below still leaves slot 1.
    if (slotIt == body.end() || !slotIt->is_number_integer() || slotIt->get<qint64>() < 1 ||
        slotIt->get<qint64>() > qMax<qint64>(1, limit))
        return failure(400, "invalid_slot", QStringLiteral("Некорректный номер устройства."));
    const int slot = int(slotIt->get<qint64>());
    // Splits at the first dash: de-vless becomes node de and protocol vless. A node id must
    // therefore contain no dash itself.
    const qsizetype dash = entryId.indexOf(QLatin1Char('-'));
    const auto node = dash > 0 ? findNode(entryId.left(dash)) : std::nullopt;
    const QString protocol = dash > 0 ? entryId.mid(dash + 1) : QString();
    // The protocol comes from the client, so it must appear in this node's own list before a
    // configuration is built for it.
    bool offered = false;
    if (node)
        for (const auto& p : node->value("protocols", Json::array())) offered = offered || jsonText(p) == protocol;
    const auto text = offered ? phoneConfiguration(*account, *node, protocol, slot) : std::nullopt;
    if (!text) return failure(404, "node_unknown", QStringLiteral("Сервер не найден."));
    // The node can be dereferenced here: text is only set when offered is true, and that requires
    // a node. Checking readiness last keeps "unknown" (404) apart from "temporarily down" (409).
    if (node->value("ready", true) != true)
        return failure(409, "node_unavailable", QStringLiteral("Этот сервер временно недоступен."));
    Json out = Json::object();
    out["protocol"] = protocol.toStdString();
    out["qr"] = text->toStdString();
    out["node_id"] = entryId.toStdString();
    out["slot"] = slot;
    return jsonResponse(200, out);
}

// ---- device leases ----

void StandIn::dropExpiredLeases() {
    // A lease ends in the millisecond equal to expiresAtMs. Leases marked revoked are not dropped
    // here until their time is up.
    const qint64 now = nowMs();
    leases_.removeIf([&](const Lease& l) { return now >= l.expiresAtMs; });
}

// The result may be a revoked lease, so callers that care must test revoked. It points into
// leases_ and must not be kept once leases are added or removed.
StandIn::Lease* StandIn::liveLeaseOfDevice(const QString& deviceId) {
    dropExpiredLeases();
    for (auto& l : leases_)
        if (l.deviceId == deviceId) return &l;
    return nullptr;
}

// Looks across all devices of the account, which is how activate enforces one lease per account. A
// revoked lease still counts until it expires or is released.
StandIn::Lease* StandIn::liveLeaseOfAccount(const QString& email) {
    dropExpiredLeases();
    for (auto& l : leases_)
        if (l.email == email) return &l;
    return nullptr;
}

// Times are cut to whole seconds for the client; internally they remain milliseconds.
Json StandIn::leaseJson(const Lease& lease) const {
    Json out = Json::object();
    out["id"] = lease.id.toStdString();
    out["node_id"] = lease.nodeId.toStdString();
    out["revoked"] = lease.revoked;
    out["created_at"] = lease.createdAtMs / 1000;
    out["expires_at"] = lease.expiresAtMs / 1000;
    return out;
}

Json StandIn::leaseValidFor(const Lease& lease) const {
    const auto it = config_.find("lease_valid_for");
    if (it != config_.end()) return *it;  // steered value, sent as it is
    // Seconds left, rounded down and held between 0 and 90: 59999 ms gives 59, and a lease with
    // 120 seconds left is reported as 90.
    return std::clamp<qint64>((lease.expiresAtMs - nowMs()) / 1000, 0, 90);
}

// Handles the four lease calls of a device: activate opens a lease, access polls it, heartbeat
// extends it and disconnect gives it up. Action and method are checked first, then the device's
// own token, then the subscription. The account session plays no part.
HttpResponse StandIn::deviceAction(const HttpRequest& request, const QString& deviceId, const QString& action,
                                   const Json& body) {
    const bool isPost = request.method == "POST";
    if (action == QLatin1String("access")) {
        if (request.method != "GET") return methodNotAllowed("GET");
    } else if (action == QLatin1String("activate") || action == QLatin1String("heartbeat") ||
               action == QLatin1String("disconnect")) {
        if (!isPost) return methodNotAllowed("POST");
    } else {
        return failure(404, "not_found", QStringLiteral("Not found."));
    }

    const auto deviceIt = devices_.find(deviceId);
    const QByteArray header = request.header("Authorization");
    const QString presented = header.startsWith("Bearer ") ? QString::fromLatin1(header.mid(7)).trimmed() : QString();
    // Unknown, revoked and wrongly authenticated devices get one answer, so a caller cannot learn
    // which ids exist. A missing bearer header leaves presented empty and goes through the same
    // comparison.
    if (deviceIt == devices_.end() || deviceIt->revoked || !sameSecret(presented, deviceIt->accessToken()))
        return failure(401, "device_unauthorized", QStringLiteral("Устройство отозвано или не найдено."));
    const Device& dev = *deviceIt;
    // Checked on each call, not just on activate. When a subscription lapses, heartbeats start to
    // fail and the lease runs out by itself.
    if (!accountActive(accountFor(dev.email))) return accessRequired();

    if (action == QLatin1String("activate")) {
        const QString nodeId = textOf(body, "node_id");
        const auto node = findNode(nodeId);
        if (!node) return failure(404, "node_unknown", QStringLiteral("Сервер не найден."));
        if (node->value("ready", true) != true)
            return failure(503, "node_unavailable", QStringLiteral("Сервер временно недоступен."));
        const bool oneLease = cfgBool("one_lease_per_account", true);
        // Turning one_lease_per_account off lets several devices of an account connect at once,
        // but a single device still cannot hold two leases.
        if ((oneLease && liveLeaseOfAccount(dev.email)) || liveLeaseOfDevice(dev.id))
            return failure(409, "lease_active", QStringLiteral("На аккаунте уже есть активный доступ."));
        Lease lease;
        lease.id = quorvel::randomHexId();
        lease.deviceId = dev.id;
        lease.nodeId = nodeId;
        lease.email = dev.email;
        lease.createdAtMs = nowMs();
        // lease_seconds is scaled to milliseconds: with the default 60, a lease made at 1000000
        // ends at 1060000 unless a heartbeat moves it.
        lease.expiresAtMs = lease.createdAtMs + cfgInt("lease_seconds", 60) * 1000;
        leases_.append(lease);
        log(QStringLiteral("lease %1 for device %2 on node %3").arg(lease.id, dev.id, nodeId));
        Json out = Json::object();
        out["lease"] = leaseJson(lease);
        return jsonResponse(200, out);
    }
    if (action == QLatin1String("access")) {
        Json out = Json::object();
        Lease* lease = liveLeaseOfDevice(dev.id);
        // Having no lease is a normal answer with status 200 and null members, not an error.
        if (!lease) {
            out["lease"] = nullptr;
            out["ready"] = false;
            out["lease_valid_for"] = nullptr;
            return jsonResponse(200, out);
        }
        bool ready = false;
        if (!lease->revoked) {
            // Counted before the comparison, so with ready_after_polls at 0 the first poll is
            // already ready, and with 2 the third is. forcedReady skips the wait. A revoked lease
            // is neither counted nor ready. Polling does not extend the lease.
            lease->polls += 1;
            ready = lease->forcedReady || lease->polls > cfgInt("ready_after_polls", 0);
        }
        out["lease"] = leaseJson(*lease);
        out["ready"] = ready;
        out["lease_valid_for"] = ready ? leaseValidFor(*lease) : Json(nullptr);
        return jsonResponse(200, out);
    }
    if (action == QLatin1String("heartbeat")) {
        const QString leaseId = textOf(body, "lease_id");
        Lease* lease = liveLeaseOfDevice(dev.id);
        // The id has to match, so a client still holding an old lease id cannot prolong a newer
        // lease of the same device.
        if (!lease || lease->id != leaseId) return failure(409, "lease_ended", QStringLiteral("Доступ завершён."));
        if (lease->revoked) return failure(403, "lease_revoked", QStringLiteral("Разрешение отозвано."));
        // The new end counts from now and is not added to the old one, so frequent heartbeats do
        // not pile up time.
        lease->expiresAtMs = nowMs() + cfgInt("lease_seconds", 60) * 1000;
        Json out = Json::object();
        out["lease_valid_for"] = leaseValidFor(*lease);
        return jsonResponse(200, out);
    }
    // disconnect
    const QString leaseId = textOf(body, "lease_id");
    // An empty lease_id releases whatever this device holds; otherwise only the named lease goes.
    // The device test keeps one device from ending another's lease. Releasing nothing is still a
    // success with 0, so repeating the call does no harm.
    const qsizetype released = leases_.removeIf(
        [&](const Lease& l) { return l.deviceId == dev.id && (leaseId.isEmpty() || l.id == leaseId); });
    if (released) log(QStringLiteral("device %1 released %2 lease(s)").arg(dev.id).arg(released));
    Json out = Json::object();
    out["released"] = released;
    return jsonResponse(200, out);
}

// ---- subscription ----

HttpResponse StandIn::subscription(const HttpRequest& request, const QString& token) {
    // Only a well-formed token is split: the first 32 characters are the device id, and those
    // after the dot are the secret. A malformed one takes the same path as an unknown device.
    const auto it = isSecretToken(token) ? devices_.find(token.left(32)) : devices_.end();
    if (it == devices_.end() || it->revoked || !sameSecret(token.mid(33), it->subscriptionSecret))
        return failure(401, "subscription_invalid", QStringLiteral("Подписка не найдена."));
    const Device& dev = *it;
    const Account& account = accountFor(dev.email);
    if (!accountActive(account))
        return failure(403, "subscription_inactive", QStringLiteral("Подписка неактивна."));

    // The client announces its protocols in a comma-separated header. Empty items are dropped and
    // case is ignored, so " AmneziaWG, " yields just amneziawg.
    QStringList offered;
    for (const QByteArray& item : request.header("X-Quorvel-Protocols").split(','))
        if (!item.trimmed().isEmpty()) offered << QString::fromLatin1(item.trimmed()).toLower();
    Json outbounds = Json::array();
    for (const auto& node : nodes()) {
        if (!node.is_object()) continue;
        for (const auto& p : node.value("protocols", Json::array())) {
            const QString protocol = jsonText(p);
            // These two protocols are sent only to clients that announce them, submarine under the
            // name submarine-h2. The others are included without being announced.
            if (protocol == QLatin1String("amneziawg") && !offered.contains(QLatin1String("amneziawg"))) continue;
            if (protocol == QLatin1String("submarine") && !offered.contains(QLatin1String("submarine-h2"))) continue;
            // record() may give nothing for a combination, which then is left out while the rest
            // of the list still goes out.
            if (auto r = record(dev, node, protocol)) outbounds.push_back(std::move(*r));
        }
    }
    Json body = Json::object();
    body["outbounds"] = outbounds;
    HttpResponse r = jsonResponse(200, body);
    QByteArray info = "upload=0; download=0; total=0";
    // expire is in Unix seconds. Lifetime accounts leave it out, because paidUntil does not limit
    // them and could show a date already past.
    if (!account.lifetime) info += "; expire=" + QByteArray::number(account.paidUntil);
    r.setHeader("subscription-userinfo", info);
    r.setHeader("profile-update-interval", "1");
    return r;
}

// ---- releases and downloads ----

HttpResponse StandIn::release() {
    // The envelope is sent as stored; nothing is added to it or computed here.
    if (!envelope_) return failure(404, "no_release", QStringLiteral("No release published."));
    return jsonResponse(200, *envelope_);
}

HttpResponse StandIn::download(const HttpRequest& request, const QString& name, bool ignoreRange) {
    const auto it = downloads_.find(name);
    if (it == downloads_.end()) return failure(404, "not_found", QStringLiteral("Not found."));
    const QByteArray& data = *it;
    const qint64 size = data.size();
    HttpResponse r;
    r.setHeader("Content-Type", "application/octet-stream");
    r.setHeader("Accept-Ranges", "bytes");
    // Accepts a single range with a start, such as bytes=100-199 or bytes=100-. Suffix forms like
    // bytes=-500 and lists of ranges do not match and are answered with the whole file.
    static const QRegularExpression rangePattern(QStringLiteral("\\Abytes=(\\d+)-(\\d*)\\z"));
    const auto match = rangePattern.match(QString::fromLatin1(request.header("Range")).trimmed());
    // HTTP lets a server ignore Range, so a client resuming a download has to look at the status:
    // 200 means the body starts at byte 0, not at the requested offset.
    if (ignoreRange || !match.hasMatch()) {
        r.status = 200;
        r.body = data;
        return r;
    }
    bool ok = false;
    const qint64 start = match.captured(1).toLongLong(&ok);
    qint64 end = match.captured(2).isEmpty() ? size - 1 : match.captured(2).toLongLong();
    // ok is false when the start is too large for 64 bits. For a 1000 byte file, bytes=1000- is
    // refused because the last offset is 999. An empty file refuses any range, even bytes=0-.
    if (!ok || start >= size || end < start) {
        HttpResponse bad = failure(416, "range_not_satisfiable", QStringLiteral("Range not satisfiable."));
        bad.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
        return bad;
    }
    // An end past the file is cut back, not refused. Of 1000 bytes, bytes=200-5000 sends 800,
    // labelled bytes 200-999/1000; both ends are inclusive, hence the + 1 below.
    end = qMin(end, size - 1);
    r.status = 206;
    r.body = data.mid(start, end - start + 1);
    r.setHeader("Content-Range", "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) + '/' +
                                     QByteArray::number(size));
    return r;
}

HttpResponse StandIn::connectPage() {
    return HttpResponse::text(200,
                              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quorvel</title></head>"
                              "<body><h1>Quorvel</h1><p>Phone configurations of this account (test service).</p>"
                              "</body></html>\n",
                              "text/html; charset=utf-8");
}

// Plain key=value lines, of which only ts and loc vary: the current Unix time and the configured
// country.
HttpResponse StandIn::trace() const {
    const QString text = QStringLiteral("fl=1f1\nh=127.0.0.1\nip=127.0.0.1\nts=%1\nvisit_scheme=https\nuag=Quorvel\n"
                                        "colo=TST\nhttp=http/1.1\nloc=%2\ntls=TLSv1.3\nwarp=off\n")
                             .arg(QDateTime::currentSecsSinceEpoch())
                             .arg(options_.country);
    return HttpResponse::text(200, text.toUtf8());
}

// Reads the same option as trace(), so a client asking both routes gets the same country.
HttpResponse StandIn::countryAnswer() const { return HttpResponse::text(200, options_.country.toUtf8() + '\n'); }

}  // namespace standin
