#pragma once

#include "common/errors.h"
#include "common/json.h"
#include "routing/assets/desktop_routing.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The packaged routing assets (the countries' network and site rule sets,
// pinned by a manifest) and the preparation of one connection's routing
// inputs from them and from the network probes.
namespace quorvel {

// A routing asset that is missing, damaged or cannot be copied. A state
// error whose Russian message becomes the failure of the connection attempt.
class RoutingAssetsFailure : public StateError {
public:
    using StateError::StateError;
};

QString routingAssetsMissingMessage();   // "Файлы маршрутизации не найдены. Обновите Quorvel."
QString routingAssetsDamagedMessage();   // "База маршрутизации повреждена. Обновите Quorvel."
QString routingAssetsWriteMessage();     // "Не удалось сохранить файлы маршрутизации. ..."
QString connectionCancelledMessage();    // "Подключение отменено."
QString routingCountryRequiredMessage(); // "Выберите страну для прямого доступа."

// Answers true once the connection attempt was abandoned.
using CancellationTest = std::function<bool()>;

// The copies of one country's rule sets in a connection's work folder.
struct MaterializedRuleSets {
    QString geoip;                   // the network rule set
    std::optional<QString> geosite;  // the site rule set (RU, IR, PT, TM, CN)
};

// True for the countries that have a site rule set.
bool hasSiteRuleSet(const QString& country);

// Reads routing files from the packaged routing folder beside the executable
// (data/routing) or, without one, from the application's resource bundle
// (":/assets/routing/" + relative name). Each file is checked against the
// manifest, whose own digest is pinned in the build.
class RoutingAssetStore {
public:
    enum class Source { Files, Bundle };

    // The store of this installation: the routing folder beside the running
    // executable (resolved through symbolic links) when it holds
    // "manifest.json", else the bundle.
    static QCoro::Task<RoutingAssetStore> installed();
    // The same decision for a given executable path.
    static RoutingAssetStore forExecutable(const QString& executablePath);
    // A store over a given folder, or over the bundle. The pin defaults to
    // the digest of the manifest packaged with this build.
    static RoutingAssetStore fromFolder(const QString& folder, const QString& pin = buildPin());
    static RoutingAssetStore bundle(const QString& pin = buildPin());

    static QString buildPin();

    Source source() const { return folder_ ? Source::Files : Source::Bundle; }
    const std::optional<QString>& folder() const { return folder_; }

    // The manifest object after checking the digest of its bytes against the
    // pin. Throws RoutingAssetsFailure (missing or damaged).
    QCoro::Task<Json> manifest() const;
    // The bytes of one file after checking them against the manifest.
    // Throws RoutingAssetsFailure (missing first, then damaged).
    QCoro::Task<QByteArray> verified(QString relativeName, Json manifest) const;
    // Copies the country's rule sets into the target folder (as
    // geoip-<code>.srs and geosite-<code>.srs). Throws StateError for an
    // unknown country or a cancelled attempt, RoutingAssetsFailure otherwise.
    QCoro::Task<MaterializedRuleSets> materialize(QString country, QString targetFolder,
                                                  CancellationTest cancelled = {}) const;

private:
    RoutingAssetStore(std::optional<QString> folder, QString pin) : folder_(std::move(folder)), pin_(std::move(pin)) {}
    QByteArray read(const QString& relativeName) const;
    QCoro::Task<QString> copy(QString relativeName, Json manifest, QString targetFolder,
                              CancellationTest cancelled) const;

    std::optional<QString> folder_;
    QString pin_;
};

// The network probes prepareDesktopRouting uses (replaceable in tests).
struct RoutingProbes {
    std::function<QCoro::Task<QStringList>()> dnsServers;
    std::function<QCoro::Task<bool>(QString)> dnsResponds;
    std::function<QCoro::Task<bool>()> nativeIpv6;

    // networkDnsServers, dnsResponds and networkHasNativeIpv6.
    static RoutingProbes system();
};

// The routing inputs of one connection attempt: the DNS server for direct
// resolution (the network's servers, then 1.1.1.1 and 8.8.8.8, probed one
// after another; DNS over HTTPS to 1.1.1.1 when none answers), native IPv6
// (probed only when something is split), and with a country the copies of
// its rule sets in the work folder. Throws StateError for an unknown country
// or a cancelled attempt, RoutingAssetsFailure for damaged assets.
QCoro::Task<DesktopRouting> prepareDesktopRouting(std::optional<QString> country, QString workFolder,
                                                  CancellationTest cancelled, QStringList directSites,
                                                  bool ipv4OnlyDns);
QCoro::Task<DesktopRouting> prepareDesktopRouting(std::optional<QString> country, QString workFolder,
                                                  CancellationTest cancelled, QStringList directSites,
                                                  bool ipv4OnlyDns, RoutingProbes probes,
                                                  std::optional<RoutingAssetStore> store);

}  // namespace quorvel
