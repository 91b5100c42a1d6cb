// The admin interface: steering rules, knobs, state, codes and the request
// log, for tests and the demo. Served on its own plain-HTTP port on
// 127.0.0.1 only.

#include "standin.h"

#include "common/crypto.h"

#include <QRegularExpression>
#include <sodium.h>
#include <stdexcept>

namespace standin {

namespace {

using quorvel::jsonText;

// Errors pass through here too: adminError hands in its own status. The body is indented by two
// spaces and ends in a newline, so it reads well in a terminal.
HttpResponse jsonOk(const Json& body, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = QByteArray::fromStdString(body.dump(2)) + '\n';
    r.setHeader("Content-Type", "application/json");
    return r;
}

HttpResponse adminError(int status, const QString& message) {
    Json body = Json::object();
    body["error"] = message.toStdString();
    return jsonOk(body, status);
}

// Throws on the first problem, which handleAdmin turns into a 400 with the same text. No key is
// required, so an empty object passes.
void checkRule(const Json& rule) {
    if (!rule.is_object()) throw std::runtime_error("a rule must be an object");
    // A key missing from this list is refused, so a misspelt one gives an error instead of a rule
    // that silently lacks it. A new rule key has to be added here first. "body" may hold any JSON
    // value.
    static const QStringList known{"method",      "path",       "path_prefix", "path_regex",     "times",
                                   "status",      "body",       "headers",     "delay_ms",       "stall_ms",
                                   "throttle_bps", "truncate_after", "oversize_bytes", "close", "ignore_range"};
    for (const auto& [key, value] : rule.items()) {
        if (!known.contains(QString::fromStdString(key))) throw std::runtime_error("unknown rule key \"" + key + "\"");
        // The type test comes first, so the number is only read from an integer. Both ends are
        // allowed: 100 and 599 pass, 99 and 600 do not.
        if (key == "status" && (!value.is_number_integer() || value.get<qint64>() < 100 || value.get<qint64>() > 599))
            throw std::runtime_error("\"status\" must be an integer from 100 to 599");
        // Zero passes for all of these. For "times" it means that the rule is accepted but never
        // stored, see the POST branch of /admin/rules.
        if ((key == "times" || key == "delay_ms" || key == "stall_ms" || key == "throttle_bps" ||
             key == "truncate_after" || key == "oversize_bytes") &&
            (!value.is_number_integer() || value.get<qint64>() < 0))
            throw std::runtime_error("\"" + key + "\" must be a non-negative integer");
        // Relies on the check above having proved that the value is an integer. The limit itself,
        // 268435456 bytes, is still accepted.
        if (key == "oversize_bytes" && value.get<qint64>() > 256LL * 1024 * 1024)
            throw std::runtime_error("\"oversize_bytes\" is limited to 256 MiB");
        if ((key == "method" || key == "path" || key == "path_prefix" || key == "path_regex") && !value.is_string())
            throw std::runtime_error("\"" + key + "\" must be a text");
        // The expression is built only to test its syntax and is then thrown away. The line above
        // has already made sure that the value is a text.
        if (key == "path_regex" && !QRegularExpression(QString::fromStdString(value.get<std::string>())).isValid())
            throw std::runtime_error("\"path_regex\" is not a valid regular expression");
        if (key == "headers" && !value.is_object()) throw std::runtime_error("\"headers\" must be an object");
        if ((key == "close" || key == "ignore_range") && !value.is_boolean())
            throw std::runtime_error("\"" + key + "\" must be true or false");
    }
}

}  // namespace

// A second upload under the same name replaces the first. A release published earlier keeps the
// size and digest it was signed with.
void StandIn::putDownload(const QString& name, const QByteArray& data) { downloads_.insert(name, data); }

// Sets envelope_ in one of three ways: a ready "envelope" is taken as it is, a "payload_text" is
// signed byte for byte, and a "manifest" is completed, serialized and signed. Bad input throws
// before envelope_ is touched, so the previous release stays in place.
Json StandIn::publishRelease(const Json& release) {
    if (!release.is_object()) throw std::runtime_error("the release must be an object");
    // Nothing is signed or checked inside a ready envelope, and this branch returns before the key
    // test, so it also works without a release key. The reply then holds the envelope alone.
    if (release.contains("envelope")) {
        if (!release["envelope"].is_object()) throw std::runtime_error("\"envelope\" must be an object");
        envelope_ = release["envelope"];
        Json out = Json::object();
        out["envelope"] = *envelope_;
        return out;
    }
    // crypto_sign_detached takes the secret key as a bare pointer and reads a fixed number of
    // bytes from it, so the size must match exactly.
    if (options_.releaseSecretKey.size() != crypto_sign_SECRETKEYBYTES) throw std::runtime_error("no release key");
    // Read before the branch because the reply repeats it. Next to a "payload_text" the manifest
    // is neither completed nor signed, only echoed when it is an object.
    Json manifest = release.value("manifest", Json());
    QByteArray payload;
    if (release.contains("payload_text")) {
        if (!release["payload_text"].is_string()) throw std::runtime_error("\"payload_text\" must be a text");
        // The text need not be JSON, so a correctly signed but malformed payload can be published.
        payload = QByteArray::fromStdString(release["payload_text"].get<std::string>());
    } else {
        if (!manifest.is_object()) throw std::runtime_error("\"manifest\" must be an object");
        // Package entries naming a published download get its size, digest
        // and address when they do not carry their own.
        if (manifest.contains("artifacts") && manifest["artifacts"].is_array()) {
            // The reference edits the entries inside the local copy, so the added fields reach the
            // payload while the caller's release stays unchanged.
            for (auto& entry : manifest["artifacts"]) {
                // Entries without a usable name are not an error. They are signed as they stand,
                // as are those that name no published download.
                if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
                const QString name = jsonText(entry["name"]);
                const auto it = downloads_.find(name);
                if (it == downloads_.end()) continue;
                // Each field is filled in on its own, so a wrong "sha256" can be given while the
                // size is still computed. For a 10-byte download, {"name": "a.bin"} gains the url
                // "/downloads/a.bin", its digest and a size_bytes of 10.
                if (!entry.contains("url")) entry["url"] = "/downloads/" + name.toStdString();
                if (!entry.contains("sha256")) entry["sha256"] = quorvel::sha256Hex(*it).toStdString();
                if (!entry.contains("size_bytes")) entry["size_bytes"] = it->size();
            }
        }
        // Must follow the loop above, or the signature would not cover the fields added there.
        payload = quorvel::compactJsonBytes(manifest);
    }
    unsigned char signature[crypto_sign_BYTES];
    // The signature covers the raw payload bytes, not their base64 form. No length is asked for,
    // since a detached signature has a fixed size of crypto_sign_BYTES.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.constData()),
                         size_t(payload.size()),
                         reinterpret_cast<const unsigned char*>(options_.releaseSecretKey.constData()));
    Json envelope = Json::object();
    // "key_id" and "signature" from the request win over the real ones, without any check. That
    // allows an envelope with an unknown key or a signature that does not match its payload.
    envelope["key_id"] = release.contains("key_id") ? release["key_id"] : Json(options_.releaseKeyId.toStdString());
    envelope["payload"] = payload.toBase64().toStdString();
    envelope["signature"] =
        release.contains("signature")
            ? release["signature"]
            : Json(QByteArray(reinterpret_cast<const char*>(signature), crypto_sign_BYTES).toBase64().toStdString());
    envelope_ = envelope;
    log(QStringLiteral("release published (%1 payload bytes)").arg(payload.size()));
    Json out = Json::object();
    out["envelope"] = envelope;
    // This is the completed manifest, so the caller sees the sizes, digests and addresses that
    // were filled in.
    if (manifest.is_object()) out["manifest"] = manifest;
    out["public_key"] = options_.releasePublicKeyBase64().toStdString();
    return out;
}

// nextSeq_ and nextRuleId_ are not set back here, so request numbers and rule ids go on rising and
// an id noted before the reset is not handed out again by it. A new container of state must be
// cleared here as well, or it leaks from one test into the next.
void StandIn::resetState() {
    flows_.clear();
    codes_.clear();
    accounts_.clear();
    sessions_.clear();
    devices_.clear();
    leases_.clear();
    orders_.clear();
    sharingTokens_.clear();
    downloads_.clear();
    envelope_.reset();
    rules_.clear();
    requestLog_.clear();
    config_ = defaultConfig();
}

// Picks the branch by the decoded path and then the method. A known path with an unsuitable method
// mostly falls through to the 404 at the end; only the config and download branches answer 405.
HttpResponse StandIn::handleAdmin(const HttpRequest& request) {
    const QString path = request.pathText();
    const QByteArray method = request.method;
    Json body = Json::object();
    // Uploads are raw bytes and must not go through the JSON parser. For all other paths an empty
    // body counts as an empty object, so the branches can test for keys without a special case.
    const bool jsonBody = !path.startsWith(QLatin1String("/admin/downloads/"));
    if (jsonBody && !request.body.isEmpty()) {
        const auto parsed = quorvel::tryParseJson(request.body, 64);
        if (!parsed) return adminError(400, QStringLiteral("the body is not JSON"));
        body = *parsed;
    }
    try {
        if (path == QLatin1String("/admin/health") && method == "GET") {
            Json out = Json::object();
            out["ok"] = true;
            return jsonOk(out);
        }
        if (path == QLatin1String("/admin/config")) {
            // The reply is the whole configuration after the merge, not just the keys that were
            // sent.
            if (method == "POST") mergeConfig(body);
            else if (method != "GET") return adminError(405, QStringLiteral("GET or POST"));
            return jsonOk(config_);
        }
        if (path == QLatin1String("/admin/reset") && method == "POST") {
            resetState();
            Json out = Json::object();
            out["reset"] = true;
            return jsonOk(out);
        }
        if (path == QLatin1String("/admin/code") && method == "GET") {
            const QString email = request.queryItems().queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded)
                                      .trimmed()
                                      .toLower();
            const auto it = codes_.find(email);
            if (it == codes_.end()) return adminError(404, QStringLiteral("no code was sent to this address"));
            Json out = Json::object();
            out["email"] = email.toStdString();
            out["code"] = it->code.toStdString();
            out["flow_token"] = it->flowToken.toStdString();
            out["sent_at"] = it->sentAt;
            out["sends"] = it->sends;
            return jsonOk(out);
        }
        if (path == QLatin1String("/admin/requests")) {
            if (method == "DELETE") {
                Json out = Json::object();
                // The count has to be taken before the clear. nextSeq_ is left alone, so later
                // entries do not reuse old numbers.
                out["cleared"] = requestLog_.size();
                requestLog_.clear();
                return jsonOk(out);
            }
            const QUrlQuery q = request.queryItems();
            // A missing or unreadable number becomes 0, which leaves out only entries numbered 0
            // or lower.
            const qint64 since = q.queryItemValue(QStringLiteral("since")).toLongLong();
            const QString prefix = q.queryItemValue(QStringLiteral("path_prefix"), QUrl::FullyDecoded);
            Json list = Json::array();
            for (const Json& e : requestLog_) {
                // The bound is exclusive: since=7 skips entry 7 and starts with entry 8. An entry
                // has to pass both this test and the prefix test.
                if (e["seq"].get<qint64>() <= since) continue;
                if (!prefix.isEmpty() && !jsonText(e["path"]).startsWith(prefix)) continue;
                list.push_back(e);
            }
            Json out = Json::object();
            out["requests"] = list;
            out["next_seq"] = nextSeq_;
            return jsonOk(out);
        }
        // DELETE clears the rules and POST adds some; any other method falls through to the
        // listing at the end of the block.
        if (path == QLatin1String("/admin/rules")) {
            if (method == "DELETE") {
                Json out = Json::object();
                out["cleared"] = rules_.size();
                rules_.clear();
                return jsonOk(out);
            }
            if (method == "POST") {
                // A body without "rules" is itself taken as one rule and wrapped in a list. An
                // empty body therefore adds one rule with an empty definition.
                const Json list = body.contains("rules") ? body["rules"] : Json::array({body});
                if (!list.is_array()) throw std::runtime_error("\"rules\" must be a list");
                // The whole list is checked before the first rule is stored, so one bad rule means
                // that none of them is added.
                for (const auto& r : list) checkRule(r);
                Json ids = Json::array();
                for (const auto& r : list) {
                    Rule rule;
                    rule.id = nextRuleId_++;
                    rule.definition = r;
                    // Without "times" the counter is -1, which keeps such a rule apart from one
                    // with no uses left.
                    rule.remaining = r.contains("times") ? int(r["times"].get<qint64>()) : -1;
                    // A rule with zero uses is dropped after its id has been taken. For two rules
                    // of which the first has "times" 0, the reply holds one id and the numbering
                    // has a gap.
                    if (rule.remaining == 0) continue;
                    rules_.append(rule);
                    ids.push_back(rule.id);
                }
                Json out = Json::object();
                out["ids"] = ids;
                return jsonOk(out);
            }
            Json list = Json::array();
            for (const Rule& r : rules_) {
                // A copy, so "id" and "remaining" appear in the reply without becoming part of the
                // stored definition.
                Json e = r.definition;
                e["id"] = r.id;
                e["remaining"] = r.remaining;
                list.push_back(e);
            }
            Json out = Json::object();
            out["rules"] = list;
            return jsonOk(out);
        }
        if (path.startsWith(QLatin1String("/admin/rules/")) && method == "DELETE") {
            // 13 is the length of "/admin/rules/". Text that is not a number becomes 0 and is then
            // looked up like any other id.
            const int id = path.mid(13).toInt();
            const qsizetype removed = rules_.removeIf([&](const Rule& r) { return r.id == id; });
            if (!removed) return adminError(404, QStringLiteral("no such rule"));
            Json out = Json::object();
            out["removed"] = id;
            return jsonOk(out);
        }
        if (path == QLatin1String("/admin/state") && method == "GET") return adminState();
        if (path == QLatin1String("/admin/accounts") && method == "POST") return adminAccounts(body);
        if (path == QLatin1String("/admin/revoke") && method == "POST") return adminRevoke(body);
        if (path == QLatin1String("/admin/leases") && method == "POST") return adminLease(body);
        // The order id is whatever follows the prefix, already percent-decoded.
        if (path.startsWith(QLatin1String("/admin/orders/")) && method == "POST")
            return adminOrder(path.mid(int(strlen("/admin/orders/"))), body);
        if (path.startsWith(QLatin1String("/admin/downloads/"))) {
            const QString name = path.mid(int(strlen("/admin/downloads/")));
            // The path was decoded before this test, so a slash written as %2F is refused as well.
            if (name.isEmpty() || name.contains(QLatin1Char('/'))) return adminError(400, QStringLiteral("bad name"));
            if (method == "DELETE") {
                // Removing a name that does not exist gives the same answer, so clean-up code can
                // call this without looking first.
                downloads_.remove(name);
                return jsonOk(Json::object());
            }
            if (method != "PUT" && method != "POST") return adminError(405, QStringLiteral("PUT, POST or DELETE"));
            QByteArray data = request.body;
            // With "size" the request body is ignored and derive supplies the contents from the
            // name, which spares a test from uploading a large file.
            const QString size = request.queryItems().queryItemValue(QStringLiteral("size"));
            if (!size.isEmpty()) {
                bool ok = false;
                const qint64 n = size.toLongLong(&ok);
                // The limit of 536870912 bytes also keeps the conversion to int below within
                // range.
                if (!ok || n < 0 || n > 512LL * 1024 * 1024) return adminError(400, QStringLiteral("bad size"));
                data = derive(QStringLiteral("download|") + name, int(n));
            }
            putDownload(name, data);
            Json out = Json::object();
            out["name"] = name.toStdString();
            out["url"] = "/downloads/" + name.toStdString();
            out["size_bytes"] = data.size();
            out["sha256"] = quorvel::sha256Hex(data).toStdString();
            return jsonOk(out);
        }
        if (path == QLatin1String("/admin/release")) {
            // DELETE withdraws the release and POST publishes one. Any other method shows the
            // current envelope, or null when there is none, with the key id and public key.
            if (method == "DELETE") {
                envelope_.reset();
                return jsonOk(Json::object());
            }
            if (method == "POST") return jsonOk(publishRelease(body));
            Json out = Json::object();
            out["envelope"] = envelope_ ? *envelope_ : Json(nullptr);
            out["key_id"] = options_.releaseKeyId.toStdString();
            out["public_key"] = options_.releasePublicKeyBase64().toStdString();
            return jsonOk(out);
        }
        return adminError(404, QStringLiteral("unknown admin request"));
    } catch (const std::exception& e) {
        // Errors thrown by checkRule, by publishRelease or by the JSON library on a wrong type all
        // end up here as a 400. Nothing is rolled back: what a branch changed before the throw
        // stays changed.
        return adminError(400, QString::fromUtf8(e.what()));
    }
}

// Not a pure read: expired leases are dropped and orders moved on first, so that the snapshot fits
// the present moment. The tokens and subscription secrets of the devices are included in plain
// text.
HttpResponse StandIn::adminState() {
    dropExpiredLeases();
    advanceOrders();
    Json out = Json::object();
    Json accounts = Json::array();
    for (const Account& a : accounts_) accounts.push_back(accountJson(a));
    out["accounts"] = accounts;
    Json devices = Json::array();
    for (const Device& d : devices_) {
        Json e = Json::object();
        e["id"] = d.id.toStdString();
        e["email"] = d.email.toStdString();
        e["installation_id"] = d.installationId.toStdString();
        e["name"] = d.name.toStdString();
        e["revoked"] = d.revoked;
        e["subscription_url"] = d.subscriptionUrl(options_.baseUrl).toStdString();
        // The same secret link without the base address: id "ab" and secret "cd" give
        // "/sub/d/ab.cd".
        e["subscription_path"] = ("/sub/d/" + d.id + QLatin1Char('.') + d.subscriptionSecret).toStdString();
        e["access_token"] = d.accessToken().toStdString();
        devices.push_back(e);
    }
    out["devices"] = devices;
    Json leases = Json::array();
    for (const Lease& l : leases_) {
        // Starts from the shared lease form and adds fields on top; adminLease adds only "polls"
        // to it.
        Json e = leaseJson(l);
        e["device_id"] = l.deviceId.toStdString();
        e["email"] = l.email.toStdString();
        e["polls"] = l.polls;
        leases.push_back(e);
    }
    out["leases"] = leases;
    Json orders = Json::array();
    for (const Order& o : orders_) {
        // A copy, so the address is added to the reply and not to the order's own data.
        Json e = o.data;
        e["email"] = o.email.toStdString();
        orders.push_back(e);
    }
    out["orders"] = orders;
    // Only the number of sessions is given. A token is shown once, in the adminAccounts reply that
    // created it.
    out["sessions"] = sessions_.size();
    Json downloads = Json::array();
    for (auto it = downloads_.cbegin(); it != downloads_.cend(); ++it) {
        Json e = Json::object();
        e["name"] = it.key().toStdString();
        e["size_bytes"] = it->size();
        // Hashed anew from the stored bytes on each call, so the time taken grows with the size of
        // the downloads.
        e["sha256"] = quorvel::sha256Hex(*it).toStdString();
        downloads.push_back(e);
    }
    out["downloads"] = downloads;
    out["release"] = envelope_ ? *envelope_ : Json(nullptr);
    return jsonOk(out);
}

// Applies the keys that are present, from top to bottom, and then optionally opens a session and
// adds a device. Apart from "active", a value of the wrong type is skipped without an error.
HttpResponse StandIn::adminAccounts(const Json& body) {
    const QString email = jsonText(body.value("email", Json())).trimmed().toLower();
    if (email.isEmpty()) return adminError(400, QStringLiteral("\"email\" is required"));
    Account& account = accountFor(email);
    const qint64 now = nowS();
    if (body.contains("active")) {
        // Only a JSON true activates. Any other value, such as 1 or null, takes the branch that
        // ends the access.
        if (body["active"] == true) {
            if (!accountActive(account)) {
                account.accessDisabled = false;
                // A paid period still running is kept; one that has lapsed is replaced by 30 days,
                // or 2592000 seconds, from now. An account that is already active is not touched
                // at all.
                if (account.paidUntil <= now) account.paidUntil = now + 30 * 86400;
            }
        } else {
            account.lifetime = false;
            // Moves the end into the past but never forward. With now at 1000, an end of 5000
            // becomes 999 and an end of 400 stays 400.
            account.paidUntil = qMin(account.paidUntil, now - 1);
        }
    }
    // Comes after "active", so an explicit date wins over the one set there.
    if (body.contains("paid_until") && body["paid_until"].is_number_integer())
        account.paidUntil = body["paid_until"].get<qint64>();
    if (body.contains("lifetime_access") && body["lifetime_access"].is_boolean())
        account.lifetime = body["lifetime_access"].get<bool>();
    if (body.contains("access_disabled") && body["access_disabled"].is_boolean())
        account.accessDisabled = body["access_disabled"].get<bool>();
    if (body.contains("trial_used") && body["trial_used"].is_boolean()) account.trialUsed = body["trial_used"].get<bool>();
    if (body.contains("trial_expires_at") && body["trial_expires_at"].is_number_integer()) {
        // Giving an expiry implies that the trial was started, now, and overrides a "trial_used"
        // of false in the same request.
        account.trialUsed = true;
        account.trialStartedAt = now;
        account.trialExpiresAt = body["trial_expires_at"].get<qint64>();
    }
    Json out = Json::object();
    if (body.value("session", false) == true) {
        // 40 random bytes give 54 characters of URL-safe base64 without padding.
        const QString token = QString::fromLatin1(
            quorvel::secureRandomBytes(40).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        Session s{email, now + cfgInt("session_seconds", 30 * 86400)};
        sessions_.insert(token, s);
        out["token"] = token.toStdString();
        out["expires_at"] = s.expiresAt;
    }
    if (body.contains("device") && body["device"].is_object()) {
        // Calls the device handler directly and unpacks its answer. This request still replies 200
        // when that call fails, so the caller has to look at "device_status".
        const HttpResponse r = device(email, body["device"]);
        const auto parsed = quorvel::tryParseJson(r.body);
        out["device"] = parsed ? *parsed : Json(nullptr);
        out["device_status"] = r.status;
    }
    // Built last, so that it shows the changes made above.
    out["account"] = accountJson(account);
    return jsonOk(out);
}

// The keys are independent and may be combined in one request. Only real changes are counted:
// something unknown or already revoked adds 0 and is not an error.
HttpResponse StandIn::adminRevoke(const Json& body) {
    int count = 0;
    // A session is deleted outright, while a device, lease or account stays in its container and
    // is only marked.
    if (body.contains("session")) count += int(sessions_.remove(jsonText(body["session"])));
    if (body.contains("device")) {
        const auto it = devices_.find(jsonText(body["device"]));
        if (it != devices_.end() && !it->revoked) {
            it->revoked = true;
            ++count;
        }
    }
    if (body.contains("lease")) {
        for (auto& l : leases_)
            if (l.id == jsonText(body["lease"]) && !l.revoked) {
                // A number and not a flag: adminLease can store other values here. An entry that
                // is already non-zero keeps its value.
                l.revoked = 1;
                ++count;
            }
    }
    if (body.contains("sharing")) {
        const QString token = jsonText(body["sharing"]);
        const auto it = sharingTokens_.find(token);
        if (it != sharingTokens_.end()) {
            // The token is held in two places, and both have to go. The contains test keeps the
            // index operator from creating an empty account, and the address must be read before
            // the erase makes the iterator invalid.
            if (accounts_.contains(*it)) accounts_[*it].sharingToken.clear();
            sharingTokens_.erase(it);
            ++count;
        }
    }
    if (body.contains("account")) {
        const auto it = accounts_.find(jsonText(body["account"]).trimmed().toLower());
        if (it != accounts_.end() && !it->accessDisabled) {
            // Can be undone through adminAccounts with "access_disabled" set to false.
            it->accessDisabled = true;
            ++count;
        }
    }
    Json out = Json::object();
    out["revoked"] = count;
    return jsonOk(out);
}

HttpResponse StandIn::adminLease(const Json& body) {
    // Done before the search, so a lease that has run out gives a 404 and cannot be revived by a
    // new expiry.
    dropExpiredLeases();
    Lease* lease = nullptr;
    // The loop does not stop at a match, so the last one in the list wins, for example when a
    // device has several leases.
    for (auto& l : leases_) {
        if ((body.contains("lease_id") && l.id == jsonText(body["lease_id"])) ||
            (body.contains("device_id") && l.deviceId == jsonText(body["device_id"])))
            lease = &l;
    }
    if (!lease) return adminError(404, QStringLiteral("no such live lease"));
    if (body.value("remove", false) == true) {
        // The id is copied because the pointer refers to an element of the very list that is about
        // to change.
        const QString id = lease->id;
        leases_.removeIf([&](const Lease& l) { return l.id == id; });
        Json out = Json::object();
        out["removed"] = id.toStdString();
        return jsonOk(out);
    }
    if (body.contains("ready") && body["ready"].is_boolean()) lease->forcedReady = body["ready"].get<bool>();
    // Takes an integer here; a JSON true is ignored.
    if (body.contains("revoked") && body["revoked"].is_number_integer()) lease->revoked = body["revoked"].get<int>();
    // Counted from now, so a negative number puts the expiry in the past. The reply below still
    // shows that lease, since expired ones are not dropped again in this call.
    if (body.contains("expires_in_ms") && body["expires_in_ms"].is_number_integer())
        lease->expiresAtMs = nowMs() + body["expires_in_ms"].get<qint64>();
    Json out = leaseJson(*lease);
    out["polls"] = lease->polls;
    return jsonOk(out);
}

HttpResponse StandIn::adminOrder(const QString& id, const Json& body) {
    const auto it = orders_.find(id);
    if (it == orders_.end()) return adminError(404, QStringLiteral("no such order"));
    // The text is stored without a check against a set of known states.
    if (body.contains("state") && body["state"].is_string()) it->data["state"] = body["state"];
    // Runs before the reply, so the caller sees the order after any step that follows from the new
    // state. The iterator is used again afterwards, so advanceOrders must not remove this entry.
    advanceOrders();
    return jsonOk(it->data);
}

}  // namespace standin
