/*
 * Sends HTTP requests: those for the service host go through a local proxy core started on demand,
 * all others go out directly. send() chooses the way, joins or begins a channel start, and returns
 * a response whose body is pulled piece by piece under time and size limits. A transport failure
 * or an abort on the channel discards it, and the next request waits for its end before starting
 * another. Coroutines share starts and endings through Flight objects. Nothing is locked: the code
 * relies on one event loop, and state must be checked again after a co_await.
 */
#include "account/client/service_client.h"

#include "account/client/account_channel.h"
#include "account/client/core_program.h"
#include "common/bounded_log.h"
#include "common/settings.h"
#include "common/timing.h"
#include "common/version.h"
#include "runtime/helper/listener_owner.h"
#include "runtime/diagnostics/connection_diagnostics.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <coroutine>
#include <functional>

namespace quorvel {

using std::chrono::milliseconds;

namespace {

const QString kClientClosed = QStringLiteral("Client closed");
const QString kInvalidOrigin = QStringLiteral("Invalid account origin");
const QString kChannelUnavailable = QStringLiteral("Account channel unavailable");

// Resumes the awaiting coroutine once: at the first wake(), or when the limit
// passes (co_await then yields false). Resumption is queued on the event loop,
// so it never runs inside the emitter of a signal, and it is dropped when the
// waiting coroutine has gone away meanwhile.
class Wait : public QObject {
public:
    // Without a limit the wait can last for ever. A negative limit counts as zero. The timer is
    // only prepared here and starts at the co_await, so time spent connecting signals does not
    // count.
    explicit Wait(std::optional<milliseconds> limit = std::nullopt) {
        if (limit) {
            timer_.setSingleShot(true);
            timer_.setInterval(qMax<qint64>(0, limit->count()));
            QObject::connect(&timer_, &QTimer::timeout, this, [this] {
                timedOut_ = true;
                wake();
            });
            hasLimit_ = true;
        }
    }
    // A null sender is skipped, so a vanished reply needs no check by the caller. The connections
    // belong to this Wait and end with it.
    template <typename Sender, typename Signal>
    void on(Sender* sender, Signal signal) {
        if (sender) QObject::connect(sender, signal, this, [this] { wake(); });
    }
    // The first cause wins: stopping the timer keeps a later timeout from marking a wait that a
    // signal has already ended.
    void wake() {
        if (woken_) return;
        woken_ = true;
        timer_.stop();
        // No handle yet means the wake came before the co_await; await_ready then returns true and
        // the coroutine does not suspend at all.
        if (handle_) {
            // The handle is taken out before the resumption, since the resumed coroutine may
            // destroy this Wait together with its scope.
            QMetaObject::invokeMethod(
                this, [this] { std::exchange(handle_, {}).resume(); }, Qt::QueuedConnection);
        }
    }
    // co_await wait.until(): false when the limit passed first.
    struct Awaiter {
        Wait* wait;
        bool await_ready() const noexcept { return wait->woken_; }
        void await_suspend(std::coroutine_handle<> handle) {
            wait->handle_ = handle;
            if (wait->hasLimit_) wait->timer_.start();
        }
        bool await_resume() const noexcept { return !wait->timedOut_; }
    };
    Awaiter until() { return Awaiter{this}; }

private:
    QTimer timer_;
    std::coroutine_handle<> handle_;
    bool hasLimit_ = false;
    bool woken_ = false;
    bool timedOut_ = false;
};

QCoro::Task<void> pause(milliseconds delay) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
}

// The smaller of a limit and what is left of an overall deadline.
milliseconds within(milliseconds limit, const QDeadlineTimer& total) {
    // A deadline set to forever reports -1 as its remaining time, which the line below would turn
    // into zero. Otherwise a limit of 15000 ms with 4000 ms left gives 4000, and a passed deadline
    // gives 0.
    if (total.isForever()) return limit;
    return qMin(limit, milliseconds(qMax<qint64>(0, total.remainingTime())));
}

// HTTP status answers show up as errors of these ranges; they are answers,
// not failures of the way to the server.
bool isStatusError(QNetworkReply::NetworkError error) {
    // These are Qt's own numbers and not HTTP ones: a 404 arrives as ContentNotFoundError (203), a
    // 503 as ServiceUnavailableError (403). ProtocolFailure (399) lies outside, so a malformed
    // answer counts as a transport failure.
    const int code = int(error);
    // Qt reports "400 Bad Request" as ProtocolInvalidOperationError.
    return (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
           error == QNetworkReply::ProtocolInvalidOperationError;
}

// The error text with the plain words of its kind added, so that the failure
// words of the channel can be told from the text alone.
QString describeTransportError(QNetworkReply::NetworkError error, const QString& text) {
    // Qt's text can be worded differently from the fragments accountChannelFailure looks for. The
    // words here must stay among those fragments: "Operation failed" with a TimeoutError becomes
    // "Operation failed (timed out)", which yields gateway_timeout.
    const char* plain = nullptr;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        plain = "connection refused";
        break;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        plain = "connection closed";
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        plain = "timed out";
        break;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        plain = "failed host lookup";
        break;
    case QNetworkReply::SslHandshakeFailedError:
        plain = "handshake";
        break;
    default:
        break;
    }
    return plain ? text + QStringLiteral(" (") + QLatin1String(plain) + QLatin1Char(')') : text;
}

// Certificates are read again only when the configured path changes; new contents under the same
// path go unnoticed. An empty path empties the list. The reference points to the static list,
// which a later call can replace.
const QList<QSslCertificate>& extraAuthorities() {
    static QString loadedFrom;
    static QList<QSslCertificate> certificates;
    const QString file = settings().extraCaFile;
    if (file != loadedFrom) {
        loadedFrom = file;
        certificates = file.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromPath(file, QSsl::Pem);
    }
    return certificates;
}

// Redirects are left to the caller, so a bearer token is not carried on to another address by
// itself. Replies are not deleted automatically because ResponseStream deletes them, and without a
// cookie jar no cookie passes between requests.
QNetworkAccessManager* newManager(QObject* parent, const QNetworkProxy& proxy) {
    auto* manager = new QNetworkAccessManager(parent);
    manager->setProxy(proxy);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setAutoDeleteReplies(false);
    manager->setCookieJar(nullptr);
    return manager;
}

// Fails every request still running on the manager, then lets it go.
void closeManager(QNetworkAccessManager* manager) {
    // abort() emits finished at once, but waiting coroutines resume later through the event loop.
    // Deletion is deferred as well, because the caller may be a stream that still holds one of
    // these replies.
    if (!manager) return;
    const auto replies = manager->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        if (!reply->isFinished()) reply->abort();
    manager->deleteLater();
}

void writeStopFile(const QString& folder) {
    // Without this check an empty folder would put the file at the root of the file system. The
    // watcher tests only that the file exists; its content has no meaning.
    if (folder.isEmpty()) return;
    QFile stopFile(folder + QStringLiteral("/stop"));
    if (stopFile.open(QIODevice::WriteOnly)) stopFile.write("stop");
}

// Ends one channel the client let go: writes its stop file, waits for the
// launcher to end (killing it when it stays), calls `ended` while the folder
// (and the core's log in it) is still there, then removes process and
// folder. A process that a start still under way waits on is left to that
// start, which deletes it itself (deleted under it, its wait would never
// end). An object of the client rather than a coroutine: a client
// destroyed meanwhile (at the end of the application, when the event loop no
// longer runs) takes it along and stops the channel itself, where a
// suspended coroutine would stay behind, never resumed and never freed.
class ChannelStop : public QObject {
public:
    ChannelStop(QString folder, QPointer<QProcess> process, bool deleteProcess, std::function<void()> ended, QObject* parent)
        : QObject(parent), folder_(std::move(folder)), process_(std::move(process)), deleteProcess_(deleteProcess),
          ended_(std::move(ended)) {
        // The stop file comes first, so the watcher can end the core by itself. With a stop wait
        // of W, the process is killed after W, and after 2W the clean-up goes ahead whether or not
        // it has ended.
        writeStopFile(folder_);
        if (!process_ || process_->state() == QProcess::NotRunning) {
            // Never inside the caller.
            QMetaObject::invokeMethod(this, [this] { end(); }, Qt::QueuedConnection);
            return;
        }
        connect(process_, &QProcess::finished, this, [this] { end(); });
        // A process deleted elsewhere emits no finished signal, so its destruction has to end the
        // wait too.
        connect(process_, &QObject::destroyed, this, [this] {
            process_ = nullptr;
            end();
        });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // The second expiry, after the kill: give up waiting and clean up.
            if (killed_ || !process_) {
                end();
                return;
            }
            killed_ = true;
            process_->kill();
            timer_.start();
        });
        timer_.start(timing().accountChannelStopWait);
    }

private:
    void end() {
        // finished, destroyed, the timer and the queued call can each lead here; the flag lets the
        // callback and the removal happen once.
        if (done_) return;
        done_ = true;
        timer_.stop();
        // This object lives on until the event loop deletes it, so it must stop listening before
        // the process is handed on or deleted.
        if (process_) process_->disconnect(this);
        if (ended_) ended_();
        if (process_ && deleteProcess_) process_->deleteLater();
        if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
        deleteLater();
    }

    QString folder_;
    QPointer<QProcess> process_;
    bool deleteProcess_;
    std::function<void()> ended_;
    QTimer timer_;
    bool killed_ = false;
    bool done_ = false;
};

}  // namespace

// ---- abort ------------------------------------------------------------------

void ServiceAbort::abort() {
    // An abort is final. The flag is set before the signal because the signal merely wakes a
    // stream, which then reads the flag.
    if (aborted_) return;
    aborted_ = true;
    emit triggered();
}

// ---- the response stream ----------------------------------------------------

struct AccountProxyClient::Flight {
    // Stays true once set, so a join that comes late returns at once. join() never throws the
    // stored error; ensureChannel reads it after a start.
    bool done = false;
    std::exception_ptr error;
    QList<QPointer<Wait>> waiters;

    void finish(std::exception_ptr failure = nullptr) {
        done = true;
        error = failure;
        // The list is emptied before anyone is woken. Its pointers turn null when a waiting
        // coroutine has gone, so those entries are skipped.
        const auto list = std::exchange(waiters, {});
        for (const auto& w : list)
            if (w) w->wake();
    }
    // Static and with the pointer by value: the coroutine keeps the flight alive even when the
    // client resets its own pointer or is destroyed during the wait.
    static QCoro::Task<void> join(std::shared_ptr<Flight> flight) {
        while (!flight->done) {
            Wait wait;
            flight->waiters << &wait;
            co_await wait.until();
        }
    }
};

namespace detail {

// Pulls one reply on demand. waitForHead() runs once, then read() until it yields nothing. Both
// work as a loop: look at the reply's state, and if there is nothing to act on, wait for a signal
// and look again. No signal is therefore trusted to mean more than "something changed". It owns
// the reply, but not the manager.
class ResponseStream : public QObject {
public:
    ResponseStream(AccountProxyClient* client, QNetworkAccessManager* manager, QNetworkReply* reply, bool channel,
                   const ServiceRequest& request)
        : client_(client), manager_(manager), reply_(reply), channel_(channel), abort_(request.abort),
          head_(request.headLimit.value_or(timing().serviceHead)),
          silence_(request.silenceLimit.value_or(timing().serviceSilence)), bodyLimit_(request.bodyLimit) {
        url_ = request.url;
        // This clock starts here and covers head and body together, including the time the caller
        // spends between two reads.
        if (request.totalLimit) total_ = QDeadlineTimer(request.totalLimit->count());
    }

    ~ResponseStream() override {
        if (reply_) {
            // Dropping a response that was not read to its end stops the transfer instead of
            // letting it run on unseen.
            if (!reply_->isFinished()) {
                cancelled_ = true;
                reply_->abort();
            }
            reply_->deleteLater();
        }
    }

    QCoro::Task<void> waitForHead() {
        // One deadline for the whole head: a wake that brings no status yet loops round and waits
        // only for what is left, so repeated signals cannot stretch the limit.
        const QDeadlineTimer headDeadline(qint64(head_.count()));
        for (;;) {
            checkAbort();
            if (!reply_) throwGone();
            const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Any HTTP status ends the wait normally, so a 404 or 503 reaches the caller as a
            // response and not as an exception.
            if (code.isValid()) {
                status_ = code.toInt();
                headers_ = reply_->rawHeaderPairs();
                co_return;
            }
            if (reply_->isFinished()) {
                // Throws the transport's own error if there is one. The line after it catches a
                // reply that finished without an error and without a status.
                throwFinishFailure();
                throwTransport(QNetworkReply::ProtocolFailure, QStringLiteral("No response from the server"));
            }
            Wait wait(within(milliseconds(qMax<qint64>(0, headDeadline.remainingTime())), total_));
            wait.on(reply_.data(), &QNetworkReply::metaDataChanged);
            wait.on(reply_.data(), &QNetworkReply::readyRead);
            wait.on(reply_.data(), &QNetworkReply::finished);
            // Closing the manager deletes its replies with it, and a deleted reply may emit
            // nothing else.
            wait.on(reply_.data(), &QObject::destroyed);
            wait.on(abort_.data(), &ServiceAbort::triggered);
            if (!co_await wait.until()) {
                cancel();
                throw ServiceTimeoutError(QStringLiteral("The server did not answer in time"));
            }
        }
    }

    // Gives the next piece of the body; an empty result means the end, or that the stream was
    // cancelled. The silence limit starts anew with each wait, while the total limit keeps
    // shrinking.
    QCoro::Task<QByteArray> read() {
        for (;;) {
            if (cancelled_ || ended_) co_return QByteArray();
            checkAbort();
            if (!reply_) throwGone();
            // Buffered bytes are handed out before the finish is looked at, so data that arrived
            // ahead of a failure is still delivered and the error surfaces on a later read.
            const qint64 available = reply_->bytesAvailable();
            if (available > 0) {
                QByteArray piece = reply_->read(qMin<qint64>(available, 262144));
                received_ += piece.size();
                // Counted before the piece is returned: with a limit of 10, pieces of 6 and 5
                // bytes make 11, and the second read throws without giving its bytes out. A body
                // of exactly 10 passes.
                if (received_ > bodyLimit_) {
                    cancel();
                    throw ServiceBodyTooLargeError(QStringLiteral("The response is larger than %1 bytes").arg(bodyLimit_));
                }
                co_return piece;
            }
            if (reply_->isFinished()) {
                throwFinishFailure();
                ended_ = true;
                co_return QByteArray();
            }
            Wait wait(within(silence_, total_));
            wait.on(reply_.data(), &QNetworkReply::readyRead);
            wait.on(reply_.data(), &QNetworkReply::finished);
            wait.on(reply_.data(), &QObject::destroyed);
            wait.on(abort_.data(), &ServiceAbort::triggered);
            if (!co_await wait.until()) {
                cancel();
                throw ServiceTimeoutError(QStringLiteral("The server paused for too long"));
            }
        }
    }

    void cancel() {
        if (cancelled_) return;
        // Set before abort(), which emits finished immediately: this flag is how
        // throwFinishFailure tells the stream's own cancel from one made by the client.
        cancelled_ = true;
        if (reply_ && !reply_->isFinished()) reply_->abort();
    }

    int status_ = 0;
    QList<QPair<QByteArray, QByteArray>> headers_;
    qint64 received_ = 0;
    QUrl url_;

private:
    void checkAbort() {
        if (!abort_ || !abort_->aborted()) return;
        cancel();
        // An abort gives up the whole channel along with this request. invalidate() ignores the
        // call when the channel has already been replaced.
        if (channel_ && client_) client_->invalidate(manager_);
        throw ServiceClientError(ServiceClientError::Kind::aborted, QStringLiteral("Request aborted"));
    }

    // The reply vanished with its client.
    [[noreturn]] void throwGone() {
        cancelled_ = true;
        // Either the client was closed or only its channel was discarded; the caller learns which
        // from the kind.
        if (!client_ || client_->closed()) throw ServiceClientError(ServiceClientError::Kind::closed, kClientClosed);
        throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);
    }

    // Throws when a finished reply ended in a failure of the way to the server.
    void throwFinishFailure() {
        const QNetworkReply::NetworkError error = reply_->error();
        if (error == QNetworkReply::NoError) return;
        // An HTTP error code counts as an answer only when a status was really received; without
        // one it is treated as a failed transport.
        if (status_ != 0 && isStatusError(error)) return;
        if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && isStatusError(error)) return;
        if (error == QNetworkReply::OperationCanceledError) {
            if (cancelled_) return;
            // Cancelled by the client: closed, or its channel was discarded.
            throwGone();
        }
        throwTransport(error, reply_->errorString());
    }

    // Cancels first, so a later read() ends quietly instead of reporting the failure twice. A
    // direct request keeps Qt's text. On the channel the error is reduced to a word: a
    // ProxyConnectionRefusedError whose text is just "Failed" becomes "Account channel
    // gateway_refused", and the channel is discarded.
    [[noreturn]] void throwTransport(QNetworkReply::NetworkError error, const QString& text) {
        cancel();
        if (!channel_) throw ServiceClientError(ServiceClientError::Kind::network, text);
        const QString word = accountChannelFailure(describeTransportError(error, text));
        if (client_) client_->channelFailed(manager_, word);
        throw ServiceClientError(ServiceClientError::Kind::channel, QStringLiteral("Account channel ") + word);
    }

    QPointer<AccountProxyClient> client_;
    QNetworkAccessManager* manager_;  // identity only; may be gone
    QPointer<QNetworkReply> reply_;
    bool channel_;
    QPointer<ServiceAbort> abort_;
    milliseconds head_;
    milliseconds silence_;
    qint64 bodyLimit_;
    QDeadlineTimer total_{QDeadlineTimer::Forever};
    bool cancelled_ = false;
    bool ended_ = false;
};

}  // namespace detail

// A response without a stream reports status 0, an empty address and no headers instead of
// failing.
int ServiceResponse::status() const { return stream_ ? stream_->status_ : 0; }
QUrl ServiceResponse::url() const { return stream_ ? stream_->url_ : QUrl(); }
qint64 ServiceResponse::received() const { return stream_ ? stream_->received_ : 0; }
QList<QPair<QByteArray, QByteArray>> ServiceResponse::headers() const {
    return stream_ ? stream_->headers_ : QList<QPair<QByteArray, QByteArray>>();
}

// Returns the first match when a name occurs more than once. An absent header and one with an
// empty value look the same.
QByteArray ServiceResponse::header(const QByteArray& name) const {
    if (!stream_) return {};
    for (const auto& [key, value] : stream_->headers_)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

QCoro::Task<QByteArray> ServiceResponse::read() {
    // The local copy keeps the stream alive if this response object is destroyed or assigned anew
    // while the read is suspended.
    const auto stream = stream_;
    if (!stream) co_return QByteArray();
    co_return co_await stream->read();
}

// Memory stays bounded by the request's body limit, which read() enforces. If a read throws, the
// pieces gathered so far are lost.
QCoro::Task<QByteArray> ServiceResponse::readAll() {
    const auto stream = stream_;
    QByteArray body;
    if (!stream) co_return body;
    for (;;) {
        const QByteArray piece = co_await stream->read();
        if (piece.isEmpty()) break;
        body += piece;
    }
    co_return body;
}

// Reads to the end without keeping anything; the size and time limits still apply and their
// exceptions pass through.
QCoro::Task<void> ServiceResponse::discard() {
    const auto stream = stream_;
    if (!stream) co_return;
    while (!(co_await stream->read()).isEmpty()) {
    }
}

void ServiceResponse::cancel() {
    if (stream_) stream_->cancel();
}

// ---- the client -------------------------------------------------------------

AccountProxyClient::AccountProxyClient(QObject* parent)
    : QObject(parent), plainClient_(newManager(this, QNetworkProxy(QNetworkProxy::NoProxy))) {}

AccountProxyClient::~AccountProxyClient() {
    // Set before the replies are aborted, so that nothing that looks at the client meanwhile takes
    // it for open.
    closed_ = true;
    closeManager(channelClient_);
    // Stops still running are finished below, without their callbacks.
    const QObjectList stops = stops_.children();
    // The callbacks of these objects use this client, so they must go before the blocking waits
    // below.
    qDeleteAll(stops);
    // The watcher stops the core once the stop file exists; it would also
    // notice that this process has gone, but not before the process ends
    // (and on Windows the core it started outlives it). So every channel
    // still running, the current one and those whose stop the event loop
    // never got to, is stopped here and waited for.
    QList<QPair<QString, QPointer<QProcess>>> channels = ending_;
    if (!workDir_.isEmpty() || launcher_) channels.append({workDir_, launcher_});
    // All stop files are written before the first wait, so that several channels wind down side by
    // side and not one after another.
    for (const auto& [folder, process] : channels) {
        if (folder.isEmpty()) continue;
        QFile stop(folder + QStringLiteral("/stop"));
        if (stop.open(QIODevice::WriteOnly)) stop.write("stop");
    }
    const int wait = int(timing().accountChannelStopWait.count());
    for (const auto& [folder, process] : channels) {
        // Blocks the thread for at most two stop waits per channel, one before the kill and one
        // after it.
        if (process && process->state() != QProcess::NotRunning && !process->waitForFinished(wait)) {
            process->kill();
            process->waitForFinished(wait);
        }
        if (!folder.isEmpty()) QDir(folder).removeRecursively();
    }
}

// Compares without case and without one trailing dot, so "HOST." equals "host". An unset service
// host matches nothing, not even an address that has no host itself.
bool AccountProxyClient::isServiceHost(const QUrl& url) {
    auto bare = [](QString host) {
        host = host.toLower();
        if (host.endsWith(QLatin1Char('.'))) host.chop(1);
        return host;
    };
    const QString service = bare(settings().serviceHost());
    return !service.isEmpty() && bare(url.host()) == service;
}

bool AccountProxyClient::channelUp() const { return channelClient_ != nullptr; }

// This is the watcher's process; the core runs as its child under another id. Zero when there is
// no launcher.
qint64 AccountProxyClient::channelLauncherPid() const { return launcher_ ? launcher_->processId() : 0; }

QCoro::Task<ServiceResponse> AccountProxyClient::send(ServiceRequest request) {
    if (closed_) throw ServiceClientError(ServiceClientError::Kind::closed, kClientClosed);
    if (!isServiceHost(request.url)) {
        co_return co_await sendThrough(plainClient_, std::move(request), false);
    }
    const QUrl& url = request.url;
    // A port of -1 means the address names none, which for https is 443. Other ports are refused
    // here because the core's route would reject them anyway.
    if (url.scheme() != QLatin1String("https") || (url.port() != -1 && url.port() != 443) || !url.userInfo().isEmpty())
        throw ServiceClientError(ServiceClientError::Kind::invalidOrigin, kInvalidOrigin);
    co_await ensureChannel();
    // Resumption is queued, so the client may have been closed or the channel lost between the end
    // of the start and this line.
    if (closed_) throw ServiceClientError(ServiceClientError::Kind::closed, kClientClosed);
    if (!channelClient_) throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);
    co_return co_await sendThrough(channelClient_, std::move(request), true);
}

QCoro::Task<void> AccountProxyClient::ensureChannel() {
    // The old channel must be gone before a new one starts. The local copy stays valid while
    // retire() resets the member.
    if (const auto retiring = retiring_) co_await Flight::join(retiring);
    if (channelClient_ || closed_) co_return;
    // Held here: a start that fails before its first pause has already
    // finished and forgotten its flight when runStart returns.
    auto flight = starting_;
    if (!flight) {
        flight = std::make_shared<Flight>();
        starting_ = flight;
        runStart(flight);
    }
    co_await Flight::join(flight);
    if (closed_) throw ServiceClientError(ServiceClientError::Kind::closed, kClientClosed);
    // Every request that joined this start gets the same failure; the next one tries again with a
    // new flight.
    if (flight->error) std::rethrow_exception(flight->error);
}

// Called without being awaited, so no one would receive an exception from it: whatever start()
// throws is stored in the flight instead.
QCoro::Task<void> AccountProxyClient::runStart(std::shared_ptr<Flight> flight) {
    QPointer<AccountProxyClient> self(this);
    std::exception_ptr failure;
    try {
        co_await start();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reset before finish(), so a waiter that tries again begins a new start instead of joining
    // the finished one. When the client has gone, its members are not touched.
    if (self && starting_ == flight) starting_.reset();
    flight->finish(failure);
}

QCoro::Task<ServiceResponse> AccountProxyClient::sendThrough(QNetworkAccessManager* manager, ServiceRequest request,
                                                             bool channel) {
    QNetworkRequest http(request.url);
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    http.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    http.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    http.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    http.setRawHeader("User-Agent", kUserAgent);
    if (request.acceptJson) http.setRawHeader("Accept", "application/json");
    QByteArray body;
    if (request.json) {
        http.setRawHeader("Content-Type", "application/json");
        body = compactJsonBytes(*request.json);
    }
    if (!request.bearer.isEmpty()) http.setRawHeader("Authorization", "Bearer " + request.bearer.toUtf8());
    // Set after the headers above, so a caller's own value replaces the default of the same name.
    // Only Connection is still overridden for the channel.
    for (const auto& [name, value] : request.headers) http.setRawHeader(name, value);
    if (channel) {
        // One connection per request through the channel.
        http.setRawHeader("Connection", "close");
        http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    }
    if (request.url.scheme() == QLatin1String("https")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The extra authorities are added to the default ones and do not replace them.
        if (!extraAuthorities().isEmpty()) tls.addCaCertificates(extraAuthorities());
        http.setSslConfiguration(tls);
    }
    const QByteArray method = !request.method.isEmpty() ? request.method : request.json ? QByteArray("POST") : QByteArray("GET");
    // get() cannot carry a body, so a GET with a JSON document goes out as a custom request. When
    // no method is named, a document makes it a POST.
    QNetworkReply* reply = method == "GET" && !request.json ? manager->get(http) : manager->sendCustomRequest(http, method, body);
    // Between 64 KiB and 1 MiB; a limit near the largest integer must not
    // overflow here.
    const qint64 buffer = qMin<qint64>(request.bodyLimit, 1048575) + 1;
    // Qt stops taking data from the connection when this buffer is full, so a slow reader does not
    // pile up the body in memory. A body limit of 1000 gives 1001, raised to 65536; a very large
    // one gives 1048576.
    reply->setReadBufferSize(qMax<qint64>(65536, buffer));
    // The stream takes over the reply before the first co_await, so a failure or a dropped request
    // still aborts and deletes it.
    auto stream = std::make_shared<detail::ResponseStream>(this, manager, reply, channel, request);
    co_await stream->waitForHead();
    co_return ServiceResponse(stream);
}

// ---- channel life -----------------------------------------------------------

QCoro::Task<void> AccountProxyClient::start() {
    QPointer<AccountProxyClient> self(this);
    // Throws before a folder or process exists, so there is nothing to clean up yet.
    const QString core = findCoreProgram();

    int port = 0;
    {
        // Port 0 lets the system pick a free one. The probe closes at the end of this block to
        // make room for the core; since another program could take the port in between, its owner
        // is checked below.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);
        port = probe.serverPort();
    }
    const QString secret = newAccountChannelSecret();

    QString folder;
    QPointer<QProcess> process;
    std::exception_ptr failure;
    try {
        QTemporaryDir dir(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kAccountChannelFolderPrefix) + QStringLiteral("XXXXXX"));
        if (!dir.isValid()) throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);
        // Up to this line the folder removes itself on an error. From here on it must outlive this
        // scope, and stop() or the client's own clean-up removes it.
        dir.setAutoRemove(false);
        folder = dir.path();
        // Published early, so that close() and the destructor can find and stop a channel that is
        // still starting.
        workDir_ = folder;
        // Written in full and committed before the watcher is started, since the core reads it as
        // soon as it runs.
        QSaveFile config(folder + QStringLiteral("/config.json"));
        if (!config.open(QIODevice::WriteOnly) || config.write(compactJsonBytes(accountProxyFileConfig(port, secret))) < 0 ||
            !config.commit())
            throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);

        ChannelWatcher watcher;
        watcher.folder = QDir::toNativeSeparators(folder);
        watcher.core = QDir::toNativeSeparators(core);
        watcher.applicationPid = QCoreApplication::applicationPid();
        watcher.poll = timing().accountChannelWatch;
        process = new QProcess(this);
#ifdef Q_OS_WIN
        process->setProgram(QStringLiteral("powershell.exe"));
        process->setArguments(powerShellWatcherArguments(powerShellWatcherScript(watcher)));
#else
        process->setProgram(QStringLiteral("/bin/sh"));
        process->setArguments({QStringLiteral("-c"), shellWatcherScript(watcher)});
#endif
        // The core's log arrives here through the watcher and is kept in
        // the folder, bounded: it stays as long as the channel does.
        process->setProcessChannelMode(QProcess::MergedChannels);
        keepProcessOutput(process, folder + QLatin1Char('/') + QLatin1String(kAccountChannelLog));
        process->setWorkingDirectory(folder);
        if (!settings().extraCaFile.isEmpty()) {
            // A test or demo gateway signed by the extra authority: the core
            // stand-in trusts it through the first variable, the real core
            // (Go's certificate store) through the second.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("QUORVEL_CORE_CA_FILE"), settings().extraCaFile);
            environment.insert(QStringLiteral("SSL_CERT_FILE"), settings().extraCaFile);
            process->setProcessEnvironment(environment);
        }
        QProcess* raw = process.data();
        // Connected before the start, so that a launcher that ends at once is noticed. The raw
        // pointer serves to recognise the process.
        connect(process, &QProcess::finished, this, [this, raw] { launcherEnded(raw); });
        launcher_ = process;
        process->start();
        if (!co_await qCoro(process.data()).waitForStarted(timing().accountChannelStopWait))
            throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);

        const QDeadlineTimer deadline(qint64(timing().accountChannelReady.count()));
        // The pointer to the client is tested first, because the conditions after it read members
        // that are gone once the client is.
        while (self && !closed_ && !deadline.hasExpired() && process && process->state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(port));
            {
                // A refused connection ends the wait at once (waitForConnected would sit out its limit).
                Wait wait(milliseconds(qMax<qint64>(1, deadline.remainingTime())));
                wait.on(&socket, &QTcpSocket::connected);
                wait.on(&socket, &QTcpSocket::errorOccurred);
                // A connection already made would emit no further signal to wait for.
                if (socket.state() != QAbstractSocket::ConnectedState) co_await wait.until();
            }
            const bool connected = socket.state() == QAbstractSocket::ConnectedState;
            // The destructor has already stopped the process and removed the folder.
            if (!self) co_return;
            if (connected) {
                socket.abort();
                if (closed_) break;
                // The credentials go only to the channel's own core (the
                // watcher's child): a program that took the port first is
                // never sent them.
                if (helper::listenerOwnerSupported() && process &&
                    helper::listenerOwnerWithChildren(process->processId(), port) != helper::ListenerOwner::process)
                    break;
                QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(port),
                                    QLatin1String(kAccountChannelUser), secret);
                // The credentials go with the first CONNECT: the core answers a
                // CONNECT without them with 407 and closes the connection,
                // while Qt would repeat the CONNECT on that same connection.
                proxy.setRawHeader("Proxy-Authorization",
                                   "Basic " + (QByteArray(kAccountChannelUser) + ':' + secret.toUtf8()).toBase64());
                channelClient_ = newManager(this, proxy);
                channelPort_ = port;
                ++channelStarts_;
                co_return;
            }
            // A refusal means the core is not listening yet and is worth another try after a
            // pause. Any other outcome, including a wait that ran out, ends the start.
            if (socket.error() != QAbstractSocket::ConnectionRefusedError) break;
            co_await pause(timing().accountChannelProbe);
        }
        throw ServiceClientError(ServiceClientError::Kind::channelUnavailable, kChannelUnavailable);
    } catch (...) {
        // Kept for later, because C++ does not allow co_await inside a catch block.
        failure = std::current_exception();
    }
    if (self) {
        // close() may have taken these over during a pause, so they are cleared only while they
        // still belong to this start.
        if (workDir_ == folder) workDir_.clear();
        if (launcher_ == process) launcher_ = nullptr;
    }
    co_await stop(folder, process);
    std::rethrow_exception(failure);
}

void AccountProxyClient::rememberEnding(const QString& folder, const QPointer<QProcess>& process) {
    // Drops entries whose process has ended and whose folder is gone. An entry with either one
    // left must stay, as the destructor finishes it.
    ending_.removeIf([](const QPair<QString, QPointer<QProcess>>& e) {
        const bool running = e.second && e.second->state() != QProcess::NotRunning;
        return !running && (e.first.isEmpty() || !QFileInfo::exists(e.first));
    });
    ending_.append({folder, process});
}

// Moves folder and process to the caller, who must then end them. Both members are cleared before
// the replies are aborted, and a finished signal that comes later from the old process no longer
// matches launcher_.
void AccountProxyClient::forgetChannel(QString* folder, QPointer<QProcess>* process) {
    *folder = std::exchange(workDir_, QString());
    *process = std::exchange(launcher_, nullptr);
    closeManager(channelClient_);
    channelClient_ = nullptr;
}

void AccountProxyClient::invalidate(QNetworkAccessManager* manager) {
    // When several requests fail on one channel, the first retires it and the others end here.
    if (!manager || manager != channelClient_.data()) return;  // stale: a newer channel stays
    QString folder;
    QPointer<QProcess> process;
    forgetChannel(&folder, &process);
    retiring_ = std::make_shared<Flight>();
    retire(folder, process, retiring_);
}

// The failure is recorded even for a stale manager; only invalidate() tells old from current.
void AccountProxyClient::channelFailed(QNetworkAccessManager* manager, const QString& word) {
    Json record = Json::object();
    record["event"] = "channel";
    record["failure"] = toStd(word);
    recordVpnDiagnostic(record);
    invalidate(manager);
}

// The channel ended without being asked to. Processes already handed to a ChannelStop no longer
// equal launcher_ and are ignored.
void AccountProxyClient::launcherEnded(QProcess* process) {
    if (!process || process != launcher_.data()) return;
    launcher_ = nullptr;
    if (!channelClient_) return;  // a start in progress cleans up after itself
    QString folder;
    QPointer<QProcess> ignored;
    forgetChannel(&folder, &ignored);
    // Set before the stop begins, so a request sent from now on waits in ensureChannel.
    retiring_ = std::make_shared<Flight>();
    retire(folder, process, retiring_);
}

void AccountProxyClient::retire(QString folder, QPointer<QProcess> process, std::shared_ptr<Flight> flight) {
    // Entered in the list the destructor works through, in case the event loop never gets to
    // finish this stop.
    rememberEnding(folder, process);
    // The core's log is read once the core has ended, so that a line it was
    // still writing when the request failed is there, and before the folder
    // goes.
    new ChannelStop(folder, process, true, [this, folder, flight] {
        if (!folder.isEmpty()) {
            const QString word = accountChannelLogFailure(
                readAccountChannelLogTail(folder + QLatin1Char('/') + QLatin1String(kAccountChannelLog)));
            // This record can follow the one from channelFailed: that one shows what the request
            // saw, this one what the core logged.
            if (!word.isEmpty()) {
                Json record = Json::object();
                record["event"] = "channel";
                record["failure"] = toStd(word);
                recordVpnDiagnostic(record);
            }
        }
        // Cleared only while it is still this flight, and before the waiters are woken, so they
        // find no retirement pending.
        if (retiring_ == flight) retiring_.reset();
        flight->finish();
    }, &stops_);
}

// Cleans up after a failed start. Unlike ChannelStop it is awaited, so the start reports its error
// only when process and folder are gone.
QCoro::Task<void> AccountProxyClient::stop(QString folder, QPointer<QProcess> process) {
    co_await endCore(folder, process);
    if (process) process->deleteLater();
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
}

QCoro::Task<void> AccountProxyClient::endCore(QString folder, QPointer<QProcess> process) {
    writeStopFile(folder);
    if (process && process->state() != QProcess::NotRunning) {
        co_await qCoro(process.data()).waitForFinished(timing().accountChannelStopWait);
        // The process may have been deleted during the wait, so the pointer is tested again before
        // the kill.
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            co_await qCoro(process.data()).waitForFinished(timing().accountChannelStopWait);
        }
    }
}

void AccountProxyClient::close() {
    if (closed_) return;
    // Set first, so that the streams woken by the aborts below report a closed client and not a
    // lost channel.
    closed_ = true;
    const auto replies = plainClient_->findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        if (!reply->isFinished()) reply->abort();
    QString folder;
    QPointer<QProcess> process;
    forgetChannel(&folder, &process);
    if (!folder.isEmpty() || process) {
        rememberEnding(folder, process);
        auto flight = std::make_shared<Flight>();
        stopping_ << flight;
        // While a start is under way it may be waiting on this process, so deleting it is left to
        // that start. The callback holds only the flight and does not need the client.
        new ChannelStop(folder, process, !starting_, [flight] { flight->finish(); }, &stops_);
    }
}

// Ends when nothing of the channel is left: a start under way has cleaned up, a retirement is over
// and the stop begun by close() is done. No new start can slip in, since send() refuses a closed
// client.
QCoro::Task<void> AccountProxyClient::shutdown() {
    close();
    if (starting_) co_await Flight::join(starting_);
    if (retiring_) co_await Flight::join(retiring_);
    // A copy, so the loop does not depend on the member while it is suspended.
    const auto stopping = stopping_;
    for (const auto& flight : stopping) co_await Flight::join(flight);
}

std::unique_ptr<AccountProxyClient> createServiceClient() { return std::make_unique<AccountProxyClient>(); }

QCoro::Task<void> shutdownServiceClient(AccountProxyClient* client) {
    if (client) co_await client->shutdown();
}

}  // namespace quorvel
