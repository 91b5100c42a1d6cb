/*
 * Lets coroutines wait on Qt sockets for data, a connection or a TLS handshake, each within a time
 * limit. The waits connect several signals to a local Latch, suspend in waitFor() and then judge
 * by the socket's state, not by which signal came. connectSocket() and startClientTls() return
 * their error as text, empty on success, and abort the socket when they fail; TLS needs a socket
 * that is already connected. Sockets and buffers passed in must outlive the awaited call.
 */
#include "core/socket_io.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>

namespace quorvel::standin {

namespace {

// Gives one wait the rest of an overall deadline, so repeated waits in a loop do not each start
// the limit afresh.
milliseconds remaining(const QDeadlineTimer& deadline) {
    return milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// The first error with a known code decides the text. Unknown codes are passed over, and the first
// entry's own wording is used only when no code is known.
QString x509Text(const QList<QSslError>& errors, const QString& serverName) {
    for (const QSslError& e : errors) {
        switch (e.error()) {
        case QSslError::CertificateExpired:
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("x509: certificate has expired or is not yet valid");
        case QSslError::HostNameMismatch:
            return QStringLiteral("x509: certificate is not valid for %1").arg(serverName);
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
            return QStringLiteral("x509: certificate signed by unknown authority");
        default: break;
        }
    }
    return errors.isEmpty() ? QStringLiteral("tls: handshake failure")
                            : QStringLiteral("x509: %1").arg(errors.first().errorString());
}

}  // namespace

// Even a zero timer expires only after control has gone back to the event loop.
QCoro::Task<> nextTurn() { co_await QCoro::sleepFor(milliseconds(0)); }

QCoro::Task<bool> waitFor(Latch* latch, milliseconds limit) {
    // A latch that has fired may already have emitted triggered(); awaiting it then would last
    // until the limit.
    if (latch->fired()) co_return true;
    const auto result = co_await qCoro(latch, &Latch::triggered, limit);
    // fire() sets the flag at once but queues the signal, so the limit can pass between the two;
    // the flag decides in that case.
    co_return result.has_value() || latch->fired();
}

QCoro::Task<> waitReadable(QAbstractSocket* socket, milliseconds limit) {
    // Buffered data brings no new readyRead and a closed socket no new disconnected, so waiting in
    // those states could last the whole limit.
    if (socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState) co_return;
    Latch latch;
    QObject::connect(socket, &QIODevice::readyRead, &latch, &Latch::fire);
    QObject::connect(socket, &QAbstractSocket::disconnected, &latch, &Latch::fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &latch, &Latch::fire);
    // The outcome is not reported; callers look at the buffer and the socket state themselves.
    co_await waitFor(&latch, limit);
}

void closeWhenWritten(QAbstractSocket* socket) {
    // Connected before the close begins, because disconnectFromHost() may finish at once when
    // nothing is left to write.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // A socket that was already unconnected emits no disconnected(), so it is deleted here. A
    // second deleteLater() does no harm.
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

// Appends to what the caller's buffer already holds and leaves bytes after the head in it. For
// "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the result is 18.
QCoro::Task<qsizetype> readHead(QAbstractSocket* socket, QByteArray& buffer, milliseconds limit, qsizetype maxSize) {
    const QDeadlineTimer deadline(limit);
    while (true) {
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end >= 0) co_return end + 4;
        // Heads that end their lines with a bare line feed are accepted too.
        const qsizetype bareEnd = buffer.indexOf("\n\n");
        if (bareEnd >= 0) co_return bareEnd + 2;
        if (buffer.size() > maxSize) co_return -1;
        // Tested after reading, so bytes that arrived just before the peer closed still count.
        if (socket->state() != QAbstractSocket::ConnectedState || deadline.hasExpired()) co_return -1;
        co_await waitReadable(socket, remaining(deadline));
    }
}

// Bytes already in the buffer count towards size, and it may end up holding more. On false,
// whatever was read stays there.
QCoro::Task<bool> readAtLeast(QAbstractSocket* socket, QByteArray& buffer, qsizetype size, milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (true) {
        buffer += socket->readAll();
        if (buffer.size() >= size) co_return true;
        if (socket->state() != QAbstractSocket::ConnectedState || deadline.hasExpired()) co_return false;
        co_await waitReadable(socket, remaining(deadline));
    }
}

// A colon in the host marks it as IPv6: "::1" with port 443 gives "[::1]:443". Brackets are added
// here, so the host must come without them.
QString hostPort(const QString& host, quint16 port) {
    const bool v6 = host.contains(QLatin1Char(':'));
    return (v6 ? QStringLiteral("[%1]").arg(host) : host) + QLatin1Char(':') + QString::number(port);
}

// The host is taken by value because the coroutine still needs it after suspending, when the
// caller's text may be gone.
QCoro::Task<QString> connectSocket(QAbstractSocket* socket, QString host, quint16 port, milliseconds limit) {
    const QString target = hostPort(host, port);
    Latch latch;
    QObject::connect(socket, &QAbstractSocket::connected, &latch, &Latch::fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &latch, &Latch::fire);
    socket->connectToHost(host, port);
    co_await waitFor(&latch, limit);
    if (socket->state() == QAbstractSocket::ConnectedState) co_return QString();
    // An unfired latch means that neither success nor an error came in time, so the timeout
    // replaces the socket's own error.
    const bool timedOut = !latch.fired();
    const auto error = timedOut ? QAbstractSocket::SocketTimeoutError : socket->error();
    socket->abort();
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        co_return QStringLiteral("dial tcp %1: connect: connection refused").arg(target);
    case QAbstractSocket::HostNotFoundError:
        co_return QStringLiteral("dial tcp %1: lookup %2: no such host").arg(target, host);
    case QAbstractSocket::NetworkError:
        co_return QStringLiteral("dial tcp %1: connect: network is unreachable").arg(target);
    case QAbstractSocket::SocketAccessError:
        co_return QStringLiteral("dial tcp %1: connect: permission denied").arg(target);
    // Timeouts land here together with errors that have no wording above.
    default:
        co_return QStringLiteral("dial tcp %1: i/o timeout").arg(target);
    }
}

QCoro::Task<QString> startClientTls(QSslSocket* socket, QString serverName, QSslConfiguration config, milliseconds limit) {
    Latch latch;
    QList<QSslError> errors;
    QObject::connect(socket, &QSslSocket::encrypted, &latch, &Latch::fire);
    // Only stores the list and does not fire the latch. As nothing here ignores the errors, Qt
    // ends the handshake, and the error or disconnect signal wakes the wait. With the latch as
    // context, the connection and its reference to the local list end with this call.
    QObject::connect(socket, &QSslSocket::sslErrors, &latch, [&errors](const QList<QSslError>& list) { errors = list; });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &latch, &Latch::fire);
    QObject::connect(socket, &QAbstractSocket::disconnected, &latch, &Latch::fire);
    socket->setSslConfiguration(config);
    // Sets the name the certificate is checked against; otherwise Qt would use the name the socket
    // was connected to. It has to be set before encryption starts.
    socket->setPeerVerifyName(serverName);
    socket->startClientEncryption();
    const bool done = co_await waitFor(&latch, limit);
    if (socket->isEncrypted()) co_return QString();
    const auto error = socket->error();
    socket->abort();
    if (!done) co_return QStringLiteral("tls handshake: i/o timeout");
    // Certificate errors are tested before the socket error because they carry the precise reason,
    // while the socket reports just a failed handshake.
    if (!errors.isEmpty()) co_return QStringLiteral("tls: failed to verify certificate: ") + x509Text(errors, serverName);
    if (error == QAbstractSocket::RemoteHostClosedError) co_return QStringLiteral("tls handshake: unexpected EOF");
    co_return QStringLiteral("tls: handshake failure");
}

QSslConfiguration clientTlsConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QString caFile = qEnvironmentVariable("QUORVEL_CORE_CA_FILE");
    // Adds to the authorities already in the configuration instead of replacing them. The variable
    // is read on each call.
    if (!caFile.isEmpty()) config.addCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    return config;
}

}  // namespace quorvel::standin
