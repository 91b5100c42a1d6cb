/*
 * Turns UTF-16 text into whole numbers and UTF-8 strings; the number reader first applies the
 * ASCII digit test, so its loop can take every character as 0 to 9.
 */
#include "singbox/text_numbers.h"

#include <QByteArray>

#include <limits>

namespace quorvel::singbox_internal {

std::optional<qint64> readWholeNumber(QStringView text) {
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    // A sign alone leaves an empty text here and gives none.
    if (!isAsciiDigits(text)) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (QChar c : text) {
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, as signed overflow is undefined. At -922337203685477580 a
        // digit 8 passes and gives the lowest value; for 9 the limit is -922337203685477579, so it
        // is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::string utf8String(QStringView text) {
    // Most texts of a link are ASCII: copy them without an intermediate
    // byte array.
    std::string out(size_t(text.size()), '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x80) {
            // One character beyond ASCII discards the partial copy and converts the whole text.
            const QByteArray bytes = text.toUtf8();
            return std::string(bytes.constData(), size_t(bytes.size()));
        }
        out[size_t(i)] = char(c);
    }
    return out;
}

bool isAsciiDigits(QStringView text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c.unicode() < u'0' || c.unicode() > u'9') return false;
    return true;
}

}  // namespace quorvel::singbox_internal
