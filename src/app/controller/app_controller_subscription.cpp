// Subscription import: a new subscription, the refresh of the stored one, and
// the fetch they share (manual redirects, limits, the inactive answer, the
// generation check against clear).
#include "app/controller/app_controller.h"

#include "account/client/service_client.h"
#include "common/timing.h"

#include <QStringDecoder>

namespace quorvel {

namespace {

const QString kNotSubscriptionLink = QStringLiteral("Укажите HTTPS-ссылку подписки из личного кабинета.");
const QString kDisconnectFirst = QStringLiteral("Отключите VPN перед заменой подписки.");
const QString kAlreadyRunning = QStringLiteral("Обновление уже выполняется.");
const QString kBadAddress = QStringLiteral("Некорректный адрес подписки.");
const QString kInsecureRedirect = QStringLiteral("Подписка перенаправляет на незащищённый адрес.");
const QString kTooManyRedirects = QStringLiteral("Слишком много перенаправлений подписки.");
const QString kInactive = QStringLiteral("Подписка неактивна. Проверьте оплату в личном кабинете.");
const QString kServiceUnavailable = QStringLiteral("Сервис подписки временно недоступен. Попробуйте позже.");
const QString kTooLarge = QStringLiteral("Подписка слишком большая.");
const QString kNoConnection = QStringLiteral("Не удалось обновить подписку. Проверьте подключение к интернету.");
const QString kNotText = QStringLiteral("Подписка содержит некорректный текст.");

constexpr int kRequestsPerFetch = 5;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ServiceRequest subscriptionRequest(const QUrl& url, bool submarine, bool submarineHttp2) {
    QByteArrayList protocols = {"amneziawg"};
    if (submarine) protocols << "submarine";
    if (submarineHttp2) protocols << "submarine-h2";
    ServiceRequest request;
    request.url = url;
    request.method = "GET";
    request.acceptJson = false;  // the body is a subscription in any of its forms
    request.headers << qMakePair(QByteArray("X-Quorvel-Protocols"), protocols.join(','));
    request.headLimit = timing().subscriptionHead;
    request.silenceLimit = timing().subscriptionGap;
    request.bodyLimit = 2097152;
    return request;
}

Timestamp localNow() { return Timestamp::fromMicros(now().micros(), false); }

}  // namespace

QCoro::Task<void> AppController::importUrl(QString text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        url.hasFragment())
        throw FormatError(kNotSubscriptionLink);
    if (connectionRunning() || busy_) throw StateError(kDisconnectFirst);
    co_await fetch(url, true);
}

QCoro::Task<void> AppController::refresh() {
    if (!url_ || importing_) co_return;
    try {
        const QUrl url(*url_, QUrl::StrictMode);
        if (!url.isValid()) co_return;
        co_await fetch(url, false);
    } catch (...) {
        // The outcome shows through error and the server list.
    }
}

QCoro::Task<void> AppController::fetch(QUrl url, bool isImport) {
    if (importing_) throw StateError(kAlreadyRunning);
    importing_ = true;
    if (!showsConnectionFailure()) error_.reset();
    emit changed();
    const int generation = ++importGeneration_;

    std::optional<QString> failure;
    try {
        if (!service_) throw ServiceClientError(ServiceClientError::Kind::closed, QStringLiteral("Client closed"));
        QUrl current = url;
        std::optional<ServiceResponse> answer;
        for (int request = 1; !answer; ++request) {
            ServiceResponse response =
                co_await service_->send(subscriptionRequest(current, submarineSupported_, submarineHttp2Supported_));
            if (!isRedirect(response.status())) {
                answer = response;
                break;
            }
            const QByteArray location = response.header("location");
            co_await response.discard();
            if (location.isEmpty()) throw FormatError(kBadAddress);
            const QUrl next = current.resolved(QUrl::fromEncoded(location));
            if (!next.isValid()) throw FormatError(kBadAddress);
            if (next.scheme() != QLatin1String("https") || !next.userInfo().isEmpty()) throw FormatError(kInsecureRedirect);
            if (next.host().isEmpty()) throw FormatError(kBadAddress);
            if (request == kRequestsPerFetch) throw FormatError(kTooManyRedirects);
            current = next;
        }

        ServiceResponse response = *answer;
        if (response.status() != 200) {
            try {
                co_await response.discard();
            } catch (...) {
                // The status decides the message.
            }
            if (response.status() == 401 || response.status() == 403) {
                if (!isImport) {
                    // The access period is over: end the tunnel and keep the date.
                    expiresAt_ = localNow();
                    try {
                        co_await disconnect();
                    } catch (...) {
                    }
                    try {
                        co_await save();
                    } catch (...) {
                    }
                }
                throw FormatError(kInactive);
            }
            throw FormatError(kServiceUnavailable);
        }

        QByteArray body;
        try {
            for (;;) {
                const QByteArray piece = co_await response.read();
                if (piece.isEmpty()) break;
                body += piece;
            }
        } catch (const ServiceBodyTooLargeError&) {
            throw FormatError(kTooLarge);
        }

        // Stateless: a body that ends inside a character is an error too.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(body);
        if (utf8.hasError()) throw FormatError(kNotText);
        if (!subscriptionReader_) throw StateError(QStringLiteral("no subscription reader"));
        SubscriptionRead read;
        try {
            read = subscriptionReader_(text, submarineSupported_, submarineHttp2Supported_, std::optional<QUrl>(current));
        } catch (const NoServersError& e) {
            // Why nothing was usable is shown with the subscription.
            if (importGeneration_ == generation) skippedServers_ = e.skipped();
            throw;
        }
        const QList<ServerProfile>& profiles = read.profiles;
        // Traffic and end date: a header that is missing or unreadable
        // shows nothing and costs nothing else.
        const SubscriptionUsage usage = parseSubscriptionUserinfo(response.header("subscription-userinfo"));

        if (importGeneration_ == generation) {
            // Another subscription starts with its notices not given.
            if (!url_ || *url_ != url.toString(QUrl::FullyEncoded)) noticesShown_.clear();
            expiresAt_ = usage.expire ? std::optional<Timestamp>(Timestamp::fromMillis(*usage.expire * 1000, false)) : std::nullopt;
            usage_ = usage;
            usage_.expire.reset();  // kept as expiresAt
            settleNotices();
            skippedServers_ = std::move(read.skipped);
            if (!selectedServer_) {
                const auto group = selectedGroup();
                if (group) selectedServer_ = group->key();
            }
            setServers(profiles);
            unreadServers_.reset();
            if (!connectionRunning() && !busy_) {
                if (!selectedServer_) {
                    const auto group = selectedGroup();
                    if (group) selectedServer_ = group->key();
                }
                const auto profile = selected();
                selectedId_ = profile ? std::optional<QString>(profile->id()) : std::nullopt;
            }
            url_ = url.toString(QUrl::FullyEncoded);
            importOrigin_ = urlOrigin(current);
            updatedAt_ = now();
            // The new list is in place either way; a failed save says that
            // it was not kept.
            const bool saved = co_await saveOrReport();
            if (!saved) failure = storageMessage();
        }
    } catch (const FormatError& e) {
        failure = e.message();
    } catch (...) {
        failure = kNoConnection;
    }

    // A refresh in the background does not cover a failed connection's
    // reason; an import the user started reports its own outcome.
    if (failure && (isImport || !showsConnectionFailure())) error_ = failure;
    importing_ = false;
    emit changed();
    if (failure && isImport) throw FormatError(*failure);
}

}  // namespace quorvel
