#pragma once

// Reading the service's JSON objects the way the account screens and
// controllers need them, and the display texts of orders and amounts.

#include "common/json.h"

#include <QString>
#include <QVariant>
#include <optional>

namespace quorvel::account {

// True only when the object has the key and its value is exactly `true`.
bool flag(const Json& object, const char* key);
bool flag(const std::optional<Json>& object, const char* key);

// A number as whole units (a fraction is cut off); none for a missing key or
// a value that is not a number. Values beyond the 64-bit range are clamped.
std::optional<qint64> wholeNumber(const Json& value);
std::optional<qint64> wholeNumber(const Json& object, const char* key);

// The text value of a key; none when missing or not a text.
std::optional<QString> textOf(const Json& object, const char* key);

// Number of characters (code points) of a text.
qsizetype characterCount(const QString& text);

// 54 characters of A-Z, a-z, 0-9, "_" and "-".
bool isSessionToken(const QString& text);
// 32 lowercase hexadecimal digits, ".", 64 lowercase hexadecimal digits.
bool isSharingToken(const QString& text);
// The service base URL, "/sub/d/", 32 and 64 lowercase hexadecimal digits
// joined by ".", and nothing else.
bool isIssuedSubscriptionUrl(const QString& url, const QString& serviceBase);

// The JSON value as QVariant for the screens (objects become maps, arrays
// lists, null an invalid QVariant).
QVariant toVariant(const Json& value);
QVariant toVariant(const std::optional<Json>& value);

// Display texts of an order state ("paid", "funded", "awaiting_payment",
// anything else).
QString orderStateText(const QString& state);
// "price_units" as whole USDT, rounded down: "12 USDT".
QString priceText(qint64 units);
// "amount_units" with exactly six decimals: "12.500000".
QString amountText(qint64 units);

}  // namespace quorvel::account
