/*
 * Turns typed text into canonical entries and edits lists of them. normalizeDirectSite() first
 * tries the whole text as an address, then reads it as an HTTP(S) URL, takes out the host and
 * canonicalises that as an address or, label by label, as a domain name. Adding and restoring both
 * go through it, so duplicates are found by plain string comparison. Unusable text is reported as
 * FormatError and a full list as StateError, while an edit that changes nothing returns an empty
 * optional.
 */
#include "routing/policy/direct_sites.h"

#include "common/errors.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <array>

namespace quorvel {

QString directSiteFormatMessage() { return QStringLiteral("Введите домен сайта, ссылку HTTP/HTTPS или IP-адрес."); }
QString directSiteNetworkMessage() {
    return QStringLiteral("Сети с маской, как 192.168.1.0/24, не добавляются: укажите отдельный IP-адрес. Локальная сеть и так открывается без VPN.");
}
QString routingLockedMessage() { return QStringLiteral("Отключите VPN, чтобы изменить маршрутизацию."); }
QString directSitesLimitMessage() { return QStringLiteral("Можно добавить не более 100 адресов."); }
QString directSitesSaveMessage() { return QStringLiteral("Не удалось сохранить список. Повторите попытку."); }

namespace detail {

namespace {

std::optional<QString> canonicalIpv4(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\z"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    QStringList parts;
    for (int i = 1; i <= 4; ++i) {
        const int value = match.captured(i).toInt();
        if (value > 255) return std::nullopt;
        parts << QString::number(value);
    }
    return parts.join(QLatin1Char('.'));
}

std::optional<QString> canonicalIpv6(QString text) {
    if (text.contains(QLatin1Char('%'))) return std::nullopt;
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) text = text.mid(1, text.size() - 2);
    // Only the characters of the standard notation; the address parser
    // would otherwise also accept surrounding spaces.
    static const QRegularExpression allowed(QStringLiteral("\\A[0-9A-Fa-f:.]+\\z"));
    if (!allowed.match(text).hasMatch()) return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::array<int, 8> groups{};
    // Each group joins two bytes, high byte first: 0x20 and 0x01 give 0x2001.
    for (int i = 0; i < 8; ++i) groups[size_t(i)] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

    // The first longest run of at least two zero groups becomes "::".
    int bestStart = -1, bestLength = 0;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 has runs of
    // two at groups 2 and 5, and becomes "2001:db8::1:0:0:1".
    for (int i = 0; i < 8;) {
        if (groups[size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[size_t(j)] == 0) ++j;
        if (j - i >= 2 && j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    auto hex = [&](int from, int to) {
        QStringList parts;
        for (int i = from; i < to; ++i) parts << QString::number(groups[size_t(i)], 16);
        return parts.join(QLatin1Char(':'));
    };
    if (bestStart < 0) return hex(0, 8);
    // Either side may be empty: for ::1 the run starts at 0 with length 7, so the left part is ""
    // and the right part "1".
    return hex(0, bestStart) + QStringLiteral("::") + hex(bestStart + bestLength, 8);
}

// Sets the digit thresholds for the next delta. points must not be zero; the caller passes the
// handled count plus one. For delta 2000, points 10 and not first: 1000, then 1100, which exceeds
// 455, so it is divided by 35 to 31 with k at 36, and the result is 36 + 1116 / 69 = 52.
int adaptBias(quint64 delta, quint64 points, bool first) {
    delta = first ? delta / 700 : delta / 2;
    delta += delta / points;
    int k = 0;
    while (delta > ((36 - 1) * 26) / 2) {
        delta /= 36 - 1;
        k += 36;
    }
    return int(k + (36 * delta) / (delta + 38));
}

// Values 0 to 25 give a to z, and 26 to 35 give 0 to 9; d must stay below 36.
QChar punycodeDigit(quint64 d) { return QLatin1Char(char(d < 26 ? 'a' + d : '0' + (d - 26))); }

}  // namespace

std::optional<QString> canonicalAddress(const QString& text) {
    if (!text.contains(QLatin1Char(':'))) return canonicalIpv4(text);
    return canonicalIpv6(text);
}

// Writes the ASCII characters first, then encodes where each other code point is inserted, in
// ascending order of value. For "bücher" the output starts as "bcher-"; ü is 252, so delta is (252
// - 128) * 6 = 744, plus 1 for the b before it. 745 is written as the digits 10, 21 and 0, "kva",
// giving "bcher-kva".
QString punycode(const QString& label) {
    const QList<uint> input = label.toUcs4();
    QString out;
    for (uint c : input) {
        if (c < 0x80) out += QLatin1Char(char(c));
    }
    const qsizetype basic = out.size();
    qsizetype handled = basic;
    if (basic > 0) out += QLatin1Char('-');

    // Labels are at most 63 code points, so 64-bit arithmetic cannot overflow.
    quint64 n = 128, delta = 0;
    int bias = 72;
    while (handled < input.size()) {
        // Finds the smallest code point not yet written; one exists as long as handled is below
        // the input size.
        quint64 m = std::numeric_limits<quint64>::max();
        for (uint c : input) {
            if (c >= n && c < m) m = c;
        }
        // Each code point value passed over accounts for handled + 1 possible insertion places.
        delta += (m - n) * quint64(handled + 1);
        n = m;
        for (uint c : input) {
            if (c < n) ++delta;
            if (c != n) continue;
            quint64 q = delta;
            for (int k = 36;; k += 36) {
                // The threshold is kept between 1 and 26. With bias 72, k = 36 and k = 72 give 1,
                // and k = 108 gives 26. A remainder below the threshold is the last digit.
                const quint64 t = k <= bias ? 1 : (k >= bias + 26 ? 26 : quint64(k - bias));
                if (q < t) break;
                out += punycodeDigit(t + (q - t) % (36 - t));
                q = (q - t) / (36 - t);
            }
            out += punycodeDigit(q);
            bias = adaptBias(delta, quint64(handled + 1), handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace detail

namespace {

[[noreturn]] void refuse() { throw FormatError(directSiteFormatMessage()); }

// One domain label: letters (with their combining marks) and digits of any
// script and "-", not at either end; a non-ASCII label becomes "xn--" and
// its Punycode.
QString canonicalLabel(const QString& label) {
    if (label.isEmpty() || label.size() > 63) refuse();
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) refuse();
    static const QRegularExpression allowed(QStringLiteral("\\A[\\p{L}\\p{M}\\p{Nd}-]+\\z"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    if (!allowed.match(label).hasMatch()) refuse();
    bool ascii = true;
    for (QChar c : label) ascii = ascii && c.unicode() < 0x80;
    // ASCII labels pass unchanged, including ones already in "xn--" form, so "xn--bcher-kva" and
    // "bücher" yield the same entry.
    if (ascii) return label;
    const QString encoded = QStringLiteral("xn--") + detail::punycode(label);
    // The length is checked again because the encoded form can be longer than the typed label.
    if (encoded.size() > 63) refuse();
    return encoded;
}

}  // namespace

QString normalizeDirectSite(const QString& typed) {
    QString text = typed.trimmed().toLower();
    if (text.isEmpty() || text.size() > 2048) refuse();
    static const QRegularExpression forbidden(QStringLiteral("[\\s\\x{0}-\\x{1f}\\x{7f}\\x{feff}\\\\]"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    if (forbidden.match(text).hasMatch()) refuse();
    // Ideographic and full-width full stops become ordinary dots before the address test, so both
    // addresses and names typed with them are recognised.
    static const QRegularExpression fullStops(QStringLiteral("[\\x{3002}\\x{ff0e}\\x{ff61}]"));
    text.replace(fullStops, QStringLiteral("."));

    if (auto address = detail::canonicalAddress(text)) return *address;
    // A network with a prefix length is not an entry of the list, which
    // holds single addresses; it gets its own reason instead of the general
    // one, since the address part is fine.
    static const QRegularExpression prefix(QStringLiteral("\\A([^/]+)/(\\d{1,3})\\z"));
    if (const auto network = prefix.match(text); network.hasMatch() && detail::canonicalAddress(network.captured(1)))
        throw FormatError(directSiteNetworkMessage());

    const bool hadScheme = text.contains(QLatin1String("://"));
    if (!hadScheme) {
        if (text.startsWith(QLatin1String("*."))) text = text.mid(2);
        text.prepend(QLatin1String("https://"));
    }

    // The host is taken from the text itself: the URL parser would map it
    // through IDNA and read legacy IPv4 forms (octal, fewer than four parts),
    // both of which would change what the user's entry means. The parser
    // still checks everything else with a neutral stand-in for a name host.
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    const QString scheme = text.left(schemeEnd);
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) refuse();
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = text.size();
    for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(stop, authorityStart);
        if (at >= 0 && at < authorityEnd) authorityEnd = at;
    }
    const QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
    if (authority.contains(QLatin1Char('@'))) refuse();  // user information
    QString hostText;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) refuse();
        hostText = authority.left(close + 1);
    } else {
        const qsizetype colon = authority.indexOf(QLatin1Char(':'));
        hostText = colon < 0 ? authority : authority.left(colon);
    }
    if (hostText.isEmpty()) refuse();
    const bool bracketed = hostText.startsWith(QLatin1Char('['));
    const QString checked = text.left(authorityStart) + (bracketed ? hostText : QStringLiteral("host.invalid")) +
                            text.mid(authorityStart + hostText.size());
    const QUrl url(checked);
    if (!url.isValid() || url.scheme() != scheme || !url.userInfo().isEmpty() || url.host().isEmpty()) refuse();
    if (url.port() != -1 && (url.port() < 1 || url.port() > 65535)) refuse();

    // Decoding can bring back capitals, as "%41" becomes "A", hence the second lower-casing.
    QString host = QUrl::fromPercentEncoding(hostText.toUtf8()).toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    // One final dot is dropped, so "example.com." equals "example.com"; a second one leaves an
    // empty label, which is refused.
    if (host.endsWith(QLatin1Char('.'))) host.chop(1);
    if (host.isEmpty()) refuse();

    if (auto address = detail::canonicalAddress(host)) {
        if (hadScheme) return *address;
        // Without a scheme, "10.0.0.0/8" is a network prefix, not a site.
        static const QRegularExpression prefix(QStringLiteral("\\A/[0-9]+\\z"));
        if (prefix.match(url.path(QUrl::FullyDecoded)).hasMatch()) refuse();
        return *address;
    }
    static const QRegularExpression digitsAndDots(QStringLiteral("\\A[0-9.]+\\z"));
    if (digitsAndDots.match(host).hasMatch()) refuse();

    const QStringList labels = host.split(QLatin1Char('.'));
    if (labels.size() < 2 && host != QLatin1String("localhost")) refuse();
    QStringList canonical;
    for (const QString& label : labels) canonical << canonicalLabel(label);
    const QString name = canonical.join(QLatin1Char('.'));
    // The limit applies to the encoded name, after its labels have been converted.
    if (name.size() > 253) refuse();
    return name;
}

std::optional<QString> directSiteCidr(const QString& entry) {
    const auto address = detail::canonicalAddress(entry);
    if (!address) return std::nullopt;
    // In canonical form only IPv6 contains a colon, so that is enough to choose the prefix length.
    return *address + (address->contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32"));
}

QStringList restoreDirectSites(const Json& stored) {
    QStringList sites;
    if (!stored.is_array()) return sites;
    // The cap counts elements read, not entries kept: if 10 of the first 100 are unusable, element
    // 101 is still not read.
    const size_t count = std::min<size_t>(stored.size(), kMaxDirectSites);
    for (size_t i = 0; i < count; ++i) {
        const Json& element = stored[i];
        if (!element.is_string()) continue;
        try {
            const QString entry = normalizeDirectSite(jsonText(element));
            if (!sites.contains(entry)) sites << entry;
        } catch (const FormatError&) {
        }
    }
    return sites;
}

std::optional<QStringList> addDirectSiteTo(const QStringList& list, const QString& text) {
    const QString entry = normalizeDirectSite(text);
    // The duplicate check comes before the limit, so repeating an entry of a full list reports no
    // change instead of throwing.
    if (list.contains(entry)) return std::nullopt;
    if (list.size() >= kMaxDirectSites) throw StateError(directSitesLimitMessage());
    QStringList next = list;
    next << entry;
    return next;
}

std::optional<QStringList> removeDirectSiteFrom(const QStringList& list, const QString& entry) {
    if (!list.contains(entry)) return std::nullopt;
    QStringList next = list;
    next.removeAll(entry);
    return next;
}

}  // namespace quorvel
