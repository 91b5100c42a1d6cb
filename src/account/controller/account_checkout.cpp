// Plans, payment networks and orders: what the service offers, the checkout
// with its request key, reopening an order, and the network display data of
// an order.
#include "account/controller/account_controller.h"

#include "account/controller/account_values.h"
#include "common/crypto.h"

namespace quorvel {

using account::textOf;
using account::wholeNumber;

namespace {

// Two states count as waiting: an order not yet paid, and a funded one, which load() asks about
// again to see whether it has become paid. An order without a state compares unequal to both and
// gives false.
bool isPendingOrder(const Json& order) {
    const auto state = textOf(order, "state");
    return state == QLatin1String("awaiting_payment") || state == QLatin1String("funded");
}

// An absent object, a non-object or a key holding something other than an array all give an empty
// array, so callers loop without checks. The result is a copy, which a range-for over the call
// keeps alive for the whole loop.
Json arrayOf(const std::optional<Json>& object, const char* key) {
    if (!object || !object->is_object()) return Json::array();
    const auto it = object->find(key);
    return it != object->end() && it->is_array() ? *it : Json::array();
}

}  // namespace

Json AccountController::plans() const {
    Json out = Json::array();
    for (const Json& plan : arrayOf(serviceInfo_, "plans")) {
        if (!plan.is_object()) continue;
        const auto id = textOf(plan, "id");
        if (id != QLatin1String("monthly") && id != QLatin1String("yearly")) continue;
        // A missing price reads as 0 and drops the plan, just as a zero or negative one does; 1 is
        // the smallest price kept.
        if (wholeNumber(plan, "price_units").value_or(0) <= 0) continue;
        out.push_back(plan);
    }
    return out;
}

// Only networks flagged ready are offered for a new order. decorate() searches the unfiltered list
// instead, so an order on a network that is no longer ready still gets its name and contract.
Json AccountController::networks() const {
    Json out = Json::array();
    for (const Json& network : arrayOf(serviceInfo_, "networks"))
        if (account::flag(network, "ready")) out.push_back(network);
    return out;
}

// Entries that are not objects are left out, so load() and checkoutSteps() can look up keys in
// each order directly.
Json AccountController::orders() const {
    Json out = Json::array();
    for (const Json& order : arrayOf(accountState_, "orders"))
        if (order.is_object()) out.push_back(order);
    return out;
}

bool AccountController::paymentPending() const { return currentOrder_ && isPendingOrder(*currentOrder_); }

Json AccountController::decorate(const Json& order) const {
    Json out = order;
    if (!out.is_object()) return out;
    std::optional<Json> network;
    if (const auto id = textOf(order, "network")) {
        for (const Json& candidate : arrayOf(serviceInfo_, "networks"))
            if (candidate.is_object() && textOf(candidate, "id") == id) {
                network = candidate;
                break;
            }
    }
    // The name from the service information wins over one the order carries. Without it an
    // existing network_name stays, and failing that the network id stands in: an order with
    // network "n1", unknown to the list, shows "n1".
    if (const auto name = network ? textOf(*network, "name") : std::nullopt) {
        out["network_name"] = toStd(*name);
    } else if (!out.contains("network_name") && out.contains("network")) {
        out["network_name"] = out["network"];
    }
    // After this step the key "contract" is always present, as an empty text when neither the
    // network nor the order has one.
    if (const auto contract = network ? textOf(*network, "contract") : std::nullopt) {
        out["contract"] = toStd(*contract);
    } else if (!out.contains("contract")) {
        out["contract"] = "";
    }
    return out;
}

QCoro::Task<void> AccountController::checkout(QString planId, QString networkId) {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this, planId, networkId] { return checkoutSteps(planId, networkId); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::checkoutSteps(QString planId, QString networkId) {
    // An order for the same plan and network that still waits is reopened.
    std::optional<QString> waiting;
    for (const Json& order : orders()) {
        if (textOf(order, "plan_id") == planId && textOf(order, "network") == networkId && isPendingOrder(order)) {
            // A waiting order without an id still counts as found. Its empty id then fails the
            // check below, which ends the checkout instead of creating a second order for the same
            // plan and network.
            waiting = textOf(order, "id").value_or(QString());
            break;
        }
    }
    if (waiting) {
        if (!isLowerHex(*waiting, 32)) throw FormatError(QStringLiteral("order id"));
        Json order = co_await request(QStringLiteral("/api/desktop/checkouts/") + *waiting, true);
        currentOrder_ = std::move(order);
    } else {
        // The same plan and network repeat the stored request key, so that
        // the service recognises a request whose answer was lost.
        const bool same = checkoutIntent_ && checkoutIntent_->is_object() &&
                          textOf(*checkoutIntent_, "plan_id") == planId && textOf(*checkoutIntent_, "network") == networkId;
        if (!same) {
            Json intent = Json::object();
            intent["plan_id"] = toStd(planId);
            intent["network"] = toStd(networkId);
            intent["request_key"] = toStd(randomHexId());
            checkoutIntent_ = std::move(intent);
            // The key is written to the vault before the request goes out. If the program ends
            // while waiting for the answer, initialize() restores the intent and the next checkout
            // repeats the same key.
            co_await writeRecord();
        }
        const Json body = *checkoutIntent_;
        Json order = co_await request(QStringLiteral("/api/desktop/checkout"), true, body);
        currentOrder_ = std::move(order);
        // Reached only after a successful answer. When the request throws, the intent stays, and
        // another try with the same plan and network sends the same key.
        checkoutIntent_.reset();
        emit changed();
        co_await writeRecord();
    }
    emit changed();
    co_await load();
}

QCoro::Task<void> AccountController::resumeOrder(QString orderId) {
    // The id becomes part of a request path. A malformed one returns before act() is entered, so
    // an error already on the screen is not cleared.
    if (!isLowerHex(orderId, 32)) co_return;
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Operation operation = [this, orderId] { return resumeSteps(orderId); };
    co_await act(std::move(operation));
}

QCoro::Task<void> AccountController::resumeSteps(QString orderId) {
    Json order = co_await request(QStringLiteral("/api/desktop/checkouts/") + orderId, true);
    currentOrder_ = std::move(order);
    emit changed();
    co_await load();
}

}  // namespace quorvel
