#pragma once

// The state of one open phone-configuration dialog: the account's sharing
// token, the service's servers per protocol, the chosen server, protocol and
// device key, and the configuration for them. Created when the dialog opens,
// disposed when it closes; all of its work stops as soon as the account
// loses access or changes. The sharing token is never exposed except as part
// of the common link, which the dialog offers for copying.

#include "common/json.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <optional>

namespace quorvel {

class AccountController;

class MobileConfigurationController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool disposed READ disposed NOTIFY changed)
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool allowed READ allowed NOTIFY changed)
    Q_PROPERTY(int limit READ limit NOTIFY changed)
    Q_PROPERTY(QVariantList nodes READ nodesList NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString commonUrl READ commonUrl NOTIFY changed)
    Q_PROPERTY(QString protocol READ protocol NOTIFY changed)
    Q_PROPERTY(QString node READ node NOTIFY changed)
    Q_PROPERTY(int slot READ slot NOTIFY changed)
    Q_PROPERTY(bool hasConfiguration READ hasConfiguration NOTIFY changed)
    // The configuration text ("qr") and its protocol; empty without one.
    Q_PROPERTY(QString configurationText READ configurationText NOTIFY changed)
    Q_PROPERTY(QString configurationProtocol READ configurationProtocol NOTIFY changed)

public:
    explicit MobileConfigurationController(AccountController* account, QObject* parent = nullptr);
    ~MobileConfigurationController() override;

    // Obtains the sharing token when needed and reloads the sharing
    // information.
    QCoro::Task<void> refresh();
    // Asks for a configuration for the chosen server and device key.
    QCoro::Task<void> generate();
    // Changes the choices; a value that does not fit is ignored.
    void select(std::optional<QString> node, std::optional<QString> protocol = std::nullopt,
                std::optional<int> slot = std::nullopt);
    // Stops everything; the controller does nothing afterwards.
    Q_INVOKABLE void dispose();

    // The dialog's entry points.
    Q_INVOKABLE void doRefresh();
    Q_INVOKABLE void doGenerate();
    Q_INVOKABLE void selectNode(const QString& node);
    Q_INVOKABLE void selectProtocol(const QString& protocol);
    Q_INVOKABLE void selectSlot(int slot);

    // Fields.
    bool busy() const { return busy_; }
    bool disposed() const { return disposed_; }
    int accountGeneration() const { return accountGeneration_; }
    int runGeneration() const { return runGeneration_; }
    bool hasSharingToken() const { return sharingToken_.has_value(); }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<Json>& sharingInfo() const { return sharingInfo_; }
    const std::optional<Json>& configuration() const { return configuration_; }
    const QString& protocol() const { return protocol_; }
    const QString& node() const { return node_; }
    int slot() const { return slot_; }

    // Derived values.
    bool allowed() const;
    int limit() const;
    Json nodes() const;
    bool ready() const;
    QString commonUrl() const;

    QString errorText() const { return error_.value_or(QString()); }
    bool hasError() const { return error_.has_value(); }
    QVariantList nodesList() const;
    bool hasConfiguration() const { return configuration_.has_value(); }
    QString configurationText() const;
    QString configurationProtocol() const;

signals:
    void changed();

private:
    using Steps = std::function<QCoro::Task<void>(int run)>;

    QCoro::Task<void> act(Steps steps);
    QCoro::Task<void> refreshSteps(int run);
    QCoro::Task<void> generateSteps(int run);
    bool current(int run) const;
    void accountChanged();
    QString firstNode() const;
    bool hasNode(const QString& id) const;

    QPointer<AccountController> account_;
    int accountGeneration_ = 0;
    bool disposed_ = false;
    bool busy_ = false;
    int runGeneration_ = 0;
    std::optional<QString> sharingToken_;
    std::optional<QString> error_;
    std::optional<Json> sharingInfo_;
    std::optional<Json> configuration_;
    QString protocol_ = QStringLiteral("hysteria2");
    QString node_;
    int slot_ = 1;
    QTimer timer_;
};

}  // namespace quorvel
