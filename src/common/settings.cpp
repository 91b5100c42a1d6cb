/*
 * Holds the one set of settings the process shares. It is filled from build constants on the first
 * call of settings(), and applyTestSettingsFromEnvironment can then overwrite single fields in
 * place. Code that copied a value before that call keeps the old one, so overrides belong ahead of
 * the first use.
 */
#include "common/settings.h"

#include "common/json.h"
#include "quorvel/build_settings.h"

#include <QFile>
#include <QUrl>

namespace quorvel {

QString Settings::serviceHost() const { return QUrl(serviceBaseUrl).host(); }

// Returns a reference to the shared object, so a change made through it is seen by later readers.
Settings& settings() {
    static Settings value = [] {
        Settings s;
        s.serviceBaseUrl = QString::fromUtf8(build::kServiceBaseUrl);
        s.gatewayAddresses = {QString::fromUtf8(build::kGatewayAddress)};
        s.gatewayPort = build::kGatewayPort;
        s.gatewayServerName = QString::fromUtf8(build::kGatewayServerName);
        s.traceUrl = QString::fromUtf8(build::kTraceUrl);
        s.countryUrl = QString::fromUtf8(build::kCountryUrl);
        s.probeUrl = QString::fromUtf8(build::kProbeUrl);
        s.ruLookupDomain = QString::fromUtf8(build::kRuLookupDomain);
        return s;
    }();
    return value;
}

// False means that nothing was changed: the file is opened, parsed and found to be an object
// before the first field is touched. True means that such a file was read, even if it held none of
// the known keys.
bool applyTestSettingsFromEnvironment() {
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    const QString path = qEnvironmentVariable("QUORVEL_TEST_SETTINGS");
    if (path.isEmpty()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const auto doc = tryParseJson(file.readAll());
    if (!doc || !doc->is_object()) return false;
    Settings& s = settings();
    auto text = [&](const char* key, QString& field) {
        // A key that is missing or not a string leaves the field as it was, so a file needs to
        // name only what it changes. An empty string does count and clears the field.
        if (doc->contains(key) && (*doc)[key].is_string()) field = jsonText((*doc)[key]);
    };
    text("serviceBaseUrl", s.serviceBaseUrl);
    text("gatewayServerName", s.gatewayServerName);
    text("traceUrl", s.traceUrl);
    text("countryUrl", s.countryUrl);
    text("probeUrl", s.probeUrl);
    text("ruLookupDomain", s.ruLookupDomain);
    text("extraCaFile", s.extraCaFile);
    if (doc->contains("gatewayPort") && (*doc)["gatewayPort"].is_number_integer()) s.gatewayPort = (*doc)["gatewayPort"].get<int>();
    if (doc->contains("updateKeys") && (*doc)["updateKeys"].is_object()) {
        // Adds to the keys already held; an id that is present gets the new key.
        for (const auto& [id, key] : (*doc)["updateKeys"].items())
            if (key.is_string()) s.updateKeys.insert(toQ(id), jsonText(key));
    }
    if (doc->contains("acceptUpdates") && (*doc)["acceptUpdates"].is_boolean())
        s.acceptUpdates = (*doc)["acceptUpdates"].get<bool>();
    if (doc->contains("gatewayAddresses") && (*doc)["gatewayAddresses"].is_array()) {
        // Unlike the keys above, the list replaces the built-in address instead of adding to it.
        s.gatewayAddresses.clear();
        for (const auto& a : (*doc)["gatewayAddresses"]) s.gatewayAddresses << jsonText(a);
    }
    return true;
#else
    return false;
#endif
}

}  // namespace quorvel
