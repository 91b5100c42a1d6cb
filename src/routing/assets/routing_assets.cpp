/*
 * Works out the DNS server, the IPv6 state and the rule set files for one connection.
 * prepareDesktopRouting runs the probes and then, if a country is given, has a RoutingAssetStore
 * materialize that country's files in the work folder. The store reads from a folder or from the
 * built-in Qt resources. manifest checks the manifest against the pin, verified checks a file
 * against its hash in the manifest, and copy writes only bytes that passed, so the pin covers
 * every copied file. File problems throw RoutingAssetsFailure; cancellation and an invalid country
 * throw StateError.
 */
#include "routing/assets/routing_assets.h"

#include "common/crypto.h"
#include "quorvel/routing_manifest_pin.h"
#include "routing/assets/network_probes.h"
#include "routing/policy/country_table.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>

namespace quorvel {

QString routingAssetsMissingMessage() { return QStringLiteral("Файлы маршрутизации не найдены. Обновите Quorvel."); }
QString routingAssetsDamagedMessage() { return QStringLiteral("База маршрутизации повреждена. Обновите Quorvel."); }
QString routingAssetsWriteMessage() {
    return QStringLiteral(
        "Не удалось сохранить файлы маршрутизации. Проверьте свободное место и повторите подключение.");
}
QString connectionCancelledMessage() { return QStringLiteral("Подключение отменено."); }
QString routingCountryRequiredMessage() { return QStringLiteral("Выберите страну для прямого доступа."); }

bool hasSiteRuleSet(const QString& country) {
    // The comparison is case-sensitive, so callers must pass the upper-case code: "RU" is found,
    // "ru" is not.
    static const QStringList countries{QStringLiteral("RU"), QStringLiteral("IR"), QStringLiteral("PT"),
                                       QStringLiteral("TM"), QStringLiteral("CN")};
    return countries.contains(country);
}

// ---------- the store ----------

QString RoutingAssetStore::buildPin() { return QString::fromLatin1(kRoutingManifestPin); }

QCoro::Task<RoutingAssetStore> RoutingAssetStore::installed() {
    co_return forExecutable(QCoreApplication::applicationFilePath());
}

RoutingAssetStore RoutingAssetStore::forExecutable(const QString& executablePath) {
    // Resolves symbolic links, so a link /usr/bin/app to /opt/app/app leads to
    // /opt/app/data/routing. The result is empty for a path that does not exist; the given path is
    // then used as it is.
    const QString resolved = QFileInfo(executablePath).canonicalFilePath();
    const QFileInfo executable(resolved.isEmpty() ? executablePath : resolved);
    const QString folder = executable.absolutePath() + QStringLiteral("/data/routing");
    // Only the presence of the manifest decides. A damaged manifest in the folder fails later in
    // manifest() and does not lead back to the built-in resources.
    if (QFileInfo::exists(folder + QStringLiteral("/manifest.json"))) return fromFolder(folder);
    return bundle();
}

RoutingAssetStore RoutingAssetStore::fromFolder(const QString& folder, const QString& pin) {
    return RoutingAssetStore(folder, pin);
}

RoutingAssetStore RoutingAssetStore::bundle(const QString& pin) { return RoutingAssetStore(std::nullopt, pin); }

QByteArray RoutingAssetStore::read(const QString& relativeName) const {
    const QString path = folder_ ? *folder_ + u'/' + relativeName : QStringLiteral(":/assets/routing/") + relativeName;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw RoutingAssetsFailure(routingAssetsMissingMessage());
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got even when reading fails midway, so only the error state
    // tells a partial read from a whole file.
    if (file.error() != QFileDevice::NoError) throw RoutingAssetsFailure(routingAssetsMissingMessage());
    return bytes;
}

QCoro::Task<Json> RoutingAssetStore::manifest() const {
    const QByteArray bytes = read(QStringLiteral("manifest.json"));
    // The hash is taken over the raw bytes before parsing, so even a changed space is refused and
    // the parser sees only pinned content.
    if (sha256Hex(bytes) != pin_) throw RoutingAssetsFailure(routingAssetsDamagedMessage());
    auto parsed = tryParseJson(bytes);
    if (!parsed || !parsed->is_object()) throw RoutingAssetsFailure(routingAssetsDamagedMessage());
    co_return std::move(*parsed);
}

QCoro::Task<QByteArray> RoutingAssetStore::verified(QString relativeName, Json manifest) const {
    // Stays null when the manifest has no entry for the name; the string check below then refuses
    // the file, so an unlisted file counts as damaged.
    Json expected;
    if (manifest.is_object()) {
        const auto files = manifest.find("files");
        if (files != manifest.end() && files->is_object()) {
            const auto entry = files->find(toStd(relativeName));
            if (entry != files->end()) expected = *entry;
        }
    }
    QByteArray bytes = read(relativeName);
    if (!expected.is_string() || toQ(expected.get<std::string>()) != sha256Hex(bytes)) {
        throw RoutingAssetsFailure(routingAssetsDamagedMessage());
    }
    co_return bytes;
}

QCoro::Task<QString> RoutingAssetStore::copy(QString relativeName, Json manifest, QString targetFolder,
                                             CancellationTest cancelled) const {
    // The bytes that were checked are the ones written below; the source is not read a second
    // time, so a later change to it has no effect.
    const QByteArray bytes = co_await verified(relativeName, std::move(manifest));
    // Let a newer attempt run before writing, so it can abandon this one.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // A vanished target folder counts as cancellation too. The test is repeated after a failed
    // write, so a folder removed in the meantime is reported as cancelled and not as a full disk.
    auto abandoned = [&] { return (cancelled && cancelled()) || !QFileInfo(targetFolder).isDir(); };
    if (abandoned()) throw StateError(connectionCancelledMessage());
    // "geoip/ru.srs" becomes "geoip-ru.srs": no subfolder has to exist, and the geoip and geosite
    // files of a country keep different names.
    const QString path = targetFolder + u'/' + QString(relativeName).replace(u'/', u'-');
    QSaveFile file(path);
    // commit() flushes the bytes to disk before renaming them into place.
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
    if (!written) {
        if (abandoned()) throw StateError(connectionCancelledMessage());
        throw RoutingAssetsFailure(routingAssetsWriteMessage());
    }
    co_return path;
}

QCoro::Task<MaterializedRuleSets> RoutingAssetStore::materialize(QString country, QString targetFolder,
                                                                  CancellationTest cancelled) const {
    if (!validRoutingCountry(country)) throw StateError(routingCountryRequiredMessage());
    // The manifest is read and checked once, and both copies are verified against that same
    // content.
    const Json files = co_await manifest();
    const QString lower = country.toLower();
    MaterializedRuleSets out;
    out.geoip = co_await copy(QStringLiteral("geoip/%1.srs").arg(lower), files, targetFolder, cancelled);
    if (hasSiteRuleSet(country)) {
        out.geosite = co_await copy(QStringLiteral("geosite/%1.srs").arg(lower), files, targetFolder, cancelled);
    }
    co_return out;
}

// ---------- one connection's routing inputs ----------

RoutingProbes RoutingProbes::system() {
    RoutingProbes probes;
    probes.dnsServers = &networkDnsServers;
    probes.dnsResponds = [](QString address) { return quorvel::dnsResponds(std::move(address)); };
    // The lambda picks the overload without arguments, which reads the real interfaces.
    probes.nativeIpv6 = [] { return networkHasNativeIpv6(); };
    return probes;
}

QCoro::Task<DesktopRouting> prepareDesktopRouting(std::optional<QString> country, QString workFolder,
                                                  CancellationTest cancelled, QStringList directSites,
                                                  bool ipv4OnlyDns) {
    return prepareDesktopRouting(std::move(country), std::move(workFolder), std::move(cancelled),
                                 std::move(directSites), ipv4OnlyDns, RoutingProbes::system(), std::nullopt);
}

QCoro::Task<DesktopRouting> prepareDesktopRouting(std::optional<QString> country, QString workFolder,
                                                  CancellationTest cancelled, QStringList directSites,
                                                  bool ipv4OnlyDns, RoutingProbes probes,
                                                  std::optional<RoutingAssetStore> store) {
    // Checked before the probes, so an invalid code fails without waiting on the network.
    if (country && !validRoutingCountry(*country)) throw StateError(routingCountryRequiredMessage());

    // Native IPv6 matters only when something bypasses the tunnel.
    // (No co_await inside conditional expressions: g++ 12 destroys their
    // temporaries twice.)
    bool nativeIpv6 = true;
    if (country || !directSites.isEmpty()) nativeIpv6 = co_await probes.nativeIpv6();

    QStringList candidates = co_await probes.dnsServers();
    // The public servers go to the end, so a working server of the network itself is preferred.
    for (const QString& fallback : {QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8")}) {
        if (!candidates.contains(fallback)) candidates << fallback;
    }
    candidates.removeDuplicates();
    QString dnsServer = QStringLiteral("1.1.1.1");
    bool dnsOverHttps = true;
    for (const QString& candidate : std::as_const(candidates)) {
        if (ipv4OnlyDns && QHostAddress(candidate).protocol() != QAbstractSocket::IPv4Protocol) continue;
        if (co_await probes.dnsResponds(candidate)) {
            dnsServer = candidate;
            dnsOverHttps = false;
            break;
        }
    }

    // The probes do not look at the cancellation test, so it is asked here, after their waits and
    // before any file is copied.
    if (cancelled && cancelled()) throw StateError(connectionCancelledMessage());

    DesktopRouting routing;
    routing.country = country;
    if (country) {
        std::optional<RoutingAssetStore> assets = store;
        if (!assets) assets = co_await RoutingAssetStore::installed();
        const MaterializedRuleSets copies = co_await assets->materialize(*country, workFolder, cancelled);
        routing.networksRuleSet = copies.geoip;
        routing.sitesRuleSet = copies.geosite;
    }
    routing.dnsServer = dnsServer;
    routing.dnsOverHttps = dnsOverHttps;
    routing.nativeIpv6 = nativeIpv6;
    routing.directSites = directSites;
    co_return routing;
}

}  // namespace quorvel
