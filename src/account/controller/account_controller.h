#pragma once

// The service account of this installation: sign-in by an e-mail code, the
// session kept in protected storage, the account and service information,
// the automatic trial, device registration and the hand-off of the issued
// subscription link to the application controller, plans and checkout, and
// the requests of the phone configurations.
//
// Every change emits changed(); the screens rebuild from the properties.
// Secrets (the session token, the sign-in flow's token, sharing tokens) are
// never exposed as properties, never put into a message and never logged.

#include "app/vault/secure_vault.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/serial_chain.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace quorvel {

class AccountProxyClient;
class AppController;
class MobileConfigurationController;

// A failure of an account operation; `detail` is the text shown to the user.
class AccountFailure : public Error {
public:
    explicit AccountFailure(QString detail) : Error(std::move(detail)) {}
    const QString& detail() const noexcept { return message(); }
};

class AccountController : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("account/controller/mobile_configuration_controller.h")
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(int sessionGeneration READ sessionGeneration NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    // The pending sign-in flow without its token; an empty map without a flow.
    Q_PROPERTY(bool hasFlow READ hasFlow NOTIFY changed)
    Q_PROPERTY(QVariantMap signInFlow READ signInFlowMap NOTIFY changed)
    Q_PROPERTY(QString emailHint READ emailHint NOTIFY changed)
    // The service's objects; invalid (undefined in QML) while absent.
    Q_PROPERTY(QVariant accountState READ accountStateValue NOTIFY changed)
    Q_PROPERTY(QVariant serviceInfo READ serviceInfoValue NOTIFY changed)
    Q_PROPERTY(QVariant currentOrder READ currentOrderValue NOTIFY changed)
    Q_PROPERTY(bool hasAccountState READ hasAccountState NOTIFY changed)
    // Derived values.
    Q_PROPERTY(qint64 epoch READ epoch NOTIFY changed)
    Q_PROPERTY(qint64 remaining READ remaining NOTIFY changed)
    Q_PROPERTY(bool lifetime READ lifetime NOTIFY changed)
    Q_PROPERTY(bool trialActive READ trialActive NOTIFY changed)
    Q_PROPERTY(qint64 resendSeconds READ resendSeconds NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool accessDisabled READ accessDisabled NOTIFY changed)
    Q_PROPERTY(bool trialPending READ trialPending NOTIFY changed)
    Q_PROPERTY(bool vpnReady READ vpnReady NOTIFY changed)
    Q_PROPERTY(QVariantList plans READ plansList NOTIFY changed)
    Q_PROPERTY(QVariantList networks READ networksList NOTIFY changed)
    Q_PROPERTY(QVariantList orders READ ordersList NOTIFY changed)
    Q_PROPERTY(bool paymentPending READ paymentPending NOTIFY changed)

public:
    // The application controller is used to disconnect, clear the servers and
    // refresh or import the issued subscription; the device name is sent to
    // the service when the device is registered. Opens the vault entry
    // "quorvel_account_v1" and starts the account clock and the
    // pending-payment refresh.
    AccountController(AccountProxyClient* client, AppController* app, QString deviceName, QObject* parent = nullptr);
    ~AccountController() override;

    // Restores the account record, then refreshes when signed in.
    QCoro::Task<void> initialize();

    // User operations. Each runs inside the operation guard: a second one
    // started while one runs is dropped; failures end up in error().
    QCoro::Task<void> begin(QString email);
    QCoro::Task<void> resend();
    QCoro::Task<void> verify(QString code);
    QCoro::Task<void> refresh();
    QCoro::Task<void> logout();
    QCoro::Task<void> checkout(QString planId, QString networkId);
    QCoro::Task<void> resumeOrder(QString orderId);
    // Drops the pending flow so that another address can be entered.
    Q_INVOKABLE void changeEmail();

    // The screens' entry points: start the operation and return at once.
    Q_INVOKABLE void doBegin(const QString& email);
    Q_INVOKABLE void doResend();
    Q_INVOKABLE void doVerify(const QString& code);
    Q_INVOKABLE void doRefresh();
    Q_INVOKABLE void doLogout();
    Q_INVOKABLE void doCheckout(const QString& planId, const QString& networkId);
    Q_INVOKABLE void doResumeOrder(const QString& orderId);
    // A new controller for one phone-configuration dialog (owned by the
    // caller; from QML the engine owns it).
    Q_INVOKABLE quorvel::MobileConfigurationController* createMobileConfiguration();

    // Display texts of orders and amounts.
    Q_INVOKABLE QString orderStateText(const QString& state) const;
    Q_INVOKABLE QString priceText(qint64 units) const;
    Q_INVOKABLE QString amountText(qint64 units) const;

    // Requests of the phone configurations. mobileAccess gets the account's
    // sharing token (session authorised); mobileRequest sends "info" or
    // "config" with a sharing token and the given values after "token".
    QCoro::Task<Json> mobileAccess();
    QCoro::Task<Json> mobileRequest(QString name, QString sharingToken, std::optional<Json> values = std::nullopt);

    // Fields.
    bool busy() const { return busy_; }
    bool initialized() const { return initialized_; }
    int sessionGeneration() const { return sessionGeneration_; }
    qint64 sessionExpiresAt() const { return sessionExpiresAt_; }
    bool hasSessionToken() const { return sessionToken_.has_value(); }
    const QString& installationId() const { return installationId_; }
    const std::optional<QString>& profileUrl() const { return profileUrl_; }
    const QString& email() const { return email_; }
    const QString& deviceName() const { return deviceName_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<Json>& signInFlow() const { return signInFlow_; }
    const std::optional<Json>& accountState() const { return accountState_; }
    const std::optional<Json>& serviceInfo() const { return serviceInfo_; }
    const std::optional<Json>& currentOrder() const { return currentOrder_; }
    const std::optional<Json>& checkoutIntent() const { return checkoutIntent_; }
    SecureVault& vault() { return vault_; }

    // Derived values (computed on each read).
    qint64 epoch() const;
    bool signedIn() const;
    qint64 remaining() const;
    bool lifetime() const;
    bool trialActive() const;
    qint64 resendSeconds() const;
    bool active() const;
    bool accessDisabled() const;
    bool trialPending() const;
    bool vpnReady() const;
    Json plans() const;
    Json networks() const;
    Json orders() const;
    bool paymentPending() const;

    QString errorText() const { return error_.value_or(QString()); }
    bool hasError() const { return error_.has_value(); }
    bool hasFlow() const { return signInFlow_.has_value(); }
    QVariantMap signInFlowMap() const;
    QString emailHint() const;
    bool hasAccountState() const { return accountState_.has_value(); }
    QVariant accountStateValue() const;
    QVariant serviceInfoValue() const;
    QVariant currentOrderValue() const;
    QVariantList plansList() const;
    QVariantList networksList() const;
    QVariantList ordersList() const;

signals:
    void changed();

private:
    using Operation = std::function<QCoro::Task<void>()>;

    // The operation guard.
    QCoro::Task<void> act(Operation operation);
    // One API call: the response object, or AccountFailure.
    QCoro::Task<Json> request(QString path, bool authorized = false, std::optional<Json> body = std::nullopt);

    QCoro::Task<void> beginSteps(QString email);
    QCoro::Task<void> resendSteps();
    QCoro::Task<void> verifySteps(QString code);
    QCoro::Task<void> logoutSteps();
    QCoro::Task<void> checkoutSteps(QString planId, QString networkId);
    QCoro::Task<void> resumeSteps(QString orderId);
    QCoro::Task<void> expireSteps();
    QCoro::Task<void> load();
    QCoro::Task<void> handOff(QString link);
    QCoro::Task<void> detach();
    QCoro::Task<void> expire();
    QCoro::Task<void> writeRecord();

    Json decorate(const Json& order) const;
    QString recordText() const;
    bool sessionValid() const;
    void clockTick();
    void paymentTick();

    AccountProxyClient* client_;
    QPointer<AppController> app_;
    SecureVault vault_;
    QString deviceName_;
    SerialChain writes_;
    QTimer clock_;
    QTimer paymentTimer_;

    bool busy_ = false;
    bool initialized_ = false;
    std::optional<QString> sessionToken_;
    qint64 sessionExpiresAt_ = 0;
    int sessionGeneration_ = 0;
    QString installationId_;
    std::optional<QString> profileUrl_;
    QString email_;
    std::optional<QString> error_;
    std::optional<Json> signInFlow_;
    std::optional<Json> accountState_;
    std::optional<Json> serviceInfo_;
    std::optional<Json> currentOrder_;
    std::optional<Json> checkoutIntent_;
};

}  // namespace quorvel
