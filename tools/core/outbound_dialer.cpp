/*
 * Opens a TCP stream to a destination through a configured outbound. dialOutbound follows groups
 * down to a member, then either connects to that outbound's server and asks it by HTTP CONNECT or
 * SOCKS5 to reach the destination, or connects to the destination itself. The connecting and
 * handshake steps are coroutines that return an error text, empty on success, so the first failure
 * ends the sequence. Addresses are mapped just before connecting, while TLS names and handshake
 * requests keep the unmapped ones. The configuration is used by reference across suspensions and
 * must stay alive and unchanged until the task ends.
 */
#include "core/outbound_dialer.h"

#include "core/http_wire.h"
#include "core/json_checks.h"
#include "core/socket_io.h"

#include <QHostAddress>
#include <QSslSocket>

namespace quorvel::standin {

namespace {

constexpr milliseconds kDefaultConnectTimeout{5000};
// Handed anew to each read of a proxy handshake, so an exchange with several replies may take
// longer than this in total.
constexpr milliseconds kHandshakeTimeout{15000};

// A missing key and a value of another type both give an empty string instead of an exception, so
// callers cannot tell them from a string that is empty.
std::string str(const Json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Applies QUORVEL_CORE_DIAL_MAP to an address about to be dialled.
void mapAddress(QString& host, quint16& port) {
    // The first entry that matches and parses wins; malformed ones are skipped. Host and port are
    // changed together or not at all.
    const QString map = qEnvironmentVariable("QUORVEL_CORE_DIAL_MAP");
    if (map.isEmpty()) return;
    const QString from = hostPort(host, port);
    for (const QString& entry : map.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq < 0 || entry.left(eq).trimmed().compare(from, Qt::CaseInsensitive) != 0) continue;
        const QString to = entry.mid(eq + 1).trimmed();
        // The last colon is the one before the port, since an IPv6 host has colons of its own. For
        // "a.test:443=[::1]:8443" the target splits into "[::1]" and 8443, and the brackets are
        // then taken off.
        const qsizetype colon = to.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0) continue;
        QString newHost = to.left(colon);
        if (newHost.startsWith(QLatin1Char('[')) && newHost.endsWith(QLatin1Char(']'))) newHost = newHost.mid(1, newHost.size() - 2);
        bool ok = false;
        const uint newPort = to.mid(colon + 1).toUInt(&ok);
        if (!ok || newPort == 0 || newPort > 65535) continue;
        host = newHost;
        port = quint16(newPort);
        return;
    }
}

// A missing, unreadable, zero or negative duration gives the default, so a connection attempt is
// never started without a positive limit.
milliseconds connectTimeout(const Json& outbound) {
    const std::string text = str(outbound, "connect_timeout");
    if (text.empty()) return kDefaultConnectTimeout;
    const auto ms = parseDurationMs(text);
    return ms && *ms > 0 ? milliseconds(*ms) : kDefaultConnectTimeout;
}

QSslConfiguration tlsFor(const Json& tls) {
    QSslConfiguration config = clientTlsConfiguration();
    if (tls.contains("certificate")) {
        QByteArray pem;
        // Each list element is a piece of PEM text; the newline after it restores the line
        // structure the format needs.
        for (const auto& line : tls["certificate"]) pem += QByteArray::fromStdString(line.get<std::string>()) + '\n';
        // This replaces the list of authorities instead of adding to it, so the server's chain
        // must then lead to one of these certificates.
        config.setCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
    }
    if (tls.value("insecure", false)) config.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (tls.contains("alpn")) {
        QList<QByteArray> protocols;
        for (const auto& p : tls["alpn"]) protocols.append(QByteArray::fromStdString(p.get<std::string>()));
        config.setAllowedNextProtocols(protocols);
    }
    return config;
}

// Connects to the outbound's own server, with TLS when enabled.
QCoro::Task<QString> connectServer(const Json& outbound, QTcpSocket* socket, QString server, quint16 port) {
    // Kept because mapAddress changes server in place. The TLS name must still be the configured
    // one, as that is what the certificate is checked against; "server_name" overrides it when
    // set.
    const QString serverName = server;
    mapAddress(server, port);
    QString error = co_await connectSocket(socket, server, port, connectTimeout(outbound));
    if (!error.isEmpty()) co_return error;
    const auto tls = outbound.find("tls");
    if (tls != outbound.end() && tls->value("enabled", false)) {
        // Arguments of a co_await are named values: g++ 12 destroys some
        // temporaries of such an expression twice.
        const std::string name = str(*tls, "server_name");
        QString tlsName = serverName;
        if (!name.empty()) tlsName = QString::fromStdString(name);
        const QSslConfiguration config = tlsFor(*tls);
        // The cast is not checked, so the caller must hand in a QSslSocket whenever the outbound
        // has TLS enabled.
        auto* sslSocket = static_cast<QSslSocket*>(socket);
        error = co_await startClientTls(sslSocket, tlsName, config, kHandshakeTimeout);
    }
    co_return error;
}

// The request names the final destination, which the proxy server dials itself. The socket must
// already be connected to that server, after TLS if it is used.
QCoro::Task<QString> httpConnect(const Json& outbound, QTcpSocket* socket, QString host, quint16 port, QByteArray* initial) {
    const QString target = hostPort(host, port);
    QByteArray request = "CONNECT " + target.toUtf8() + " HTTP/1.1\r\nHost: " + target.toUtf8() + "\r\n";
    const std::string user = str(outbound, "username");
    // Either part alone is enough to send the header. User "u" with password "p" is encoded from
    // "u:p" to "dTpw".
    if (!user.empty() || !str(outbound, "password").empty()) {
        const QByteArray credentials = QByteArray::fromStdString(user + ":" + str(outbound, "password")).toBase64();
        request += "Proxy-Authorization: Basic " + credentials + "\r\n";
    }
    // Header values are lists and each element becomes its own line, so {"X": ["1", "2"]} sends
    // two X lines.
    if (outbound.contains("headers"))
        for (auto it = outbound["headers"].begin(); it != outbound["headers"].end(); ++it)
            for (const auto& value : it.value())
                request += QByteArray::fromStdString(it.key()) + ": " + QByteArray::fromStdString(value.get<std::string>()) + "\r\n";
    request += "\r\n";
    socket->write(request);
    QByteArray buffer;
    // The buffer can hold more than the head, because tunnel data may arrive together with it.
    // What follows the head goes to initial; dropping it would lose the first bytes from the
    // destination.
    const qsizetype headLength = co_await readHead(socket, buffer, kHandshakeTimeout);
    if (headLength < 0) co_return QStringLiteral("read HTTP response: unexpected EOF");
    const auto head = parseResponseHead(buffer.left(headLength));
    if (!head) co_return QStringLiteral("malformed HTTP response");
    if (head->status < 200 || head->status > 299)
        co_return QStringLiteral("unexpected HTTP response: %1 %2").arg(head->status).arg(QString::fromUtf8(head->reason));
    *initial = buffer.mid(headLength);
    co_return QString();
}

// Runs up to three rounds: method choice, login if the server asks for it, and the connect
// request. The first two replies are removed from the buffer once handled, so the next one starts
// at index 0 again.
QCoro::Task<QString> socks5Connect(const Json& outbound, QTcpSocket* socket, QString host, quint16 port, QByteArray* initial) {
    const std::string user = str(outbound, "username");
    const std::string password = str(outbound, "password");
    const bool auth = !user.empty() || !password.empty();
    // Version 5, the number of methods, then the methods: 0 is no login, 2 is user name and
    // password. The explicit lengths are needed because a zero byte would otherwise end the
    // literal early.
    socket->write(auth ? QByteArray("\x05\x02\x00\x02", 4) : QByteArray("\x05\x01\x00", 3));
    QByteArray buffer;
    if (!co_await readAtLeast(socket, buffer, 2, kHandshakeTimeout)) co_return QStringLiteral("socks5: read method: unexpected EOF");
    const auto method = static_cast<unsigned char>(buffer[1]);
    // Method 2 counts only if it was offered. The server's refusal value 0xff also ends here.
    if (buffer[0] != 5 || (method != 0 && !(auth && method == 2))) co_return QStringLiteral("socks5: no acceptable authentication method");
    buffer.remove(0, 2);
    if (method == 2) {
        // The login starts with its own version byte 1, then each text follows a one-byte length.
        // User "ab" and password "c" give 1, 2, a, b, 1, c.
        QByteArray login = "\x01";
        login += char(user.size());
        login += QByteArray::fromStdString(user);
        login += char(password.size());
        login += QByteArray::fromStdString(password);
        socket->write(login);
        if (!co_await readAtLeast(socket, buffer, 2, kHandshakeTimeout)) co_return QStringLiteral("socks5: read auth: unexpected EOF");
        if (buffer[1] != 0) co_return QStringLiteral("socks5: authentication failed");
        buffer.remove(0, 2);
    }
    QByteArray request("\x05\x01\x00", 3);
    QHostAddress address;
    // A host name does not parse as an address and leaves the protocol unknown, so it reaches the
    // last branch and is sent as a name for the proxy to resolve.
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol) {
        request += '\x01';
        const quint32 v4 = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8) request += char((v4 >> shift) & 0xff);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        request += '\x04';
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        request += QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    } else {
        const QByteArray name = host.toUtf8();
        request += '\x03';
        request += char(name.size());
        request += name;
    }
    // The port goes high byte first: 443 is sent as 1 and 187.
    request += char(port >> 8);
    request += char(port & 0xff);
    socket->write(request);
    // Five bytes is the least that shows the address type at index 3 and the byte at index 4,
    // which is the length when the address is a name.
    if (!co_await readAtLeast(socket, buffer, 5, kHandshakeTimeout)) co_return QStringLiteral("socks5: read reply: unexpected EOF");
    const int reply = static_cast<unsigned char>(buffer[1]);
    if (reply != 0) {
        static const char* texts[] = {"succeeded", "general SOCKS server failure", "connection not allowed by ruleset",
                                      "network unreachable", "host unreachable", "connection refused", "TTL expired",
                                      "command not supported", "address type not supported"};
        co_return QStringLiteral("socks5: %1").arg(QLatin1String(reply < 9 ? texts[reply] : "unknown error"));
    }
    const int type = static_cast<unsigned char>(buffer[3]);
    // The full reply is 4 fixed bytes, the address and 2 port bytes: 4+4+2 = 10 for IPv4, 4+16+2 =
    // 22 for IPv6, and 4+1+n+2 for a name of n bytes. Anything beyond that is already destination
    // data.
    const qsizetype size = type == 1 ? 10 : type == 4 ? 22 : 7 + static_cast<unsigned char>(buffer[4]);
    if (!co_await readAtLeast(socket, buffer, size, kHandshakeTimeout)) co_return QStringLiteral("socks5: read reply: unexpected EOF");
    *initial = buffer.mid(size);
    co_return QString();
}

}  // namespace

// Outbounds are searched before endpoints, so the former win when a tag occurs in both. The
// pointer leads into config and is valid only while that stays unchanged.
const Json* findOutbound(const Json& config, const QString& tag) {
    const std::string wanted = tag.toStdString();
    for (const char* section : {"outbounds", "endpoints"}) {
        const auto list = config.find(section);
        if (list == config.end()) continue;
        for (const auto& o : *list)
            if (o.value("tag", std::string()) == wanted) return &o;
    }
    return nullptr;
}

QCoro::Task<Dialed> dialOutbound(const Json& config, QString tag, QString host, quint16 port) {
    Dialed result;
    const Json* outbound = findOutbound(config, tag);
    QStringList groups;
    // The limit of eight steps keeps groups that name each other from looping forever.
    for (int depth = 0; outbound && depth < 8; ++depth) {
        const std::string type = str(*outbound, "type");
        if (type != "selector" && type != "urltest") break;
        // Prepending puts the innermost group first. If "out" selects "auto" and "auto" selects
        // "hk", groups is [auto, out] and chains becomes [hk, auto, out].
        groups.prepend(tag);
        std::string next = str(*outbound, "default");
        if (next.empty() && outbound->contains("outbounds") && !(*outbound)["outbounds"].empty())
            next = (*outbound)["outbounds"][0].get<std::string>();
        tag = QString::fromStdString(next);
        outbound = findOutbound(config, tag);
    }
    result.chains = QStringList{tag} + groups;
    if (!outbound) {
        result.error = QStringLiteral("outbound not found: %1").arg(tag);
        co_return result;
    }
    const std::string type = str(*outbound, "type");
    const QString prefix = QStringLiteral("outbound/%1[%2]: ").arg(QString::fromStdString(type), tag);
    if (type == "block") {
        result.error = prefix + QStringLiteral("blocked");
        co_return result;
    }
    const bool tls = outbound->contains("tls") && (*outbound)["tls"].value("enabled", false);
    auto socket = std::unique_ptr<QTcpSocket>(type == "http" && tls ? new QSslSocket : new QTcpSocket);
    QString error;
    if (type == "http" || type == "socks") {
        const QString server = QString::fromStdString(str(*outbound, "server"));
        // Without "server_port" an http server is dialled on 80 and a socks server on 1080.
        const quint16 serverPort = quint16(outbound->value("server_port", type == "http" ? 80 : 1080));
        error = co_await connectServer(*outbound, socket.get(), server, serverPort);
        // (Kept as two statements: a conditional expression with co_await in
        // both arms runs both of them with g++ 12.)
        if (error.isEmpty() && type == "http") error = co_await httpConnect(*outbound, socket.get(), host, port, &result.initial);
        if (error.isEmpty() && type == "socks") error = co_await socks5Connect(*outbound, socket.get(), host, port, &result.initial);
    } else {
        QString targetHost = host;
        quint16 targetPort = port;
        // Here the destination itself is dialled, so the map applies to it; on the http and socks
        // path it applies to the proxy server's address instead.
        mapAddress(targetHost, targetPort);
        error = co_await connectSocket(socket.get(), targetHost, targetPort, connectTimeout(*outbound));
    }
    if (!error.isEmpty()) {
        result.error = prefix + error;
        co_return result;
    }
    // Set only on success, so a result has either a socket or an error. On the failing paths the
    // unique_ptr frees the socket.
    result.socket = std::move(socket);
    co_return result;
}

}  // namespace quorvel::standin
