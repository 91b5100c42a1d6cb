/*
 * Completes TLS handshakes on accepted connections and runs the gateway's side of a CONNECT
 * exchange. A socket leaves TlsServer through its encrypted signal; a GatewaySession then takes
 * ownership of it, parses one request and either answers with a status or connects to the local
 * service port. The flags answered_ and tunnelling_ decide what happens to later client bytes:
 * they are held in buffer_ until the tunnel is up and relayed directly afterwards. The two sockets
 * are closed together, and the session deletes itself once both are disconnected.
 */
#include "net.h"

#include "standin.h"

#include <QHostAddress>
#include <QTimer>

namespace standin {

namespace {
constexpr int kHandshakeLimitMs = 10000;
}

TlsServer::TlsServer(const QSslConfiguration& configuration, QObject* parent)
    : QTcpServer(parent), configuration_(configuration) {}

// The socket is not added to QTcpServer's pending queue, so nextPendingConnection does not return
// it; receivers must use the encrypted signal. Deleting guard cancels the failure handlers and the
// timer in one step, which leaves a finished handshake untouched by the time limit.
void TlsServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(configuration_);
    auto* guard = new QObject(socket);  // lives until the handshake ends one way or the other
    connect(socket, &QSslSocket::encrypted, guard, [this, socket, guard] {
        delete guard;
        emit encrypted(socket);
    });
    auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QSslSocket::errorOccurred, guard, drop);
    connect(socket, &QSslSocket::disconnected, guard, drop);
    QTimer::singleShot(kHandshakeLimitMs, guard, drop);
    socket->startServerEncryption();
}

GatewaySession::GatewaySession(QSslSocket* client, StandIn* standIn, quint16 servicePort, QObject* parent)
    : QObject(parent), client_(client), standIn_(standIn), servicePort_(servicePort) {
    client->setParent(this);
    connect(client, &QSslSocket::readyRead, this, &GatewaySession::onClientData);
    connect(client, &QSslSocket::disconnected, this, &GatewaySession::closeBoth);
    if (standIn_->gatewayPolicy().closeAfterHandshake) {
        standIn_->log(QStringLiteral("gateway: closing right after the handshake"));
        // The constructor runs inside the socket's own encrypted signal, so the abort is queued
        // until that signal has returned.
        QMetaObject::invokeMethod(this, [this] { if (client_) client_->abort(); closeBoth(); }, Qt::QueuedConnection);
        return;
    }
    // Bytes that were decrypted before readyRead was connected would raise no new signal, so they
    // are picked up here.
    if (client->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &GatewaySession::onClientData, Qt::QueuedConnection);
}

void GatewaySession::onClientData() {
    if (!client_) return;
    if (tunnelling_) {
        if (upstream_) upstream_->write(client_->readAll());
        return;
    }
    buffer_ += client_->readAll();
    if (answered_) return;
    const auto result = parser_.feed(buffer_);
    if (result == RequestParser::Result::needMore) return;
    if (result == RequestParser::Result::error) {
        answer(parser_.errorStatus(), reasonPhrase(parser_.errorStatus()));
        return;
    }
    const HttpRequest request = parser_.take();
    seq_ = standIn_->logRequest(QStringLiteral("gateway"), request);
    answered_ = true;
    if (request.method != "CONNECT") {
        answer(405, "Method Not Allowed");
        return;
    }
    // Only the service's own host on port 443 is tunnelled.
    const QString target = QString::fromLatin1(request.target);
    const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
    // A target without a colon, or with nothing before it, leaves the host empty and is refused.
    // One trailing dot is dropped, so api.quorvel.test.:443 counts as api.quorvel.test.
    QString host = colon > 0 ? target.left(colon) : QString();
    if (host.endsWith(QLatin1Char('.'))) host.chop(1);
    const QString port = colon > 0 ? target.mid(colon + 1) : QString();
    if (host.compare(standIn_->options().serviceHost(), Qt::CaseInsensitive) != 0 || port != QLatin1String("443")) {
        standIn_->log(QStringLiteral("gateway: refused CONNECT %1").arg(target.left(200)));
        answer(403, "Forbidden");
        return;
    }
    // The policy is copied, so a delayed answer follows the settings in force when the request
    // came in.
    const GatewayPolicy policy = standIn_->gatewayPolicy();
    auto proceed = [this, policy] {
        if (!client_) return;
        if (policy.connectStatus != 0) {
            answer(policy.connectStatus, reasonPhrase(policy.connectStatus));
            return;
        }
        openTunnel();
    };
    if (policy.delayMs > 0)
        QTimer::singleShot(policy.delayMs, this, proceed);
    else
        proceed();
}

// seq_ is still 0 when parsing failed, because the request was never logged; there is then no
// entry to update.
void GatewaySession::answer(int status, const QByteArray& reason) {
    if (seq_) standIn_->setLoggedStatus(seq_, status);
    answered_ = true;
    if (!client_) return;
    client_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client_->disconnectFromHost();
}

void GatewaySession::openTunnel() {
    auto* upstream = new QTcpSocket(this);
    upstream_ = upstream;
    connect(upstream, &QTcpSocket::connected, this, [this] {
        if (!client_) return;
        standIn_->setLoggedStatus(seq_, 200);
        tunnelling_ = true;
        client_->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // Order matters: the client must see the 200 before tunnel data, and the held bytes are
        // older than those still in the socket.
        if (!buffer_.isEmpty()) upstream_->write(std::exchange(buffer_, {}));
        if (client_->bytesAvailable() > 0) upstream_->write(client_->readAll());
    });
    connect(upstream, &QTcpSocket::readyRead, this, [this] {
        if (client_ && upstream_) client_->write(upstream_->readAll());
    });
    connect(upstream, &QTcpSocket::disconnected, this, &GatewaySession::closeBoth);
    connect(upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        // Before the tunnel is up the client still expects an HTTP answer. Later a 502 would be
        // mixed into the relayed bytes, so the connection is just closed.
        if (!tunnelling_) {
            answer(502, "Bad Gateway");
            return;
        }
        closeBoth();
    });
    upstream->connectToHost(QHostAddress::LocalHost, servicePort_);
}

// disconnectFromHost first sends what is still queued, so a socket may remain connected for a
// while. Its disconnected signal then calls this again, and the last call finds both gone. An
// upstream that was never opened counts as gone.
void GatewaySession::closeBoth() {
    if (client_ && client_->state() != QAbstractSocket::UnconnectedState) client_->disconnectFromHost();
    if (upstream_ && upstream_->state() != QAbstractSocket::UnconnectedState) upstream_->disconnectFromHost();
    const bool clientGone = !client_ || client_->state() == QAbstractSocket::UnconnectedState;
    const bool upstreamGone = !upstream_ || upstream_->state() == QAbstractSocket::UnconnectedState;
    if (clientGone && upstreamGone) deleteLater();
}

}  // namespace standin
