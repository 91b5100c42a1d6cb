/*
 * Keeps the list of open connections with their byte counts and relays data between the two
 * sockets of a connection. A Relay works on an entry that Tracker::open() created: it installs a
 * closer under that id, reports the bytes it moves and removes the entry when it finishes. In the
 * other direction closeNow() drops the entry and runs the closer, which aborts both sockets.
 * tracker() hands out the one shared instance; it has no locking, so its use belongs on a single
 * thread.
 */
#include "core/tracker.h"

#include <QFile>
#include <QTimer>
#include <QUuid>

namespace quorvel::standin {

namespace {

// The second field of statm is the resident set in pages, so 2500 gives 10240000 bytes. Where the
// file cannot be opened the result is 0.
qint64 residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

}  // namespace

QString Tracker::open(const QStringList& chains, nlohmann::json metadata, const QString& rule, std::function<void()> close) {
    Entry e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.chains = chains;
    e.start = rfc3339Now();
    e.metadata = std::move(metadata);
    e.rule = rule;
    e.close = std::move(close);
    order_.append(e.id);
    // Copied first because the entry, including its id, is moved from on the next line.
    const QString id = e.id;
    entries_.emplace(id, std::move(e));
    return id;
}

// Replaces the closer given to open(); an id that is already gone is ignored.
void Tracker::setCloser(const QString& id, std::function<void()> close) {
    const auto it = entries_.find(id);
    if (it != entries_.end()) it->second.close = std::move(close);
}

void Tracker::add(const QString& id, qint64 upload, qint64 download) {
    // The totals grow even when the entry has been removed, so late bytes still count there.
    uploadTotal_ += upload;
    downloadTotal_ += download;
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.upload += upload;
    it->second.download += download;
}

// Both containers must change together, since snapshot() looks up each id of order_ with at(),
// which throws for a missing entry. Closing an unknown id does nothing.
void Tracker::close(const QString& id) {
    entries_.erase(id);
    order_.removeAll(id);
}

void Tracker::closeNow(const QString& id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // The closer is copied and the entry removed before the call, because the closer may come back
    // into close() for the same id. Erasing the entry then would destroy the function while it
    // runs.
    auto closer = it->second.close;
    close(id);
    if (closer) closer();
}

void Tracker::closeAll() {
    // Works on a copy because closeNow() shrinks order_ during the loop.
    const QStringList ids = order_;
    for (const QString& id : ids) closeNow(id);
}

// Open connections stay listed and count on from zero.
void Tracker::resetCounters() {
    uploadTotal_ = 0;
    downloadTotal_ = 0;
    for (auto& [id, e] : entries_) {
        e.upload = 0;
        e.download = 0;
    }
}

nlohmann::json Tracker::snapshot() const {
    nlohmann::json connections = nlohmann::json::array();
    // Follows order_, so connections appear in the order they were opened.
    for (const QString& id : order_) {
        const Entry& e = entries_.at(id);
        nlohmann::json c;
        nlohmann::json chains = nlohmann::json::array();
        for (const QString& tag : e.chains) chains.push_back(tag.toStdString());
        c["chains"] = chains;
        c["download"] = e.download;
        c["id"] = e.id.toStdString();
        c["metadata"] = e.metadata;
        c["rule"] = e.rule.toStdString();
        c["rulePayload"] = "";
        c["start"] = e.start.toStdString();
        c["upload"] = e.upload;
        connections.push_back(std::move(c));
    }
    nlohmann::json out;
    out["connections"] = connections;
    out["downloadTotal"] = downloadTotal_;
    out["memory"] = residentBytes();
    out["uploadTotal"] = uploadTotal_;
    return out;
}

QString rfc3339Now() {
    const QDateTime now = QDateTime::currentDateTime();
    // The offset is in seconds: 19800 becomes "+05:30" and -12600 becomes "-03:30". The fixed
    // zeros in the format pad milliseconds to nine fraction digits.
    const int offset = now.offsetFromUtc();
    const QString zone = offset == 0 ? QStringLiteral("Z")
                                     : QStringLiteral("%1%2:%3")
                                           .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                           .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
                                           .arg(std::abs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    return now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000000")) + zone;
}

Tracker& tracker() {
    static Tracker t;
    return t;
}

Relay::Relay(QTcpSocket* inbound, QTcpSocket* outbound, const QString& connectionId, const QByteArray& toOutbound,
             const QByteArray& toInbound)
    : inbound_(inbound), outbound_(outbound), id_(connectionId) {
    // The tracker may keep this closer longer than the relay lives; the QPointer then makes it do
    // nothing.
    tracker().setCloser(id_, [relay = QPointer<Relay>(this)] {
        if (relay) relay->abortBoth();
    });
    // The relay becomes the parent of both sockets, so they are deleted with it.
    inbound->setParent(this);
    outbound->setParent(this);
    for (QTcpSocket* side : {inbound, outbound}) {
        connect(side, &QIODevice::readyRead, this, [this, side] { pump(side); });
        connect(side, &QAbstractSocket::disconnected, this, [this, side] { sideClosed(side); });
        connect(side, &QAbstractSocket::errorOccurred, this, [this, side] {
            // An error that leaves the socket connected does not end the relay. When a close
            // brings both signals, sideClosed() ignores the second.
            if (side->state() == QAbstractSocket::UnconnectedState) sideClosed(side);
        });
    }
    // Bytes handed over by the caller go out before anything pump() reads, which keeps the stream
    // in order, and they count as traffic.
    if (!toOutbound.isEmpty()) {
        outbound->write(toOutbound);
        tracker().add(id_, toOutbound.size(), 0);
    }
    if (!toInbound.isEmpty()) {
        inbound->write(toInbound);
        tracker().add(id_, 0, toInbound.size());
    }
    // Data that arrived before the relay took over, and sides that closed meanwhile.
    QTimer::singleShot(0, this, [this] {
        // Buffered data brings no new readyRead, so both sides are pumped once here. Running from
        // the event loop also keeps finish() out of the constructor.
        for (QTcpSocket* side : {inbound_.data(), outbound_.data()}) {
            if (!side) continue;
            pump(side);
            if (side->state() == QAbstractSocket::UnconnectedState) sideClosed(side);
        }
    });
}

// What comes from the inbound counts as upload, the rest as download.
void Relay::pump(QTcpSocket* from) {
    QTcpSocket* to = from == inbound_ ? outbound_.data() : inbound_.data();
    const QByteArray data = from->readAll();
    if (data.isEmpty() || !to) return;
    if (to->state() == QAbstractSocket::ConnectedState) to->write(data);
    if (from == inbound_) tracker().add(id_, data.size(), 0);
    else tracker().add(id_, 0, data.size());
}

// The first side to close passes on its remaining data and asks the other to disconnect, which
// still sends pending writes. The other's disconnected() then enters here again, finds the first
// side unconnected and reaches finish().
void Relay::sideClosed(QTcpSocket* side) {
    if (finished_) return;
    bool& closed = side == inbound_ ? inboundClosed_ : outboundClosed_;
    if (closed) return;
    closed = true;
    pump(side);
    QTcpSocket* other = side == inbound_ ? outbound_.data() : inbound_.data();
    if (other && other->state() != QAbstractSocket::UnconnectedState) {
        other->disconnectFromHost();
        if (other->state() != QAbstractSocket::UnconnectedState) return;  // its disconnected() follows
    }
    finish();
}

// abort() drops unsent data and may enter sideClosed() and finish() through its signals, so the
// last call can find the work already done.
void Relay::abortBoth() {
    if (inbound_) inbound_->abort();
    if (outbound_) outbound_->abort();
    finish();
}

void Relay::finish() {
    if (finished_) return;
    finished_ = true;
    tracker().close(id_);
    // Deletion is deferred because this can run inside a signal of a socket that the relay owns.
    deleteLater();
}

}  // namespace quorvel::standin
