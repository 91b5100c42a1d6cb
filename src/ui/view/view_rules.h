#pragma once

#include "app/models/server_profile.h"
#include "app/models/subscription_usage.h"
#include "l10n/app_strings.h"

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <optional>

namespace quorvel::ui {

// The decisions of the home screen and its panels as plain functions of the
// controller's state. They return source texts (the screens translate them)
// so that the tables can be checked without a window.

// A text to translate with its placeholder arguments.
struct ScreenText {
    QString source;
    QVariantList args;
    friend bool operator==(const ScreenText&, const ScreenText&) = default;
};

// Connecting or disconnecting, or an operation runs.
bool inProgress(VpnPhase phase, bool busy);
// In progress, or connected: selection, protocol, routing and subscription
// controls do nothing then.
bool locked(VpnPhase phase, bool busy);

// The status line of the connection card.
QString statusLine(VpnPhase phase, bool busy);

// What the power button reads and does.
enum class PowerAction { none, toggle, openAccount };
struct PowerButtonState {
    QString label;
    PowerAction action = PowerAction::none;
    friend bool operator==(const PowerButtonState&, const PowerButtonState&) = default;
};
PowerButtonState powerButton(bool serverSelected, bool signedIn, VpnPhase phase, bool busy);

// The second line of the selected-server tile. `selectedProtocol` is the
// display name of the selected profile's protocol; `groupProtocols` the
// identifiers the selected group offers (none without a selected group).
ScreenText serverSubtitle(bool profileSelected, const QString& selectedProtocol, const QString& preference,
                          const std::optional<QStringList>& groupProtocols);

// One entry of the protocol selector.
struct ProtocolItem {
    QString value;   // "auto" or a protocol identifier
    QString label;   // source text or display name
    bool enabled = true;
    QString note;    // why it cannot be chosen (source text), or empty
    friend bool operator==(const ProtocolItem&, const ProtocolItem&) = default;
};
// "Авто", the group's protocols in the protocol order, and, when the
// preference is neither "auto" nor offered, a disabled entry for it. A
// protocol the installed core cannot carry (`uncarried`) is listed disabled,
// with a short note saying so.
QList<ProtocolItem> protocolItems(const QStringList& groupProtocols, const QString& preference,
                                  const QStringList& uncarried = {});

// The hint under the protocol selector.
struct HintInput {
    bool waitingForRelease = false;
    VpnPhase phase = VpnPhase::disconnected;
    bool busy = false;
    int attempt = 0;
    int attemptCount = 0;
    QString selectedProtocol;  // display name
    int groupProtocolCount = 0;
    const char* protocolNote = nullptr;  // the chosen protocol's own hint, if it has one
};
ScreenText protocolHint(const HintInput& input);

// The routing tile of the connection card; `label` is the controller's
// routing country label (the country's name, or "").
ScreenText routingTile(RoutingMode mode, const std::optional<QString>& detectedCountry, const QString& label);

// The distinct protocol display names of the profiles in first-seen order,
// joined by " · ".
QString protocolNames(const QList<ServerProfile>& profiles);

// "hh:mm:ss": whole hours (at least two digits, no upper bound), minutes and
// seconds within the hour and the minute, each at least two digits.
QString formatDuration(qint64 milliseconds);

// The entries of the country selector: every routing country as its name in
// the language, " · " and the code, sorted by those names in code-unit order.
struct CountryEntry {
    QString code;
    QString label;
};
QList<CountryEntry> countryEntries(const QString& language);

// The traffic bar graph: the cells to draw for the samples in an area of the
// given size. Nothing for no samples, or an area at most 3 wide or at most
// 48 high.
struct TrafficCell {
    QRectF rect;
    bool lit = false;
};
struct TrafficLayout {
    int columns = 0;
    QList<TrafficCell> cells;  // column by column, bottom cell first
};
TrafficLayout trafficLayout(const QList<double>& samples, const QSizeF& size);

// The subscription's traffic: "used of total", only "used" when the total
// has no limit (0 or missing); an empty source without figures. The amounts
// are written in the strings' language.
ScreenText usageLine(const SubscriptionUsage& usage, const AppStrings& strings);
// The days left until the end, or that it has passed; an empty source
// without an end date.
ScreenText daysLeftLine(const std::optional<Timestamp>& expiresAt, const Timestamp& now);

}  // namespace quorvel::ui
