/*
 * Accepts proxy clients and links each to a dialled outbound. ProxyInbound listens and starts one
 * serveProxyConnection coroutine per accepted socket, which reads a request head, checks the
 * login, finds the destination, asks decideRoute for an outbound and dials it. On success both
 * sockets pass to a Relay and the coroutine ends; otherwise the client is closed. A setup with
 * forcedOutbound skips login and routing, so delay tests run through the same path. The
 * configuration is held by pointer and must outlive the running connections.
 */
#include "core/proxy_inbound.h"

#include "core/core_log.h"
#include "core/http_wire.h"
#include "core/outbound_dialer.h"
#include "core/router.h"
#include "core/socket_io.h"
#include "core/tracker.h"

#include <QUrl>

namespace quorvel::standin {

namespace {

// Limits the wait for a request head, including the next one on a kept connection, and for the
// body of a request refused for its login.
constexpr milliseconds kIdleLimit{120000};

// An empty user list admits everyone and leaves user untouched; otherwise user is set only on a
// match.
bool authorized(const HttpHead& head, const QList<QPair<QString, QString>>& users, QString* user) {
    if (users.isEmpty()) return true;
    const QByteArray value = head.header("Proxy-Authorization");
    if (!value.startsWith("Basic ")) return false;
    const auto decoded = QByteArray::fromBase64Encoding(value.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    // The first colon ends the name, so a password may contain colons: "u:a:b" is user "u" with
    // password "a:b".
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon < 0) return false;
    const QString name = QString::fromUtf8(decoded.decoded.left(colon));
    const QString password = QString::fromUtf8(decoded.decoded.mid(colon + 1));
    for (const auto& [u, p] : users)
        if (u == name && p == password) {
            *user = name;
            return true;
        }
    return false;
}

// Host and port are written only on success. "[::1]:443" gives ::1 and 443, while "::1:443" is
// refused because an IPv6 host without brackets cannot be told from its port.
bool splitAuthority(const QByteArray& authority, QString* host, quint16* port) {
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon <= 0) return false;
    QString h = QString::fromUtf8(authority.left(colon));
    if (h.startsWith(QLatin1Char('['))) {
        if (!h.endsWith(QLatin1Char(']'))) return false;
        h = h.mid(1, h.size() - 2);
    } else if (h.contains(QLatin1Char(':'))) {
        return false;
    }
    bool ok = false;
    const uint p = authority.mid(colon + 1).toUInt(&ok);
    if (!ok || p == 0 || p > 65535 || h.isEmpty()) return false;
    *host = h;
    *port = quint16(p);
    return true;
}

void answer(QTcpSocket* client, int status, const HeaderList& headers, const QByteArray& body, bool keepAlive) {
    client->write(httpResponse(status, headers, body, keepAlive));
}

// The destination fills either destinationIP or host and leaves the other empty. Ports are stored
// as strings. The type is "mixed/in" for type "mixed" with tag "in", just "mixed" without a tag,
// and empty for a delay test.
nlohmann::json metadataFor(const InboundSetup& setup, QTcpSocket* client, const QString& host, quint16 port) {
    QHostAddress ip;
    const bool isIp = ip.setAddress(host);
    nlohmann::json m;
    m["destinationIP"] = isIp ? host.toStdString() : std::string();
    m["destinationPort"] = std::to_string(port);
    m["dnsMode"] = "normal";
    m["host"] = isIp ? std::string() : host.toStdString();
    m["network"] = "tcp";
    m["processPath"] = "";
    m["sourceIP"] = client->peerAddress().toString().toStdString();
    m["sourcePort"] = std::to_string(client->peerPort());
    m["type"] = setup.forcedOutbound.isEmpty() ? (setup.tag.isEmpty() ? setup.type : setup.type + QLatin1Char('/') + setup.tag).toStdString()
                                              : std::string();
    return m;
}

}  // namespace

QString InboundSetup::label() const {
    if (!forcedOutbound.isEmpty()) return QStringLiteral("clash-api: delay test of %1").arg(forcedOutbound);
    return QStringLiteral("inbound/%1[%2]").arg(type, tag);
}

// Reads the server's last error, so it must be called right after the failed listen, before the
// server is used again.
QString listenError(const QTcpServer& server, const QHostAddress& address, quint16 port) {
    const QString where = QStringLiteral("listen tcp %1").arg(hostPort(address.toString(), port));
    switch (server.serverError()) {
    case QAbstractSocket::AddressInUseError: return where + QStringLiteral(": bind: address already in use");
    case QAbstractSocket::SocketAccessError: return where + QStringLiteral(": bind: permission denied");
    case QAbstractSocket::SocketAddressNotAvailableError: return where + QStringLiteral(": bind: cannot assign requested address");
    default: return where + QStringLiteral(": ") + server.errorString();
    }
}

// The setup is taken by value so the coroutine has its own copy across suspensions. The client
// socket is this coroutine's to close until a Relay takes it over.
QCoro::Task<> serveProxyConnection(QTcpSocket* client, InboundSetup setup, const Json* config) {
    // Taken at the start, because a socket that has disconnected no longer knows its peer and the
    // log lines below still need it.
    const QString from = hostPort(client->peerAddress().toString(), client->peerPort());
    QByteArray buffer;
    // Only a refused login on a kept connection goes round again; every other outcome leaves the
    // loop or the coroutine.
    while (true) {
        const qsizetype headLength = co_await readHead(client, buffer, kIdleLimit);
        if (headLength < 0) break;
        const auto head = parseRequestHead(buffer.left(headLength));
        // Bytes after the head stay in the buffer: a request body or early tunnel data, which the
        // Relay later sends on.
        buffer.remove(0, headLength);
        if (!head) {
            answer(client, 400, {}, {}, false);
            break;
        }
        const bool keepAlive = head->keepAlive();
        QString user;
        if (setup.forcedOutbound.isEmpty() && !authorized(*head, setup.users, &user)) {
            coreLog().write(LogLevel::Error, QStringLiteral("%1: process connection from %2: http: authentication failed, "
                                                            "Proxy-Authorization missing or invalid")
                                                 .arg(setup.label(), from));
            // The refused request's body must be consumed, or its bytes would be read as the next
            // request head. The client can then try again with credentials on the same connection.
            const qint64 length = head->header("Content-Length").toLongLong();
            if (length > 0 && !co_await readAtLeast(client, buffer, length, kIdleLimit)) break;
            buffer.remove(0, length);
            answer(client, 407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, {}, keepAlive);
            if (!keepAlive) break;
            continue;
        }
        const bool tunnel = head->method == "CONNECT";
        QString host;
        quint16 port = 0;
        QByteArray forward;  // what goes to the destination first
        if (tunnel) {
            if (!splitAuthority(head->target, &host, &port)) {
                answer(client, 400, {}, {}, false);
                break;
            }
        } else {
            const QUrl url(QString::fromUtf8(head->target));
            // A plain request must carry the full URL, the only source of the destination here; a
            // target such as "/index" is answered with 400.
            if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
                answer(client, 400, {}, "absolute URL required\n", false);
                break;
            }
            host = url.host();
            port = quint16(url.port(80));
            QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
            if (path.isEmpty()) path = "/";
            if (url.hasQuery()) path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
            forward = head->method + ' ' + path + ' ' + head->version + "\r\n";
            for (const auto& [name, value] : head->headers) {
                // These headers concern only the hop between client and proxy. Passing them on
                // would hand the proxy credentials to the target.
                if (name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 ||
                    name.compare("Proxy-Connection", Qt::CaseInsensitive) == 0 ||
                    name.compare("Connection", Qt::CaseInsensitive) == 0)
                    continue;
                forward += name + ": " + value + "\r\n";
            }
            // The relay does not parse requests, so a second one on this connection, perhaps for
            // another host, would miss routing. Asking the target to close after its answer
            // prevents that.
            forward += "Connection: close\r\n\r\n";
        }
        RouteDecision decision;
        if (setup.forcedOutbound.isEmpty()) {
            RouteMetadata meta;
            meta.inboundTag = setup.tag;
            meta.inboundType = setup.type;
            meta.host = host;
            meta.port = port;
            meta.authUser = user;
            decision = decideRoute(*config, meta);
        } else {
            decision.outbound = setup.forcedOutbound;
            decision.rule = QStringLiteral("final");
        }
        const QString target = hostPort(host, port);
        if (decision.reject) {
            coreLog().write(LogLevel::Info, QStringLiteral("%1: connection from %2 to %3 rejected by rule: %4")
                                                .arg(setup.label(), from, target, decision.rule));
            answer(client, 403, {}, {}, false);
            break;
        }
        coreLog().write(LogLevel::Info, QStringLiteral("%1: inbound connection from %2 to %3").arg(setup.label(), from, target));
        Dialed dialed = co_await dialOutbound(*config, decision.outbound, host, port);
        if (!dialed.error.isEmpty()) {
            coreLog().write(LogLevel::Error,
                            QStringLiteral("%1: process connection from %2: %3").arg(setup.label(), from, dialed.error));
            if (!setup.forcedOutbound.isEmpty() && !tunnel) {
                // The delay test's own client must see a failed connection, not
                // an HTTP answer it would take for the target's.
                client->abort();
                break;
            }
            answer(client, 502, {{"Content-Type", "text/plain; charset=utf-8"}}, dialed.error.toUtf8() + '\n', false);
            break;
        }
        // Registered only after dialling succeeded, so failed attempts are not tracked. The id
        // ties the Relay to this entry.
        const QString id = tracker().open(dialed.chains, metadataFor(setup, client, host, port), decision.rule);
        // Has to be written before the Relay exists, so that the client sees it ahead of any
        // tunnel data. A plain request gets its answer from the target instead.
        if (tunnel) client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // The release ends the unique_ptr's ownership, leaving the Relay in charge of both
        // sockets. The destination first gets the rewritten head, empty for CONNECT, and then what
        // the client had already sent; initial holds bytes for the other direction.
        new Relay(client, dialed.socket.release(), id, forward + buffer, dialed.initial);
        co_return;
    }
    // Reached by every break; an answer written just before must still get out, hence no immediate
    // close.
    closeWhenWritten(client);
}

ProxyInbound::ProxyInbound(InboundSetup setup, const Json* config, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), config_(config) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // Pending sockets are children of the server and would be deleted with it. Without a
            // parent, a connection can outlast the inbound.
            socket->setParent(nullptr);
            // The task is not awaited: it runs until its first suspension and then continues on
            // its own from the event loop, so clients do not hold each other up.
            serveProxyConnection(socket, setup_, config_);
        }
    });
}

// An empty string means the server is listening; otherwise the text says why it is not.
QString ProxyInbound::listen(const QHostAddress& address, quint16 port) {
    if (server_.listen(address, port)) return {};
    return listenError(server_, address, port);
}

}  // namespace quorvel::standin
