#include "app/controller/app_controller.h"
#include "app/models/protocols.h"
#include "app/models/stored_servers.h"
#include "common/crypto.h"
#include "common/tasks.h"
#include "common/timing.h"
#include "common/version.h"
#include "routing/policy/country_detection_flight.h"
#include "routing/policy/country_detector.h"
#include "routing/policy/country_table.h"
#include "routing/policy/routing_policy.h"
#include "routing/policy/direct_sites.h"
#include "runtime/latency/latency_check.h"
#include "runtime/engine/vpn_engine.h"

#include <QStringDecoder>
#include <limits>

namespace quorvel {

namespace {
const QString kProfileVault = QStringLiteral("quorvel_profile_v1");

// A stored text field: missing or null gives none, text is kept, any other
// kind makes the document unusable.
std::optional<QString> storedText(const Json& doc, const char* key) {
    if (!doc.contains(key) || doc[key].is_null()) return std::nullopt;
    if (!doc[key].is_string()) throw FormatError(QStringLiteral("stored %1 is not text").arg(QLatin1String(key)));
    return jsonText(doc[key]);
}

std::optional<Timestamp> storedTime(const Json& doc, const char* key) {
    if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
    return Timestamp::parseIso(jsonText(doc[key]));
}

Json textOrNull(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(nullptr); }
Json timeOrNull(const std::optional<Timestamp>& value) { return value ? Json(toStd(value->toIso())) : Json(nullptr); }

std::optional<QString> mapValue(const Json& map, const QString& key) {
    const auto it = map.find(toStd(key));
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return jsonText(*it);
}
}  // namespace

const QStringList& languageCodes() {
    static const QStringList codes = {QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("ar"),
                                      QStringLiteral("tr"), QStringLiteral("id"), QStringLiteral("vi")};
    return codes;
}

QString AppController::storageMessage() {
    return QStringLiteral("Не удалось открыть защищённое хранилище. Импортируйте подписку заново.");
}

AppController::AppController(AccountProxyClient* service, CountryDetector* detector, VpnEngine* engine, QObject* parent)
    : QObject(parent), service_(service), detector_(detector), engine_(engine), vault_(kProfileVault),
      countryDetection_(new CountryDetectionFlight(this)), latency_(new LatencyCheck(this)) {
    connect(latency_, &LatencyCheck::changed, this, [this] {
        ++latencyRevision_;
        emit changed();
    });
}

AppController::~AppController() = default;

bool AppController::connectionRunning() const {
    const VpnPhase p = update_.phase;
    return p == VpnPhase::connected || p == VpnPhase::connecting || p == VpnPhase::disconnecting;
}

// ---- selection --------------------------------------------------------------

void AppController::setServers(QList<ServerProfile> servers) {
    servers_ = std::move(servers);
    serverIndex_.reset();
    storedServersCheck_.reset();
    ++serversRevision_;
    // Delays belong to the list they were measured for.
    latencyUntestable_.clear();
    latency_->clear();
}

const AppController::ServerIndex& AppController::serverIndex() const {
    if (!serverIndex_) {
        ServerIndex index;
        index.groups = ServerGroup::fromProfiles(servers_);
        index.byKey.reserve(index.groups.size());
        for (qsizetype i = 0; i < index.groups.size(); ++i) index.byKey.emplace(index.groups[i].profiles.first().serverKeyDigest(), i);
        serverIndex_ = std::move(index);
    }
    return *serverIndex_;
}

const QList<ServerGroup>& AppController::serverGroups() const { return serverIndex().groups; }

std::optional<ServerGroup> AppController::serverGroup(const QString& key) const {
    const ServerIndex& index = serverIndex();
    const auto digest = ServerProfile::digestOfKey(key);
    if (!digest) return std::nullopt;
    const auto it = index.byKey.find(*digest);
    if (it == index.byKey.end()) return std::nullopt;
    return index.groups[it->second];
}

std::optional<ServerGroup> AppController::selectedGroup() const {
    if (selectedServer_) return serverGroup(*selectedServer_);
    if (selectedId_) {
        if (const auto profile = profileWithId(*selectedId_)) return serverGroup(profile->serverKey());
    }
    const QList<ServerGroup>& groups = serverGroups();
    if (groups.isEmpty()) return std::nullopt;
    return groups.first();
}

std::optional<ServerProfile> AppController::profileWithId(const QString& id) const {
    // The selected server's profiles first: a restored record works out its
    // identity on first use, which takes microseconds each over a list of
    // tens of thousands.
    if (selectedServer_) {
        if (const auto group = serverGroup(*selectedServer_)) {
            for (const auto& p : group->profiles)
                if (p.id() == id) return p;
        }
    }
    for (const auto& p : servers_)
        if (p.id() == id) return p;
    return std::nullopt;
}

QString AppController::protocolPreference() const {
    const auto group = selectedGroup();
    if (!group) return QStringLiteral("auto");
    return mapValue(protocolChoices_, group->key()).value_or(QStringLiteral("auto"));
}

std::optional<ServerProfile> AppController::selected() const {
    if ((connectionRunning() || attemptRunning_ || wanted_) && activeProfile_) return activeProfile_;
    const auto group = selectedGroup();
    if (!group) return std::nullopt;
    return firstCandidate(*group);
}

ServerProfile AppController::firstCandidate(const ServerGroup& group) const {
    const QString key = group.key();
    const auto list = group.candidates(mapValue(lastProtocols_, key),
                                       mapValue(protocolChoices_, key).value_or(QStringLiteral("auto")));
    return list.isEmpty() ? group.profiles.first() : list.first();
}

QCoro::Task<void> AppController::select(ServerProfile profile) {
    if (connectionRunning() || attemptRunning_) co_return;
    selectedId_ = profile.id();
    selectedServer_ = profile.serverKey();
    activeProfile_.reset();
    lastDelay_.reset();
    clearConnectionFailure();
    // Shown at once: a slow store must not leave the old choice on screen.
    emit changed();
    const std::optional<QString> before = error_;
    const bool saved = co_await saveOrReport();
    if (!saved || error_ != before) emit changed();
}

QCoro::Task<void> AppController::setProtocol(QString protocol) {
    if (connectionRunning() || attemptRunning_) co_return;
    const auto group = selectedGroup();
    if (!group) co_return;
    const QString value = normalizeProtocol(protocol);
    if (value != QLatin1String("auto") && !group->protocols().contains(value)) co_return;
    protocolChoices_[toStd(group->key())] = toStd(value);
    activeProfile_.reset();
    lastDelay_.reset();
    clearConnectionFailure();
    error_.reset();
    co_await saveOrReport();
    emit changed();
}

// ---- simple operations ----------------------------------------------------

QCoro::Task<void> AppController::setLanguage(QString code) {
    if (!languageCodes().contains(code)) throw InvalidArgumentError(QStringLiteral("language"));
    if (code == language_) co_return;
    language_ = code;
    emit changed();
    const std::optional<QString> before = error_;
    const bool saved = co_await saveOrReport();
    if (!saved || error_ != before) emit changed();
}

QCoro::Task<void> AppController::clear() {
    if (connectionRunning() || busy_) co_return;
    ++importGeneration_;
    setServers({});
    unreadServers_.reset();
    skippedServers_.clear();
    url_.reset();
    selectedId_.reset();
    selectedServer_.reset();
    activeProfile_.reset();
    protocolChoices_ = Json::object();
    lastProtocols_ = Json::object();
    updatedAt_.reset();
    expiresAt_.reset();
    usage_ = {};
    noticesShown_.clear();
    co_await saveOrReport();
    emit changed();
}

QList<UsageNotice> AppController::dueNotices() const {
    QList<UsageNotice> due;
    // Only for a subscription that is in use.
    if (!url_) return due;
    if (!noticeShown(UsageNotice::ending) && endingSoon(expiresAt_, now(), timing().subscriptionEndNotice))
        due << UsageNotice::ending;
    if (!noticeShown(UsageNotice::traffic) && trafficNearlyUsed(usage_)) due << UsageNotice::traffic;
    return due;
}

QCoro::Task<void> AppController::markNoticeShown(UsageNotice notice) {
    if (noticeShown(notice)) co_return;
    noticesShown_.insert(notice);
    try {
        co_await save();
    } catch (...) {
        // Remembered for this run; the next save keeps it.
    }
}

void AppController::settleNotices() {
    if (endingOver(expiresAt_, now(), timing().subscriptionEndNotice)) noticesShown_.erase(UsageNotice::ending);
    if (trafficOver(usage_)) noticesShown_.erase(UsageNotice::traffic);
}

bool AppController::expired() const { return expiresAt_ && *expiresAt_ <= now(); }

qint64 AppController::durationMillis() const { return connectedAt_ ? qMax<qint64>(0, millisBetween(*connectedAt_, now())) : 0; }

// ---- routing settings -------------------------------------------------------

QCoro::Task<std::optional<QString>> AppController::fetchCountry() {
    detectingCountry_ = true;
    countryError_.reset();
    emit changed();
    std::optional<QString> code;
    try {
        if (detector_) code = co_await detector_->detect();
    } catch (...) {
        code.reset();
    }
    if (code && validRoutingCountry(*code)) {
        detectedCountry_ = code;
        countryDetectedAt_ = now();
        try {
            co_await save();
        } catch (...) {
            // The detection stands; the next save writes it.
        }
        detectingCountry_ = false;
        emit changed();
        co_return code;
    }
    detectedCountry_.reset();
    countryDetectedAt_.reset();
    countryError_ = countryDetectionFailedMessage();
    detectingCountry_ = false;
    emit changed();
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AppController::detectCountry(bool force) {
    if (!countryDetection_->running() && !force && countryDetectionFresh(detectedCountry_, countryDetectedAt_, now())) {
        std::optional<QString> reused = detectedCountry_;  // a copy: co_return moves from lvalues
        co_return reused;
    }
    // The flight is a child of this controller, so it never outlives it.
    const CountryDetectionFlight::Start start = [this] { return fetchCountry(); };
    co_return co_await countryDetection_->join(start);
}

QCoro::Task<void> AppController::detectRoutingCountry(bool force) {
    if (connectionRunning() || busy_) co_return;
    co_await detectCountry(force);
}

QCoro::Task<void> AppController::setRoutingMode(RoutingMode mode) {
    if (connectionRunning() || busy_) co_return;
    // Manual routing starts from the country the network is in, when it is
    // known: the likeliest choice, rather than whatever the list shows first.
    if (mode == RoutingMode::manual && routingMode_ != RoutingMode::manual && detectedCountry_ &&
        validRoutingCountry(*detectedCountry_))
        routingCountry_ = *detectedCountry_;
    routingMode_ = mode;
    countryError_.reset();
    co_await saveOrReport();
    emit changed();
    if (mode == RoutingMode::automatic) detectRoutingCountry(false);
}

QCoro::Task<void> AppController::setRoutingCountry(QString code) {
    if (connectionRunning() || busy_ || !validRoutingCountry(code)) co_return;
    routingCountry_ = code;
    countryError_.reset();
    co_await saveOrReport();
    emit changed();
}

QString AppController::routingCountryLabel() const {
    return quorvel::routingCountryLabel(routingMode_, routingCountry_, detectedCountry_, language_);
}

QCoro::Task<void> AppController::replaceDirectSites(QStringList list) {
    const QStringList old = directSites_;
    directSites_ = list;
    try {
        co_await save();
    } catch (...) {
        directSites_ = old;
        throw StateError(directSitesSaveMessage());
    }
}

QCoro::Task<bool> AppController::addDirectSite(QString text) {
    if (connectionRunning() || busy_) throw StateError(routingLockedMessage());
    const auto list = addDirectSiteTo(directSites_, text);
    if (!list) co_return false;
    co_await replaceDirectSites(*list);
    emit changed();
    co_return true;
}

QCoro::Task<void> AppController::removeDirectSite(QString entry) {
    if (connectionRunning() || busy_) throw StateError(routingLockedMessage());
    const auto list = removeDirectSiteFrom(directSites_, entry);
    if (!list) co_return;
    co_await replaceDirectSites(*list);
    emit changed();
}

// ---- preferences document ---------------------------------------------------

Json AppController::preferencesDocument() const {
    Json doc = Json::object();
    doc["language"] = toStd(language_);
    doc["url"] = textOrNull(url_);
    doc["selected"] = textOrNull(selectedId_);
    std::optional<QString> server = selectedServer_;
    if (!server) {
        if (const auto group = selectedGroup()) server = group->key();
    }
    doc["selectedServer"] = textOrNull(server);
    doc["protocols"] = protocolChoices_;
    doc["lastProtocols"] = lastProtocols_;
    doc["bypassRu"] = bypassRu_;
    doc["routingMode"] = toStd(routingModeName(routingMode_));
    doc["routingCountry"] = toStd(routingCountry_);
    Json sites = Json::array();
    for (const auto& site : directSites_) sites.push_back(toStd(site));
    doc["directSites"] = std::move(sites);
    doc["detectedCountry"] = textOrNull(detectedCountry_);
    doc["countryDetectedAt"] = timeOrNull(countryDetectedAt_);
    doc["updatedAt"] = timeOrNull(updatedAt_);
    doc["expiresAt"] = timeOrNull(expiresAt_);
    doc["importOrigin"] = textOrNull(importOrigin_);
    // Written only when set, so that a document of an earlier version is
    // saved back byte for byte.
    if (lockdown_) doc["blockWithoutVpn"] = true;
    if (!allowLocalNetwork_) doc["localNetwork"] = false;
    if (blockLeft_) doc["blockLeft"] = true;
    // Only when there is something to keep: a document without figures
    // stays as earlier versions wrote it.
    if (Json usage = usageDocument(); !usage.is_null()) doc["subscriptionUsage"] = std::move(usage);
    return doc;
}

// The subscription's traffic figures and the notices given for it, as one
// member that belongs to the subscription; null when there is neither.
Json AppController::usageDocument() const {
    if (!usage_.upload && !usage_.download && !usage_.total && noticesShown_.empty()) return nullptr;
    Json doc = Json::object();
    const auto figure = [&doc](const char* key, const std::optional<qint64>& value) {
        if (value) doc[key] = *value;
    };
    figure("upload", usage_.upload);
    figure("download", usage_.download);
    figure("total", usage_.total);
    Json shown = Json::array();
    for (const UsageNotice notice : noticesShown_) shown.push_back(toStd(usageNoticeName(notice)));
    doc["noticesShown"] = std::move(shown);
    return doc;
}

// Read leniently: what this build does not understand is left out, never an
// error (the figures come again with the next refresh).
void AppController::restoreUsage(const Json& stored) {
    usage_ = {};
    noticesShown_.clear();
    if (!stored.is_object()) return;
    const auto figure = [&stored](const char* key) -> std::optional<qint64> {
        const auto it = stored.find(key);
        if (it == stored.end()) return std::nullopt;
        if (it->is_number_unsigned()) {
            const auto value = it->get<std::uint64_t>();
            if (value <= std::uint64_t(std::numeric_limits<qint64>::max())) return qint64(value);
            return std::nullopt;
        }
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
        return std::nullopt;
    };
    SubscriptionUsage usage;
    usage.upload = figure("upload");
    usage.download = figure("download");
    usage.total = figure("total");
    if (!usage.upload || !usage.download || *usage.upload <= std::numeric_limits<qint64>::max() - *usage.download) usage_ = usage;
    const auto shown = stored.find("noticesShown");
    if (shown != stored.end() && shown->is_array()) {
        for (const Json& name : *shown) {
            if (!name.is_string()) continue;
            if (const auto notice = usageNoticeFromName(jsonText(name))) noticesShown_.insert(*notice);
        }
    }
}

void AppController::appendStoredServers(std::string& text) const {
    if (unreadServers_) {
        text += compactJson(*unreadServers_);
        return;
    }
    std::size_t size = text.size() + 2;
    for (const auto& profile : servers_) size += profile.storageText().size() + 1;
    text.reserve(size + 1);
    text += '[';
    for (qsizetype i = 0; i < servers_.size(); ++i) {
        if (i > 0) text += ',';
        text += servers_[i].storageText();
    }
    text += ']';
}

// The check of a stored server list: a digest of the list's text together
// with this build and what reading the list depended on (the core's
// capabilities, the subscription's origin). A start that finds the check of
// the same build next to the list takes the records as they are instead of
// building every server again (tens of thousands take seconds); any other
// list is read through the subscription reader.
std::string AppController::serversCheck(std::string_view listText) const {
    const std::string build = std::string(kVersion) + '+' + std::to_string(kBuildNumber);
    const std::string origin = toStd(importOrigin_.value_or(url_.value_or(QString())));
    const std::string capabilities = std::string(submarineSupported_ ? "1" : "0") + (submarineHttp2Supported_ ? "1" : "0");
    return toStd(digestHex({"quorvel servers check 1", build, capabilities, origin, listText}));
}

const std::string& AppController::listCheck() const {
    if (!storedServersCheck_) {
        std::string list;
        appendStoredServers(list);
        storedServersCheck_ = serversCheck(list);
    }
    return *storedServersCheck_;
}

QCoro::Task<void> AppController::save() {
    // Only the small preferences are serialised; the list is the records'
    // kept texts, put in as the document's last member, with its check
    // before it (worked out once per list). The records are decoded straight
    // into the document's text: no second copy of megabytes.
    std::string head = compactJson(preferencesDocument());
    head.pop_back();  // the closing brace
    const bool checked = !unreadServers_ && !servers_.isEmpty();
    if (checked) {
        head += ",\"serversCheck\":\"";
        head += listCheck();
        head += '"';
    }
    head += ",\"servers\":";
    if (!checked) {
        appendStoredServers(head);
        head += '}';
        co_await vault_.write(toQ(head));
        co_return;
    }
    // A UTF-16 text has at most as many units as its UTF-8 text has bytes.
    qsizetype size = qsizetype(head.size()) + 3;
    for (const auto& profile : servers_) size += qsizetype(profile.storageText().size()) + 1;
    QString text(size, Qt::Uninitialized);
    QStringDecoder utf8(QStringDecoder::Utf8);
    QChar* out = text.data();
    auto put = [&](std::string_view part) { out = utf8.appendToBuffer(out, QByteArrayView(part.data(), qsizetype(part.size()))); };
    put(head);
    put("[");
    for (qsizetype i = 0; i < servers_.size(); ++i) {
        if (i > 0) put(",");
        put(servers_[i].storageText());
    }
    put("]}");
    text.truncate(out - text.constData());
    co_await vault_.write(std::move(text));
}

QCoro::Task<bool> AppController::saveOrReport() {
    try {
        co_await save();
    } catch (...) {
        // The choice stays in effect for this session; the message says
        // that it was not kept.
        error_ = storageMessage();
        saveFailed_ = true;
        co_return false;
    }
    // Everything in memory is stored again: a message about an earlier
    // failed save no longer holds (one about the stored data at start, which
    // asks for a new import, stays).
    if (saveFailed_ && error_ == storageMessage()) error_.reset();
    saveFailed_ = false;
    co_return true;
}

Json AppController::restoreProtocolMap(const Json& stored) {
    Json map = Json::object();
    if (!stored.is_object()) return map;
    int seen = 0;
    for (auto it = stored.begin(); it != stored.end() && seen < 1000; ++it, ++seen) {
        if (!it.value().is_string()) continue;
        const QString key = toQ(it.key());
        const QString value = normalizeProtocol(jsonText(it.value()));
        if (!isLowerHex(key, 64) || !isProtocolChoice(value)) continue;
        map[it.key()] = toStd(value);
    }
    return map;
}

// Restores the fields in the order of the document's keys table; a failure
// leaves the fields restored before it.
void AppController::restore(const Json& doc) {
    if (!doc.is_object()) throw FormatError(QStringLiteral("stored preferences are not an object"));
    const QString language = doc.contains("language") ? jsonText(doc["language"]) : QString();
    language_ = languageCodes().contains(language) ? language : QStringLiteral("en");
    url_ = storedText(doc, "url");
    selectedId_ = storedText(doc, "selected");
    selectedServer_ = storedText(doc, "selectedServer");
    protocolChoices_ = restoreProtocolMap(doc.contains("protocols") ? doc["protocols"] : Json());
    lastProtocols_ = restoreProtocolMap(doc.contains("lastProtocols") ? doc["lastProtocols"] : Json());
    bypassRu_ = doc.contains("bypassRu") && doc["bypassRu"].is_boolean() && doc["bypassRu"].get<bool>();
    std::optional<RoutingMode> mode;
    if (doc.contains("routingMode") && doc["routingMode"].is_string()) mode = routingModeFromName(jsonText(doc["routingMode"]));
    routingMode_ = mode.value_or(bypassRu_ ? RoutingMode::manual : RoutingMode::automatic);
    if (doc.contains("routingCountry") && doc["routingCountry"].is_string() && validRoutingCountry(jsonText(doc["routingCountry"])))
        routingCountry_ = jsonText(doc["routingCountry"]);
    directSites_ = restoreDirectSites(doc.contains("directSites") ? doc["directSites"] : Json());
    detectedCountry_.reset();
    if (doc.contains("detectedCountry") && doc["detectedCountry"].is_string() && validRoutingCountry(jsonText(doc["detectedCountry"])))
        detectedCountry_ = jsonText(doc["detectedCountry"]);
    countryDetectedAt_ = storedTime(doc, "countryDetectedAt");
    updatedAt_ = storedTime(doc, "updatedAt");
    expiresAt_ = storedTime(doc, "expiresAt");
    importOrigin_ = storedText(doc, "importOrigin");
    auto flag = [&doc](const char* key, bool fallback) {
        const auto it = doc.find(key);
        return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    lockdown_ = flag("blockWithoutVpn", false);
    allowLocalNetwork_ = flag("localNetwork", true);
    blockLeft_ = flag("blockLeft", false);
    restoreUsage(doc.contains("subscriptionUsage") ? doc["subscriptionUsage"] : Json());

    // The list itself is read by restoreServers; here it can only be
    // missing or of the wrong kind.
    if (doc.contains("servers") && !doc["servers"].is_null() && !doc["servers"].is_array())
        throw FormatError(QStringLiteral("stored servers are not a list"));
}

// The stored list read by the subscription reader as {"outbounds": list}.
void AppController::restoreServers(std::string_view listText) {
    const SubscriptionReader& reader = storedReader_ ? storedReader_ : subscriptionReader_;
    if (!reader) {
        auto list = tryParseJson(listText);
        if (!list) throw FormatError(QStringLiteral("stored preferences are not JSON"));
        unreadServers_ = std::move(*list);
        storedServersCheck_.reset();
        return;
    }
    std::string wrapper;
    wrapper.reserve(listText.size() + 16);
    wrapper += "{\"outbounds\":";
    wrapper += listText;
    wrapper += '}';
    setServers(reader(toQ(wrapper), submarineSupported_, submarineHttp2Supported_, subscriptionOrigin()).profiles);
    // The check of the list as the next save writes it, worked out now
    // while the start takes its time anyway, not in the first choice.
    if (!servers_.isEmpty()) listCheck();
}

std::optional<QUrl> AppController::subscriptionOrigin() const {
    const QString originText = importOrigin_.value_or(url_.value_or(QString()));
    if (originText.isEmpty()) return std::nullopt;
    const QUrl parsed(originText, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return std::nullopt;
    return parsed;
}

// Reads a stored document: the preferences through restore, the server list
// from its checked records when it carries the check of this build, through
// the subscription reader otherwise.
void AppController::restoreStored(std::string_view document) {
    const auto stored = readStoredDocument(document);
    if (!stored) throw FormatError(QStringLiteral("stored preferences are not JSON"));
    const auto preferences = tryParseJson(stored->preferences);
    if (!preferences) throw FormatError(QStringLiteral("stored preferences are not JSON"));
    restore(*preferences);
    if (!stored->serversText) return;
    if (stored->entriesComplete && stored->entries.empty()) return;  // an empty list
    if (restoreCheckedServers(*stored, *preferences)) return;
    restoreServers(*stored->serversText);
}

bool AppController::restoreCheckedServers(const StoredDocument& stored, const Json& preferences) {
    if (!stored.entriesComplete || stored.entries.empty() || !(storedReader_ || subscriptionReader_)) return false;
    const auto check = preferences.find("serversCheck");
    if (check == preferences.end() || !check->is_string()) return false;
    if (check->get_ref<const std::string&>() != serversCheck(*stored.serversText)) return false;
    const std::optional<QUrl> origin = subscriptionOrigin();
    QList<ServerProfile> list;
    list.reserve(qsizetype(stored.entries.size()));
    for (const StoredEntry& entry : stored.entries) {
        if (!entry.plain || !findProtocol(entry.fields.type)) return false;
        std::optional<ManagedAccess> access;
        if (entry.access) {
            access = ManagedAccess::parse(*entry.access, origin);
            if (!access) return false;
        }
        list << ServerProfile::fromStorage(std::string(entry.text), entry.fields, std::move(access));
    }
    setServers(std::move(list));
    storedServersCheck_ = check->get_ref<const std::string&>();
    return true;
}

// ---- start-up ---------------------------------------------------------------

QCoro::Task<void> AppController::initialize() {
    if (engine_) {
        try {
            submarineSupported_ = co_await engine_->supportsSubmarine();
        } catch (...) {
            submarineSupported_ = false;
        }
        try {
            submarineHttp2Supported_ = co_await engine_->supportsSubmarineHTTP2();
        } catch (...) {
            submarineHttp2Supported_ = false;
        }
        connect(engine_.data(), &VpnEngine::updated, this, &AppController::onEngineUpdate);
    }

    try {
        const auto stored = co_await vault_.read();
        if (stored) {
            const QByteArray bytes = stored->toUtf8();
            restoreStored(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        }
    } catch (...) {
        error_ = storageMessage();
    }

    if (engine_) {
        try {
            co_await engine_->initialize();
        } catch (...) {
            engineError_ = QStringLiteral("VPN-модуль недоступен. Проверьте платформенную сборку приложения.");
        }
    } else {
        engineError_ = QStringLiteral("VPN-модуль недоступен. Проверьте платформенную сборку приложения.");
    }

    initialized_ = true;
    emit changed();

    if (routingMode_ == RoutingMode::automatic) detectRoutingCountry(false);

    // The hourly refresh, for the life of the process, and one now when a
    // subscription is set. Neither is awaited; refresh reports through error.
    if (!refreshTimerConnected_) {
        refreshTimerConnected_ = true;
        connect(&refreshTimer_, &QTimer::timeout, this, [this] { startDetached(refresh()); });
    }
    refreshTimer_.setInterval(int(timing().subscriptionRefresh.count()));
    refreshTimer_.start();
    if (url_) startDetached(refresh());
}

}  // namespace quorvel
