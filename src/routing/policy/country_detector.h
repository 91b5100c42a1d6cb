#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quorvel {

// Finds the country of the network the computer is on.
class CountryDetector {
public:
    virtual ~CountryDetector() = default;
    // A code of the country table, or none. Never throws.
    virtual QCoro::Task<std::optional<QString>> detect() = 0;
};

// Asks two public endpoints in turn, each through a fresh direct HTTP client
// (system and application proxies are ignored): the trace endpoint
// (settings().traceUrl, lines key=value with loc=<code>), then the country
// endpoint (settings().countryUrl, the bare code). The first answer that is
// a code of the country table wins. Each exchange is limited by
// timing().countryConnect for the connection and timing().countryExchange
// as a whole; answers over kMaxCountryResponse bytes, redirects and statuses
// other than 200 count as failures. No cache: reuse is the caller's.
//
// The detector must outlive the detections it runs.
class NetworkCountryDetector : public QObject, public CountryDetector {
    Q_OBJECT
public:
    explicit NetworkCountryDetector(QObject* parent = nullptr);
    ~NetworkCountryDetector() override;

    QCoro::Task<std::optional<QString>> detect() override;

    // HTTP clients of attempts that are still running.
    int openClientCount() const { return int(clients_.size()); }

private:
    enum class Endpoint { trace, country };
    QCoro::Task<std::optional<QString>> ask(Endpoint endpoint, QString url);

    QSet<QNetworkAccessManager*> clients_;
};

std::unique_ptr<NetworkCountryDetector> createCountryDetector();

inline constexpr qsizetype kMaxCountryResponse = 16384;

// The code in a trace answer: the two letters of the first line that is
// exactly "loc=" and two upper-case ASCII letters. None for invalid UTF-8
// or when no line matches. The code is not checked against the table.
std::optional<QString> parseTraceCountry(const QByteArray& body);
// The code in a country answer: the whole trimmed text must be two
// upper-case ASCII letters. None otherwise, and for invalid UTF-8.
std::optional<QString> parseCountryAnswer(const QByteArray& body);

}  // namespace quorvel
