#pragma once

#include "ip_set.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <stdexcept>
#include <vector>

// Reader and writer of the proxy core's binary rule-set files (".srs"): the
// magic "SRS", a format version byte, then one zlib stream holding the rules.
namespace quorvel::srs {

// The version our writer puts in the header: readable by every core from
// 1.10 on, with the compact domain-suffix encoding.
inline constexpr std::uint8_t kWriteVersion = 2;
// The highest version byte the core of our generation accepts.
inline constexpr std::uint8_t kMaxReadVersion = 4;

// A file that is not a well-formed rule set.
class RuleSetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One headless rule: either a default rule (a set of match items) or a
// logical rule over sub-rules. Items that are empty are not written.
struct Rule {
    enum class Kind { Default, Logical };
    enum class Mode { And, Or };

    Kind kind = Kind::Default;
    bool invert = false;

    // Default rule items.
    QList<std::uint16_t> queryType;
    QStringList network;
    QStringList domain;         // exact names
    QStringList domainSuffix;   // "x" matches x and every *.x; ".x" only *.x
    QStringList domainKeyword;
    QStringList domainRegex;
    std::vector<IpRange> sourceIpCidr;  // normalised ranges
    std::vector<IpRange> ipCidr;        // normalised ranges
    QList<std::uint16_t> sourcePort;
    QStringList sourcePortRange;
    QList<std::uint16_t> port;
    QStringList portRange;
    QStringList processName;
    QStringList processPath;
    QStringList processPathRegex;
    QStringList packageName;
    QList<std::uint8_t> networkType;
    bool networkIsExpensive = false;
    bool networkIsConstrained = false;
    QStringList wifiSsid;
    QStringList wifiBssid;
    // Item codes that were read but are not kept (AdGuard rules, interface
    // addresses); a writer never produces them.
    QList<std::uint8_t> skippedItems;

    // Logical rule.
    Mode mode = Mode::Or;
    std::vector<Rule> rules;

    bool hasItems() const;
    friend bool operator==(const Rule&, const Rule&) = default;
};

struct RuleSet {
    std::uint8_t version = kWriteVersion;
    std::vector<Rule> rules;
    // Bytes left in the body after the last rule (the core ignores them; a
    // clean file has none). Not written.
    qsizetype trailingBytes = 0;
    friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

// The uncompressed body (rule count and rules). Domain and suffix lists may
// hold duplicates; ranges are normalised here. Throws RuleSetError for an
// item that cannot be written (an empty default rule would match
// everything, so it is refused).
QByteArray encodeBody(const std::vector<Rule>& rules, std::uint8_t version = kWriteVersion);
// A whole file: magic, version byte, zlib stream (level 9).
QByteArray writeRuleSet(const RuleSet& ruleSet);

// Parses a whole file as the core does. Throws RuleSetError with a short
// English reason for a wrong magic, an unsupported version, a damaged zlib
// stream (including a wrong checksum), or a truncated or malformed body.
RuleSet readRuleSet(QByteArrayView file);
// Parses an uncompressed body.
std::vector<Rule> decodeBody(QByteArrayView body);

// Reverses a domain by code point (each character keeps its UTF-8 bytes), as
// the domain trie stores keys.
QByteArray reversedDomainKey(const QString& text);

}  // namespace quorvel::srs
