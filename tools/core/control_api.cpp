/*
 * Serves a Clash-style HTTP control API over a parsed configuration. Accepted sockets each run
 * through serve, which reads one request at a time, hands it to handle for routing and the secret
 * check, then adds CORS headers and writes the answer. Delay requests go on to probeDelay, which
 * times a real request through the named outbound, and the result feeds the history that the proxy
 * listings show. Environment-driven faults can hang, close, fail or slow down these steps. The
 * configuration is held by pointer, so it must outlive the API object and its running coroutines.
 */
#include "core/control_api.h"

#include "core/core_log.h"
#include "core/faults.h"
#include "core/http_wire.h"
#include "core/outbound_dialer.h"
#include "core/proxy_inbound.h"
#include "core/socket_io.h"
#include "core/tracker.h"
#include "core/version_text.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>
#include <QUrlQuery>

namespace quorvel::standin {

namespace {

constexpr milliseconds kIdleLimit{120000};
// Upper bound in milliseconds on one probe, applied even when the client asks for a longer
// timeout.
constexpr int kProbeCap = 15000;
const char* kDefaultProbeUrl = "https://www.gstatic.com/generate_204";

QByteArray message(const char* text) {
    nlohmann::json body;
    body["message"] = text;
    return apiJson(body);
}

// Several types may share one display name, as "direct" and "submarine-direct" both give "Direct".
// A type missing from the table is returned unchanged.
QString clashType(const std::string& type) {
    static const std::map<std::string, const char*> names = {
        {"direct", "Direct"},       {"block", "Reject"},   {"http", "HTTP"},         {"socks", "Socks5"},
        {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"}, {"vless", "VLESS"},      {"trojan", "Trojan"},
        {"hysteria2", "Hysteria2"}, {"tuic", "TUIC"},      {"wireguard", "WireGuard"}, {"selector", "Selector"},
        {"urltest", "URLTest"},     {"submarine", "Submarine"}, {"submarine-direct", "Direct"}};
    const auto it = names.find(type);
    return it != names.end() ? QString::fromLatin1(it->second) : QString::fromStdString(type);
}

// Zero or a negative time returns without suspending, so callers can pass an unset delay straight
// in.
QCoro::Task<> sleepMs(qint64 ms) {
    if (ms > 0) co_await QCoro::sleepFor(milliseconds(ms));
}

}  // namespace

QByteArray apiJson(const nlohmann::json& value) {
    QByteArray text = QByteArray::fromStdString(value.dump());
    text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026");
    text.replace("\xE2\x80\xA8", "\\u2028").replace("\xE2\x80\xA9", "\\u2029");
    return text + '\n';
}

// Reports 200 with a delay, 504 for a timeout, or the untouched default outcome for other
// failures, which ControlApi::delay turns into 503. The tag and URL are taken by value because the
// coroutine suspends and may outlast the caller's own copies.
QCoro::Task<ProbeOutcome> probeDelay(const Json* config, QString tag, QUrl url, int timeoutMs) {
    ProbeOutcome outcome;
    const QString mode = Faults::text("QUORVEL_CORE_PROBE", QStringLiteral("normal"));
    const qint64 extra = Faults::integer("QUORVEL_CORE_PROBE_DELAY_MS", 0);
    if (mode == QLatin1String("fail")) co_return outcome;
    if (mode == QLatin1String("timeout")) {
        co_await sleepMs(timeoutMs);
        outcome.status = 504;
        co_return outcome;
    }
    if (mode == QLatin1String("hang")) {
        co_await sleepMs(3600 * 1000);
        co_return outcome;
    }
    // An added delay that uses up the whole timeout needs no request: with 3000 ms extra and a
    // 2000 ms timeout, the caller gets 504 after 2 seconds.
    if (extra >= timeoutMs) {
        co_await sleepMs(timeoutMs);
        outcome.status = 504;
        co_return outcome;
    }

    // Started before the added delay, so that delay counts both in the reported figure and against
    // the time budget.
    QElapsedTimer clock;
    clock.start();
    co_await sleepMs(extra);

    // The probe's HTTP client reaches the outbound through a private HTTP
    // proxy entrance, so the request travels (and is counted) like any other
    // connection of the core.
    InboundSetup gateSetup;
    gateSetup.forcedOutbound = tag;
    ProxyInbound gate(gateSetup, config);
    // Port 0 lets the system pick a free port, read back below through gate.port(), so probes
    // running at the same time do not collide.
    if (const QString error = gate.listen(QHostAddress::LocalHost, 0); !error.isEmpty()) co_return outcome;

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), gate.port()));
    QNetworkRequest request(url);
    // A redirect is taken as the answer and not followed, so the delay covers a single request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Go-http-client/1.1"));
    request.setRawHeader("Connection", "close");
    if (url.scheme() == QLatin1String("https")) request.setSslConfiguration(clientTlsConfiguration());

    QNetworkReply* reply = manager.head(request);
    bool timedOut = false;
    bool capped = false;
    QTimer limit;
    limit.setSingleShot(true);
    // Time left after the added delay. A timeout of 5000 with 200 ms already spent leaves about
    // 4800; a timeout of 20000 is first cut to 15000. The floor of 1 keeps the timer interval
    // positive when nothing is left.
    const int budget = int(std::max<qint64>(1, std::min<qint64>(timeoutMs, kProbeCap) - clock.elapsed()));
    // Which flag is set decides the answer: a timeout of 5000 that expires is a timeout (504),
    // while a timeout of 20000 stopped at the 15000 cap is an ordinary failure (503).
    QObject::connect(&limit, &QTimer::timeout, reply, [&timedOut, &capped, reply, timeoutMs] {
        (timeoutMs <= kProbeCap ? timedOut : capped) = true;
        // Queued because abort makes the reply emit finished, which resumes this coroutine; that
        // should not happen from inside the timer's own handler.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    limit.start(budget);
    co_await reply;
    limit.stop();
    // Leave the reply's finished signal before the client and gate go away.
    co_await nextTurn();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before the status, so a reply cut off by the timer is not counted even if its header
    // had arrived.
    if (timedOut) {
        outcome.status = 504;
    } else if (status > 0 && !capped) {
        // Any HTTP status from the target counts as reachable, 404 included. This 200 is the
        // probe's verdict, not the target's status.
        outcome.status = 200;
        // Clamped so that an answer in under a millisecond reports 1 rather than 0, and the figure
        // fits 16 bits.
        outcome.delay = int(std::clamp<qint64>(clock.elapsed(), 1, 65535));
    } else {
        coreLog().write(LogLevel::Debug, QStringLiteral("clash-api: delay test of %1 failed: %2").arg(tag, reply->errorString()));
    }
    reply->deleteLater();
    co_return outcome;
}

ControlApi::ControlApi(const Json* config, QObject* parent) : QObject(parent), config_(config) {
    // Const lookup does not create missing keys, so the configuration must already hold
    // experimental.clash_api.
    const Json& clash = (*config)["experimental"]["clash_api"];
    secret_ = QString::fromStdString(clash.value("secret", std::string()));
    // A missing list means any origin, whereas a list that is present but empty allows none.
    if (clash.contains("access_control_allow_origin"))
        for (const auto& origin : clash["access_control_allow_origin"]) allowOrigins_.append(QString::fromStdString(origin.get<std::string>()));
    else
        allowOrigins_.append(QStringLiteral("*"));
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // Pending sockets are children of the server and would be deleted with it; detaching
            // leaves their lifetime to serve.
            socket->setParent(nullptr);
            // Not awaited: serve runs to its first suspension and returns here, so connections are
            // handled side by side.
            serve(socket);
        }
    });
}

// Returns an empty string on success, otherwise the error text.
QString ControlApi::listen(const QString& externalController) {
    // The last colon separates the port, so "[::1]:9090" splits into "[::1]" and 9090; the
    // brackets are then removed because QHostAddress expects a bare address.
    const qsizetype colon = externalController.lastIndexOf(QLatin1Char(':'));
    const QString prefix = QStringLiteral("external controller listen error: ");
    if (colon < 0) return prefix + QStringLiteral("listen tcp %1: missing port in address").arg(externalController);
    QString host = externalController.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = externalController.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535) return prefix + QStringLiteral("listen tcp %1: invalid port").arg(externalController);
    QHostAddress address;
    // An address such as ":9090" listens on all interfaces.
    if (host.isEmpty()) {
        address = QHostAddress::Any;
    } else if (!address.setAddress(host)) {
        // This lookup blocks the thread until it finishes, and only the first address found is
        // used.
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.addresses().isEmpty()) return prefix + QStringLiteral("listen tcp %1: lookup %2: no such host").arg(externalController, host);
        address = info.addresses().first();
    }
    if (server_.listen(address, quint16(port))) return {};
    return prefix + listenError(server_, address, quint16(port));
}

// Handles one connection until the client leaves, a read fails or a request does not ask for
// keep-alive. The buffer lives across requests, so bytes read beyond one request start the next.
QCoro::Task<> ControlApi::serve(QTcpSocket* socket) {
    QByteArray buffer;
    while (true) {
        const qsizetype headLength = co_await readHead(socket, buffer, kIdleLimit);
        if (headLength < 0) break;
        const auto head = parseRequestHead(buffer.left(headLength));
        buffer.remove(0, headLength);
        if (!head) {
            socket->write(httpResponse(400, {}, {}, false));
            break;
        }
        // A missing or unreadable length converts to 0 and is treated as no body.
        const qint64 length = head->header("Content-Length").toLongLong();
        if (length > 0) {
            if (!co_await readAtLeast(socket, buffer, length, kIdleLimit)) break;
            // No route uses a body, but it must be consumed or its bytes would be parsed as the
            // next request's head.
            buffer.remove(0, length);
        }
        const QString mode = Faults::text("QUORVEL_CORE_API", QStringLiteral("normal"));
        if (mode == QLatin1String("hang")) {
            // Accepts and reads, never answers.
            while (socket->state() == QAbstractSocket::ConnectedState) {
                co_await waitReadable(socket, milliseconds(3600 * 1000));
                socket->readAll();
            }
            break;
        }
        if (mode == QLatin1String("close")) {
            socket->abort();
            break;
        }
        const bool keepAlive = head->keepAlive();
        Response response;
        if (mode == QLatin1String("error")) {
            response.status = 500;
            response.body = message("Internal Server Error");
        } else {
            const QByteArray authorization = head->header("Authorization");
            response = co_await handle(head->method, head->target, authorization);
        }
        HeaderList headers;
        if (!response.contentType.isEmpty()) headers.append({QByteArray("Content-Type"), response.contentType});
        const QByteArray origin = head->header("Origin");
        // With "*" configured the answer is "*"; otherwise a listed origin is echoed back. An
        // unlisted origin still gets its response, just without these headers.
        if (!origin.isEmpty() && (allowOrigins_.contains(QStringLiteral("*")) || allowOrigins_.contains(QString::fromUtf8(origin)))) {
            const QByteArray allowed = allowOrigins_.contains(QStringLiteral("*")) ? QByteArray("*") : origin;
            headers.append({QByteArray("Access-Control-Allow-Origin"), allowed});
            headers.append({QByteArray("Vary"), QByteArray("Origin")});
        }
        // The client may have gone while handle was suspended, for instance during a long delay
        // probe.
        if (socket->state() != QAbstractSocket::ConnectedState) break;
        socket->write(httpResponse(response.status, headers, head->method == "HEAD" ? QByteArray() : response.body, keepAlive));
        if (!keepAlive) break;
    }
    closeWhenWritten(socket);
}

QCoro::Task<ControlApi::Response> ControlApi::handle(QByteArray method, QByteArray target, QByteArray authorization) {
    const QUrl url(QStringLiteral("http://api") + QString::fromUtf8(target));
    // Split while still percent-encoded, so a tag containing a slash stays one segment:
    // "/proxies/a%2Fb/delay" gives three segments, and the middle one decodes to "a/b".
    const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    auto decoded = [](const QString& s) { return QUrl::fromPercentEncoding(s.toUtf8()); };

    enum class Route { None, Hello, Version, Proxies, Proxy, Delay, Connections, Connection, Configs };
    Route route = Route::None;
    if (segments.isEmpty()) route = Route::Hello;
    else if (segments == QStringList{QStringLiteral("version")}) route = Route::Version;
    else if (segments.first() == QLatin1String("proxies") && segments.size() == 1) route = Route::Proxies;
    else if (segments.first() == QLatin1String("proxies") && segments.size() == 2) route = Route::Proxy;
    else if (segments.first() == QLatin1String("proxies") && segments.size() == 3 && segments[2] == QLatin1String("delay")) route = Route::Delay;
    else if (segments.first() == QLatin1String("connections") && segments.size() == 1) route = Route::Connections;
    else if (segments.first() == QLatin1String("connections") && segments.size() == 2) route = Route::Connection;
    else if (segments == QStringList{QStringLiteral("configs")}) route = Route::Configs;

    if (route == Route::None) co_return Response{404, "text/plain; charset=utf-8", "404 page not found\n"};
    // Browsers send preflight requests without the Authorization header, so these are answered
    // before the secret check.
    if (method == "OPTIONS") co_return Response{204, {}, {}};

    // An empty secret turns the check off. Otherwise the header must be exactly "Bearer", one
    // space and the secret, with case significant.
    if (!secret_.isEmpty()) {
        const qsizetype space = authorization.indexOf(' ');
        const bool ok = space > 0 && authorization.left(space) == "Bearer" && authorization.mid(space + 1) == secret_.toUtf8();
        if (!ok) co_return Response{401, "application/json", message("Unauthorized")};
    }

    const bool get = method == "GET" || method == "HEAD";
    switch (route) {
    case Route::Hello:
        if (!get) break;
        co_return Response{200, "application/json", apiJson(nlohmann::json{{"hello", "clash"}})};
    case Route::Version:
        if (!get) break;
        co_return Response{200, "application/json",
                           apiJson(nlohmann::json{{"meta", true}, {"premium", true},
                                                  {"version", ("sing-box " + coreVersion()).toStdString()}})};
    case Route::Proxies:
        if (!get) break;
        co_return proxies({});
    case Route::Proxy:
        if (!get) break;
        co_return proxies(decoded(segments[1]));
    case Route::Delay: {
        if (!get) break;
        const QString name = decoded(segments[1]);
        co_return co_await delay(name, url);
    }
    case Route::Connections:
        if (method == "DELETE") {
            tracker().closeAll();
            co_return Response{204, {}, {}};
        }
        if (!get) break;
        // The sample count advances only while this fault is on. With a value of 3, the third and
        // sixth requests reset the counters first, so their snapshots already show the reset.
        if (const qint64 every = Faults::integer("QUORVEL_CORE_RESET_COUNTERS_EVERY", 0); every > 0 && ++samples_ % every == 0)
            tracker().resetCounters();
        co_return Response{200, "application/json", apiJson(tracker().snapshot())};
    case Route::Connection:
        if (method != "DELETE") break;
        tracker().closeNow(decoded(segments[1]));
        co_return Response{204, {}, {}};
    case Route::Configs:
        if (!get) break;
        co_return Response{200, "application/json",
                           QByteArrayLiteral("{\"port\":0,\"socks-port\":0,\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":0,"
                                             "\"allow-lan\":false,\"bind-address\":\"*\",\"mode\":\"Rule\",\"mode-list\":[\"Rule\"],"
                                             "\"log-level\":\"info\",\"ipv6\":false,\"tun\":null}\n")};
    case Route::None: break;
    }
    // Reached by a known path with an unsupported method, such as POST on /version.
    co_return Response{405, {}, {}};
}

nlohmann::json ControlApi::proxyObject(const QString& tag) const {
    const Json* outbound = findOutbound(*config_, tag);
    const std::string type = outbound ? outbound->value("type", std::string()) : std::string();
    nlohmann::json o;
    o["type"] = clashType(type).toStdString();
    o["name"] = tag.toStdString();
    o["udp"] = type != "http" && type != "block";
    nlohmann::json history = nlohmann::json::array();
    // Holds at most the latest successful probe; an empty list means no probe yet or that the last
    // one failed.
    if (const auto it = history_.find(tag); it != history_.end())
        history.push_back(nlohmann::json{{"time", it->second.first.toStdString()}, {"delay", it->second.second}});
    o["history"] = history;
    if (type == "selector" || type == "urltest") {
        o["all"] = outbound->value("outbounds", Json::array());
        std::string now = outbound->value("default", std::string());
        // Without a configured default the first member is shown as current, so ["a", "b"] gives
        // "a". For urltest groups too this comes from the configuration, not from measured delays.
        if (now.empty() && !o["all"].empty()) now = o["all"][0].get<std::string>();
        o["now"] = now;
    }
    return o;
}

ControlApi::Response ControlApi::proxies(const QString& name) const {
    if (!name.isEmpty()) {
        if (!findOutbound(*config_, name)) return Response{404, "application/json", message("Resource not found")};
        return Response{200, "application/json", apiJson(proxyObject(name))};
    }
    nlohmann::json all = nlohmann::json::object();
    // Keeps the configured order, which the "all" object loses because its keys are sorted; GLOBAL
    // takes its member list and current entry from here.
    nlohmann::json tags = nlohmann::json::array();
    for (const char* section : {"outbounds", "endpoints"})
        if (config_->contains(section))
            for (const auto& o : (*config_)[section]) {
                const QString tag = QString::fromStdString(o.value("tag", std::string()));
                if (tag.isEmpty()) continue;
                all[tag.toStdString()] = proxyObject(tag);
                tags.push_back(tag.toStdString());
            }
    // Written last, so it replaces the entry of an outbound that is itself tagged GLOBAL.
    all["GLOBAL"] = nlohmann::json{{"type", "Selector"}, {"name", "GLOBAL"}, {"udp", true}, {"history", nlohmann::json::array()},
                                   {"all", tags}, {"now", tags.empty() ? std::string() : tags[0].get<std::string>()}};
    return Response{200, {}, apiJson(nlohmann::json{{"proxies", all}})};
}

QCoro::Task<ControlApi::Response> ControlApi::delay(QString name, QUrl url) {
    if (!findOutbound(*config_, name)) co_return Response{404, "application/json", message("Resource not found")};
    // How many delay requests this core served at once, for the tests of
    // the client's cap: the highest count so far, rewritten whenever it grows.
    ++delaysInFlight_;
    // Lowers the count on each exit, including the early 400 below and destruction of the
    // suspended coroutine.
    const auto done = qScopeGuard([this] { --delaysInFlight_; });
    if (delaysInFlight_ > delaysPeak_) {
        delaysPeak_ = delaysInFlight_;
        if (const QString path = Faults::text("QUORVEL_CORE_DELAY_PEAK_FILE"); !path.isEmpty()) {
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(QByteArray::number(delaysPeak_));
                file.commit();
            }
        }
    }
    const QUrlQuery query(url);
    QString target = query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
    // Plain http targets are replaced as well as missing ones; other URLs are used as given.
    if (target.isEmpty() || target.startsWith(QLatin1String("http://")))
        target = Faults::text("QUORVEL_CORE_DEFAULT_PROBE_URL", QString::fromLatin1(kDefaultProbeUrl));
    bool ok = false;
    // A 16-bit value: 32767 is the largest accepted, while 40000, text or a missing parameter
    // gives 400.
    const short timeout = query.queryItemValue(QStringLiteral("timeout")).toShort(&ok);
    if (!ok) co_return Response{400, "application/json", message("Body invalid")};

    const qint64 failAfter = Faults::integer("QUORVEL_CORE_PROBE_FAIL_AFTER", -1);
    ProbeOutcome outcome;
    if (timeout <= 0) {
        outcome.status = 504;
    } else if (failAfter >= 0 && probes_ >= failAfter) {
        outcome.status = 503;
    } else {
        const QUrl targetUrl(target);
        outcome = co_await probeDelay(config_, name, targetUrl, timeout);
    }
    ++probes_;
    if (outcome.status == 200) {
        history_[name] = {rfc3339Now(), outcome.delay};
        co_return Response{200, "application/json", apiJson(nlohmann::json{{"delay", outcome.delay}})};
    }
    // A failure drops the earlier result, so listings do not show a stale delay for an outbound
    // that stopped answering.
    history_.erase(name);
    if (outcome.status == 504) co_return Response{504, "application/json", message("Timeout")};
    co_return Response{503, "application/json", message("An error occurred in the delay test")};
}

}  // namespace quorvel::standin
