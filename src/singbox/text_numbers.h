#pragma once

#include <QStringView>
#include <QtGlobal>
#include <optional>

namespace quorvel::singbox_internal {

// A whole number in decimal digits with an optional leading sign, after
// trimming; none for anything else or for a value outside the 64-bit range.
std::optional<qint64> readWholeNumber(QStringView text);

// True for a non-empty text of ASCII digits only.
bool isAsciiDigits(QStringView text);

}  // namespace quorvel::singbox_internal
