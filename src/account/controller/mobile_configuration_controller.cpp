/*
 * Runs the requests behind the phone-configuration dialog and keeps its choices and the answers.
 * Refreshing and generating both pass their steps to act, which admits one run at a time, numbers
 * it and turns exceptions into an error text. A refresh has to succeed first, since it brings the
 * token and server list that generating needs. After an await, the steps go on only if the object
 * still exists and their run number is still current. Losing access or disposing raises that
 * number, which makes a late answer void.
 */
#include "account/controller/mobile_configuration_controller.h"
#include "common/tasks.h"

#include "account/controller/account_controller.h"
#include "account/controller/account_values.h"
#include "common/settings.h"
#include "common/timing.h"

#include <algorithm>

namespace quorvel {

using account::textOf;

namespace {

const QString kNeedSubscription = QStringLiteral("Нужна активная подписка.");
const QString kServerUnavailable = QStringLiteral("Этот сервер временно недоступен.");
const QString kMalformed = QStringLiteral("Не удалось получить конфигурацию. Повторите попытку.");

// A protocol added here also needs its own test in isConfiguration, where whatever is neither
// vless nor hysteria2 is checked as an amneziawg text.
bool isOfferedProtocol(const QString& protocol) {
    return protocol == QLatin1String("amneziawg") || protocol == QLatin1String("hysteria2") ||
           protocol == QLatin1String("vless");
}

// The server entries of the sharing information that the dialog offers; an
// offered entry without its id, name and ready flag fails the whole answer.
Json checkedNodes(const Json& nodes) {
    Json out = Json::array();
    for (const Json& entry : nodes) {
        if (!entry.is_object()) continue;
        const auto protocol = textOf(entry, "protocol");
        // Skipped before the strict checks below, so an entry of an unknown protocol cannot fail
        // the whole list.
        if (!protocol || !isOfferedProtocol(*protocol)) continue;
        const auto id = textOf(entry, "id");
        const auto name = textOf(entry, "name");
        const auto ready = entry.find("ready");
        // The limits are inclusive: an id of 64 characters and a name of 160 still pass. textOf
        // gives none for a value that is not text, so that fails here too.
        if (!id || account::characterCount(*id) > 64 || !name || account::characterCount(*name) > 160 ||
            ready == entry.end() || !ready->is_boolean())
            throw FormatError(QStringLiteral("sharing information"));
        out.push_back(entry);
    }
    return out;
}

// A configuration answer fits the protocol asked for.
bool isConfiguration(const Json& answer, const QString& protocol) {
    // An answer without a protocol compares as unequal and is refused.
    if (textOf(answer, "protocol") != protocol) return false;
    const auto qr = textOf(answer, "qr");
    if (!qr) return false;
    const qsizetype length = account::characterCount(*qr);
    if (length < 1 || length > 2400) return false;
    if (protocol == QLatin1String("vless")) return qr->startsWith(QLatin1String("vless://"));
    if (protocol == QLatin1String("hysteria2")) return qr->startsWith(QLatin1String("hysteria2://"));
    // Left for amneziawg; the section header may end in either kind of line break.
    return qr->startsWith(QLatin1String("[Interface]\n")) || qr->startsWith(QLatin1String("[Interface]\r\n"));
}


}  // namespace

MobileConfigurationController::MobileConfigurationController(AccountController* account, QObject* parent)
    : QObject(parent), account_(account) {
    if (account) {
        // Ties the dialog to the session it was opened in: once the account's generation differs,
        // allowed() is false even if the new session has a subscription.
        accountGeneration_ = account->sessionGeneration();
        connect(account, &AccountController::changed, this, &MobileConfigurationController::accountChanged);
    }
    timer_.setInterval(timing().mobileRefresh);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The timer only renews information that is already there; the first load has to come from
        // doRefresh. Once access is lost, sharingInfo_ is empty and the ticks do nothing.
        if (!busy_ && sharingInfo_) startDetached(refresh());
    });
    timer_.start();
}

MobileConfigurationController::~MobileConfigurationController() = default;

// ---- derived values -------------------------------------------------------------

bool MobileConfigurationController::allowed() const {
    // The QPointer becomes null when the account controller is deleted, and access then counts as
    // lost.
    const AccountController* a = account_;
    return a && a->signedIn() && a->sessionGeneration() == accountGeneration_ && a->active() && !a->accessDisabled() &&
           (a->lifetime() || a->remaining() >= 1);
}

int MobileConfigurationController::limit() const {
    if (!sharingInfo_) return 3;
    const auto value = account::wholeNumber(*sharingInfo_, "limit");
    if (!value) return 3;
    // Clamped before the cast, so a huge value cannot be cut to a wrong int: 0 gives 1, 2 stays 2,
    // and 9 gives 3.
    return int(std::clamp<qint64>(*value, 1, 3));
}

Json MobileConfigurationController::nodes() const {
    Json out = Json::array();
    if (!sharingInfo_ || !sharingInfo_->is_object()) return out;
    const auto it = sharingInfo_->find("nodes");
    if (it == sharingInfo_->end() || !it->is_array()) return out;
    // Filtered at each call, so a change of protocol_ shows its servers without a new request.
    for (const Json& entry : *it)
        if (textOf(entry, "protocol") == protocol_) out.push_back(entry);
    return out;
}

bool MobileConfigurationController::hasNode(const QString& id) const {
    for (const Json& entry : nodes())
        if (textOf(entry, "id") == id) return true;
    return false;
}

bool MobileConfigurationController::ready() const {
    if (!allowed()) return false;
    // If two entries share the chosen id, the first one decides. A node_ that is not in the list
    // gives false.
    for (const Json& entry : nodes())
        if (textOf(entry, "id") == node_) return account::flag(entry, "ready");
    return false;
}

QString MobileConfigurationController::commonUrl() const {
    if (!sharingToken_) return QString();
    // The token follows "#" because browsers do not send that part of a URL to the server.
    return settings().serviceBaseUrl + QStringLiteral("/connect#") + *sharingToken_;
}

QVariantList MobileConfigurationController::nodesList() const { return account::toVariant(nodes()).toList(); }

QString MobileConfigurationController::configurationText() const {
    return configuration_ ? textOf(*configuration_, "qr").value_or(QString()) : QString();
}

QString MobileConfigurationController::configurationProtocol() const {
    return configuration_ ? textOf(*configuration_, "protocol").value_or(QString()) : QString();
}

// Prefers the first ready server, then the first of the list, so that there is a choice even when
// none is ready. Empty when the protocol has no servers.
QString MobileConfigurationController::firstNode() const {
    const Json list = nodes();
    for (const Json& entry : list)
        if (account::flag(entry, "ready")) return textOf(entry, "id").value_or(QString());
    if (!list.empty()) return textOf(list.front(), "id").value_or(QString());
    return QString();
}

// ---- running requests ---------------------------------------------------------------

bool MobileConfigurationController::current(int run) const { return !disposed_ && allowed() && runGeneration_ == run; }

QCoro::Task<void> MobileConfigurationController::act(Steps steps) {
    // A call during a run is dropped, not queued.
    if (busy_ || disposed_) co_return;
    if (!allowed()) {
        // Clears the token and answers and sets the message that a subscription is needed.
        accountChanged();
        co_return;
    }
    // The steps receive this number and compare it after their awaits; a higher one in
    // runGeneration_ means their result is no longer wanted.
    const int run = ++runGeneration_;
    busy_ = true;
    error_.reset();
    emit changed();

    // The dialog may close and delete this object while a request runs.
    QPointer<MobileConfigurationController> self(this);
    std::exception_ptr failure;
    try {
        co_await steps(run);
    } catch (...) {
        // Only kept here, because this object may be gone by now; members are touched after the
        // self test.
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A failure of an outdated run is ignored, so it cannot replace the message set by
    // accountChanged.
    if (failure && !disposed_ && runGeneration_ == run) {
        configuration_.reset();
        try {
            std::rethrow_exception(failure);
        } catch (const AccountFailure& f) {
            // Without the token the next refresh asks mobileAccess for a new one. Other failures
            // keep it, and the next refresh uses it again.
            sharingToken_.reset();
            error_ = f.detail();
        } catch (...) {
            error_ = kMalformed;
        }
    }
    // If the number has moved on, accountChanged has already cleared busy_, and the flag may by
    // now belong to a newer run.
    if (!disposed_ && runGeneration_ == run) {
        busy_ = false;
        emit changed();
    }
}

QCoro::Task<void> MobileConfigurationController::refresh() {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Steps operation = [this](int run) { return refreshSteps(run); };
    co_await act(std::move(operation));
}

QCoro::Task<void> MobileConfigurationController::refreshSteps(int run) {
    QPointer<MobileConfigurationController> self(this);
    // The token is kept between refreshes, so mobileAccess is asked only when there is none.
    if (!sharingToken_) {
        const Json answer = co_await account_->mobileAccess();
        // self comes first: current() reads members, which is not allowed once the object is
        // deleted.
        if (!self || !current(run)) co_return;
        const auto token = textOf(answer, "token");
        if (!token || !account::isSharingToken(*token)) throw FormatError(QStringLiteral("sharing token"));
        sharingToken_ = token;
    }
    // A copy, since accountChanged or dispose can clear sharingToken_ while the request runs.
    const QString token = *sharingToken_;
    Json info = co_await account_->mobileRequest(QStringLiteral("info"), token);
    if (!self || !current(run)) co_return;
    if (!info.contains("nodes") || !info["nodes"].is_array() || !info.contains("limit") || !info["limit"].is_number())
        throw FormatError(QStringLiteral("sharing information"));
    // Checked before it is stored: if checkedNodes throws, the earlier sharingInfo_ stays in
    // place.
    info["nodes"] = checkedNodes(info["nodes"]);
    sharingInfo_ = std::move(info);
    // The service may lower the limit: with slot 3 chosen and a new limit of 2, the choice returns
    // to 1, and the configuration made for slot 3 is dropped.
    if (slot_ > limit()) {
        slot_ = 1;
        configuration_.reset();
    }
    if (!hasNode(node_)) {
        node_ = firstNode();
        configuration_.reset();
    }
    // A configuration survives a refresh only while its server is still offered and ready.
    if (!ready()) configuration_.reset();
}

QCoro::Task<void> MobileConfigurationController::generate() {
    // Built before the await: g++ 12 destroys a temporary made inside a
    // co_await expression twice.
    Steps operation = [this](int run) { return generateSteps(run); };
    co_await act(std::move(operation));
}

QCoro::Task<void> MobileConfigurationController::generateSteps(int run) {
    QPointer<MobileConfigurationController> self(this);
    // Removed and announced before the request, so the dialog does not show the old configuration
    // while waiting for the new one.
    if (configuration_) {
        configuration_.reset();
        emit changed();
    }
    // Thrown as AccountFailure, so act shows this text itself instead of the general one.
    if (!ready() || !sharingToken_) throw AccountFailure(kServerUnavailable);
    const QString token = *sharingToken_;
    // The request names only the server and slot, so the answer is compared with the protocol that
    // was chosen when it was sent.
    const QString wanted = protocol_;
    Json values = Json::object();
    values["node_id"] = toStd(node_);
    values["slot"] = slot_;
    Json answer = co_await account_->mobileRequest(QStringLiteral("config"), token, values);
    if (!self || !current(run)) co_return;
    if (!isConfiguration(answer, wanted)) throw FormatError(QStringLiteral("configuration"));
    configuration_ = std::move(answer);
}

// ---- choices, account changes, closing ---------------------------------------------

void MobileConfigurationController::select(std::optional<QString> node, std::optional<QString> protocol,
                                           std::optional<int> slot) {
    if (busy_ || disposed_ || !allowed()) return;
    // The protocol has to be set first, because hasNode and firstNode look only at servers of
    // protocol_.
    if (protocol && isOfferedProtocol(*protocol)) protocol_ = *protocol;
    if (node && hasNode(*node)) node_ = *node;
    if (slot && *slot >= 1 && *slot <= limit()) slot_ = *slot;
    // After a change of protocol the old server is usually not in the list, so another is picked;
    // node_ becomes empty if there is none.
    if (!hasNode(node_)) node_ = firstNode();
    ++runGeneration_;
    // Also happens when the given values were ignored, so a call that changes nothing still
    // removes the configuration.
    configuration_.reset();
    error_.reset();
    emit changed();
}

void MobileConfigurationController::accountChanged() {
    // The account's signal comes for other changes too; nothing is touched while access holds.
    if (allowed()) return;
    ++runGeneration_;
    sharingToken_.reset();
    sharingInfo_.reset();
    configuration_.reset();
    // Cleared here because act leaves the flag alone once the run number has changed.
    busy_ = false;
    error_ = kNeedSubscription;
    if (!disposed_) emit changed();
}

void MobileConfigurationController::dispose() {
    // Set first, so that a run still waiting ends without storing its answer or emitting
    // changed().
    disposed_ = true;
    ++runGeneration_;
    timer_.stop();
    // Drops the account's signals to this object, so accountChanged is no longer called after
    // closing.
    if (account_) disconnect(account_, nullptr, this, nullptr);
    sharingToken_.reset();
    sharingInfo_.reset();
    configuration_.reset();
}

// Detached, so the dialog does not wait; the outcome arrives through changed() and the error text.
void MobileConfigurationController::doRefresh() { startDetached(refresh()); }
void MobileConfigurationController::doGenerate() { startDetached(generate()); }
void MobileConfigurationController::selectNode(const QString& node) { select(node); }
void MobileConfigurationController::selectProtocol(const QString& protocol) { select(std::nullopt, protocol); }
void MobileConfigurationController::selectSlot(int slot) { select(std::nullopt, std::nullopt, slot); }

}  // namespace quorvel
