#pragma once

#include "common/json.h"

#include <QString>

namespace quorvel::standin {

// What the router knows about a connection that an inbound accepted.
struct RouteMetadata {
    QString inboundTag;
    QString inboundType;
    QString host;  // domain name or IP literal of the destination
    quint16 port = 0;
    QString network = QStringLiteral("tcp");
    QString authUser;
};

struct RouteDecision {
    bool reject = false;
    QString outbound;
    QString rule;  // "<rule> => <action>", or "final"
};

// Walks the route rules of a checked configuration (normal form) in order and
// returns the first final action that matches, or the final outbound. Items
// that need facts the stand-in does not have (sniffed protocol, process,
// network type, Wi-Fi, rule-set contents) never match; "sniff", "resolve" and
// "route-options" are passed over.
RouteDecision decideRoute(const Json& config, const RouteMetadata& metadata);

// The outbound tag that route.final names, or the first outbound or endpoint.
QString finalOutbound(const Json& config);

// True for private, loopback, link-local and unique-local addresses.
bool isPrivateAddress(const QString& host);

}  // namespace quorvel::standin
