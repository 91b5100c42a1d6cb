// The forms the account checks (session and sharing tokens, the issued
// subscription link), number reading and the display texts of orders.
#include "account/controller/account_values.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::account;

// Pins down the plain functions that turn service data into verdicts, numbers and texts, with no
// account, network or fixture behind them. The tests hand literal input straight to the functions
// and share no state, so their order does not matter. The form checks start from one good value
// and bend it a little at a time, so a failure points at the rule that was lost.
TEST(AccountValues, IssuedSubscriptionLinkForm) {
    const QString base = QStringLiteral("https://api.quorvel.test");
    const QString device = QString(32, 'a');
    const QString secret = QStringLiteral("0123456789abcdef").repeated(4);
    // The second part is 16 hex digits repeated four times, 64 characters, after a first part of
    // 32 and a dot.
    const QString good = base + QStringLiteral("/sub/d/") + device + QLatin1Char('.') + secret;
    EXPECT_TRUE(isIssuedSubscriptionUrl(good, base));
    // Apart from the empty one, each entry bends the good link in one place, so no other rule can
    // be the one that refuses it. The two that continue the host, with more name or with a port,
    // still begin with the whole base: comparing just the start of the address would not be enough
    // to refuse them.
    const QString bad[] = {
        good + QStringLiteral("/"),
        good + QStringLiteral("?a=1"),
        good + QStringLiteral("#x"),
        good + QStringLiteral("\n"),
        base + QStringLiteral("/sub/d/") + device.toUpper() + QLatin1Char('.') + secret,
        base + QStringLiteral("/sub/d/") + device + QLatin1Char('.') + secret.left(63),
        base + QStringLiteral("/sub/d/") + device + QLatin1Char('.') + secret + QLatin1Char('0'),
        base + QStringLiteral("/sub/d/") + device + secret,
        base + QStringLiteral("/sub/x/") + device + QLatin1Char('.') + secret,
        base + QStringLiteral(".evil.example/sub/d/") + device + QLatin1Char('.') + secret,
        base + QStringLiteral(":8443/sub/d/") + device + QLatin1Char('.') + secret,
        QStringLiteral("http://api.quorvel.test/sub/d/") + device + QLatin1Char('.') + secret,
        QStringLiteral("https://API.quorvel.test/sub/d/") + device + QLatin1Char('.') + secret,
        QString(),
    };
    for (const QString& url : bad) EXPECT_FALSE(isIssuedSubscriptionUrl(url, base)) << url.toStdString();
    // Without a base there is nothing to tie the link to, so even the good one is refused.
    EXPECT_FALSE(isIssuedSubscriptionUrl(good, QString()));
}

TEST(AccountValues, TokenForms) {
    // Five characters ten times plus four more make 54; the five include "_" and "-", which the
    // form allows.
    const QString session = QStringLiteral("Ab0_-").repeated(10) + QStringLiteral("xyz9");
    ASSERT_EQ(session.size(), 54);
    EXPECT_TRUE(isSessionToken(session));
    EXPECT_FALSE(isSessionToken(session.left(53)));
    EXPECT_FALSE(isSessionToken(session + QLatin1Char('a')));
    // From here the length stays at 54, so just the last character can be the reason: a dot, a
    // line break that a "$" anchor would tolerate, and a Cyrillic letter that a Unicode-wide
    // letter class would take.
    EXPECT_FALSE(isSessionToken(session.left(53) + QLatin1Char('.')));
    EXPECT_FALSE(isSessionToken(session.left(53) + QLatin1Char('\n')));
    EXPECT_FALSE(isSessionToken(session.left(53) + QChar(0x0436)));

    const QString sharing = QString(32, 'f') + QLatin1Char('.') + QString(64, '0');
    EXPECT_TRUE(isSharingToken(sharing));
    EXPECT_FALSE(isSharingToken(sharing.toUpper()));
    EXPECT_FALSE(isSharingToken(QString(32, 'f') + QString(64, '0')));
    EXPECT_FALSE(isSharingToken(sharing + QLatin1Char('0')));
}

TEST(AccountValues, NumbersFlagsAndTexts) {
    const Json object = Json::parse(R"({"a": 12.9, "b": -3.5, "c": "5", "d": true, "e": 1, "f": 1e300, "g": 18446744073709551615})");
    EXPECT_EQ(wholeNumber(object, "a"), 12);
    // Fractions are cut toward zero: -3.5 gives -3, where rounding down would give -4.
    EXPECT_EQ(wholeNumber(object, "b"), -3);
    EXPECT_EQ(wholeNumber(object, "c"), std::nullopt);
    EXPECT_EQ(wholeNumber(object, "missing"), std::nullopt);
    // Neither 1e300 nor 2^64 - 1 fits a qint64. C++ leaves the cast of an out-of-range double
    // undefined, so the value must be held at the limit instead of cast.
    EXPECT_EQ(wholeNumber(object, "f"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(wholeNumber(object, "g"), std::numeric_limits<qint64>::max());
    EXPECT_TRUE(flag(object, "d"));
    EXPECT_FALSE(flag(object, "e"));  // only `true` counts
    EXPECT_FALSE(flag(object, "c"));
    EXPECT_FALSE(flag(Json::array(), "d"));
    // The emoji takes two UTF-16 units, so QString's size is 4 while the reader sees 3 characters.
    EXPECT_EQ(characterCount(QStringLiteral("a\U0001F600b")), 3);
}

TEST(AccountValues, DisplayTexts) {
    EXPECT_EQ(amountText(12500000), QStringLiteral("12.500000"));
    EXPECT_EQ(amountText(5000123), QStringLiteral("5.000123"));
    EXPECT_EQ(amountText(7), QStringLiteral("0.000007"));
    // Prices drop the fraction instead of rounding: 12999999 / 1000000 is 12, and 999999 comes out
    // as 0.
    EXPECT_EQ(priceText(12999999), QStringLiteral("12 USDT"));
    EXPECT_EQ(priceText(48000000), QStringLiteral("48 USDT"));
    EXPECT_EQ(priceText(999999), QStringLiteral("0 USDT"));
    EXPECT_EQ(orderStateText(QStringLiteral("paid")), QStringLiteral("Подписка активирована"));
    EXPECT_EQ(orderStateText(QStringLiteral("funded")), QStringLiteral("Платёж подтверждён. Активируем подписку…"));
    EXPECT_EQ(orderStateText(QStringLiteral("awaiting_payment")), QStringLiteral("Ожидаем оплату"));
    EXPECT_EQ(orderStateText(QStringLiteral("expired")), QStringLiteral("Заказ завершён"));
    // An empty state falls to the same text as an expired order.
    EXPECT_EQ(orderStateText(QString()), QStringLiteral("Заказ завершён"));
}

TEST(AccountValues, VariantsForTheScreens) {
    const Json value = Json::parse(R"({"z": [1, "two", null, false], "a": {"n": 2.5}})");
    const QVariantMap map = toVariant(value).toMap();
    EXPECT_EQ(map.value(QStringLiteral("z")).toList().size(), 4);
    EXPECT_EQ(map.value(QStringLiteral("z")).toList().value(1).toString(), QStringLiteral("two"));
    EXPECT_DOUBLE_EQ(map.value(QStringLiteral("a")).toMap().value(QStringLiteral("n")).toDouble(), 2.5);
    EXPECT_FALSE(toVariant(std::optional<Json>()).isValid());
}
