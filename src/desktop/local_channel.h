#pragma once

#include "common/method_channel.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace quorvel {

// One end of a method channel that also answers the calls of the other end.
class DesktopChannel : public MethodChannel {
public:
    // Answers one call from the other end: the returned value is the success
    // reply; a PlatformError becomes an error reply, a NotImplementedError
    // the "not implemented" reply, any other failure an error reply with the
    // code "error".
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;
    // An empty handler answers every call as not implemented.
    virtual void setMethodCallHandler(Handler handler) = 0;
};

namespace channel {
// A call waiting for its reply.
class PendingReply : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void arrived(QByteArray reply);
};
}  // namespace channel

// One end of an in-process channel. Every call and reply is encoded to bytes
// on the sending end, carried through the event loop and decoded on the
// receiving end, so the two sides never share a value. A call to an end that
// is gone, or that has no handler, is answered as not implemented; calls
// still waiting when their own end goes away are answered the same way.
class LocalChannelEnd : public QObject, public DesktopChannel {
    Q_OBJECT
public:
    explicit LocalChannelEnd(QString name, QObject* parent = nullptr);
    ~LocalChannelEnd() override;

    const QString& name() const { return name_; }
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) override;
    void setMethodCallHandler(Handler handler) override { handler_ = std::move(handler); }

    // Joins two ends; each forgets its earlier peer.
    static void connectEnds(LocalChannelEnd* a, LocalChannelEnd* b);

private:
    QCoro::Task<void> serve(QByteArray call, quint64 id, QPointer<LocalChannelEnd> caller);
    void deliverReply(quint64 id, const QByteArray& reply);

    QString name_;
    Handler handler_;
    QPointer<LocalChannelEnd> peer_;
    quint64 nextCallId_ = 0;
    QHash<quint64, channel::PendingReply*> pending_;
};

// The two ends of the desktop channel "quorvel/desktop": one for the
// application, one for the runner.
struct LocalChannelPair {
    std::unique_ptr<LocalChannelEnd> application;
    std::unique_ptr<LocalChannelEnd> runner;
};
LocalChannelPair createLocalChannel(const QString& name = QStringLiteral("quorvel/desktop"));

// Answers one call with a handler, as an end does: the encoded reply.
QCoro::Task<QByteArray> answerCall(DesktopChannel::Handler handler, QByteArray call);

}  // namespace quorvel
