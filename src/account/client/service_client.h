#pragma once

// The application's one HTTP client. Requests for the service's host travel
// only through the account channel: a second, unelevated proxy core started
// on demand that forwards the service host to the service's access gateway.
// Every other host goes out directly, never through a system proxy.
//
// Every caller (subscriptions, leases, account, updates) builds a
// ServiceRequest and reads the streamed ServiceResponse; the headers, time
// limits, size limits and redirect rule of service requests live here.

#include "common/errors.h"
#include "common/json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;

namespace quorvel {

// Default size limit of a response body.
inline constexpr qint64 kServiceBodyLimit = 2097152;

// A failure of the client itself or of the way to the server: the client is
// closed, a service URL with a wrong scheme, port or user information, the
// channel could not start or failed, the connection failed, or the caller
// aborted the request.
class ServiceClientError : public NetworkError {
public:
    enum class Kind { closed, invalidOrigin, channelUnavailable, channel, network, aborted };
    ServiceClientError(Kind kind, QString message) : NetworkError(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The response head did not arrive in time, the body paused for longer than
// allowed, or the whole exchange took longer than its limit.
class ServiceTimeoutError : public TimeoutError {
public:
    using TimeoutError::TimeoutError;
};

// The body grew beyond the request's limit; reading stopped there.
class ServiceBodyTooLargeError : public Error {
public:
    using Error::Error;
};

// Lets a caller abandon a request at any moment (head or body). Aborting a
// request that travels through the account channel also discards the channel.
class ServiceAbort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void abort();
    bool aborted() const { return aborted_; }
signals:
    void triggered();

private:
    bool aborted_ = false;
};

// One request. Sent with "User-Agent" Quorvel-Client/<version>, "Accept"
// application/json (unless acceptJson is false), "Content-Type"
// application/json with a JSON body, "Authorization" Bearer when a token is
// given, and the extra headers. Redirects are never followed: a 3xx answer is
// returned as it is. No cookies are kept.
struct ServiceRequest {
    QUrl url;
    QByteArray method;             // empty: POST when there is a body, else GET
    std::optional<Json> json;      // body, written as compact JSON text
    QString bearer;                // "Authorization: Bearer <bearer>" when not empty
    QList<QPair<QByteArray, QByteArray>> headers;
    bool acceptJson = true;
    // Time for the response head (default timing().serviceHead), the longest
    // pause while the body arrives (default timing().serviceSilence), and an
    // optional limit for the whole exchange.
    std::optional<std::chrono::milliseconds> headLimit;
    std::optional<std::chrono::milliseconds> silenceLimit;
    std::optional<std::chrono::milliseconds> totalLimit;
    qint64 bodyLimit = kServiceBodyLimit;  // more bytes fail with ServiceBodyTooLargeError
    QPointer<ServiceAbort> abort;          // makes the request abortable
};

namespace detail {
class ResponseStream;
}

// A response whose head has arrived; the body is read piece by piece. When the
// last copy goes away before the end, the transfer is cancelled.
class ServiceResponse {
public:
    ServiceResponse() = default;
    explicit ServiceResponse(std::shared_ptr<detail::ResponseStream> stream) : stream_(std::move(stream)) {}

    int status() const;
    // The URL that answered (the request's URL: redirects are not followed).
    QUrl url() const;
    // The value of a header (name compared without case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    QList<QPair<QByteArray, QByteArray>> headers() const;
    qint64 received() const;

    // The next piece of the body; empty once the body has ended. Throws
    // ServiceTimeoutError after a pause longer than the silence limit (or when
    // the total limit runs out), ServiceBodyTooLargeError once more than the
    // body limit has arrived, ServiceClientError on a lost connection or an
    // abort. The transfer is cancelled on every failure.
    QCoro::Task<QByteArray> read();
    // The whole body (same failures).
    QCoro::Task<QByteArray> readAll();
    // Reads the body to its end and drops it (same failures).
    QCoro::Task<void> discard();
    // Stops the transfer now; later reads return nothing.
    void cancel();

private:
    std::shared_ptr<detail::ResponseStream> stream_;
};

// The service client. Lives on the application's event loop.
class AccountProxyClient : public QObject {
    Q_OBJECT
public:
    explicit AccountProxyClient(QObject* parent = nullptr);
    ~AccountProxyClient() override;

    // Sends the request and waits for the response head. See ServiceRequest
    // and ServiceResponse for the failures.
    QCoro::Task<ServiceResponse> send(ServiceRequest request);

    // Closes both clients and stops the channel without waiting; every later
    // request fails with "Client closed" until reopen. Calling it again does
    // nothing.
    void close();
    // Accepts requests again after close, when the application did not end
    // after all (an update hand-off that failed); the channel starts anew on
    // the next request.
    void reopen() { closed_ = false; }
    // close, then waits until the channel's core has stopped.
    QCoro::Task<void> shutdown();

    bool closed() const { return closed_; }
    // Facts for tests and diagnostics.
    bool channelUp() const;
    int channelPort() const { return channelPort_; }
    QString channelFolder() const { return workDir_; }
    int channelStarts() const { return channelStarts_; }
    qint64 channelLauncherPid() const;

    // True when the URL's host is the service's host (without case, one
    // trailing dot ignored).
    static bool isServiceHost(const QUrl& url);

private:
    friend class detail::ResponseStream;
    struct Flight;

    QCoro::Task<ServiceResponse> sendThrough(QNetworkAccessManager* manager, ServiceRequest request, bool channel);
    QCoro::Task<void> ensureChannel();
    QCoro::Task<void> runStart(std::shared_ptr<Flight> flight);
    QCoro::Task<void> start();
    void retire(QString folder, QPointer<QProcess> process, std::shared_ptr<Flight> flight);
    static QCoro::Task<void> stop(QString folder, QPointer<QProcess> process);
    // Writes the stop file and waits for the core to end (killing it when it
    // stays); the folder is kept.
    static QCoro::Task<void> endCore(QString folder, QPointer<QProcess> process);
    // Forgets the channel of this manager (when it is still the current one)
    // and retires it.
    void invalidate(QNetworkAccessManager* manager);
    void channelFailed(QNetworkAccessManager* manager, const QString& word);
    void forgetChannel(QString* folder, QPointer<QProcess>* process);
    void rememberEnding(const QString& folder, const QPointer<QProcess>& process);
    void launcherEnded(QProcess* process);

    QNetworkAccessManager* plainClient_;
    QPointer<QNetworkAccessManager> channelClient_;
    QPointer<QProcess> launcher_;
    QString workDir_;
    int channelPort_ = 0;
    int channelStarts_ = 0;
    std::shared_ptr<Flight> starting_;
    std::shared_ptr<Flight> retiring_;
    QList<std::shared_ptr<Flight>> stopping_;
    // Channels being stopped: the destructor finishes what the event loop
    // did not (at the end of the application the loop no longer runs).
    QList<QPair<QString, QPointer<QProcess>>> ending_;
    // Holds the stops of channels still under way (see ChannelStop).
    QObject stops_;
    bool closed_ = false;
};

// The one service client of the application.
std::unique_ptr<AccountProxyClient> createServiceClient();
// shutdown of the given client (used before an update takes over).
QCoro::Task<void> shutdownServiceClient(AccountProxyClient* client);

}  // namespace quorvel
