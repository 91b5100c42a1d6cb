/*
 * Carries method calls between two ends living in one process, as bytes passed through the Qt
 * event loop. invokeMethod files a PendingReply under a fresh id and queues serve on the peer;
 * serve awaits answerCall and queues deliverReply back on the caller, whose signal resumes the
 * waiting invokeMethod with the bytes to decode. Ends have to be joined by connectEnds first, or a
 * call throws NotImplementedError. Objects may vanish at each suspension, so ends refer to each
 * other through QPointer.
 */
#include "desktop/local_channel.h"

#include "desktop/method_codec.h"

#include <QCoroSignal>
#include <QTimer>

namespace quorvel {

LocalChannelEnd::LocalChannelEnd(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

LocalChannelEnd::~LocalChannelEnd() {
    // Callers still waiting are answered "not implemented" from the event
    // loop, never from inside this destructor.
    for (channel::PendingReply* pending : std::as_const(pending_)) {
        // As a child of this end the object would be deleted by ~QObject, before the timer below
        // could fire.
        pending->setParent(nullptr);
        QTimer::singleShot(0, pending, [pending]() {
            emit pending->arrived(channel::encodeNotImplemented());
            pending->deleteLater();
        });
    }
    pending_.clear();
}

void LocalChannelEnd::connectEnds(LocalChannelEnd* a, LocalChannelEnd* b) {
    a->peer_ = b;
    b->peer_ = a;
}

QCoro::Task<QVariant> LocalChannelEnd::invokeMethod(QString method, QVariant argument) {
    // Encoding fails before anything is sent.
    const QByteArray call = channel::encodeMethodCall({method, argument});
    QPointer<LocalChannelEnd> peer = peer_;
    // Thrown inside a coroutine, so the caller meets it when awaiting the task. peer_ reads null
    // both before joining and after the peer's destruction.
    if (!peer) throw NotImplementedError(method);

    // Handlers may finish out of order, so each reply finds its caller by this id.
    const quint64 id = ++nextCallId_;
    auto* pending = new channel::PendingReply(this);
    pending_.insert(id, pending);
    QPointer<LocalChannelEnd> self(this);
    // Queued, so that serve cannot answer before the co_await below has connected to the signal.
    QMetaObject::invokeMethod(
        peer, [peer, call, id, self]() { if (peer) peer->serve(call, id, self); }, Qt::QueuedConnection);

    // Only locals from here on: this end may be gone when the reply comes.
    const QByteArray bytes = co_await qCoro(pending, &channel::PendingReply::arrived);
    const channel::MethodReply reply = channel::decodeReply(bytes);
    switch (reply.kind) {
    case channel::MethodReply::Kind::success:
        co_return reply.value;
    case channel::MethodReply::Kind::error:
        throw PlatformError(reply.code, reply.message, reply.details);
    case channel::MethodReply::Kind::notImplemented:
        break;
    }
    throw NotImplementedError(method);
}

void LocalChannelEnd::deliverReply(quint64 id, const QByteArray& reply) {
    // Taking the entry out lets an id be answered once; an unknown id yields null and is ignored.
    channel::PendingReply* pending = pending_.take(id);
    if (!pending) return;
    emit pending->arrived(reply);
    pending->deleteLater();
}

QCoro::Task<void> LocalChannelEnd::serve(QByteArray call, quint64 id, QPointer<LocalChannelEnd> caller) {
    // The handler is copied: this end may change or lose it meanwhile.
    const QByteArray reply = co_await answerCall(handler_, std::move(call));
    // From here only the locals count, as this end may have been destroyed while the handler ran.
    if (!caller) co_return;
    QMetaObject::invokeMethod(
        caller, [caller, id, reply]() { if (caller) caller->deliverReply(id, reply); }, Qt::QueuedConnection);
}

QCoro::Task<QByteArray> answerCall(DesktopChannel::Handler handler, QByteArray call) {
    channel::MethodCall decoded;
    try {
        decoded = channel::decodeMethodCall(call);
    } catch (const Error& e) {
        co_return channel::encodeError(QStringLiteral("bad_call"), e.message());
    }
    if (!handler) co_return channel::encodeNotImplemented();

    QVariant value;
    QByteArray failure;
    bool notImplemented = false;
    // Clauses are tried in order: a PlatformError keeps its own code and details instead of the
    // generic "error".
    try {
        value = co_await handler(decoded.method, decoded.argument);
    } catch (const PlatformError& e) {
        failure = channel::encodeError(e.code(), e.message(), e.details());
    } catch (const NotImplementedError&) {
        notImplemented = true;
    } catch (const Error& e) {
        failure = channel::encodeError(QStringLiteral("error"), e.message());
    } catch (const std::exception& e) {
        failure = channel::encodeError(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    if (notImplemented) co_return channel::encodeNotImplemented();
    // encodeError writes at least an array, so an empty failure means that the handler returned
    // normally.
    if (!failure.isEmpty()) co_return failure;
    try {
        // A result the codec refuses, such as a QByteArray, shows up only now: the handler's
        // effects stand although the caller gets an error.
        co_return channel::encodeSuccess(value);
    } catch (const Error& e) {
        co_return channel::encodeError(QStringLiteral("error"), e.message());
    }
}

LocalChannelPair createLocalChannel(const QString& name) {
    LocalChannelPair pair{std::make_unique<LocalChannelEnd>(name), std::make_unique<LocalChannelEnd>(name)};
    LocalChannelEnd::connectEnds(pair.application.get(), pair.runner.get());
    return pair;
}

}  // namespace quorvel
