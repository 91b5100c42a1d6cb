#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::srs {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network byte order. Every
// IPv4 address orders before every IPv6 address, as in the rule-set format.
struct IpAddress {
    std::uint8_t size = 4;                // 4 or 16
    std::array<std::uint8_t, 16> bytes{}; // the first `size` bytes are used; the rest stay 0

    static std::optional<IpAddress> parse(QStringView text);
    static IpAddress fromV4(std::uint32_t value);
    QString toString() const;
    bool isV4() const { return size == 4; }
    int bits() const { return size * 8; }

    // The next address of the same family; none after the last one.
    std::optional<IpAddress> next() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An inclusive range of addresses of one family.
struct IpRange {
    IpAddress first;
    IpAddress last;

    // "a.b.c.d/n", "x::/n" or a bare address (a /32 or /128). Host bits
    // under the prefix are ignored, as the core does.
    static std::optional<IpRange> parseCidr(QStringView text);
    // Both ends of the same family, first <= last.
    bool valid() const { return first.size == last.size && (first.size == 4 || first.size == 16) && first <= last; }

    friend bool operator==(const IpRange&, const IpRange&) = default;
};

// Sorts ranges (IPv4 before IPv6, by start) and merges overlapping and
// adjacent ones: the normal form the rule-set format stores.
std::vector<IpRange> normalizeRanges(std::vector<IpRange> ranges);

// The smallest list of CIDR prefixes that covers exactly the given ranges.
QStringList rangesToCidrs(const std::vector<IpRange>& ranges);

}  // namespace quorvel::srs
