#pragma once

#include <QStringView>
#include <algorithm>
#include <QtGlobal>
#include <optional>
#include <string>

namespace quorvel::singbox_internal {

// A whole number in decimal digits with an optional leading sign, after
// trimming; none for anything else or for a value outside the 64-bit range.
std::optional<qint64> readWholeNumber(QStringView text);

// The text as UTF-8 for a JSON value.
std::string utf8String(QStringView text);

// Position of the first `c` at or after `from`, -1 when none. A plain loop
// the compiler inlines; the library's search has a fixed cost per call that
// dominates on the short texts of a link.
inline qsizetype findChar(QStringView text, char16_t c, qsizetype from = 0) {
    const char16_t* begin = text.utf16();
    const char16_t* end = begin + text.size();
    const char16_t* found = std::find(begin + from, end, c);
    return found == end ? -1 : qsizetype(found - begin);
}

// Position of the first "://", -1 when none.
inline qsizetype findSchemeSeparator(QStringView text) {
    for (qsizetype colon = findChar(text, u':'); colon >= 0; colon = findChar(text, u':', colon + 1)) {
        if (colon + 2 < text.size() && text[colon + 1] == u'/' && text[colon + 2] == u'/') return colon;
    }
    return -1;
}

// True for a non-empty text of ASCII digits only.
bool isAsciiDigits(QStringView text);

}  // namespace quorvel::singbox_internal
