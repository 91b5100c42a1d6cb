/*
 * Answers service requests in memory and lets tests bend those answers. A request is logged first,
 * then matched against the steering rules. A matching rule either supplies the answer itself or
 * lets the service routes produce it, and may then still change headers, timing or delivery. The
 * final status goes back into the log entry through the sequence number handed out at the start.
 * Settings live in one JSON object that patches overlay at run time; typed getters read it with a
 * fallback for absent or wrongly typed values, so a change applies from the next read.
 */
#include "standin.h"

#include "common/crypto.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <cstdio>
#include <sodium.h>

namespace standin {

namespace {
constexpr int kMaxLoggedRequests = 10000;
// Caps the body text kept per entry at 65536 bytes; body_size still records the full length.
constexpr qsizetype kMaxLoggedBody = 64 * 1024;
}  // namespace

QString Options::serviceHost() const { return QUrl(baseUrl).host(); }

// A libsodium Ed25519 secret key is the 32-byte seed followed by the 32-byte public key, so the
// last 32 bytes are taken as they are and nothing has to be derived. A key of another size,
// including an empty one, yields an empty string.
QString Options::releasePublicKeyBase64() const {
    if (releaseSecretKey.size() != crypto_sign_SECRETKEYBYTES) return {};
    return QString::fromLatin1(releaseSecretKey.right(crypto_sign_PUBLICKEYBYTES).toBase64());
}

StandIn::StandIn(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), seed_(quorvel::secureRandomBytes(32)), config_(defaultConfig()) {}

void StandIn::log(const QString& line) const {
    if (options_.quiet) return;
    std::fprintf(stderr, "[service] %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// The offset may be negative: 3600 puts the service one hour ahead, -3600 one hour behind. It is
// read on each call, so a patch moves the clock at once.
qint64 StandIn::nowMs() const {
    return QDateTime::currentMSecsSinceEpoch() + cfgInt("clock_offset_seconds", 0) * 1000;
}

// Json::parse throws on malformed text, and the constructor calls this method, so a typo in one of
// the literals below stops the object from being built.
Json StandIn::defaultConfig() {
    Json c = Json::object();
    c["vpn_ready"] = true;
    c["trial_seconds"] = 3 * 86400;
    c["session_seconds"] = 30 * 86400;
    c["flow_seconds"] = 600;
    c["resend_seconds"] = 30;
    c["max_code_attempts"] = 5;
    c["fixed_code"] = nullptr;
    c["lease_seconds"] = 60;
    c["ready_after_polls"] = 0;
    c["one_lease_per_account"] = true;
    c["sharing_limit"] = 3;
    c["order_auto_pay_ms"] = 0;
    c["clock_offset_seconds"] = 0;
    c["gateway_connect_status"] = 0;
    c["gateway_delay_ms"] = 0;
    c["gateway_close_after_handshake"] = false;
    c["plans"] = Json::parse(R"json([
        {"id": "monthly", "name": "Месяц", "price_units": 5000000, "days": 30},
        {"id": "yearly", "name": "Год", "price_units": 48000000, "days": 365}
    ])json");
    c["networks"] = Json::parse(R"json([
        {"id": "tron", "name": "TRON (TRC-20)", "contract": "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", "ready": true},
        {"id": "ton", "name": "TON", "contract": "EQCxE6mUtQJKFnGfaROTKOt1lZbDiiX1kCixRv7Nw2Id_sDs", "ready": true},
        {"id": "ethereum", "name": "Ethereum (ERC-20)", "contract": "0xdAC17F958D2ee523a2206206994597C13D831ec7", "ready": false}
    ])json");
    c["wallets"] = Json::parse(R"json({
        "tron": "TQuorve1TestWa11etAddre55000000001",
        "ton": "UQQuorvelTestWalletAddress000000000000000000000001",
        "ethereum": "0x00000000000000000000000000000000000c0ffe"
    })json");
    c["nodes"] = Json::parse(R"json([
        {"id": "3a6f0d5c1e2b4a7980c1d2e3f4a5b6c7", "name": "Netherlands · Amsterdam", "server": "nl1.quorvel.test",
         "ready": true, "protocols": ["hysteria2", "vless", "trojan", "shadowsocks", "tuic", "amneziawg", "submarine"]},
        {"id": "8b1e2f3a4c5d6e7f8091a2b3c4d5e6f7", "name": "Germany · Frankfurt", "server": "de1.quorvel.test",
         "ready": true, "protocols": ["hysteria2", "vless", "amneziawg"]}
    ])json");
    return c;
}

// A fraction is truncated toward zero: 1.9 reads as 1. Integers avoid the double conversion, which
// would lose precision above 2^53.
qint64 StandIn::cfgInt(const char* key, qint64 fallback) const {
    const auto it = config_.find(key);
    if (it == config_.end() || !it->is_number()) return fallback;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

// Needs a real JSON boolean; 1 or "true" gives the fallback.
bool StandIn::cfgBool(const char* key, bool fallback) const {
    const auto it = config_.find(key);
    return it != config_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The merge is shallow: a patch with "nodes" replaces the whole list, so entries to be kept must
// be sent again. Keys listed under "unset" are erased, after which the getters return their
// callers' fallbacks, not the values of defaultConfig().
void StandIn::mergeConfig(const Json& patch) {
    if (!patch.is_object()) throw std::runtime_error("the configuration patch must be an object");
    for (const auto& [key, value] : patch.items()) {
        if (key == "unset") {
            if (!value.is_array()) throw std::runtime_error("\"unset\" must be a list of keys");
            for (const auto& k : value)
                if (k.is_string()) config_.erase(k.get<std::string>());
            continue;
        }
        // A null is stored as null and does not erase the key; the typed getters treat both cases
        // alike.
        config_[key] = value;
    }
}

Json StandIn::nodes() const {
    const auto it = config_.find("nodes");
    return it != config_.end() && it->is_array() ? *it : Json::array();
}

std::optional<Json> StandIn::findNode(const QString& nodeId) const {
    // Entries that are not objects are skipped because value() throws on them. If an id occurs
    // twice, the first entry wins.
    for (const auto& node : nodes())
        if (node.is_object() && quorvel::jsonText(node.value("id", Json())) == nodeId) return node;
    return std::nullopt;
}

GatewayPolicy StandIn::gatewayPolicy() const {
    GatewayPolicy p;
    p.connectStatus = int(cfgInt("gateway_connect_status", 0));
    p.delayMs = int(cfgInt("gateway_delay_ms", 0));
    p.closeAfterHandshake = cfgBool("gateway_close_after_handshake", false);
    return p;
}

qint64 StandIn::logRequest(const QString& listener, const HttpRequest& request) {
    Json entry = Json::object();
    const qint64 seq = nextSeq_++;
    entry["seq"] = seq;
    // Uses the real clock, not nowMs(), so clock_offset_seconds does not shift log times.
    entry["time_ms"] = QDateTime::currentMSecsSinceEpoch();
    entry["listener"] = listener.toStdString();
    entry["method"] = request.method.toStdString();
    entry["path"] = request.pathText().toStdString();
    entry["query"] = request.query.toStdString();
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        const std::string key = name.toLower().toStdString();
        // Names are lower-cased first, so repeats that differ in case share one key and their
        // values are joined in order: "a" and "b" become "a, b".
        if (headers.contains(key))
            headers[key] = headers[key].get<std::string>() + ", " + value.toStdString();
        else
            headers[key] = value.toStdString();
    }
    entry["headers"] = headers;
    entry["body_size"] = request.body.size();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString bodyText = decoder(request.body.left(kMaxLoggedBody));
    // A body that is not valid UTF-8 gets no "body" key; body_size still shows that it was there.
    if (!decoder.hasError()) entry["body"] = bodyText.toStdString();
    entry["status"] = nullptr;
    requestLog_.append(std::move(entry));
    while (requestLog_.size() > kMaxLoggedRequests) requestLog_.removeFirst();
    return seq;
}

void StandIn::setLoggedStatus(qint64 seq, int status) {
    // Searches from the newest entry, where a request just answered normally sits. If the entry
    // has already been trimmed from the log, nothing happens.
    for (auto it = requestLog_.rbegin(); it != requestLog_.rend(); ++it) {
        if ((*it)["seq"].get<qint64>() == seq) {
            (*it)["status"] = status;
            return;
        }
    }
}

// ---- steering ----

std::optional<StandIn::Rule> StandIn::takeRule(const HttpRequest& request) {
    const QString path = request.pathText();
    // The first matching rule in list order wins. Conditions present in a rule must all hold, and
    // a rule with none of them matches every request.
    for (qsizetype i = 0; i < rules_.size(); ++i) {
        Rule& rule = rules_[i];
        const Json& s = rule.definition;
        if (s.contains("method") && quorvel::jsonText(s["method"]).compare(QString::fromLatin1(request.method),
                                                                           Qt::CaseInsensitive) != 0)
            continue;
        if (s.contains("path") && quorvel::jsonText(s["path"]) != path) continue;
        if (s.contains("path_prefix") && !path.startsWith(quorvel::jsonText(s["path_prefix"]))) continue;
        if (s.contains("path_regex")) {
            // The pattern is not anchored, so "/sub" also matches "/v1/sub/x" unless it starts
            // with ^. An invalid pattern matches nothing.
            const QRegularExpression re(quorvel::jsonText(s["path_regex"]));
            if (!re.isValid() || !re.match(path).hasMatch()) continue;
        }
        // Copied before the count is touched, because removeAt() invalidates the reference. With
        // remaining 2, the first match leaves 1 and the second removes the rule; -1 is not counted
        // down.
        Rule taken = rule;
        if (rule.remaining > 0 && --rule.remaining == 0) rules_.removeAt(i);
        return taken;
    }
    return std::nullopt;
}

// The caller must have checked that "status" is present and an integer. Without a "body", a status
// of 400 or more gets an error object and a lower one gets {}.
HttpResponse StandIn::ruleResponse(const Json& definition) {
    HttpResponse r;
    r.status = int(definition["status"].get<qint64>());
    Json body;
    if (definition.contains("body")) {
        body = definition["body"];
    } else if (r.status >= 400) {
        body = Json::object();
        body["code"] = "steered";
        body["detail"] = "Steered answer " + std::to_string(r.status);
    } else {
        body = Json::object();
    }
    // A string goes out raw, without JSON quotes, so a rule can send any text, even malformed
    // JSON.
    if (body.is_string()) {
        r.body = QByteArray::fromStdString(body.get<std::string>());
        r.setHeader("Content-Type", "text/plain; charset=utf-8");
    } else {
        r.body = quorvel::compactJsonBytes(body);
        r.setHeader("Content-Type", "application/json");
    }
    return r;
}

void StandIn::applyRule(const Json& definition, HttpResponse& r) {
    auto num = [&](const char* key, qint64 fallback) -> qint64 {
        return definition.contains(key) && definition[key].is_number_integer() ? definition[key].get<qint64>() : fallback;
    };
    if (definition.contains("oversize_bytes")) {
        // A well-formed JSON object of exactly this many bytes.
        const qint64 n = qMax<qint64>(num("oversize_bytes", 0), 12);
        QByteArray body = "{\"pad\":\"";
        body += QByteArray(n - body.size() - 2, 'x');
        body += "\"}";
        r.body = body;
        r.setHeader("Content-Type", "application/json");
    }
    // Runs after the body is set, so a rule's own Content-Type overrides the one chosen above. A
    // null value removes the header, and a non-string is sent as its JSON text.
    if (definition.contains("headers") && definition["headers"].is_object()) {
        for (const auto& [name, value] : definition["headers"].items()) {
            if (value.is_null())
                r.removeHeader(QByteArray::fromStdString(name));
            else
                r.setHeader(QByteArray::fromStdString(name),
                            QByteArray::fromStdString(value.is_string() ? value.get<std::string>() : value.dump()));
        }
    }
    // A missing or non-integer value keeps what the response already carries.
    r.delayMs = int(num("delay_ms", r.delayMs));
    r.stallMs = int(num("stall_ms", r.stallMs));
    r.throttleBps = num("throttle_bps", r.throttleBps);
    r.truncateAfter = num("truncate_after", r.truncateAfter);
    if (definition.value("close", false) == true) r.drop = true;
}

HttpResponse StandIn::handleService(const HttpRequest& request) {
    const qint64 seq = logRequest(QStringLiteral("service"), request);
    const auto rule = takeRule(request);
    HttpResponse response;
    // "status" is tested before "close". With both, an answer is built here and applyRule() then
    // marks it dropped; dispatch() is skipped either way.
    if (rule && rule->definition.contains("status") && rule->definition["status"].is_number_integer()) {
        response = ruleResponse(rule->definition);
    } else if (rule && rule->definition.value("close", false) == true) {
        // A dropped request never reaches the service: nothing changes.
        response.drop = true;
    } else {
        try {
            // A rule without "status" or "close" still gets the real answer, with its effects on
            // the service state; applyRule() only reshapes it afterwards.
            response = dispatch(request, rule && rule->definition.value("ignore_range", false) == true);
        } catch (const std::exception& e) {
            log(QStringLiteral("internal error: %1").arg(QString::fromUtf8(e.what())));
            response = HttpResponse::text(500, "internal error\n");
        }
    }
    if (rule) applyRule(rule->definition, response);
    // A dropped request is logged as 0, which tells it apart from null, meaning not answered yet.
    setLoggedStatus(seq, response.drop ? 0 : response.status);
    // The console never shows a subscription secret.
    QString shown = request.pathText().left(160);
    // 39 characters are the 7 of the prefix plus the next 32; the rest is replaced.
    if (shown.startsWith(QLatin1String("/sub/d/"))) shown = shown.left(39) + QStringLiteral(".…");
    log(QStringLiteral("%1 %2 -> %3%4")
            .arg(QString::fromLatin1(request.method), shown)
            .arg(response.drop ? QStringLiteral("dropped") : QString::number(response.status))
            .arg(rule ? QStringLiteral(" (rule %1)").arg(rule->id) : QString()));
    return response;
}

}  // namespace standin
