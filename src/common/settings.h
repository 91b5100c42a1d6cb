#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace quorvel {

// Addresses the application talks to. Defaults are the build settings; tests
// and the demo point them at the local stand-ins.
struct Settings {
    QString serviceBaseUrl;       // https origin, no path
    QStringList gatewayAddresses; // IPv4 addresses of the access gateway; the first is used
    int gatewayPort = 443;
    QString gatewayServerName;
    QString traceUrl;
    QString countryUrl;
    QString probeUrl;
    QString ruLookupDomain;
    // Extra certificate authorities (PEM file) trusted for HTTPS, for the
    // test and demo services only. Empty in a normal installation.
    QString extraCaFile;
    // Extra release signing keys (key id to Base64 public key), for the
    // test and demo services only.
    QMap<QString, QString> updateKeys;
    // Take an update the start-up check offers as if the user had chosen to
    // download and install it, for the package update test only.
    bool acceptUpdates = false;

    QString serviceHost() const;
};

Settings& settings();

// Reads overrides from the JSON file named by QUORVEL_TEST_SETTINGS. Only
// builds made with QUORVEL_ALLOW_TEST_SETTINGS honour it; returns whether a
// file was applied. Keys are the field names above.
bool applyTestSettingsFromEnvironment();

}  // namespace quorvel
