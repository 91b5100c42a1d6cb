#pragma once

#include "app/models/server_profile.h"
#include "app/models/subscription_usage.h"
#include "desktop/local_channel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <optional>

namespace quorvel {

class AppController;

// The application's end of the desktop channel "quorvel/desktop": it tells
// the runner what the tray icon, its menu and the traffic popup show (a
// status every second and on every change of the controller), reads and
// changes the desktop settings (autostart, start minimized, close to tray),
// and answers the runner's requests to connect, disconnect and quit.
class DesktopIntegration : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool supported READ supported CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY changed)
    Q_PROPERTY(bool startup READ startup NOTIFY changed)
    Q_PROPERTY(bool startMinimized READ startMinimized NOTIFY changed)
    Q_PROPERTY(bool closeToTray READ closeToTray NOTIFY changed)
    Q_PROPERTY(bool pendingApproval READ pendingApproval NOTIFY changed)
    // The last failure as a Russian source text (empty when none); the
    // screens translate it.
    Q_PROPERTY(QString error READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantList downloadHistory READ downloadHistoryList NOTIFY historyChanged)
    Q_PROPERTY(QVariantList uploadHistory READ uploadHistoryList NOTIFY historyChanged)

public:
    static constexpr int kHistoryLength = 60;

    // The controller's connection operations; DesktopIntegration awaits them
    // for the runner's "toggle" and "quit".
    struct ConnectionCommands {
        std::function<QCoro::Task<void>()> toggle;
        std::function<QCoro::Task<void>()> disconnect;
        // Awaited for "quit" after the disconnect, before the runner is told
        // to end: whatever must stop while the event loop still runs.
        std::function<QCoro::Task<void>()> beforeQuit;
        // When the application goes on after all (the runner could not be
        // told, or has not ended within timing().quitLinger): undoes
        // `beforeQuit`.
        std::function<void()> afterQuit;
    };
    // The commands of a controller type that offers toggle() and
    // disconnect() (instantiated where the controller is complete).
    template <typename C>
    static ConnectionCommands commandsOf(C* controller) {
        return {[controller]() { return controller->toggle(); }, [controller]() { return controller->disconnect(); }, {}, {}};
    }

    // Without a channel every operation acts as if the runner had no handler.
    DesktopIntegration(AppController* controller, DesktopChannel* channel, QObject* parent = nullptr);
    ~DesktopIntegration() override;

    // Whether the subscription in use is the service's own (the account's):
    // its tray notices then offer the payment flow. Unset: never.
    void setOwnSubscriptionCheck(std::function<bool()> check) { ownSubscription_ = std::move(check); }

    // Until set, "toggle" does nothing and "quit" goes straight to the runner.
    void setConnectionCommands(ConnectionCommands commands) { commands_ = std::move(commands); }

    // Windows, macOS and Linux.
    static bool supported();

    // Registers the handler, asks the runner for the settings, then reports
    // the status on every controller change and every second. Once.
    QCoro::Task<void> initialize();
    // Changes the desktop settings; an omitted value keeps the stored one.
    // Failures end in `error`; never throws.
    QCoro::Task<void> configure(std::optional<bool> startup = std::nullopt, std::optional<bool> startMinimized = std::nullopt,
                                std::optional<bool> closeToTray = std::nullopt);
    // Asks the runner to open the system's page of start-up applications.
    QCoro::Task<void> requestLoginSettings();
    // Sends a status now unless one is in flight or the integration is not
    // ready (the request is dropped, not queued). Never throws.
    QCoro::Task<void> sendStatus();
    // Gives the controller's due subscription notices through the tray, one
    // at a time; a notice the runner showed is remembered by the controller.
    // Does nothing without a tray, while a notice is on its way, or before
    // `initialize` has succeeded. Never throws.
    QCoro::Task<void> sendNotices();
    // The "notice" argument for the runner: "title", "text" and "action"
    // ("payment" when it offers the payment flow, else empty), in the
    // controller's language.
    static QVariantMap buildNotice(UsageNotice notice, const AppController& controller, bool offerPayment);

    // Asks the runner to end the program; throws StateError "Desktop shell
    // unavailable" before `initialize` has succeeded.
    QCoro::Task<void> requestQuit();

    // For the screens (fire and forget): `configure` with a map holding any
    // of the bools "startup", "startMinimized", "closeToTray" (other keys and
    // values that are not bools count as omitted), and `openLoginSettings`.
    Q_INVOKABLE void configure(const QVariantMap& changes);
    Q_INVOKABLE void openLoginSettings();

    // What a status reports of the controller.
    struct StatusInput {
        VpnPhase phase = VpnPhase::disconnected;
        bool busy = false;  // the controller's busy flag
        qint64 download = 0;
        qint64 upload = 0;
        QString language = QStringLiteral("en");
        std::optional<QString> server;  // name of the selected profile
        QString protocol;               // display name of its protocol
    };
    // The status map for that input and the two histories.
    static QVariantMap buildStatus(const StatusInput& input, const QList<double>& downloadHistory,
                                   const QList<double>& uploadHistory);
    // The phase the runner is told: "connecting" while an attempt runs with
    // the phase still "disconnected", else the phase's name.
    static QString reportedPhase(VpnPhase phase, bool busy);

    // The status map the next send carries.
    QVariantMap statusMap() const;
    StatusInput statusInput() const;

    AppController* controller() const { return controller_; }
    bool ready() const { return ready_; }
    bool trayAvailable() const { return trayAvailable_; }
    bool startup() const { return startup_; }
    bool startMinimized() const { return startMinimized_; }
    bool closeToTray() const { return closeToTray_; }
    bool pendingApproval() const { return pendingApproval_; }
    const std::optional<QString>& error() const { return error_; }
    QString errorText() const { return error_.value_or(QString()); }
    const QList<double>& downloadHistory() const { return downloadHistory_; }
    const QList<double>& uploadHistory() const { return uploadHistory_; }
    QVariantList downloadHistoryList() const;
    QVariantList uploadHistoryList() const;
    bool sending() const { return sending_; }

    // One tick of the one-second timer: shift both histories and send.
    void tick();

signals:
    void changed();
    void historyChanged();
    // A tray notice that offers the payment flow was clicked.
    void paymentRequested();

private:
    QCoro::Task<QVariant> handleCall(QString method, QVariant argument);
    void storeSettings(const QVariant& reply);

    AppController* controller_;  // lives as long as the application
    DesktopChannel* channel_;
    ConnectionCommands commands_;
    QTimer timer_;
    // Runs from the runner's answer to "quit": the process should end before
    // it fires.
    QTimer quitLinger_;
    bool initializing_ = false;
    bool ready_ = false;
    bool trayAvailable_ = false;
    bool startup_ = false;
    bool startMinimized_ = true;
    bool closeToTray_ = true;
    bool pendingApproval_ = false;
    std::optional<QString> error_;
    QList<double> downloadHistory_ = QList<double>(kHistoryLength, 0.0);
    QList<double> uploadHistory_ = QList<double>(kHistoryLength, 0.0);
    bool sending_ = false;
    bool sendingNotice_ = false;
    std::function<bool()> ownSubscription_;
};

}  // namespace quorvel
