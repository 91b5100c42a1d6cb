#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace quorvel {

// The prepared routing inputs of one connection attempt: produced whole by
// prepareDesktopRouting (routing/assets/routing_assets.h) and handed by the
// engine to the core configuration builder, which only reads it.
struct DesktopRouting {
    // The routing country of the policy (upper-case code), none in full mode.
    std::optional<QString> country;
    // Path of the copied network rule set ("geoip") of the country; none
    // without a country.
    std::optional<QString> networksRuleSet;
    // Path of the copied site rule set ("geosite"); only for RU, IR, PT, TM
    // and CN.
    std::optional<QString> sitesRuleSet;
    // IP address of the DNS server for direct resolution.
    QString dnsServer;
    // True when no plain DNS server answered: the core then reaches
    // dnsServer over DNS over HTTPS instead of UDP.
    bool dnsOverHttps = false;
    // The network has working native IPv6 (true when it was not probed).
    bool nativeIpv6 = true;
    // Copy of the user's direct sites (canonical domains and addresses).
    QStringList directSites;

    // countryDomains of the country, or an empty list without a country.
    QStringList domains() const;
    // For each direct site in order, its network (address/32 or
    // address/128); domain names are left out.
    QStringList directCidrs() const;
    // The direct sites that are domain names, in order.
    QStringList directDomains() const;

    friend bool operator==(const DesktopRouting&, const DesktopRouting&) = default;
};

}  // namespace quorvel
