/*
 * Finds a country code by asking two HTTP endpoints in order. detect() calls ask() for the trace
 * endpoint and, only without a usable code, for the country endpoint. ask() owns a client for one
 * attempt, fetchBody() performs the limited exchange, and one of the two parsers reads the body.
 * Timeouts, oversized bodies, bad statuses and unknown codes all end as an empty optional.
 */
#include "routing/policy/country_detector.h"

#include "common/settings.h"
#include "common/timing.h"
#include "routing/policy/country_table.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>

namespace quorvel {

namespace {

std::optional<QString> decodeStrict(const QByteArray& body) {
    // Stateless decoding reports a multi-byte sequence cut off at the end of the body as an error,
    // instead of holding it back for a next chunk.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) return std::nullopt;
    return text.trimmed();
}

// What one exchange saw; shared with the reply's signal handlers, which may
// outlive the coroutine frame by an event-loop turn.
struct Exchange {
    QByteArray body;
    bool oversized = false;
    bool timedOut = false;
};

// GET without redirects; the body of a 200 answer within the size limit, or
// none.
QCoro::Task<std::optional<QByteArray>> fetchBody(QNetworkAccessManager* client, QUrl url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!settings().extraCaFile.isEmpty() && url.scheme() == QLatin1String("https")) {
        // Starting from the default configuration adds the extra certificates to the usual ones
        // rather than replacing them.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(settings().extraCaFile));
        request.setSslConfiguration(ssl);
    }

    QNetworkReply* reply = client->get(request);
    // One byte above the limit lets an oversized body show itself while the reply's buffer stays
    // bounded: 16384 bytes are accepted, 16385 are not.
    reply->setReadBufferSize(kMaxCountryResponse + 1);
    auto exchange = std::make_shared<Exchange>();

    // Limits the exchange as a whole. The timer is a child of the reply and goes away with it;
    // abort() finishes the reply, which resumes the waiting coroutine, and the flag set beforehand
    // marks the result as a failure.
    auto* whole = new QTimer(reply);
    whole->setSingleShot(true);
    QObject::connect(whole, &QTimer::timeout, reply, [reply, exchange] {
        exchange->timedOut = true;
        reply->abort();
    });
    whole->start(timing().countryExchange);

    // The connection (including TLS) must be up and the request written
    // within the connect limit.
    auto* connect = new QTimer(reply);
    connect->setSingleShot(true);
    QObject::connect(connect, &QTimer::timeout, reply, [reply, exchange] {
        exchange->timedOut = true;
        reply->abort();
    });
    // Either signal shows that the connection stage is over; from then on only the whole-exchange
    // timer limits the reply.
    QObject::connect(reply, &QNetworkReply::requestSent, connect, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, connect, &QTimer::stop);
    connect->start(timing().countryConnect);

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, exchange] {
        if (exchange->oversized) return;
        exchange->body += reply->readAll();
        if (exchange->body.size() > kMaxCountryResponse) {
            // An oversized country response fails the endpoint at once.
            exchange->oversized = true;
            reply->abort();
        }
    });

    // A reply that has already finished will not emit finished again, so it is read without
    // waiting.
    if (!reply->isFinished()) co_await reply;
    whole->stop();
    connect->stop();
    if (!exchange->oversized && !exchange->timedOut) {
        // Picks up bytes that no readyRead handler has taken, which is why the size is checked
        // once more.
        exchange->body += reply->readAll();
        if (exchange->body.size() > kMaxCountryResponse) exchange->oversized = true;
    }
    const bool ok = !exchange->oversized && !exchange->timedOut && reply->error() == QNetworkReply::NoError &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    // The handlers share the exchange, so they are cut off before its body is moved out.
    reply->disconnect();
    reply->deleteLater();
    if (!ok) co_return std::nullopt;
    co_return std::move(exchange->body);
}

}  // namespace

std::optional<QString> parseTraceCountry(const QByteArray& body) {
    const auto text = decodeStrict(body);
    if (!text) return std::nullopt;
    // The CR LF pair stands first in the pattern so that it counts as one break. With the lines
    // "ip=x" and "loc=DE" the loop skips the first and returns "DE"; "loc=de" would not match.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    static const QRegularExpression loc(QStringLiteral("\\Aloc=([A-Z]{2})\\z"));
    for (const QString& line : text->split(lineBreak)) {
        const auto match = loc.match(line);
        if (match.hasMatch()) return match.captured(1);
    }
    return std::nullopt;
}

std::optional<QString> parseCountryAnswer(const QByteArray& body) {
    const auto text = decodeStrict(body);
    if (!text) return std::nullopt;
    static const QRegularExpression code(QStringLiteral("\\A[A-Z]{2}\\z"));
    if (!code.match(*text).hasMatch()) return std::nullopt;
    return *text;
}

NetworkCountryDetector::NetworkCountryDetector(QObject* parent) : QObject(parent) {}

NetworkCountryDetector::~NetworkCountryDetector() = default;

QCoro::Task<std::optional<QString>> NetworkCountryDetector::detect() {
    // Both addresses are copied before the first suspension, so a later settings change cannot mix
    // old and new values within one detection.
    const QString traceUrl = settings().traceUrl;
    const QString countryUrl = settings().countryUrl;
    QPointer<NetworkCountryDetector> self(this);
    auto code = co_await ask(Endpoint::trace, traceUrl);
    if (code) co_return code;
    // The second ask() is a member call and needs a live object, whereas a code already found is
    // returned either way.
    if (!self) co_return std::nullopt;
    co_return co_await ask(Endpoint::country, countryUrl);
}

QCoro::Task<std::optional<QString>> NetworkCountryDetector::ask(Endpoint endpoint, QString url) {
    QPointer<NetworkCountryDetector> self(this);
    // A fresh client per endpoint, so no connection or proxy choice is
    // shared with anything else; NoProxy overrides the application-wide and
    // system proxy settings.
    auto* client = new QNetworkAccessManager();
    client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    clients_.insert(client);

    std::optional<QString> code;
    try {
        const QUrl parsed(url);
        // An empty or malformed address, or one with another scheme, sends no request and counts
        // as no answer.
        if (parsed.isValid() && (parsed.scheme() == QLatin1String("https") || parsed.scheme() == QLatin1String("http"))) {
            const auto body = co_await fetchBody(client, parsed);
            if (body) code = endpoint == Endpoint::trace ? parseTraceCountry(*body) : parseCountryAnswer(*body);
        }
    } catch (...) {
        code.reset();
    }

    // Every outcome of the attempt arrives here, because exceptions are swallowed above. The
    // client has no parent, so the deleteLater() below is what frees it, even when the detector is
    // already gone.
    if (self) self->clients_.remove(client);
    client->clearConnectionCache();
    client->deleteLater();
    // A well-formed code that the table does not hold counts as no answer, so detect() goes on to
    // the next endpoint.
    if (code && validRoutingCountry(*code)) co_return code;
    co_return std::nullopt;
}

std::unique_ptr<NetworkCountryDetector> createCountryDetector() { return std::make_unique<NetworkCountryDetector>(); }

}  // namespace quorvel
