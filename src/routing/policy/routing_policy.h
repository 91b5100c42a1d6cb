#pragma once

#include "app/models/server_profile.h"
#include "common/time.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace quorvel {

// What the engine splits off for one connection: the routing country (none
// in full mode) and a copy of the user's direct sites. Immutable.
class RoutingPolicy {
public:
    RoutingPolicy(std::optional<QString> country, QStringList directSites)
        : country_(std::move(country)), directSites_(std::move(directSites)) {}

    const std::optional<QString>& country() const { return country_; }
    const QStringList& directSites() const { return directSites_; }

    friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;

private:
    std::optional<QString> country_;
    QStringList directSites_;
};

// The message of a failed network-country detection, also the state error
// of a connection attempt in automatic mode without a country.
QString countryDetectionFailedMessage();

// The routing country for the screens: in manual mode the name of the chosen
// country, in automatic mode the name of the detected country when there is
// one, otherwise "". Names are in the given interface language.
QString routingCountryLabel(RoutingMode mode, const QString& routingCountry,
                            const std::optional<QString>& detectedCountry, const QString& language);

// True when a stored detection may be reused instead of asking the network
// again: a country is stored, its time is set and it is at least 0 and less
// than timing().countryReuse before `at` (a detection "from the future",
// after a clock change, is not reused).
bool countryDetectionFresh(const std::optional<QString>& detectedCountry,
                           const std::optional<Timestamp>& detectedAt, const Timestamp& at);

}  // namespace quorvel
