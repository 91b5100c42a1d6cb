/*
 * Gives the screens a country name for the active routing mode and decides whether a stored
 * country detection is recent enough to reuse.
 */
#include "routing/policy/routing_policy.h"

#include "common/timing.h"
#include "routing/policy/country_table.h"

namespace quorvel {

QString countryDetectionFailedMessage() {
    return QStringLiteral(
        "Не удалось определить страну сети. Выберите страну вручную или режим «Весь трафик через VPN».");
}

QString routingCountryLabel(RoutingMode mode, const QString& routingCountry,
                            const std::optional<QString>& detectedCountry, const QString& language) {
    switch (mode) {
    case RoutingMode::manual:
        return routingCountryName(routingCountry, language);
    case RoutingMode::automatic:
        return detectedCountry ? routingCountryName(*detectedCountry, language) : QString();
    case RoutingMode::full:
        break;
    }
    return {};
}

// The age is taken in microseconds and the limit is exclusive: with a countryReuse count of 60000,
// an age of 59,999,999 passes and 60,000,000 does not. The cast to qint64 comes before the
// multiplication, so the product is formed in 64 bits.
bool countryDetectionFresh(const std::optional<QString>& detectedCountry,
                           const std::optional<Timestamp>& detectedAt, const Timestamp& at) {
    if (!detectedCountry || !detectedAt) return false;
    const qint64 ageMicros = at.micros() - detectedAt->micros();
    return ageMicros >= 0 && ageMicros < qint64(timing().countryReuse.count()) * 1000;
}

}  // namespace quorvel
