/*
 * Turns JSON from the service into optional C++ values, checks the form of tokens and subscription
 * URLs, and formats order states and amounts for display. The readers that take a key treat a
 * non-object, a missing key and an unfitting type alike, with an empty result or false instead of
 * an exception. Callers can therefore pass an answer in without testing it first. No state is
 * shared apart from the constant patterns, which are built on first use.
 */
#include "account/controller/account_values.h"

#include <QRegularExpression>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <limits>

namespace quorvel::account {

// The text "true" and the number 1 count as false: get<bool>() throws for another type, so the
// type is tested first.
bool flag(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool flag(const std::optional<Json>& object, const char* key) { return object && flag(*object, key); }

std::optional<qint64> wholeNumber(const Json& value) {
    // is_number_integer() also holds for unsigned values. They are left to the next branch, where
    // a value above the signed range is clamped instead of wrapping to a negative one.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<quint64>();
        return v > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
    }
    if (value.is_number_float()) {
        // Cuts towards zero: 12.9 gives 12 and -12.9 gives -12.
        const double v = std::trunc(value.get<double>());
        // NaN and infinity survive trunc, and casting them to an integer is undefined.
        if (!std::isfinite(v)) return std::nullopt;
        // The bound lies a little below 2^63 (about 9.223e18), which keeps the cast below in
        // range.
        if (v >= 9.2e18) return std::numeric_limits<qint64>::max();
        if (v <= -9.2e18) return std::numeric_limits<qint64>::min();
        return qint64(v);
    }
    return std::nullopt;
}

std::optional<qint64> wholeNumber(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return wholeNumber(*it);
}

std::optional<QString> textOf(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return toQ(it->get_ref<const std::string&>());
}

qsizetype characterCount(const QString& text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is two UTF-16 units but one character, so "a" plus an emoji has size 3
        // and count 2. A lone surrogate counts as one.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

bool isSessionToken(const QString& text) {
    // \z rather than $, which would also accept a line break at the end.
    static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9_-]{54}\\z"));
    return form.match(text).hasMatch();
}

bool isSharingToken(const QString& text) {
    static const QRegularExpression form(QStringLiteral("\\A[0-9a-f]{32}\\.[0-9a-f]{64}\\z"));
    return form.match(text).hasMatch();
}

bool isIssuedSubscriptionUrl(const QString& url, const QString& serviceBase) {
    // Each text starts with an empty base, so without the first test a bare path would pass.
    if (serviceBase.isEmpty() || !url.startsWith(serviceBase)) return false;
    static const QRegularExpression rest(QStringLiteral("\\A/sub/d/[0-9a-f]{32}\\.[0-9a-f]{64}\\z"));
    // The rest has to begin with "/", so a base with a trailing slash does not match, nor does a
    // longer host name that merely starts with the base.
    return rest.match(url.mid(serviceBase.size())).hasMatch();
}

QVariant toVariant(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        QVariantMap map;
        for (auto it = value.begin(); it != value.end(); ++it) map.insert(toQ(it.key()), toVariant(it.value()));
        return map;
    }
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(qsizetype(value.size()));
        // toVariant returns a QVariant, so an inner array is appended as one element: [1,[2,3]]
        // becomes a list of two.
        for (const Json& item : value) list << toVariant(item);
        return list;
    }
    case Json::value_t::string: return toQ(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue(value.get<qint64>());
    case Json::value_t::number_unsigned: return QVariant::fromValue(value.get<quint64>());
    case Json::value_t::number_float: return value.get<double>();
    default: return QVariant();
    }
}

QVariant toVariant(const std::optional<Json>& value) { return value ? toVariant(*value) : QVariant(); }

QString orderStateText(const QString& state) {
    if (state == QLatin1String("paid")) return QStringLiteral("Подписка активирована");
    if (state == QLatin1String("funded")) return QStringLiteral("Платёж подтверждён. Активируем подписку…");
    if (state == QLatin1String("awaiting_payment")) return QStringLiteral("Ожидаем оплату");
    // Also reached by unknown states, so a new state that is not final needs its own line above.
    return QStringLiteral("Заказ завершён");
}

QString priceText(qint64 units) {
    // Rounded down, also below zero.
    qint64 whole = units / 1000000;
    // Division cuts towards zero: -1500000 gives -1 and is lowered to -2, while -2000000 has no
    // remainder and stays -2.
    if (units < 0 && units % 1000000 != 0) --whole;
    return QString::number(whole) + QStringLiteral(" USDT");
}

QString amountText(qint64 units) {
    const bool negative = units < 0;
    // Negated as unsigned, because the smallest qint64 has no positive counterpart.
    const quint64 magnitude = negative ? quint64(0) - quint64(units) : quint64(units);
    // The sign is written separately, as it would be lost when the whole part is 0: -50000 gives
    // "-0.050000".
    return (negative ? QStringLiteral("-") : QString()) + QString::number(magnitude / 1000000) + QLatin1Char('.') +
           QStringLiteral("%1").arg(magnitude % 1000000, 6, 10, QLatin1Char('0'));
}

}  // namespace quorvel::account
