#pragma once

#include "ip_set.h"
#include "srs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <stdexcept>
#include <vector>

// Inputs of the routing rule sets: the pinned IP-to-country data set, the
// country list and the curated site lists kept under data/ in the source
// tree, and the writing of the packaged routing folder from them.
namespace quorvel::rulesets {

class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Countries that carry a site rule set besides their network rule set, in
// the order their files are listed.
const QStringList& siteListCountries();

// Reads a data file that may be xz-compressed (by its ".xz" name).
QByteArray readDataFile(const QString& path);

// The country codes of data/countries.txt in file order ("#" starts a comment).
QStringList parseCountryList(const QByteArray& text);

// One row of the IP-to-country data set ("start,end,CC").
struct CountryRange {
    srs::IpRange range;
    QString country;
};
// Parses the data set's CSV text; throws SourceError naming the line of a
// malformed row.
std::vector<CountryRange> parseCountryCsv(const QByteArray& text);

// The data set as described by data/geoip/source.json: every CSV file named
// there, decompressed, checked against its pinned SHA-256, and parsed.
std::vector<CountryRange> loadPinnedCountryData(const QString& dataDir);

// Each country's normalised ranges (IPv4 first), from the rows.
std::map<QString, std::vector<srs::IpRange>> rangesByCountry(const std::vector<CountryRange>& rows);

// A curated site list: plain lines are domain suffixes; in the optional
// companion list, "full:" gives exact names, "keyword:" substrings and
// "regexp:" patterns. "#" lines and blank lines are skipped.
struct SiteList {
    QStringList suffixes;
    QStringList exact;
    QStringList keywords;
    QStringList regexes;
};
SiteList parseSiteList(const QByteArray& suffixText, const QByteArray& otherText);

// The network rule set of one country (no rules when it has no ranges).
srs::RuleSet networkRuleSet(const std::vector<srs::IpRange>& ranges);
// The site rule set of one list (no rules when the list is empty).
srs::RuleSet siteRuleSet(const SiteList& list);

// Writes the packaged routing folder: geoip/<code>.srs for every country,
// geosite/<code>.srs for the site-list countries, and manifest.json; returns
// the lowercase hexadecimal SHA-256 of the manifest's bytes (the pin).
QString writeRoutingFolder(const QString& dataDir, const QString& outDir);

// The C++ header that carries the pin.
QByteArray pinHeader(const QString& pin);

// Writes bytes to a file whole, through a temporary file renamed into place.
void writeFileWhole(const QString& path, const QByteArray& bytes);

}  // namespace quorvel::rulesets
