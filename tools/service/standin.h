#pragma once

// The in-memory Quorvel service: accounts, sign-in flows, sessions, devices,
// subscriptions, leases, orders, sharing, releases and downloads, plus the
// steering rules and the request log that tests use through the admin port.

#include "http.h"

#include "common/json.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

namespace standin {

using quorvel::Json;

struct Options {
    QString baseUrl = QStringLiteral("https://api.quorvel.test");  // https origin on port 443
    QString gatewayName = QStringLiteral("gw.quorvel.test");
    QByteArray releaseSecretKey;  // 64-byte Ed25519 secret key (seed + public key)
    QString releaseKeyId = QStringLiteral("desktop-2026");
    QString caPem;                // the test CA, used as the submarine server certificate
    QString country = QStringLiteral("DE");  // what the trace and country endpoints answer
    bool quiet = false;

    QString serviceHost() const;
    QString releasePublicKeyBase64() const;
};

struct GatewayPolicy {
    int connectStatus = 0;  // 0: tunnel; otherwise answer CONNECT with this status
    int delayMs = 0;        // before the CONNECT answer
    bool closeAfterHandshake = false;
};

class StandIn : public QObject {
    Q_OBJECT
public:
    explicit StandIn(Options options, QObject* parent = nullptr);

    const Options& options() const { return options_; }

    HttpResponse handleService(const HttpRequest& request);
    // The public trace and country endpoints the client asks for the
    // network's country, answered for the demo and tests.
    HttpResponse trace() const;
    HttpResponse countryAnswer() const;
    HttpResponse handleAdmin(const HttpRequest& request);

    // Gateway support: the policy in force and the request log.
    GatewayPolicy gatewayPolicy() const;
    qint64 logRequest(const QString& listener, const HttpRequest& request);
    void setLoggedStatus(qint64 seq, int status);

    // Start-up publishing (command line).
    void putDownload(const QString& name, const QByteArray& data);
    Json publishRelease(const Json& release);  // {"manifest": ...} etc.; throws std::runtime_error
    void mergeConfig(const Json& patch);

    void log(const QString& line) const;

private:
    struct Flow {
        QString token;
        QString email;
        QString code;
        qint64 resendAt = 0;
        qint64 expiresAt = 0;
        int attempts = 0;
    };
    struct CodeRecord {
        QString code;
        QString flowToken;
        qint64 sentAt = 0;
        int sends = 0;
    };
    struct Account {
        QString email;
        bool accessDisabled = false;
        bool lifetime = false;
        qint64 paidUntil = 0;
        bool trialUsed = false;
        qint64 trialStartedAt = 0;
        qint64 trialExpiresAt = 0;
        QString sharingToken;
        QStringList orderIds;  // oldest first
    };
    struct Session {
        QString email;
        qint64 expiresAt = 0;
    };
    struct Device {
        QString id;
        QString email;
        QString installationId;
        QString name;
        QString subscriptionSecret;
        QString accessSecret;
        int index = 0;
        bool revoked = false;
        QString subscriptionUrl(const QString& base) const;
        QString accessToken() const { return id + QLatin1Char('.') + accessSecret; }
    };
    struct Lease {
        QString id;
        QString deviceId;
        QString nodeId;
        QString email;
        int revoked = 0;
        int polls = 0;
        bool forcedReady = false;
        qint64 createdAtMs = 0;
        qint64 expiresAtMs = 0;
    };
    struct Order {
        Json data;
        QString email;
        qint64 createdAtMs = 0;
        bool applied = false;  // the paid period was granted
    };
    struct Rule {
        int id = 0;
        Json definition;
        int remaining = -1;  // -1: unlimited
    };

    // Time (the clock offset knob shifts it).
    qint64 nowMs() const;
    qint64 nowS() const { return nowMs() / 1000; }

    // Configuration.
    static Json defaultConfig();
    qint64 cfgInt(const char* key, qint64 fallback) const;
    bool cfgBool(const char* key, bool fallback) const;
    Json nodes() const;
    std::optional<Json> findNode(const QString& nodeId) const;

    // Service routes.
    HttpResponse dispatch(const HttpRequest& request, bool ignoreRange);
    HttpResponse authEmail(const Json& body);
    HttpResponse authResend(const Json& body);
    HttpResponse authVerify(const Json& body);
    HttpResponse me(const QString& email);
    HttpResponse info();
    HttpResponse trial(const QString& email);
    HttpResponse device(const QString& email, const Json& body);
    HttpResponse logout(const QString& token);
    HttpResponse checkout(const QString& email, const Json& body);
    HttpResponse orderStatus(const QString& email, const QString& orderId);
    HttpResponse sharingToken(const QString& email);
    HttpResponse sharingInfo(const Json& body);
    HttpResponse sharingConfig(const Json& body);
    HttpResponse deviceAction(const HttpRequest& request, const QString& deviceId, const QString& action,
                              const Json& body);
    HttpResponse subscription(const HttpRequest& request, const QString& token);
    HttpResponse release();
    HttpResponse download(const HttpRequest& request, const QString& name, bool ignoreRange);
    HttpResponse connectPage();

    // Helpers of the routes.
    std::optional<QString> sessionEmail(const HttpRequest& request, QString* token = nullptr);
    bool accountActive(const Account& account) const;
    Json accountJson(const Account& account) const;
    Account& accountFor(const QString& email);
    void grantPaid(Account& account, qint64 days);
    void advanceOrders();
    std::optional<Json> planById(const QString& id) const;
    std::optional<Json> networkById(const QString& id) const;
    Lease* liveLeaseOfDevice(const QString& deviceId);
    Lease* liveLeaseOfAccount(const QString& email);
    void dropExpiredLeases();
    Json leaseJson(const Lease& lease) const;
    Json leaseValidFor(const Lease& lease) const;
    Account* sharingAccount(const Json& body, HttpResponse& failure);

    // Subscription records and phone configurations.
    QByteArray derive(const QString& label, int size) const;
    QString deriveUuid(const QString& label) const;
    Json accessBlock(const Device& device, const Json& node) const;
    std::optional<Json> record(const Device& device, const Json& node, const QString& protocol) const;
    Json amneziaObfuscation(const QString& nodeId) const;
    std::optional<QString> phoneConfiguration(const Account& account, const Json& node, const QString& protocol,
                                              int slot) const;
    static int nodePort(const Json& node, const QString& protocol);

    // Steering.
    std::optional<Rule> takeRule(const HttpRequest& request);
    static HttpResponse ruleResponse(const Json& definition);
    static void applyRule(const Json& definition, HttpResponse& response);

    // Admin routes.
    HttpResponse adminState();
    HttpResponse adminAccounts(const Json& body);
    HttpResponse adminRevoke(const Json& body);
    HttpResponse adminLease(const Json& body);
    HttpResponse adminOrder(const QString& id, const Json& body);
    void resetState();

    Options options_;
    QByteArray seed_;  // per-run secret from which stable per-device values are derived
    Json config_;

    QHash<QString, Flow> flows_;             // by flow token
    QHash<QString, CodeRecord> codes_;       // last code by e-mail
    QMap<QString, Account> accounts_;        // by e-mail
    QHash<QString, Session> sessions_;       // by token
    QMap<QString, Device> devices_;          // by device id
    QList<Lease> leases_;
    QMap<QString, Order> orders_;            // by order id
    QHash<QString, QString> sharingTokens_;  // token -> e-mail
    QMap<QString, QByteArray> downloads_;
    std::optional<Json> envelope_;
    QList<Rule> rules_;
    int nextRuleId_ = 1;
    int nextDeviceIndex_ = 0;
    QList<Json> requestLog_;
    qint64 nextSeq_ = 1;
};

}  // namespace standin
