#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <map>

namespace quorvel::standin {

// Answer of a delay probe: status and body as the control API sends them.
struct ProbeOutcome {
    int status = 503;
    int delay = 0;
};

// The local control API declared under experimental.clash_api: Bearer
// secret on every route (401 {"message":"Unauthorized"}), "/", "/version",
// "/proxies", "/proxies/{name}", "/proxies/{name}/delay", "/connections"
// (GET and DELETE), "/connections/{id}" (DELETE), "/configs"; unrouted paths
// get 404 "404 page not found" without authentication. JSON bodies have sorted
// keys and end with a line feed, like the core's.
class ControlApi : public QObject {
public:
    ControlApi(const Json* config, QObject* parent = nullptr);

    // Listens on the "host:port" text of external_controller; the error text
    // as the core words it, or empty.
    QString listen(const QString& externalController);
    quint16 port() const { return server_.serverPort(); }

private:
    struct Response {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
    };

    QCoro::Task<> serve(QTcpSocket* socket);
    QCoro::Task<Response> handle(QByteArray method, QByteArray target, QByteArray authorization);
    QCoro::Task<Response> delay(QString name, QUrl query);
    Response proxies(const QString& name) const;
    nlohmann::json proxyObject(const QString& tag) const;

    const Json* config_;
    QTcpServer server_;
    QString secret_;
    QStringList allowOrigins_;
    std::map<QString, std::pair<QString, int>> history_;  // tag → (time, delay)
    int probes_ = 0;
    int delaysInFlight_ = 0;
    int delaysPeak_ = 0;
    qint64 samples_ = 0;
};

// Fetches the URL with one HEAD request through the outbound with the given
// tag and measures the time to the response head: 200 with the delay (at
// least 1 ms), 504 when the time limit passed, 503 on any other failure.
QCoro::Task<ProbeOutcome> probeDelay(const Json* config, QString tag, QUrl url, int timeoutMs);

// JSON text the way the core's API writes it: compact, keys sorted, "<", ">"
// and "&" escaped, with a final line feed.
QByteArray apiJson(const nlohmann::json& value);

}  // namespace quorvel::standin
