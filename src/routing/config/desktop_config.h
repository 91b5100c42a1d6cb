#pragma once

#include "app/models/server_profile.h"
#include "common/json.h"
#include "routing/assets/desktop_routing.h"

#include <QString>
#include <optional>
#include <string>

namespace quorvel {

// Host-name pattern (RE2) of the submarine IPv6 rules: IPv6 connections that
// carry a host name are routed to the proxy, which resolves it over IPv4;
// IPv6 connections to bare addresses are refused.
inline constexpr char kHostNamePattern[] = R"(^(?:[a-zA-Z0-9-]+\.)+[a-zA-Z][a-zA-Z0-9-]*\.?$)";

// What carries a profile in a core document: an entry of "endpoints" when
// `endpoint` is set (the WireGuard family: a WireGuard endpoint), else an entry of
// "outbounds". Made from the profile's outbound with the given tag in place
// of its own.
struct CoreObject {
    Json object;
    bool endpoint = false;
};
CoreObject profileCoreObject(const Json& outbound, const std::string& tag);

// The blocks every core document of the client starts with: the log at
// "warn" with timestamps, and "experimental" with the control API on
// 127.0.0.1:<apiPort> behind its secret.
// The tunnel's interface name the documents give the core (the root
// helper's block lets it out by this name).
inline constexpr char kTunnelInterfaceName[] = "quorvel0";

Json coreLogBlock();
Json controlApiBlock(int apiPort, const QString& apiSecret);

// The core configuration for a profile: the profile's outbound, the host of
// its managed access origin (none when unmanaged), the control API port and
// secret, and the routing inputs. The engine writes it as compact JSON text.
Json desktopConfig(const ServerProfile& profile, int apiPort, const DesktopRouting& routing, const QString& apiSecret);

// The whole document, keys in the order the core file is written: log,
// experimental (control API), dns, inbounds (TUN), endpoints (AmneziaWG
// only), outbounds, route. The outbound always gets the tag "proxy".
Json buildDesktopConfig(const Json& outbound, int apiPort, const std::optional<QString>& accessHost,
                        const DesktopRouting& routing, const QString& apiSecret);

// Changes a document for a submarine outbound, which carries IPv4 only: no
// AAAA answers (the empty answer is inserted into the DNS rules at
// dnsInsertAt), an IPv6 TUN address so IPv6 is captured, QUIC and bare IPv6
// refused right after the leading sniff/hijack rules plus routeInsertOffset,
// IPv6 with a host name sent to the proxy, and direct outbounds resolving
// IPv4 only through the core's submarine-direct dialer.
Json configureSubmarineIpv4(Json config, int dnsInsertAt, int routeInsertOffset);

}  // namespace quorvel
