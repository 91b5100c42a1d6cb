#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpServer>

namespace quorvel::standin {

struct InboundSetup {
    QString tag;
    QString type = QStringLiteral("http");
    QList<QPair<QString, QString>> users;  // empty: no authentication
    // When set, every request goes to this outbound without routing (the
    // private entrance the delay probe uses).
    QString forcedOutbound;

    QString label() const;  // "inbound/http[tag]"
};

// Serves one client of an HTTP proxy inbound: Basic proxy authentication
// (407 without valid credentials), CONNECT and absolute-form requests routed
// by the route rules, 403 when the route rejects, 502 when the outbound
// fails; an accepted stream is relayed and counted. Takes the socket over.
QCoro::Task<> serveProxyConnection(QTcpSocket* client, InboundSetup setup, const Json* config);

// Listener of one HTTP inbound.
class ProxyInbound : public QObject {
public:
    ProxyInbound(InboundSetup setup, const Json* config, QObject* parent = nullptr);
    // Listens; on failure returns the error as the core words it ("listen tcp
    // 127.0.0.1:8080: bind: address already in use").
    QString listen(const QHostAddress& address, quint16 port);
    quint16 port() const { return server_.serverPort(); }

private:
    InboundSetup setup_;
    const Json* config_;
    QTcpServer server_;
};

// The core's wording of a failed bind.
QString listenError(const QTcpServer& server, const QHostAddress& address, quint16 port);

}  // namespace quorvel::standin
