#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for detector tests: fixed answers per
// path, with counters of connections and requests.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace quorvel::test {

struct HttpAnswer {
    HttpAnswer(int status = 200, QByteArray body = {}, QList<QPair<QByteArray, QByteArray>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    // The body without a Content-Length, ended by closing the connection.
    static HttpAnswer untilClose(QByteArray body) {
        HttpAnswer answer(200, std::move(body));
        answer.closeDelimited = true;
        return answer;
    }
    // Holds the request without ever answering.
    static HttpAnswer never() {
        HttpAnswer answer;
        answer.silent = true;
        return answer;
    }

    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool closeDelimited = false;
    bool silent = false;
};

class LocalHttpServer {
public:
    LocalHttpServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                sockets_ << socket;
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    for (;;) {
                        const qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0) return;
                        const QByteArray head = buffer->left(end);
                        buffer->remove(0, end + 4);
                        serve(socket, head);
                    }
                });
            }
        });
    }
    ~LocalHttpServer() {
        for (const QPointer<QTcpSocket>& socket : std::as_const(sockets_)) {
            if (socket) socket->abort();
        }
    }

    quint16 port() const { return server_.serverPort(); }
    QString url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(port()).arg(path);
    }
    void answer(const QByteArray& path, HttpAnswer answer) { answers_.insert(path, std::move(answer)); }

    int connections = 0;
    QHash<QByteArray, int> requests;
    QList<QByteArray> requestHeads;

private:
    void serve(QTcpSocket* socket, const QByteArray& head) {
        requestHeads << head;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray path = requestLine.size() > 1 ? requestLine[1] : QByteArray();
        ++requests[path];
        const auto it = answers_.constFind(path);
        const HttpAnswer answer = it == answers_.constEnd() ? HttpAnswer(404, "not found") : *it;
        if (answer.silent) return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        if (answer.closeDelimited) {
            out += "Connection: close\r\n\r\n" + answer.body;
            socket->write(out);
            socket->disconnectFromHost();
            return;
        }
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
               answer.body;
        socket->write(out);
    }

    QTcpServer server_;
    QHash<QByteArray, HttpAnswer> answers_;
    QList<QPointer<QTcpSocket>> sockets_;
};

}  // namespace quorvel::test
