#pragma once

#include "app/models/server_profile.h"
#include "ui/view/server_list_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quorvel {
class AppController;
class LocalizedStrings;
}  // namespace quorvel

namespace quorvel::ui {

// The application controller as the home screen reads it: every field the
// pages show, derived once per change of the controller, as properties that
// QML binds to, and the user's actions as invokable methods. Texts are source
// texts; the screens translate them with `strings`, whose language follows
// the controller (the system's language until the controller is initialised).
class HomeView : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QObject* strings READ strings CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY changed)
    Q_PROPERTY(int refreshInterval READ refreshInterval CONSTANT)
    // Whether the window showing the view is on screen (default true). While
    // it is not, traffic changes are held and announced when it shows again:
    // hidden in the tray, nothing lays out a rate each second.
    Q_PROPERTY(bool onScreen READ onScreen WRITE setOnScreen NOTIFY onScreenChanged)
    Q_PROPERTY(QString version READ version CONSTANT)

    Q_PROPERTY(bool initialized MEMBER initialized_ NOTIFY changed)
    Q_PROPERTY(QString language MEMBER language_ NOTIFY changed)
    Q_PROPERTY(int languageIndex MEMBER languageIndex_ NOTIFY changed)
    Q_PROPERTY(QString error MEMBER error_ NOTIFY changed)

    // Connection card.
    Q_PROPERTY(QString phase MEMBER phase_ NOTIFY changed)
    Q_PROPERTY(bool connected MEMBER connected_ NOTIFY changed)
    Q_PROPERTY(bool inProgress MEMBER inProgress_ NOTIFY changed)
    Q_PROPERTY(bool locked MEMBER locked_ NOTIFY changed)
    Q_PROPERTY(QString status MEMBER status_ NOTIFY changed)
    Q_PROPERTY(QString powerLabel MEMBER powerLabel_ NOTIFY changed)
    // "toggle", "account" or "" (disabled).
    Q_PROPERTY(QString powerAction MEMBER powerAction_ NOTIFY changed)
    Q_PROPERTY(QString duration MEMBER duration_ NOTIFY trafficChanged)
    Q_PROPERTY(QString downloadRate MEMBER downloadRate_ NOTIFY trafficChanged)
    Q_PROPERTY(QString uploadRate MEMBER uploadRate_ NOTIFY trafficChanged)
    Q_PROPERTY(QString downloadTotal MEMBER downloadTotal_ NOTIFY trafficChanged)
    Q_PROPERTY(QString uploadTotal MEMBER uploadTotal_ NOTIFY trafficChanged)
    Q_PROPERTY(QVariantList history MEMBER history_ NOTIFY trafficChanged)

    // Selected server and protocol.
    Q_PROPERTY(bool hasSelection MEMBER hasSelection_ NOTIFY changed)
    Q_PROPERTY(QString selectedName MEMBER selectedName_ NOTIFY changed)
    Q_PROPERTY(QString serverSubtitle MEMBER serverSubtitle_ NOTIFY changed)
    Q_PROPERTY(QVariantList serverSubtitleArgs MEMBER serverSubtitleArgs_ NOTIFY changed)
    Q_PROPERTY(bool hasGroup MEMBER hasGroup_ NOTIFY changed)
    Q_PROPERTY(QString protocolPreference MEMBER protocolPreference_ NOTIFY changed)
    // [{value, label, enabled}]
    Q_PROPERTY(QVariantList protocolItems MEMBER protocolItems_ NOTIFY changed)
    Q_PROPERTY(int protocolIndex MEMBER protocolIndex_ NOTIFY changed)
    Q_PROPERTY(QString hint MEMBER hint_ NOTIFY changed)
    Q_PROPERTY(QVariantList hintArgs MEMBER hintArgs_ NOTIFY changed)

    // Routing.
    Q_PROPERTY(QString routingTile MEMBER routingTile_ NOTIFY changed)
    Q_PROPERTY(QVariantList routingTileArgs MEMBER routingTileArgs_ NOTIFY changed)
    Q_PROPERTY(QString routingMode MEMBER routingMode_ NOTIFY changed)
    Q_PROPERTY(int routingModeIndex MEMBER routingModeIndex_ NOTIFY changed)
    Q_PROPERTY(QString routingCountry MEMBER routingCountry_ NOTIFY changed)
    Q_PROPERTY(QString detectedCountry MEMBER detectedCountry_ NOTIFY changed)
    Q_PROPERTY(QString detectedCountryName MEMBER detectedCountryName_ NOTIFY changed)
    Q_PROPERTY(bool detectingCountry MEMBER detectingCountry_ NOTIFY changed)
    Q_PROPERTY(QString countryError MEMBER countryError_ NOTIFY changed)
    // [{code, label}] sorted by name in the interface language.
    Q_PROPERTY(QVariantList countryItems MEMBER countryItems_ NOTIFY changed)
    Q_PROPERTY(int countryIndex MEMBER countryIndex_ NOTIFY changed)
    Q_PROPERTY(QStringList directSites MEMBER directSites_ NOTIFY changed)
    // The firewall block's settings, and what it means right now (a source
    // text; empty when there is nothing to say).
    Q_PROPERTY(bool lockdown MEMBER lockdown_ NOTIFY changed)
    Q_PROPERTY(bool allowLocalNetwork MEMBER allowLocalNetwork_ NOTIFY changed)
    Q_PROPERTY(QString protectionNotice MEMBER protectionNotice_ NOTIFY changed)
    Q_PROPERTY(bool blockLeft MEMBER blockLeft_ NOTIFY changed)

    // Servers and subscription.
    // One row per server group, roles name, protocols, selected, latency,
    // latencyArgs and latencyState.
    Q_PROPERTY(QAbstractItemModel* servers READ servers CONSTANT)
    Q_PROPERTY(int serverCount MEMBER serverCount_ NOTIFY changed)
    Q_PROPERTY(bool hasServers MEMBER hasServers_ NOTIFY changed)
    Q_PROPERTY(QString allProtocols MEMBER allProtocols_ NOTIFY changed)
    Q_PROPERTY(bool hasUrl MEMBER hasUrl_ NOTIFY changed)
    // The subscription's traffic and days left (sources with their
    // arguments; empty sources when the subscription reports none).
    Q_PROPERTY(QString usage MEMBER usage_ NOTIFY changed)
    Q_PROPERTY(QVariantList usageArgs MEMBER usageArgs_ NOTIFY changed)
    Q_PROPERTY(QString daysLeft MEMBER daysLeft_ NOTIFY changed)
    Q_PROPERTY(QVariantList daysLeftArgs MEMBER daysLeftArgs_ NOTIFY changed)
    Q_PROPERTY(QString url MEMBER url_ NOTIFY changed)
    Q_PROPERTY(bool importing MEMBER importing_ NOTIFY changed)
    // The servers the last fetched subscription left out: their number and,
    // per reason, {"reason": source text with "{0}" for the count, "count"}.
    Q_PROPERTY(int skippedCount MEMBER skippedCount_ NOTIFY changed)
    Q_PROPERTY(QVariantList skippedReasons MEMBER skippedReasons_ NOTIFY changed)
    // Latency check of the servers: running, why it could not run (a source
    // text, "" when it ran) and whether the rows are sorted by delay.
    Q_PROPERTY(bool latencyTesting MEMBER latencyTesting_ NOTIFY changed)
    Q_PROPERTY(QString latencyError MEMBER latencyError_ NOTIFY changed)
    Q_PROPERTY(bool sortByLatency READ sortByLatency WRITE setSortByLatency NOTIFY changed)

public:
    explicit HomeView(QObject* parent = nullptr);
    ~HomeView() override;

    QObject* app() const;
    void setApp(QObject* app);
    QObject* strings() const;
    QAbstractItemModel* servers() const { return serverList_; }
    bool signedIn() const { return signedIn_; }
    void setSignedIn(bool signedIn);
    int refreshInterval() const;
    bool onScreen() const { return onScreen_; }
    void setOnScreen(bool onScreen);
    QString version() const;

    // Connection.
    Q_INVOKABLE void toggle();
    // Selection: ignored while locked. serverSelected() follows once the
    // controller has stored the choice.
    Q_INVOKABLE void selectServer(int index);
    Q_INVOKABLE void setProtocol(const QString& value);
    Q_INVOKABLE void setLanguage(const QString& code);
    // Removes the subscription from the device.
    Q_INVOKABLE void clearSubscription();
    Q_INVOKABLE void refreshSubscription();
    // Latency check: starts (or starts over) and stops; the connection is
    // not affected.
    Q_INVOKABLE void testLatency();
    Q_INVOKABLE void cancelLatencyTest();
    bool sortByLatency() const { return serverList_->sortByLatency(); }
    void setSortByLatency(bool sort);
    // Routing.
    Q_INVOKABLE void setRoutingMode(const QString& name);
    Q_INVOKABLE void setRoutingCountry(const QString& code);
    Q_INVOKABLE void detectRoutingCountry();
    Q_INVOKABLE void setLockdown(bool on);
    Q_INVOKABLE void setAllowLocalNetwork(bool on);
    Q_INVOKABLE void liftBlock();
    // Puts the diagnostics report for support on the clipboard; false when
    // there is no controller or no clipboard.
    Q_INVOKABLE bool copyDiagnostics();
    // The one-second rebuild: re-reads the clock-dependent fields while
    // connected.
    Q_INVOKABLE void tick();
    // Makes `strings` the texts for the given scope (see LocalizedStrings::attach).
    Q_INVOKABLE void attachStrings(QObject* scope);

signals:
    void appChanged();
    void onScreenChanged();
    // Some field other than the traffic fields changed.
    void changed();
    // The duration, rates, totals or history changed (with every sample
    // while connected).
    void trafficChanged();
    void serverSelected();

private:
    void sync();
    // Emits changed() and trafficChanged() for the groups whose values differ
    // from the ones last announced.
    void announce();
    QVariantList values(const QMetaMethod& notifier) const;
    AppController* controller() const;

    QPointer<AppController> app_;
    LocalizedStrings* strings_;
    bool signedIn_ = false;
    bool onScreen_ = true;

    bool initialized_ = false;
    QString language_;
    int languageIndex_ = 0;
    QString error_;
    QString phase_;
    bool connected_ = false;
    bool inProgress_ = false;
    bool locked_ = false;
    QString status_;
    QString powerLabel_;
    QString powerAction_;
    QString duration_;
    QString downloadRate_, uploadRate_, downloadTotal_, uploadTotal_;
    QVariantList history_;
    bool hasSelection_ = false;
    QString selectedName_;
    QString serverSubtitle_;
    QVariantList serverSubtitleArgs_;
    bool hasGroup_ = false;
    QString protocolPreference_;
    QVariantList protocolItems_;
    int protocolIndex_ = 0;
    QString hint_;
    QVariantList hintArgs_;
    QString routingTile_;
    QVariantList routingTileArgs_;
    QString routingMode_;
    int routingModeIndex_ = 0;
    QString routingCountry_;
    QString detectedCountry_;
    QString detectedCountryName_;
    bool detectingCountry_ = false;
    QString countryError_;
    QVariantList countryItems_;
    QString countryItemsLanguage_;
    int countryIndex_ = -1;
    QStringList directSites_;
    bool lockdown_ = false;
    bool allowLocalNetwork_ = true;
    QString protectionNotice_;
    bool blockLeft_ = false;
    ServerListModel* serverList_;
    // The controller and server list the rows and allProtocols_ were made from.
    const AppController* listedFrom_ = nullptr;
    int listedRevision_ = -1;
    int serverCount_ = 0;
    bool hasServers_ = false;
    QString allProtocols_;
    bool hasUrl_ = false;
    QString usage_;
    QVariantList usageArgs_;
    QString daysLeft_;
    QVariantList daysLeftArgs_;
    QString url_;
    bool importing_ = false;
    int skippedCount_ = 0;
    QVariantList skippedReasons_;
    bool latencyTesting_ = false;
    QString latencyError_;
    // The delays and language the rows last showed.
    int listedLatencyRevision_ = -1;
    QString listedLanguage_;

    QVariantList announcedState_;
    QVariantList announcedTraffic_;
};

}  // namespace quorvel::ui
