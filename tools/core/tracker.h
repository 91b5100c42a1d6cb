#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <functional>
#include <map>

namespace quorvel::standin {

// The connections the core carries, with their byte counters, as
// "/connections" reports them. Totals include closed connections.
class Tracker {
public:
    struct Entry {
        QString id;
        QStringList chains;
        qint64 upload = 0;
        qint64 download = 0;
        QString start;
        nlohmann::json metadata;
        QString rule;
        std::function<void()> close;
    };

    QString open(const QStringList& chains, nlohmann::json metadata, const QString& rule, std::function<void()> close = {});
    void setCloser(const QString& id, std::function<void()> close);
    void add(const QString& id, qint64 upload, qint64 download);
    void close(const QString& id);
    // Closes one connection or all (DELETE /connections).
    void closeNow(const QString& id);
    void closeAll();
    // Starts every counter from zero again, as a restarted core would.
    void resetCounters();

    qint64 uploadTotal() const { return uploadTotal_; }
    qint64 downloadTotal() const { return downloadTotal_; }
    // The "/connections" answer (keys sorted like the core's).
    nlohmann::json snapshot() const;

private:
    std::map<QString, Entry> entries_;
    QStringList order_;
    qint64 uploadTotal_ = 0;
    qint64 downloadTotal_ = 0;
};

Tracker& tracker();

// The current time as RFC 3339 text with nanoseconds and the UTC offset, the
// way the core writes times.
QString rfc3339Now();

// Copies bytes both ways between an inbound and an outbound socket and counts
// them on a tracked connection (upload: inbound to outbound). Takes both
// sockets over and deletes itself when both sides are closed.
class Relay : public QObject {
    Q_OBJECT
public:
    Relay(QTcpSocket* inbound, QTcpSocket* outbound, const QString& connectionId, const QByteArray& toOutbound,
          const QByteArray& toInbound);
    void abortBoth();

private:
    void pump(QTcpSocket* from);
    void sideClosed(QTcpSocket* side);
    void finish();

    QPointer<QTcpSocket> inbound_;
    QPointer<QTcpSocket> outbound_;
    QString id_;
    bool inboundClosed_ = false;
    bool outboundClosed_ = false;
    bool finished_ = false;
};

}  // namespace quorvel::standin
