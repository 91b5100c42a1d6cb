// Plans, networks, checkout with its request key and the payment that the
// pending-payment refresh follows to the end.
#include "account/account_test_support.h"
#include "common/crypto.h"
#include "support/testsupport.h"

#include <QTest>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

QString stateOf(const std::optional<Json>& order) { return order ? jsonText((*order)["state"]) : QString(); }

// The checkout requests only: the request log matches by prefix, and the
// order reads under "/api/desktop/checkouts/" share it.
QList<Json> checkoutsOnly(const QList<Json>& log) {
    QList<Json> out;
    for (const Json& entry : log)
        if (jsonText(entry["path"]) == QLatin1String("/api/desktop/checkout")) out << entry;
    return out;
}

}  // namespace

TEST_F(AccountTest, CheckoutIsFollowedFromPendingToPaid) {
    // The trial is used up: access comes only from the payment.
    admin("POST", QStringLiteral("/admin/accounts"), parse(R"({"email": "payer@example.com", "trial_used": true})"));
    signIn(QStringLiteral("payer@example.com"));
    ASSERT_FALSE(account->active());
    ASSERT_TRUE(app->servers().isEmpty());
    ASSERT_TRUE(requests(QStringLiteral("/api/desktop/trial")).isEmpty());

    runSync(account->checkout(QStringLiteral("monthly"), QStringLiteral("tron")));
    ASSERT_FALSE(account->error()) << account->errorText().toStdString();
    ASSERT_TRUE(account->currentOrder());
    const Json order = *account->currentOrder();
    const QString id = jsonText(order["id"]);
    EXPECT_TRUE(isLowerHex(id, 32));
    EXPECT_EQ(stateOf(account->currentOrder()), QStringLiteral("awaiting_payment"));
    EXPECT_TRUE(account->paymentPending());
    EXPECT_EQ(jsonText(order["network_name"]), QStringLiteral("TRON (TRC-20)"));
    EXPECT_EQ(jsonText(order["contract"]), QStringLiteral("TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"));
    EXPECT_FALSE(jsonText(order["wallet"]).isEmpty());

    // The request carried the intent; the confirmed intent is gone.
    const QList<Json> sent = checkoutsOnly(requests(QStringLiteral("/api/desktop/checkout")));
    ASSERT_EQ(sent.size(), 1);
    const auto body = tryParseJson(jsonText(sent[0]["body"]).toUtf8());
    ASSERT_TRUE(body);
    QStringList keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys << toQ(it.key());
    EXPECT_EQ(keys, QStringList({"plan_id", "network", "request_key"}));
    EXPECT_TRUE(isLowerHex(jsonText((*body)["request_key"]), 32));
    EXPECT_EQ(jsonText(order["request_key"]), jsonText((*body)["request_key"]));
    EXPECT_FALSE(account->checkoutIntent());
    EXPECT_TRUE(record()["checkout_intent"].is_null());

    // The same plan and network reopen the waiting order.
    runSync(account->checkout(QStringLiteral("monthly"), QStringLiteral("tron")));
    EXPECT_EQ(checkoutsOnly(requests(QStringLiteral("/api/desktop/checkout"))).size(), 1);
    EXPECT_EQ(jsonText((*account->currentOrder())["id"]), id);

    // The service confirms the transfer, then activates: the timer follows.
    admin("POST", QStringLiteral("/admin/orders/") + id, parse(R"({"state": "funded"})"));
    ASSERT_TRUE(waitUntil([&] { return stateOf(account->currentOrder()) == QLatin1String("funded"); }, 3s));
    EXPECT_TRUE(account->paymentPending());
    ASSERT_TRUE(waitUntil([&] { return !requests(QStringLiteral("/api/desktop/checkouts/") + id).isEmpty(); }, 3s));
    admin("POST", QStringLiteral("/admin/orders/") + id, parse(R"({"state": "paid"})"));
    ASSERT_TRUE(waitUntil([&] { return stateOf(account->currentOrder()) == QLatin1String("paid") && !account->busy(); }, 3s));
    EXPECT_FALSE(account->paymentPending());
    EXPECT_TRUE(account->active());
    EXPECT_GT(account->remaining(), 29 * 86400);
    EXPECT_FALSE(account->trialActive());

    // Access from the payment brings the device and its servers.
    ASSERT_TRUE(waitUntil([&] { return !app->servers().isEmpty(); }, 3s)) << account->errorText().toStdString();
    EXPECT_EQ(app->url(), account->profileUrl());

    // Nothing pending: the timer leaves the service alone.
    settle();
    const qsizetype seen = requests(QStringLiteral("/api/desktop/me")).size();
    QTest::qWait(600);
    EXPECT_EQ(requests(QStringLiteral("/api/desktop/me")).size(), seen);
    ASSERT_EQ(account->orders().size(), 1u);
    EXPECT_EQ(account->orderStateText(stateOf(account->currentOrder())), QStringLiteral("Подписка активирована"));
}

TEST_F(AccountTest, FailedCheckoutRepeatsItsRequestKey) {
    signIn(QStringLiteral("retry@example.com"));
    rule(R"({"path": "/api/desktop/checkout", "status": 503, "times": 1})");
    runSync(account->checkout(QStringLiteral("monthly"), QStringLiteral("tron")));
    EXPECT_FALSE(account->errorText().isEmpty());
    EXPECT_FALSE(account->currentOrder());
    ASSERT_TRUE(account->checkoutIntent());
    const QString key = jsonText((*account->checkoutIntent())["request_key"]);
    EXPECT_TRUE(isLowerHex(key, 32));
    // The intent survives a restart.
    EXPECT_EQ(jsonText(record()["checkout_intent"]["request_key"]), key);
    restart();
    ASSERT_TRUE(account->checkoutIntent());

    runSync(account->checkout(QStringLiteral("monthly"), QStringLiteral("tron")));
    EXPECT_FALSE(account->error()) << account->errorText().toStdString();
    const QList<Json> sent = checkoutsOnly(requests(QStringLiteral("/api/desktop/checkout")));
    ASSERT_EQ(sent.size(), 2);
    for (const Json& entry : sent) EXPECT_TRUE(jsonText(entry["body"]).contains(key)) << entry.dump();
    EXPECT_EQ(jsonText((*account->currentOrder())["request_key"]), key);
    EXPECT_FALSE(account->checkoutIntent());

    // Another plan after a failure gets a new key. (The service keeps
    // failing for more requests than the two checkouts send, so a slow run
    // whose request is sent again still sees both fail.)
    rule(R"({"path": "/api/desktop/checkout", "status": 503, "times": 6})");
    runSync(account->checkout(QStringLiteral("yearly"), QStringLiteral("ton")));
    ASSERT_TRUE(account->checkoutIntent());
    const QString first = jsonText((*account->checkoutIntent())["request_key"]);
    runSync(account->checkout(QStringLiteral("yearly"), QStringLiteral("tron")));
    ASSERT_TRUE(account->checkoutIntent());
    const QString second = jsonText((*account->checkoutIntent())["request_key"]);
    EXPECT_NE(first, key);
    EXPECT_NE(second, first);
    EXPECT_EQ(jsonText(record()["checkout_intent"]["network"]), QStringLiteral("tron"));
}

TEST_F(AccountTest, OffersAndOrderLabels) {
    config(R"({"plans": [
        {"id": "monthly", "name": "Месяц", "price_units": 0, "days": 30},
        {"id": "weekly", "name": "Неделя", "price_units": 1000000, "days": 7},
        "not a plan",
        {"id": "yearly", "name": "Год", "price_units": 12999999, "days": 365},
        {"id": "monthly", "name": "Месяц", "price_units": 5000000, "days": 30}]})");
    signIn(QStringLiteral("offers@example.com"));
    QStringList offered;
    for (const Json& plan : account->plans()) offered << jsonText(plan["id"]) + QLatin1Char(':') + QString::number(plan["price_units"].get<qint64>());
    EXPECT_EQ(offered, QStringList({"yearly:12999999", "monthly:5000000"}));
    QStringList networks;
    for (const Json& network : account->networks()) networks << jsonText(network["id"]);
    EXPECT_EQ(networks, QStringList({"tron", "ton"}));
    EXPECT_EQ(account->plansList().size(), 2);

    // A network that is no longer offered still labels its order.
    runSync(account->checkout(QStringLiteral("yearly"), QStringLiteral("ton")));
    ASSERT_TRUE(account->currentOrder());
    config(R"json({"networks": [{"id": "ton", "name": "TON (old)", "ready": false}]})json");
    runSync(account->refresh());
    EXPECT_TRUE(account->networks().empty());
    EXPECT_EQ(jsonText((*account->currentOrder())["network_name"]), QStringLiteral("TON (old)"));
    EXPECT_FALSE(jsonText((*account->currentOrder())["contract"]).isEmpty());  // the order's own

    // An order id that is not of the service's form does nothing.
    const QString id = jsonText((*account->currentOrder())["id"]);
    admin("DELETE", QStringLiteral("/admin/requests"));
    runSync(account->resumeOrder(id.toUpper()));
    runSync(account->resumeOrder(QStringLiteral("../me")));
    EXPECT_TRUE(requests(QStringLiteral("/api/")).isEmpty());
    runSync(account->resumeOrder(id));
    EXPECT_EQ(requests(QStringLiteral("/api/desktop/checkouts/")).size(), 1);
}

