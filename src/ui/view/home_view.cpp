/*
 * Flattens the controller's state into plain members that QML reads as properties, and passes the
 * user's actions on to the controller. The controller's changed signal, a new controller, a change
 * of sign-in or a tick while connected runs sync(), which recomputes the fields from top to bottom
 * and ends in announce(). That compares the values with those last announced and emits only the
 * notifications that are due. The actions that go to the controller leave the fields alone: they
 * check what the last sync() stored, start the operation and return, and the screen moves when
 * sync() runs again.
 */
#include "ui/view/home_view.h"

#include "app/controller/app_controller.h"
#include "app/controller/diagnostics_report.h"
#include "app/models/protocols.h"
#include "common/timing.h"
#include "l10n/app_strings.h"
#include "l10n/localized_strings.h"
#include "common/version.h"
#include "routing/policy/country_table.h"
#include "routing/policy/routing_policy.h"
#include "ui/view/controller_calls.h"
#include "ui/view/interface_fonts.h"
#include "ui/view/view_rules.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantMap>

namespace quorvel::ui {

namespace {

// Runs a controller operation that the screen does not wait for. The
// controller reports its own failures through its fields; anything that
// still escapes is dropped here rather than left in a detached task.
QCoro::Task<void> detached(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// The strings are what QML compares against, so they must stay in step with the powerAction
// property. PowerAction::none leaves the switch and yields the empty string, which means a
// disabled button.
QString powerActionName(PowerAction action) {
    switch (action) {
    case PowerAction::toggle: return QStringLiteral("toggle");
    case PowerAction::openAccount: return QStringLiteral("account");
    case PowerAction::none: break;
    }
    return {};
}

// Positions in this list are what routingModeIndex_ reports: "manual" gives 1. The names must
// equal those of routingModeName(), or indexOf() yields -1, and a new order here changes the index
// QML sees for a mode.
const QStringList& routingModeOrder() {
    static const QStringList order{QStringLiteral("automatic"), QStringLiteral("manual"), QStringLiteral("full")};
    return order;
}

}  // namespace

HomeView::HomeView(QObject* parent)
    : QObject(parent), strings_(new LocalizedStrings(systemLanguage(), this)), serverList_(new ServerListModel(this)) {
    // The root creates this object before any of its texts.
    installInterfaceFonts();
    // No controller is set yet, so this run fills the fields with their fallbacks (disconnected,
    // "auto", the system's language) and the first bindings have values to read.
    sync();
}

HomeView::~HomeView() = default;

QObject* HomeView::app() const { return app_.data(); }

// Null before setApp() and again once the controller has been destroyed, because app_ is a
// QPointer. Callers therefore test the result before using it.
AppController* HomeView::controller() const { return app_.data(); }

// An object of another type casts to null and so detaches the view, just as passing null does.
void HomeView::setApp(QObject* app) {
    auto* controller = qobject_cast<AppController*>(app);
    if (controller == app_) return;
    // Null for signal and slot cuts every connection from the old controller to this view, so a
    // replaced controller can no longer trigger sync().
    if (app_) disconnect(app_, nullptr, this, nullptr);
    app_ = controller;
    if (app_) connect(app_, &AppController::changed, this, &HomeView::sync);
    // Handlers of this signal still see the fields of the former controller; sync() replaces them
    // right after.
    emit appChanged();
    sync();
}

QObject* HomeView::strings() const { return strings_; }

void HomeView::setSignedIn(bool signedIn) {
    if (signedIn == signedIn_) return;
    signedIn_ = signedIn;
    // The sign-in state also decides the power button's label and action, so the fields are
    // derived again instead of only emitting changed().
    sync();
}

int HomeView::refreshInterval() const { return int(timing().screenRefresh.count()); }

QString HomeView::version() const { return QStringLiteral("v") + QString::fromLatin1(kVersion); }

// Has no early return: without a controller each step falls back to a default, so nothing of a
// former controller stays behind. The order matters: language_ comes first because units, country
// names and server rows are made with it, and the selection and protocol preference come before
// the hint built from them.
void HomeView::sync() {
    AppController* c = controller();
    initialized_ = c && c->initialized();
    // Before the preferences are loaded the start-up view speaks the
    // system's language.
    language_ = initialized_ ? c->language() : systemLanguage();
    strings_->setLanguage(language_);
    languageIndex_ = int(supportedLanguageCodes().indexOf(language_));

    // One snapshot feeds the phase, the rates, the totals and the hint, so they agree with each
    // other within a run.
    const VpnUpdate update = c ? c->update() : VpnUpdate::disconnected();
    const bool busy = c && c->busy();
    error_ = c ? c->errorText() : QString();
    lockdown_ = c && c->lockdown();
    allowLocalNetwork_ = !c || c->allowLocalNetwork();
    protectionNotice_ = c ? c->protectionNotice() : QString();
    // Needs protectionNotice_ from the line before: a block is reported only together with a text
    // that explains it.
    blockLeft_ = c && c->blockLeft() && !protectionNotice_.isEmpty();
    phase_ = vpnPhaseName(update.phase);
    connected_ = update.phase == VpnPhase::connected;
    inProgress_ = inProgress(update.phase, busy);
    // Selecting a server, changing protocol or routing and clearing the subscription test this
    // field, so they follow the state as of the last sync().
    locked_ = locked(update.phase, busy);
    status_ = statusLine(update.phase, busy);

    const std::optional<ServerProfile> selected = c ? c->selected() : std::nullopt;
    const std::optional<ServerGroup> group = c ? c->selectedGroup() : std::nullopt;
    const PowerButtonState power = powerButton(selected.has_value(), signedIn_, update.phase, busy);
    powerLabel_ = power.label;
    powerAction_ = powerActionName(power.action);

    duration_ = formatDuration(c ? c->durationMillis() : 0);
    // Numbers and units in the display language, not the fixed "1.8 MB".
    const AppStrings units(language_);
    downloadRate_ = units.bytes(double(update.download));
    uploadRate_ = units.bytes(double(update.upload));
    downloadTotal_ = units.bytes(double(update.downloadTotal));
    uploadTotal_ = units.bytes(double(update.uploadTotal));
    history_.clear();
    if (c)
        for (double sample : c->history()) history_.append(sample);

    hasSelection_ = selected.has_value();
    selectedName_ = selected ? selected->name() : QString();
    const QString selectedProtocol = selected ? selected->protocol() : QString();
    protocolPreference_ = c ? c->protocolPreference() : QStringLiteral("auto");
    hasGroup_ = group.has_value();
    const QStringList groupProtocols = group ? group->protocols() : QStringList();
    // The protocols go in as an optional so that "no group" stays distinct from a group with an
    // empty protocol list; groupProtocols alone is empty in both cases.
    const ScreenText subtitle = serverSubtitle(
        hasSelection_, selectedProtocol, protocolPreference_,
        group ? std::optional<QStringList>(groupProtocols) : std::nullopt);
    serverSubtitle_ = subtitle.source;
    serverSubtitleArgs_ = subtitle.args;

    protocolItems_.clear();
    protocolIndex_ = 0;
    QStringList uncarried;
    if (c)
        for (const QString& protocol : groupProtocols)
            if (!c->coreCarries(protocol)) uncarried << protocol;
    const QList<ProtocolItem> items = protocolItems(groupProtocols, protocolPreference_, uncarried);
    // protocolIndex_ becomes the position of the item whose value is the preference, for example 2
    // for the third item. With no match it keeps the 0 set above.
    for (qsizetype i = 0; i < items.size(); ++i) {
        protocolItems_.append(QVariantMap{{QStringLiteral("value"), items[i].value},
                                          {QStringLiteral("label"), items[i].label},
                                          {QStringLiteral("enabled"), items[i].enabled},
                                          {QStringLiteral("note"), items[i].note}});
        if (items[i].value == protocolPreference_) protocolIndex_ = int(i);
    }

    HintInput hint;
    hint.waitingForRelease = c && calls::waitingForRelease(c);
    hint.phase = update.phase;
    hint.busy = busy;
    hint.attempt = c ? calls::attempt(c) : 0;
    hint.attemptCount = c ? calls::attemptCount(c) : 0;
    hint.selectedProtocol = selectedProtocol;
    hint.groupProtocolCount = int(groupProtocols.size());
    // An explicit preference wins even when no server is selected. Under "auto" the selected
    // profile's type is used, and without a selection the string is empty.
    const QString chosenProtocol = protocolPreference_ != QLatin1String("auto") ? protocolPreference_
                                   : selected                                  ? selected->protocolType()
                                                                               : QString();
    if (const ProtocolInfo* info = findProtocol(chosenProtocol)) hint.protocolNote = info->hint;
    // Also reached when the protocol is known but has no hint of its own. A protocol's own hint
    // therefore takes precedence over the unencrypted note.
    if (!hint.protocolNote) {
        // The profiles the choice connects with: the selected one under
        // "auto", the server's profiles of the chosen protocol otherwise.
        bool unencrypted = false;
        if (protocolPreference_ == QLatin1String("auto") || !group) {
            unencrypted = selected && selected->unencrypted();
        } else {
            // One match is enough: with three profiles of the chosen protocol, a single
            // unencrypted one brings up the note.
            for (const ServerProfile& profile : group->profiles)
                if (profile.protocolType() == chosenProtocol && profile.unencrypted()) unencrypted = true;
        }
        if (unencrypted) hint.protocolNote = unencryptedServerHint();
    }
    const ScreenText hintText = protocolHint(hint);
    hint_ = hintText.source;
    hintArgs_ = hintText.args;

    const RoutingMode mode = c ? c->routingModeValue() : RoutingMode::automatic;
    const std::optional<QString> detected = c ? c->detectedCountry() : std::nullopt;
    routingCountry_ = c ? c->routingCountry() : QStringLiteral("RU");
    const ScreenText tile =
        routingTile(mode, detected, quorvel::routingCountryLabel(mode, routingCountry_, detected, language_));
    routingTile_ = tile.source;
    routingTileArgs_ = tile.args;
    routingMode_ = routingModeName(mode);
    routingModeIndex_ = int(routingModeOrder().indexOf(routingMode_));
    detectedCountry_ = detected.value_or(QString());
    detectedCountryName_ = detected ? routingCountryName(*detected, language_) : QString();
    detectingCountry_ = c && calls::detectingCountry(c);
    countryError_ = c ? calls::countryError(c).value_or(QString()) : QString();
    // The labels depend on the language alone, so the list is kept between runs. The check for an
    // empty list covers the first run.
    if (countryItemsLanguage_ != language_ || countryItems_.isEmpty()) {
        countryItems_.clear();
        for (const CountryEntry& entry : countryEntries(language_))
            countryItems_.append(
                QVariantMap{{QStringLiteral("code"), entry.code}, {QStringLiteral("label"), entry.label}});
        countryItemsLanguage_ = language_;
    }
    // Stays -1 when the routing country is not in the list, so no entry is marked as current.
    countryIndex_ = -1;
    for (qsizetype i = 0; i < countryItems_.size(); ++i) {
        if (countryItems_[i].toMap().value(QStringLiteral("code")).toString() == routingCountry_) {
            countryIndex_ = int(i);
            break;
        }
    }
    directSites_ = c ? c->directSites() : QStringList();

    // The rows are made again only for a new server list: with tens of
    // thousands of servers every other change touches the selection alone.
    const QString selectedKey = group ? group->key() : QString();
    // The fallback equals the initial listedRevision_. In the constructor's run the controller is
    // null and both revisions are -1, so no rows are built and only the selection and latency
    // branch below runs.
    const int revision = c ? c->serversRevision() : -1;
    // Read before latencyTesting_ is overwritten: the end of a check shows only as true here and
    // false afterwards.
    const bool wasTesting = latencyTesting_;
    latencyTesting_ = c && c->latencyTesting();
    latencyError_ = c ? c->latencyError().value_or(QString()) : QString();
    const int latencyRevision = c ? c->latencyRevision() : -1;
    // Has to stand before the block below, which updates listedFrom_ and listedLanguage_ and would
    // hide the difference tested here.
    if (c != listedFrom_ || language_ != listedLanguage_) {
        // The model keeps the function, which may outlive the controller; the QPointer then makes
        // it return an empty ServerLatency.
        QPointer<AppController> from(c);
        serverList_->setLatencySource(
            [from](const QString& key) { return from ? from->latency(key) : ServerLatency{}; }, language_);
    }
    // The pointer is compared as well as the number: a new controller whose revision happens to be
    // 4, like the old one's, still gets its own rows.
    if (c != listedFrom_ || revision != listedRevision_) {
        listedFrom_ = c;
        listedRevision_ = revision;
        listedLatencyRevision_ = latencyRevision;
        listedLanguage_ = language_;
        serverList_->setGroups(c ? c->serverGroups() : QList<ServerGroup>(), selectedKey);
        allProtocols_ = c ? protocolNames(c->servers()) : QString();
    } else {
        serverList_->setSelectedKey(selectedKey);
        if (latencyRevision != listedLatencyRevision_ || language_ != listedLanguage_) {
            listedLatencyRevision_ = latencyRevision;
            listedLanguage_ = language_;
            // Sorted rows take their new places once a check has ended.
            serverList_->refreshLatencies(wasTesting && !latencyTesting_);
        }
    }
    // Counts rows, one per server group, so a group with three profiles adds 1.
    serverCount_ = serverList_->rowCount();
    hasServers_ = c && !c->servers().isEmpty();
    url_ = c ? c->urlText() : QString();
    hasUrl_ = c && c->url().has_value();
    // hasUrl_ is true only with a controller, which is what permits c-> here and for the days
    // left.
    const ScreenText usage = hasUrl_ ? usageLine(c->usage(), AppStrings(language_)) : ScreenText{};
    usage_ = usage.source;
    usageArgs_ = usage.args;
    const ScreenText days = hasUrl_ ? daysLeftLine(c->expiresAt(), now()) : ScreenText{};
    daysLeft_ = days.source;
    daysLeftArgs_ = days.args;
    importing_ = c && c->importing();
    // Reset because the loop adds up: reasons with counts 3 and 2 give 5, and a second run must
    // not make it 10.
    skippedCount_ = 0;
    skippedReasons_.clear();
    if (c) {
        for (const SkippedServers& group : c->skippedServers()) {
            skippedCount_ += group.count;
            skippedReasons_.append(QVariantMap{{QStringLiteral("reason"), group.reason}, {QStringLiteral("count"), group.count}});
        }
    }

    // Comes last so that handlers of the signals read a complete set of fields.
    announce();
}

// Reads the properties declared by this class (propertyOffset() skips the inherited ones) whose
// NOTIFY signal is the given one. Their order is fixed, so two results compare position by
// position, and a new property joins the comparison through its NOTIFY alone.
QVariantList HomeView::values(const QMetaMethod& notifier) const {
    QVariantList out;
    const QMetaObject* meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.notifySignal() == notifier) out.append(property.read(this));
    }
    return out;
}

void HomeView::announce() {
    // Every notification makes the screens re-read the bindings of that
    // group, and the lists rebuild their rows: a traffic sample only moves
    // the traffic fields, so the rest is announced only when it differs.
    static const QMetaMethod stateSignal = QMetaMethod::fromSignal(&HomeView::changed);
    static const QMetaMethod trafficSignal = QMetaMethod::fromSignal(&HomeView::trafficChanged);
    QVariantList state = values(stateSignal);
    // The test for an empty list makes the first call emit.
    const bool stateDiffers = state != announcedState_ || announcedState_.isEmpty();
    // Stored before the emit: a handler that leads back into sync() then compares with these
    // values, not with older ones, and does not announce the same change again.
    announcedState_ = std::move(state);
    if (stateDiffers) emit changed();
    // Off screen the traffic stays as last announced until the window shows.
    if (!onScreen_) return;
    QVariantList traffic = values(trafficSignal);
    // When only duration_ has moved, this list differs while the state list does not, so
    // trafficChanged() goes out alone.
    const bool trafficDiffers = traffic != announcedTraffic_ || announcedTraffic_.isEmpty();
    announcedTraffic_ = std::move(traffic);
    if (trafficDiffers) emit trafficChanged();
}

void HomeView::setOnScreen(bool onScreen) {
    if (onScreen == onScreen_) return;
    onScreen_ = onScreen;
    emit onScreenChanged();
    // sync() kept the fields current while the window was hidden and only the signal was held
    // back, so announcing is enough.
    if (onScreen_) announce();
}

void HomeView::toggle() {
    if (AppController* c = controller()) detached(calls::toggle(c));
}

namespace {
// The parameters are taken by value because the coroutine outlives the call that started it. The
// view may be destroyed during the wait, hence its QPointer and the check before the signal.
QCoro::Task<void> selectThenReport(QPointer<AppController> controller, ServerProfile profile, QPointer<HomeView> view) {
    try {
        co_await controller->select(profile);
    } catch (...) {
        // A failed selection ends here without serverSelected(), so the screen does not take it
        // for a stored choice.
        co_return;
    }
    if (view) emit view->serverSelected();
}
}  // namespace

// A row without a profile is ignored. The profile is copied into the coroutine, so later changes
// to the rows do not affect a selection under way.
void HomeView::selectServer(int index) {
    AppController* c = controller();
    if (!c || locked_) return;
    if (const std::optional<ServerProfile> profile = serverList_->firstProfile(index)) selectThenReport(c, *profile, this);
}

void HomeView::setProtocol(const QString& value) {
    AppController* c = controller();
    if (!c || locked_ || value == protocolPreference_) return;
    detached(c->setProtocol(value));
}

// Not tied to locked_, so the language can change during a connection attempt. Unsupported codes
// are dropped.
void HomeView::setLanguage(const QString& code) {
    AppController* c = controller();
    if (!c || !isSupportedLanguage(code)) return;
    detached(c->setLanguage(code));
}

void HomeView::clearSubscription() {
    AppController* c = controller();
    if (!c || locked_) return;
    detached(c->clear());
}

void HomeView::refreshSubscription() {
    if (AppController* c = controller()) detached(calls::refresh(c));
}

void HomeView::testLatency() {
    if (AppController* c = controller()) detached(c->testLatency());
}

void HomeView::cancelLatencyTest() {
    if (AppController* c = controller()) c->cancelLatencyTest();
}

void HomeView::setSortByLatency(bool sort) {
    if (sort == serverList_->sortByLatency()) return;
    serverList_->setSortByLatency(sort);
    // The sort order lives in the model and the controller knows nothing of it, so no changed
    // signal would lead to sync(); the property is announced directly.
    announce();
}

void HomeView::setRoutingMode(const QString& name) {
    AppController* c = controller();
    const std::optional<RoutingMode> mode = routingModeFromName(name);
    if (!c || !mode || locked_) return;
    detached(calls::setRoutingMode(c, *mode));
}

void HomeView::setLockdown(bool on) {
    if (AppController* c = controller()) detached(calls::setLockdown(c, on));
}

void HomeView::setAllowLocalNetwork(bool on) {
    if (AppController* c = controller()) detached(calls::setAllowLocalNetwork(c, on));
}

void HomeView::liftBlock() {
    if (AppController* c = controller()) detached(calls::liftBlock(c));
}

void HomeView::setRoutingCountry(const QString& code) {
    AppController* c = controller();
    if (!c || locked_) return;
    detached(calls::setRoutingCountry(c, code));
}

void HomeView::detectRoutingCountry() {
    AppController* c = controller();
    // detectingCountry_ keeps a second detection from starting while one is known to be running.
    if (!c || locked_ || detectingCountry_) return;
    detached(calls::detectRoutingCountry(c, true));
}

void HomeView::tick() {
    // Clock-dependent fields such as the duration move without a controller change. When not
    // connected the call does nothing.
    if (connected_) sync();
}

bool HomeView::copyDiagnostics() {
    AppController* c = controller();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!c || !clipboard) return false;
    clipboard->setText(diagnosticsReport(*c));
    return true;
}

void HomeView::attachStrings(QObject* scope) { LocalizedStrings::attach(scope, strings_); }

}  // namespace quorvel::ui
