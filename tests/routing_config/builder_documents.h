#pragma once

// Every kind of tunnel document the client writes: a share link of every
// protocol and transport the profile builder accepts, and every routing
// mode. The real core's check and the root helper's allow-list both take
// all of them.

#include "app/models/server_profile.h"
#include "routing/assets/desktop_routing.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvel::test {

struct BuilderProtocol {
    const char* name;
    QString link;
};
const QList<BuilderProtocol>& builderProtocols();

struct BuilderRouting {
    const char* name;
    const char* country;  // none: full tunnel
    bool networks;
    bool sites;
    bool nativeIpv6;
    bool dnsOverHttps;
    QStringList directSites;
};
const QList<BuilderRouting>& builderRoutings();

// The routing inputs of a row, its rule sets named in the folder (where a
// test wrote geoip-<country>.srs and geosite-<country>.srs).
DesktopRouting builderRouting(const BuilderRouting& row, const QString& ruleSetFolder);

// A binary rule set of one default rule: "SRS", version 2, one zlib stream.
QByteArray ruleSetFile(const QByteArray& item);

// A shadowsocks share link (the user part as URL-safe Base64).
QString ssLink(const QString& method, const QString& password, const QString& hostPort, const QString& name);

// The profile of a link (the first server it gives).
ServerProfile profileOfLink(const QString& link);

}  // namespace quorvel::test
