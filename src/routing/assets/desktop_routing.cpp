/*
 * Derives the country's domain list and splits the direct sites by whether directSiteCidr yields a
 * network, so each entry lands in exactly one of directCidrs and directDomains, with order and
 * repeats kept.
 */
#include "routing/assets/desktop_routing.h"

#include "routing/policy/country_table.h"
#include "routing/policy/direct_sites.h"

namespace quorvel {

QStringList DesktopRouting::domains() const { return country ? countryDomains(*country) : QStringList(); }

QStringList DesktopRouting::directCidrs() const {
    QStringList out;
    for (const QString& site : directSites) {
        if (const auto cidr = directSiteCidr(site)) out << *cidr;
    }
    return out;
}

QStringList DesktopRouting::directDomains() const {
    QStringList out;
    for (const QString& site : directSites) {
        if (!directSiteCidr(site)) out << site;
    }
    return out;
}

}  // namespace quorvel
