/*
 * Does address arithmetic for IPv4 and IPv6 alike on bytes in network order, so one set of
 * routines serves both families. Text is parsed into addresses and ranges, ranges are sorted and
 * merged, and ranges are split back into CIDR blocks. Merging and splitting both step past the end
 * of a range with next(), whose empty result marks the end of a family.
 */
#include "ip_set.h"

#include <QHostAddress>
#include <algorithm>

namespace quorvel::srs {

std::optional<IpAddress> IpAddress::parse(QStringView text) {
    // An IPv6 zone such as in "fe80::1%eth0" is refused, because IpAddress has no place to keep
    // it.
    if (text.isEmpty() || text.contains(u'%')) return std::nullopt;
    if (!text.contains(u':')) {
        // Four decimal numbers only: QHostAddress would also read "1.2.3",
        // hexadecimal and octal parts as other addresses.
        const auto parts = text.split(u'.');
        if (parts.size() != 4) return std::nullopt;
        std::uint32_t value = 0;
        for (QStringView part : parts) {
            // Three digits at most keep toInt from overflowing. Leading zeros are allowed and read
            // as decimal, so "010" is 10.
            if (part.isEmpty() || part.size() > 3) return std::nullopt;
            for (QChar c : part) {
                if (c < u'0' || c > u'9') return std::nullopt;
            }
            const int number = part.toInt();
            if (number > 255) return std::nullopt;
            value = value << 8 | std::uint32_t(number);
        }
        return fromV4(value);
    }
    QHostAddress host;
    if (!host.setAddress(text.toString())) return std::nullopt;
    IpAddress out;
    if (host.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    const Q_IPV6ADDR v6 = host.toIPv6Address();
    out.size = 16;
    std::copy(std::begin(v6.c), std::end(v6.c), out.bytes.begin());
    return out;
}

IpAddress IpAddress::fromV4(std::uint32_t value) {
    IpAddress out;
    out.size = 4;
    out.bytes[0] = std::uint8_t(value >> 24);
    out.bytes[1] = std::uint8_t(value >> 16);
    out.bytes[2] = std::uint8_t(value >> 8);
    out.bytes[3] = std::uint8_t(value);
    return out;
}

QString IpAddress::toString() const {
    if (size == 4) {
        return QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]).toString();
    }
    Q_IPV6ADDR v6;
    std::copy(bytes.begin(), bytes.end(), std::begin(v6.c));
    return QHostAddress(v6).toString();
}

std::optional<IpAddress> IpAddress::next() const {
    IpAddress out = *this;
    for (int i = size - 1; i >= 0; --i) {
        if (++out.bytes[size_t(i)] != 0) return out;
    }
    return std::nullopt;  // wrapped around: this was the family's last address
}

namespace {

// The address with the bits after `prefix` all cleared (or all set).
IpAddress withHostBits(IpAddress address, int prefix, bool set) {
    for (int bit = prefix; bit < address.bits(); ++bit) {
        // Bit 0 is the highest bit of the first byte. Bit 20, for example, is in byte 2 with mask
        // 0x80 >> 4 = 0x08.
        const auto mask = std::uint8_t(0x80u >> (bit % 8));
        if (set) {
            address.bytes[size_t(bit / 8)] |= mask;
        } else {
            address.bytes[size_t(bit / 8)] &= std::uint8_t(~mask);
        }
    }
    return address;
}

// Number of trailing zero bits of the address (its alignment).
int trailingZeroBits(const IpAddress& address) {
    int count = 0;
    for (int i = address.size - 1; i >= 0; --i) {
        const std::uint8_t b = address.bytes[size_t(i)];
        if (b == 0) {
            count += 8;
            continue;
        }
        for (int bit = 0; bit < 8 && !(b & (1u << bit)); ++bit) ++count;
        break;
    }
    return count;
}

}  // namespace

std::optional<IpRange> IpRange::parseCidr(QStringView text) {
    const qsizetype slash = text.indexOf(u'/');
    const auto address = IpAddress::parse(slash < 0 ? text : text.left(slash));
    if (!address) return std::nullopt;
    int prefix = address->bits();
    if (slash >= 0) {
        const QStringView bitsText = text.mid(slash + 1);
        bool ok = false;
        prefix = bitsText.toInt(&ok);
        // toInt would accept a sign, so the first character must be a digit and "/+8" is refused.
        if (!ok || bitsText.isEmpty() || !bitsText.front().isDigit() || prefix < 0 || prefix > address->bits()) {
            return std::nullopt;
        }
    }
    return IpRange{withHostBits(*address, prefix, false), withHostBits(*address, prefix, true)};
}

std::vector<IpRange> normalizeRanges(std::vector<IpRange> ranges) {
    // With starts in order, each range needs comparing only with the last one kept.
    std::sort(ranges.begin(), ranges.end(), [](const IpRange& a, const IpRange& b) { return a.first < b.first; });
    std::vector<IpRange> out;
    out.reserve(ranges.size());
    for (const IpRange& range : ranges) {
        if (!out.empty() && out.back().last.size == range.first.size) {
            IpRange& previous = out.back();
            const auto after = previous.last.next();
            if (!after || range.first <= *after) {  // overlapping or adjacent
                // A range contained in the previous one must not shorten it.
                if (previous.last < range.last) previous.last = range.last;
                continue;
            }
        }
        out.push_back(range);
    }
    return out;
}

QStringList rangesToCidrs(const std::vector<IpRange>& ranges) {
    QStringList out;
    for (const IpRange& range : ranges) {
        IpAddress start = range.first;
        while (true) {
            // The largest aligned block at `start` that does not pass `last`.
            int hostBits = std::min(trailingZeroBits(start), start.bits());
            while (hostBits > 0 && withHostBits(start, start.bits() - hostBits, true) > range.last) --hostBits;
            const IpAddress end = withHostBits(start, start.bits() - hostBits, true);
            out << start.toString() + u'/' + QString::number(start.bits() - hostBits);
            // Leaving here first means next() is only called below the range's last address, so it
            // has a value even for ranges ending at 255.255.255.255.
            if (end >= range.last) break;
            start = *end.next();
        }
    }
    return out;
}

}  // namespace quorvel::srs
