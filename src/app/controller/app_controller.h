#pragma once

#include "app/models/server_profile.h"
#include "app/models/subscription_read.h"
#include "app/models/subscription_usage.h"
#include "app/vault/secure_vault.h"
#include "common/serial_chain.h"
#include "common/time.h"
#include "runtime/engine/vpn_engine.h"

#include <QElapsedTimer>
#include <chrono>

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

namespace quorvel {

struct StoredDocument;

class VpnEngine;
class AccountProxyClient;
class ServiceAbort;
class CountryDetector;
class CountryDetectionFlight;
class LatencyCheck;

// A server's delay as the latency check left it.
enum class LatencyState {
    none,        // not measured (no check since the list came, or it ended first)
    pending,     // a check runs and has not reached it yet
    measured,    // answered: millis
    timeout,     // no answer in time, or the test through it failed
    untestable,  // needs a lease before it can carry traffic: not measured
};
struct ServerLatency {
    LatencyState state = LatencyState::none;
    qint64 millis = 0;
};

// The validity window of a held lease on a monotonic clock started with the
// controller.
class AccessLeaseWindow {
public:
    AccessLeaseWindow();
    qint64 nowMillis() const;
    // None without a deadline; never below zero.
    std::optional<qint64> remainingMillis() const;
    qint64 requestBudgetMillis() const;
    // Null clears the deadline; 0..90 seconds sets it to now + value -
    // request duration - 2 s; anything else throws FormatError.
    void confirm(const Json& leaseValidFor, qint64 requestMillis);
    void clear() { deadline_.reset(); }
    // Tests move the clock.
    void advanceForTesting(qint64 millis) { offset_ += millis; }

private:
    QElapsedTimer clock_;
    qint64 offset_ = 0;
    std::optional<qint64> deadline_;
};

// The languages of the interface, in their display order.
const QStringList& languageCodes();

// Everything the screens show about the VPN: servers and the user's choices,
// routing settings, connection state, traffic history and the current error.
// Every change emits changed(); the screens rebuild from the fields.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QString engineError READ engineErrorText NOTIFY changed)
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool importing READ importing NOTIFY changed)
    Q_PROPERTY(bool expired READ expired NOTIFY changed)
    Q_PROPERTY(QString url READ urlText NOTIFY changed)
    Q_PROPERTY(QString routingMode READ routingModeText NOTIFY changed)
    Q_PROPERTY(QString routingCountry READ routingCountry NOTIFY changed)
    Q_PROPERTY(QStringList directSites READ directSites NOTIFY changed)
    Q_PROPERTY(bool detectingCountry READ detectingCountry NOTIFY changed)
    Q_PROPERTY(QString countryError READ countryErrorText NOTIFY changed)
    Q_PROPERTY(QString routingCountryLabel READ routingCountryLabel NOTIFY changed)

public:
    // Reads the stored subscription text back into validated profiles:
    // (text, submarine supported, submarine over HTTP/2 supported, the
    // subscription URL or none), with the records it left out and why.
    // Throws on a rejected list (NoServersError says why).
    using SubscriptionReader =
        std::function<SubscriptionRead(const QString& text, bool submarine, bool submarineHttp2, const std::optional<QUrl>& url)>;

    AppController(AccountProxyClient* service, CountryDetector* detector, VpnEngine* engine, QObject* parent = nullptr);
    ~AppController() override;

    // One device request of the lease service: method, URL, bearer token,
    // JSON body (none for GET), time limit and the abort that ends the
    // request early (a disconnect triggers it). By default requests go
    // through the service client given to the constructor; tests may put
    // another sender in its place. Gives the status and the body
    // (at most 65,536 bytes); throws TimeoutError, NetworkError or
    // FormatError for an oversized body.
    struct AccessReply {
        int status = 0;
        QByteArray body;
    };
    using AccessSender = std::function<QCoro::Task<AccessReply>(QByteArray method, QUrl url, QString token,
                                                                std::optional<Json> body, std::chrono::milliseconds limit,
                                                                QPointer<ServiceAbort> abort)>;
    void setAccessSender(AccessSender sender) { accessSender_ = std::move(sender); }
    static AccessSender serviceAccessSender(AccountProxyClient* client);

    // Until the subscription reader is installed, stored servers are kept as
    // they were read and written back unchanged. The stored list is read
    // back with `stored` when given (it has no body limit: what was saved
    // is always restored), otherwise with `reader`.
    void setSubscriptionReader(SubscriptionReader reader, SubscriptionReader stored = {}) {
        subscriptionReader_ = std::move(reader);
        storedReader_ = std::move(stored);
    }

    QCoro::Task<void> initialize();
    QCoro::Task<void> setLanguage(QString code);
    QCoro::Task<void> clear();
    QCoro::Task<void> select(ServerProfile profile);
    QCoro::Task<void> setProtocol(QString protocol);
    QCoro::Task<void> save();
    // Saves; on failure keeps the state as it is and reports the storage
    // message through error. Answers whether the save succeeded.
    QCoro::Task<bool> saveOrReport();

    // Connection flow (app_controller_connection.cpp).
    QCoro::Task<void> toggle();
    QCoro::Task<void> disconnect();
    // Starts an attempt, or joins the running one.
    QCoro::Task<void> startConnection(bool recovering = false);
    // The network changed (a link, the default route) or the machine woke
    // up: a connection is probed at once, and a recovery waiting for its
    // next round tries now.
    void networkChanged();
    // Whether a lost connection is being tried again.
    bool recovering() const { return recovering_; }

    // Subscription import (defined in app_controller_subscription.cpp).
    // importUrl throws FormatError or StateError with the user's message;
    // refresh never throws.
    QCoro::Task<void> importUrl(QString text);
    QCoro::Task<void> refresh();

    // Latency check (app_controller_latency.cpp): the delay of every server
    // through a core of its own, whatever the connection does (the tunnel
    // is never touched; while it is up the tests go through it). Each server
    // is measured with the profile a connection would try first; servers
    // that need a lease are not measured. A new check replaces a running
    // one; the results live in memory until the server list changes.
    QCoro::Task<void> testLatency();
    void cancelLatencyTest();
    bool latencyTesting() const;
    ServerLatency latency(const QString& serverKey) const;
    // Why the last check could not run (a source text), or none.
    std::optional<QString> latencyError() const;
    // Changes with every change of the delays or of the check's state.
    int latencyRevision() const { return latencyRevision_; }

    // The firewall block while the VPN is wanted. Lockdown ("Block the
    // internet without VPN") keeps it after a final failure and across
    // restarts until the user turns the VPN off; without it the block goes
    // with a final failure and the notice says the traffic is not
    // protected. A change applies at once to a block that holds.
    QCoro::Task<void> setLockdown(bool on);
    QCoro::Task<void> setAllowLocalNetwork(bool on);
    // Lifts a lockdown block an earlier session or a failure left.
    QCoro::Task<void> liftBlock();
    bool lockdown() const { return lockdown_; }
    bool allowLocalNetwork() const { return allowLocalNetwork_; }
    // Whether a lockdown block may be in place while no VPN is wanted.
    bool blockLeft() const { return blockLeft_; }
    // What the block means for the user right now (a source text), or none.
    QString protectionNotice() const;

    // Routing settings; the setters do nothing while a connection runs.
    QCoro::Task<void> setRoutingMode(RoutingMode mode);
    QCoro::Task<void> setRoutingCountry(QString code);
    QCoro::Task<void> detectRoutingCountry(bool force = false);
    QString routingCountryLabel() const;
    // The network's country, single-flight, reusing a detection younger than
    // the reuse limit unless forced.
    QCoro::Task<std::optional<QString>> detectCountry(bool force = false);

    // The user's sites without VPN. addDirectSite returns false when the
    // entry is already listed; both throw StateError / FormatError.
    QCoro::Task<bool> addDirectSite(QString text);
    QCoro::Task<void> removeDirectSite(QString entry);

    // Selection rules.
    // The servers grouped by server key, worked out once per server list.
    const QList<ServerGroup>& serverGroups() const;
    // The group with the given server key, if listed.
    std::optional<ServerGroup> serverGroup(const QString& key) const;
    // Changes whenever the server list is replaced or cleared.
    int serversRevision() const { return serversRevision_; }
    std::optional<ServerGroup> selectedGroup() const;
    QString protocolPreference() const;
    // The profile of the group a connection tries first: the chosen
    // protocol, else the last one that worked, else the protocol order.
    ServerProfile firstCandidate(const ServerGroup& group) const;
    std::optional<ServerProfile> selected() const;

    bool expired() const;
    qint64 durationMillis() const;

    // The preferences document of the current state (without "servers" when
    // told so).
    // The preferences as stored, without the server list.
    Json preferencesDocument() const;

    // Fields.
    const QString& language() const { return language_; }
    const QList<ServerProfile>& servers() const { return servers_; }
    const std::optional<QString>& url() const { return url_; }
    const std::optional<QString>& importOrigin() const { return importOrigin_; }
    const std::optional<Timestamp>& updatedAt() const { return updatedAt_; }
    const std::optional<Timestamp>& expiresAt() const { return expiresAt_; }
    // The subscription's traffic as its last answer reported it (its
    // "expire" lives in expiresAt); empty when that answer had none.
    const SubscriptionUsage& usage() const { return usage_; }
    // The tray notices whose condition holds now and that were not given
    // yet for this subscription, in the order to give them.
    QList<UsageNotice> dueNotices() const;
    bool noticeShown(UsageNotice notice) const { return noticesShown_.count(notice) > 0; }
    // Remembers that the notice was given (kept with the subscription, so a
    // restart does not repeat it). Never throws.
    QCoro::Task<void> markNoticeShown(UsageNotice notice);
    bool importing() const { return importing_; }
    // The servers the last fetched subscription left out, by reason (also
    // when it left out every one); empty after a clear.
    const QList<SkippedServers>& skippedServers() const { return skippedServers_; }
    int importGeneration() const { return importGeneration_; }
    const std::optional<QString>& selectedId() const { return selectedId_; }
    const std::optional<QString>& selectedServer() const { return selectedServer_; }
    // Server key to protocol choice / last working protocol; JSON objects so
    // that their order survives a save and restore.
    const Json& protocolChoices() const { return protocolChoices_; }
    const Json& lastProtocols() const { return lastProtocols_; }
    const std::optional<ServerProfile>& activeProfile() const { return activeProfile_; }
    RoutingMode routingModeValue() const { return routingMode_; }
    const QString& routingCountry() const { return routingCountry_; }
    bool bypassRu() const { return bypassRu_; }
    const QStringList& directSites() const { return directSites_; }
    const std::optional<QString>& detectedCountry() const { return detectedCountry_; }
    const std::optional<Timestamp>& countryDetectedAt() const { return countryDetectedAt_; }
    bool detectingCountry() const { return detectingCountry_; }
    const std::optional<QString>& countryError() const { return countryError_; }
    QString countryErrorText() const { return countryError_.value_or(QString()); }
    const VpnUpdate& update() const { return update_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& engineError() const { return engineError_; }
    bool submarineSupported() const { return submarineSupported_; }
    bool submarineHttp2Supported() const { return submarineHttp2Supported_; }
    // Whether the installed core can carry the protocol at all: AmneziaWG
    // and submarine exist only in the service's own build of the core.
    // "auto" never tries one it cannot; a choice of one fails at once.
    bool coreCarries(const QString& protocol) const;
    // The message of the last connection failure (an attempt's or a lost
    // connection's) and its kind word, kept for the diagnostics report
    // after the screen has moved on.
    const std::optional<QString>& lastFailure() const { return lastFailure_; }
    const QString& lastFailureKind() const { return lastFailureKind_; }
    bool initialized() const { return initialized_; }
    const QList<double>& history() const { return history_; }
    const std::optional<Timestamp>& connectedAt() const { return connectedAt_; }
    const std::optional<qint64>& lastDelay() const { return lastDelay_; }
    bool wanted() const { return wanted_; }
    bool halted() const { return halted_; }
    int generation() const { return generation_; }
    bool attemptInProgress() const { return attemptRunning_; }
    int attempt() const { return attempt_; }
    int attemptCount() const { return attemptCount_; }
    bool waitingForRelease() const { return waitingForRelease_; }
    const std::optional<ManagedAccess>& lease() const { return lease_; }
    const std::optional<QString>& leaseId() const { return leaseId_; }
    AccessLeaseWindow& leaseWindow() { return leaseWindow_; }

    SecureVault& vault() { return vault_; }

    QString errorText() const { return error_.value_or(QString()); }
    QString engineErrorText() const { return engineError_.value_or(QString()); }
    QString phaseName() const { return vpnPhaseName(update_.phase); }
    QString urlText() const { return url_.value_or(QString()); }
    QString routingModeText() const { return routingModeName(routingMode_); }

    static QString storageMessage();

signals:
    void changed();
    void attemptEnded();
    // Ends a recovery's pause early (the network changed, or the user acted).
    void recoveryWake();

protected:
    // The engine's report handler.
    virtual void onEngineUpdate(const VpnUpdate& update);

private:
    bool connectionRunning() const;

    // connection flow
    QCoro::Task<void> runAttempt(int generation, QString server, std::optional<QString> skip);
    QCoro::Task<void> attemptBody(int generation, QString server, std::optional<QString> skip);
    QCoro::Task<void> stopTransport();
    bool current(int generation) const { return generation_ == generation && wanted_; }
    void stage(const QString& name, const std::optional<QString>& protocol);
    // A failed connection's message stays until the user acts: choosing a
    // server or protocol clears it (and the failed state); background work
    // such as the hourly subscription refresh keeps it.
    bool showsConnectionFailure() const;
    void clearConnectionFailure();
    QCoro::Task<void> failAttempt(int generation, std::exception_ptr failure);

    // managed access leases (app_controller_leases.cpp)
    QCoro::Task<Json> accessRequest(ManagedAccess access, QString action, std::optional<Json> body,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    QCoro::Task<void> activate(ManagedAccess access, int generation);
    QCoro::Task<void> touchAccess();
    QCoro::Task<void> awaitAccessReleased(std::optional<ManagedAccess> access, int generation);
    QCoro::Task<void> releaseAccess();
    // The block's settings for the engine.
    Protection protection() const;
    // After a final failure: lockdown keeps the block, else it is lifted.
    QCoro::Task<void> endProtectionAfterFailure();
    // A connection the engine reported lost for good.
    QCoro::Task<void> endFailedConnection();
    // A connection the engine reported lost: the same protocol first, then
    // (in "auto") the others, in rounds with growing pauses, for the
    // recovery window; the block holds all the while.
    QCoro::Task<void> recover();
    // Whether a failed attempt leaves the recovery another round.
    bool recoveryGoesOn() const;
    // The abort shared by the lease requests of the current connection, and
    // its trigger: a disconnect ends them at once instead of waiting for
    // their time limits.
    QPointer<ServiceAbort> leaseAbort();
    void abortLeaseRequests();
    QCoro::Task<void> fetch(QUrl url, bool isImport = false);
    QCoro::Task<std::optional<QString>> fetchCountry();
    QCoro::Task<void> replaceDirectSites(QStringList list);
    void restore(const Json& document);
    void restoreStored(std::string_view document);
    void restoreServers(std::string_view listText);
    bool restoreCheckedServers(const StoredDocument& stored, const Json& preferences);
    std::optional<QUrl> subscriptionOrigin() const;
    std::string serversCheck(std::string_view listText) const;
    // The check of servers_ as a save writes it, worked out once per list.
    const std::string& listCheck() const;
    static Json restoreProtocolMap(const Json& stored);
    void restoreUsage(const Json& stored);
    Json usageDocument() const;
    // Forgets the notices whose condition the current figures show to be
    // over, so that a new period can be noticed again.
    void settleNotices();
    void setServers(QList<ServerProfile> servers);
    // The grouping of servers_ and the groups' positions by key.
    struct ServerIndex {
        QList<ServerGroup> groups;
        std::unordered_map<ServerProfile::Digest, qsizetype, ServerProfile::DigestHash> byKey;
    };
    const ServerIndex& serverIndex() const;
    std::optional<ServerProfile> profileWithId(const QString& id) const;
    // Appends the text of the stored server list: the records' texts in a
    // list.
    void appendStoredServers(std::string& text) const;

    AccountProxyClient* service_;
    CountryDetector* detector_;
    QPointer<VpnEngine> engine_;
    SecureVault vault_;
    SubscriptionReader subscriptionReader_;
    SubscriptionReader storedReader_;
    AccessSender accessSender_;
    std::optional<Json> unreadServers_;  // stored servers kept while no reader is installed
    QTimer refreshTimer_;
    bool refreshTimerConnected_ = false;

    QString language_ = QStringLiteral("en");
    QList<ServerProfile> servers_;
    int serversRevision_ = 0;
    mutable std::optional<ServerIndex> serverIndex_;
    // The check of the stored list, worked out once per server list; none
    // while the list has not been read by this build.
    mutable std::optional<std::string> storedServersCheck_;
    std::optional<QString> url_;
    std::optional<QString> importOrigin_;
    std::optional<Timestamp> updatedAt_;
    std::optional<Timestamp> expiresAt_;
    SubscriptionUsage usage_;
    std::set<UsageNotice> noticesShown_;
    bool importing_ = false;
    QList<SkippedServers> skippedServers_;
    int importGeneration_ = 0;
    std::optional<QString> selectedId_;
    std::optional<QString> selectedServer_;
    Json protocolChoices_ = Json::object();
    Json lastProtocols_ = Json::object();
    std::optional<ServerProfile> activeProfile_;
    RoutingMode routingMode_ = RoutingMode::automatic;
    QString routingCountry_ = QStringLiteral("RU");
    bool bypassRu_ = false;
    bool lockdown_ = false;
    bool allowLocalNetwork_ = true;
    bool blockLeft_ = false;
    // The block was lifted after a final failure: the traffic goes without
    // the VPN until the next connect.
    bool unprotected_ = false;
    // A recovery runs (until its coroutine has ended), and the user ended it.
    bool recovering_ = false;
    bool recoveryCancelled_ = false;
    std::optional<std::chrono::steady_clock::time_point> recoveryDeadline_;
    QStringList directSites_;
    std::optional<QString> detectedCountry_;
    std::optional<Timestamp> countryDetectedAt_;
    bool detectingCountry_ = false;
    std::optional<QString> countryError_;
    CountryDetectionFlight* countryDetection_;
    VpnUpdate update_;
    bool busy_ = false;
    std::optional<QString> error_;
    // A save failed and `error_` says so; the next save that succeeds
    // clears the message.
    bool saveFailed_ = false;
    std::optional<QString> engineError_;
    bool submarineSupported_ = false;
    std::optional<QString> lastFailure_;
    QString lastFailureKind_;
    bool submarineHttp2Supported_ = false;
    bool initialized_ = false;
    QList<double> history_ = QList<double>(48, 0.0);
    std::optional<Timestamp> connectedAt_;
    std::optional<qint64> lastDelay_;
    bool wanted_ = false;
    bool halted_ = false;
    int generation_ = 0;
    bool attemptRunning_ = false;
    int attempt_ = 0;
    int attemptCount_ = 0;
    bool waitingForRelease_ = false;
    QString stage_;
    std::optional<QString> stageProtocol_;

    std::optional<ManagedAccess> lease_;
    std::optional<QString> leaseId_;
    QTimer heartbeat_;
    bool touching_ = false;
    AccessLeaseWindow leaseWindow_;
    SerialChain releases_;
    QPointer<ServiceAbort> leaseAbort_;

    LatencyCheck* latency_;
    QSet<QString> latencyUntestable_;
    int latencyRevision_ = 0;
};

}  // namespace quorvel
