/*
 * Decides whether a text is an IP address, a domain name or a CIDR range, by pattern for IPv4 and
 * domains and by character checks plus Qt's address parser for IPv6. The domain and CIDR tests
 * build on the IP tests, and normalizing relies on the CIDR test having passed. The predicates
 * don't trim their input; normalizing does so first.
 */
#include "singbox/validators.h"

#include "singbox/text_numbers.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace quorvel {

namespace {

bool matches(const QRegularExpression& re, QStringView text) { return re.match(text).hasMatch(); }

}  // namespace

bool SingBoxValidators::isIpv4(QStringView text) {
    static const QRegularExpression re(
        QStringLiteral(R"(\A((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\z)"));
    if (text.size() > 15) return false;
    return matches(re, text);
}

bool SingBoxValidators::isIpv6(QStringView text) {
    const qsizetype zone = text.indexOf(u'%');
    // "fe80::1%eth0" is judged as "fe80::1"; what follows the "%" is not checked.
    if (zone >= 0) text = text.left(zone);
    if (text.isEmpty() || !text.contains(u':')) return false;
    // The longest standard form is eight groups of four digits, or six
    // groups and a dotted IPv4 tail: 45 characters.
    if (text.size() > 45) return false;
    // The address parser forgives surrounding whitespace; the standard
    // notation has only hexadecimal digits, ":" and ".".
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F') || u == u':' ||
                        u == u'.';
        if (!ok) return false;
    }
    QHostAddress address;
    if (!address.setAddress(text.toString())) return false;
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool SingBoxValidators::isIp(QStringView text) { return isIpv4(text) || isIpv6(text); }

bool SingBoxValidators::isDomain(QStringView text) {
    static const QRegularExpression re(QStringLiteral(
        R"(\A(?=.{1,253}\z)(\*\.)?([a-zA-Z0-9_]([a-zA-Z0-9_-]{0,61}[a-zA-Z0-9_])?\.)*[a-zA-Z0-9_]([a-zA-Z0-9_-]{0,61}[a-zA-Z0-9_])?\.?\z)"));
    if (text.isEmpty() || text.size() > 253) return false;
    return matches(re, text) && !isIp(text);
}

bool SingBoxValidators::isCidr(QStringView text) {
    const qsizetype slash = text.indexOf(u'/');
    if (slash < 0) return isIp(text);
    const QStringView address = text.left(slash);
    // Split at the first slash: an empty prefix or a second slash leaves something that is not a
    // number, and the text is refused.
    const auto prefix = singbox_internal::readWholeNumber(text.mid(slash + 1));
    if (!prefix) return false;
    if (isIpv4(address)) return *prefix >= 0 && *prefix <= 32;
    if (isIpv6(address)) return *prefix >= 0 && *prefix <= 128;
    return false;
}

std::optional<QString> SingBoxValidators::normalizeCidr(QStringView text) {
    text = text.trimmed();
    if (!isCidr(text)) return std::nullopt;
    if (text.contains(u'/')) return text.toString();
    if (isIpv4(text)) return text.toString() + QStringLiteral("/32");
    // Having passed isCidr without a slash or an IPv4 form, the text can only be IPv6.
    return text.toString() + QStringLiteral("/128");
}

}  // namespace quorvel
