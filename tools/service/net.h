#pragma once

// Listeners: the HTTPS service, the access gateway (an HTTP proxy spoken
// over TLS) and the plain-HTTP admin port.

#include "http.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

namespace standin {

class StandIn;

// Accepts TCP connections and hands out sockets whose TLS handshake has
// completed. Handshakes that fail or take longer than 10 s are dropped.
class TlsServer : public QTcpServer {
    Q_OBJECT
public:
    TlsServer(const QSslConfiguration& configuration, QObject* parent = nullptr);

signals:
    void encrypted(QSslSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration configuration_;
};

// One client of the access gateway. It reads one CONNECT request and, when it
// names the service host on port 443, opens a connection to the local HTTPS
// service port and relays bytes both ways; anything else is refused.
class GatewaySession : public QObject {
    Q_OBJECT
public:
    GatewaySession(QSslSocket* client, StandIn* standIn, quint16 servicePort, QObject* parent = nullptr);

private:
    void onClientData();
    void answer(int status, const QByteArray& reason);
    void openTunnel();
    void closeBoth();

    QPointer<QSslSocket> client_;
    QPointer<QTcpSocket> upstream_;
    StandIn* standIn_;
    quint16 servicePort_;
    RequestParser parser_{0};
    QByteArray buffer_;
    bool tunnelling_ = false;
    bool answered_ = false;
    qint64 seq_ = 0;
};

}  // namespace standin
