#pragma once

// Coroutine helpers around Qt sockets, and the error texts the stand-in logs
// for them (worded like the core's own, so that log scans find "x509:",
// "connection refused", "i/o timeout" or "unexpected EOF").

#include <QAbstractSocket>
#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <chrono>

class QSslSocket;

namespace quorvel::standin {

using std::chrono::milliseconds;

// Fires once; awaited by coroutines that race several signals. The waiting
// coroutine resumes on a later turn of the event loop, never inside the
// signal that fired the latch, so it may delete the sender.
class Latch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool fired() const { return fired_; }
    void fire() {
        if (fired_) return;
        fired_ = true;
        QMetaObject::invokeMethod(this, &Latch::triggered, Qt::QueuedConnection);
    }
signals:
    void triggered();

private:
    bool fired_ = false;
};

// Resumes on the next turn of the event loop (after a signal that resumed
// the coroutine has returned).
QCoro::Task<> nextTurn();

// Waits for the latch; false when the limit passed first.
QCoro::Task<bool> waitFor(Latch* latch, milliseconds limit);

// Waits until the socket has data to read, is closed, or the limit passed.
QCoro::Task<> waitReadable(QAbstractSocket* socket, milliseconds limit);

// Closes the socket once what was written to it has gone out, then deletes it.
void closeWhenWritten(QAbstractSocket* socket);

// Reads until the buffer holds a complete head (ending with an empty line);
// the head's length, or -1 when the peer closed, the limit passed or the head
// grew beyond maxSize.
QCoro::Task<qsizetype> readHead(QAbstractSocket* socket, QByteArray& buffer, milliseconds limit, qsizetype maxSize = 65536);

// Reads until the buffer holds at least `size` bytes.
QCoro::Task<bool> readAtLeast(QAbstractSocket* socket, QByteArray& buffer, qsizetype size, milliseconds limit);

// Connects; the empty text on success, else the error as the core words it
// ("dial tcp 127.0.0.1:9: connect: connection refused").
QCoro::Task<QString> connectSocket(QAbstractSocket* socket, QString host, quint16 port, milliseconds limit);

// Starts TLS as a client on a connected socket; the empty text on success,
// else the error ("tls: …", "x509: certificate signed by unknown authority").
QCoro::Task<QString> startClientTls(QSslSocket* socket, QString serverName, QSslConfiguration config, milliseconds limit);

// "host:port", with brackets around IPv6 literals.
QString hostPort(const QString& host, quint16 port);

// The TLS settings for outgoing connections: the system's authorities plus
// the PEM file named by QUORVEL_CORE_CA_FILE.
QSslConfiguration clientTlsConfiguration();

}  // namespace quorvel::standin
