/*
 * Turns a profile's outbound and the prepared routing inputs into the JSON document the core
 * reads. desktopConfig reduces the profile to its outbound and access host; buildDesktopConfig
 * assembles the sections, with profileCoreObject choosing between endpoint and outbound. Sections
 * refer to each other by tag (proxy, direct, dns-direct, local-sites), so a tag must change
 * everywhere at once. The core tries rules from top to bottom, which makes their order part of the
 * behaviour. For a submarine outbound, configureSubmarineIpv4 then edits the finished document at
 * positions counted from that order.
 */
#include "routing/config/desktop_config.h"

#include "app/models/protocols.h"
#include "common/settings.h"

#include <QUrl>
#include <algorithm>
#include <string>

namespace quorvel {

namespace {

const char* const kTunIpv4 = "198.18.0.1/30";
const char* const kTunIpv6 = "fdfe:dcba:9876::1/126";
// The root helper's firewall block lets out the core's own sockets by this
// mark; its allow-list takes no other value.
constexpr int kCoreMark = 0x5156;

Json textList(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) list.push_back(toStd(item));
    return list;
}

Json oneText(const char* text) {
    Json list = Json::array();
    list.push_back(text);
    return list;
}

Json oneText(const QString& text) {
    Json list = Json::array();
    list.push_back(toStd(text));
    return list;
}

// False for a missing key, a value that is not a string, or an object argument that is not an
// object, so callers can test unchecked entries. The type test must precede get_ref, which throws
// on a mismatch.
bool hasString(const Json& object, const char* key, std::string_view value) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// {"type":"logical","mode":"or","rules":[{"domain_suffix":…},{"rule_set":["local-sites"]}]}
Json countryMatch(const QStringList& domains, bool withSites) {
    // The result has no action yet: the caller adds "server" for a DNS rule or "outbound" for a
    // route rule. Sharing one matcher keeps the names resolved directly the same as the names
    // routed directly.
    Json suffixes = Json::object();
    suffixes["domain_suffix"] = textList(domains);
    Json rules = Json::array();
    rules.push_back(std::move(suffixes));
    if (withSites) {
        Json sites = Json::object();
        sites["rule_set"] = oneText("local-sites");
        rules.push_back(std::move(sites));
    }
    Json match = Json::object();
    match["type"] = "logical";
    match["mode"] = "or";
    match["rules"] = std::move(rules);
    return match;
}

// The profile's own outbound map with its subscription tag replaced.
Json taggedOutbound(const Json& outbound, const std::string& tag) {
    Json proxy = Json::object();
    // Looked up before the loop so that the tag keeps its place when the profile has one, and
    // otherwise goes right after "type". An outbound with neither key gets it at the end.
    const bool hasTag = outbound.contains("tag");
    for (const auto& [key, value] : outbound.items()) {
        if (key == "tag") {
            proxy["tag"] = tag;
            continue;
        }
        proxy[key] = value;
        if (key == "type" && !hasTag) proxy["tag"] = tag;
    }
    if (!proxy.contains("tag")) proxy["tag"] = tag;
    return proxy;
}

// The WireGuard endpoint that carries an AmneziaWG or a plain WireGuard
// profile.
Json wireguardEndpoint(const Json& outbound, const std::string& tag) {
    // Indexing a const Json with an absent key is undefined behaviour, hence the contains test; a
    // missing field comes out as null.
    const auto field = [&](const char* key) { return outbound.contains(key) ? outbound[key] : Json(); };
    const bool amnezia = field("type") == "amneziawg";
    Json endpoint = Json::object();
    endpoint["type"] = "wireguard";
    endpoint["tag"] = tag;
    const Json local = field("local_address");
    if (local.is_array()) {
        endpoint["address"] = local;
    } else {
        // The endpoint takes a list of addresses, so a single value is wrapped.
        Json address = Json::array();
        address.push_back(local);
        endpoint["address"] = std::move(address);
    }
    // An AmneziaWG profile gets 1280 even if it brings its own mtu; a plain WireGuard one keeps
    // its value, or leaves the choice to the core when it has none.
    if (amnezia) endpoint["mtu"] = 1280;
    else if (outbound.contains("mtu")) endpoint["mtu"] = outbound["mtu"];
    endpoint["private_key"] = field("private_key");
    const Json obfuscation = field("obfuscation");
    if (obfuscation.is_object()) {
        for (const auto& [key, value] : obfuscation.items()) {
            // h1 to h4 span the whole unsigned 32-bit range; the core reads
            // them as text.
            if (!key.empty() && key.front() == 'h' && value.is_number_integer()) endpoint[key] = value.dump();
            else endpoint[key] = value;
        }
    }
    Json peer = Json::object();
    peer["address"] = field("server");
    peer["port"] = field("server_port");
    peer["public_key"] = field("peer_public_key");
    if (outbound.contains("pre_shared_key")) peer["pre_shared_key"] = outbound["pre_shared_key"];
    Json allowed = oneText("0.0.0.0/0");
    // IPv6 goes through the peer only when the interface has an IPv6
    // address of its own.
    if (!amnezia && local.is_array()) {
        // A colon marks an IPv6 address. One is enough, and the break keeps "::/0" from being
        // added twice when the interface has several.
        for (const Json& address : local)
            if (address.is_string() && address.get_ref<const std::string&>().find(':') != std::string::npos) {
                allowed.push_back("::/0");
                break;
            }
    }
    peer["allowed_ips"] = std::move(allowed);
    peer["persistent_keepalive_interval"] = 25;
    if (outbound.contains("reserved")) peer["reserved"] = outbound["reserved"];
    Json peers = Json::array();
    peers.push_back(std::move(peer));
    endpoint["peers"] = std::move(peers);
    return endpoint;
}

Json localRuleSet(const char* tag, const QString& path) {
    Json set = Json::object();
    set["type"] = "local";
    set["tag"] = tag;
    set["format"] = "binary";
    set["path"] = toStd(path);
    return set;
}

Json directDnsResolver(const char* strategy) {
    Json resolver = Json::object();
    resolver["server"] = "dns-direct";
    resolver["strategy"] = strategy;
    return resolver;
}

}  // namespace

// The type is read only from an object because value() throws on anything else. A type that
// findProtocol does not know falls through to a plain outbound with its fields kept.
CoreObject profileCoreObject(const Json& outbound, const std::string& tag) {
    const std::string type = outbound.is_object() ? toStd(jsonText(outbound.value("type", Json()))) : std::string();
    const ProtocolInfo* protocol = findProtocol(QString::fromStdString(type));
    if (protocol && protocol->carrier == ProtocolCarrier::endpoint) return CoreObject{wireguardEndpoint(outbound, tag), true};
    return CoreObject{taggedOutbound(outbound, tag), false};
}

Json coreLogBlock() {
    Json log = Json::object();
    log["level"] = "warn";
    log["timestamp"] = true;
    return log;
}

Json controlApiBlock(int apiPort, const QString& apiSecret) {
    Json clashApi = Json::object();
    clashApi["external_controller"] = "127.0.0.1:" + std::to_string(apiPort);
    clashApi["secret"] = toStd(apiSecret);
    clashApi["access_control_allow_origin"] = oneText("http://127.0.0.1");
    Json experimental = Json::object();
    experimental["clash_api"] = std::move(clashApi);
    return experimental;
}

Json desktopConfig(const ServerProfile& profile, int apiPort, const DesktopRouting& routing, const QString& apiSecret) {
    std::optional<QString> accessHost;
    if (profile.access()) {
        const QString host = QUrl(profile.access()->origin).host();
        // An origin without a host leaves accessHost unset, so buildDesktopConfig adds no rule
        // with an empty domain.
        if (!host.isEmpty()) accessHost = host;
    }
    return buildDesktopConfig(profile.outbound(), apiPort, accessHost, routing, apiSecret);
}

Json buildDesktopConfig(const Json& outbound, int apiPort, const std::optional<QString>& accessHost,
                        const DesktopRouting& routing, const QString& apiSecret) {
    const QStringList directDomains = routing.directDomains();
    const QStringList directCidrs = routing.directCidrs();
    const QStringList countryDomains = routing.country ? routing.domains() : QStringList();
    const bool hasCountry = routing.country.has_value();
    const bool hasSites = routing.sitesRuleSet.has_value();
    const bool hasNetworks = routing.networksRuleSet.has_value();
    const char* directStrategy = routing.nativeIpv6 ? "prefer_ipv4" : "ipv4_only";
    // Reads as (no country or native IPv6) ? prefer_ipv4 : ipv4_only. With a country selected,
    // part of the traffic leaves directly, so IPv6 answers are useful only if the network itself
    // has IPv6. Without a country the global strategy ignores nativeIpv6, while directStrategy
    // above still follows it.
    const char* globalStrategy = !hasCountry || routing.nativeIpv6 ? "prefer_ipv4" : "ipv4_only";
    const std::string type = outbound.is_object() ? toStd(jsonText(outbound.value("type", Json()))) : std::string();
    CoreObject proxy = profileCoreObject(outbound, "proxy");

    Json config = Json::object();

    // 1. log
    config["log"] = coreLogBlock();

    // 2. the control API
    config["experimental"] = controlApiBlock(apiPort, apiSecret);

    // 3. dns
    Json dnsDirect = Json::object();
    dnsDirect["type"] = routing.dnsOverHttps ? "https" : "udp";
    dnsDirect["tag"] = "dns-direct";
    dnsDirect["server"] = toStd(routing.dnsServer);
    Json dnsProxy = Json::object();
    dnsProxy["type"] = "https";
    dnsProxy["tag"] = "dns-proxy";
    dnsProxy["server"] = "1.1.1.1";
    // These queries travel through the proxy itself, so this server cannot be used to find the
    // proxy's own address; dns-direct does that.
    dnsProxy["detour"] = "proxy";
    Json dnsServers = Json::array();
    dnsServers.push_back(std::move(dnsDirect));
    dnsServers.push_back(std::move(dnsProxy));

    Json dnsRules = Json::array();
    // Placed first, so a name in both this list and the country's set gets this rule with its
    // explicit strategy. configureSubmarineIpv4 relies on this rule being at index 0 when it is
    // present.
    if (!directDomains.isEmpty()) {
        Json rule = Json::object();
        rule["domain_suffix"] = textList(directDomains);
        rule["server"] = "dns-direct";
        rule["strategy"] = directStrategy;
        dnsRules.push_back(std::move(rule));
    }
    if (accessHost) {
        Json rule = Json::object();
        rule["domain"] = oneText(*accessHost);
        rule["server"] = "dns-direct";
        dnsRules.push_back(std::move(rule));
    }
    if (hasCountry) {
        Json rule = countryMatch(countryDomains, hasSites);
        rule["server"] = "dns-direct";
        dnsRules.push_back(std::move(rule));
    }
    Json dns = Json::object();
    dns["servers"] = std::move(dnsServers);
    dns["rules"] = std::move(dnsRules);
    dns["final"] = "dns-proxy";
    dns["strategy"] = globalStrategy;
    // The core remembers which name an answered address belonged to, so domain rules can match a
    // connection that arrives with just an IP address.
    dns["reverse_mapping"] = true;
    // Each server keeps its own cache, so an answer from dns-direct is not reused for a question
    // meant for dns-proxy, or the other way round.
    dns["independent_cache"] = true;
    config["dns"] = std::move(dns);

    // 4. the TUN inbound
    Json tunAddress = oneText(kTunIpv4);
    // The same condition as globalStrategy, so the tunnel has an IPv6 address exactly when the
    // global strategy permits IPv6 answers.
    if (!hasCountry || routing.nativeIpv6) tunAddress.push_back(kTunIpv6);
    Json tun = Json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun-in";
    tun["address"] = std::move(tunAddress);
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "system";
    tun["interface_name"] = kTunnelInterfaceName;
    Json inbounds = Json::array();
    inbounds.push_back(std::move(tun));
    config["inbounds"] = std::move(inbounds);

    // 5. endpoints (the WireGuard family)
    if (proxy.endpoint) {
        Json endpoints = Json::array();
        endpoints.push_back(std::move(proxy.object));
        config["endpoints"] = std::move(endpoints);
    }

    // 6. outbounds
    Json outbounds = Json::array();
    // proxy.object is moved either here or into "endpoints" above, not both. Rules find it by the
    // tag "proxy" in either section.
    if (!proxy.endpoint) outbounds.push_back(std::move(proxy.object));
    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    outbounds.push_back(std::move(direct));
    if (!directDomains.isEmpty()) {
        Json sites = Json::object();
        sites["type"] = "direct";
        sites["tag"] = "direct-sites";
        // This outbound resolves names with the same strategy as the DNS rule for these domains.
        // The CIDR outbound below needs no resolver because its rule matches addresses.
        sites["domain_resolver"] = directDnsResolver(directStrategy);
        outbounds.push_back(std::move(sites));
    }
    if (!directCidrs.isEmpty()) {
        Json networks = Json::object();
        networks["type"] = "direct";
        networks["tag"] = "direct-sites-ip";
        outbounds.push_back(std::move(networks));
    }
    config["outbounds"] = std::move(outbounds);

    // 7. route
    Json rules = Json::array();
    {
        Json sniff = Json::object();
        sniff["domain_regex"] = oneText(".+");
        // Inverting ".+" selects connections with no known domain, so sniffing runs just where a
        // name is still needed by the domain rules below.
        sniff["invert"] = true;
        sniff["action"] = "sniff";
        rules.push_back(std::move(sniff));

        Json dnsProtocol = Json::object();
        dnsProtocol["protocol"] = "dns";
        Json dnsPort = Json::object();
        // Sniffing is skipped for connections that already have a domain, so the protocol test
        // alone could miss some DNS traffic; the port test covers the usual case.
        dnsPort["port"] = 53;
        Json either = Json::array();
        either.push_back(std::move(dnsProtocol));
        either.push_back(std::move(dnsPort));
        Json hijack = Json::object();
        hijack["type"] = "logical";
        hijack["mode"] = "or";
        hijack["rules"] = std::move(either);
        hijack["action"] = "hijack-dns";
        rules.push_back(std::move(hijack));
    }
    // Explicit direct sites and networks come right after the two leading rules. The submarine
    // step counts on this: routeOffset adds one for each of these two rules that is present.
    if (!directDomains.isEmpty()) {
        Json rule = Json::object();
        rule["domain_suffix"] = textList(directDomains);
        rule["outbound"] = "direct-sites";
        rules.push_back(std::move(rule));
    }
    if (!directCidrs.isEmpty()) {
        Json rule = Json::object();
        rule["ip_cidr"] = textList(directCidrs);
        rule["outbound"] = "direct-sites-ip";
        rules.push_back(std::move(rule));
    }
    if (accessHost) {
        Json rule = Json::object();
        rule["domain"] = oneText(*accessHost);
        rule["outbound"] = "direct";
        rules.push_back(std::move(rule));
    }
    // first() needs a non-empty list, hence the test. Just the first address is exempted, and only
    // on port 443; "/32" limits the rule to that single IPv4 host.
    const QStringList& gateways = settings().gatewayAddresses;
    if (!gateways.isEmpty()) {
        Json rule = Json::object();
        rule["ip_cidr"] = oneText(gateways.first() + QStringLiteral("/32"));
        Json port = Json::array();
        port.push_back(443);
        rule["port"] = std::move(port);
        rule["outbound"] = "direct";
        rules.push_back(std::move(rule));
    }
    {
        Json rule = Json::object();
        rule["ip_is_private"] = true;
        rule["outbound"] = "direct";
        rules.push_back(std::move(rule));
    }
    if (hasCountry) {
        Json rule = countryMatch(countryDomains, hasSites);
        rule["outbound"] = "direct";
        rules.push_back(std::move(rule));
        if (hasNetworks) {
            Json resolve = Json::object();
            // The network rule set matches addresses, so a connection known by name must be
            // resolved first. Resolve does not end matching. It stands after the domain rules so
            // that connections they decide need no lookup.
            resolve["action"] = "resolve";
            rules.push_back(std::move(resolve));
            Json networks = Json::object();
            networks["rule_set"] = oneText("local-networks");
            networks["outbound"] = "direct";
            rules.push_back(std::move(networks));
        }
    }
    Json route = Json::object();
    // Binds the core's own connections to the real default interface; otherwise auto_route could
    // send them back into the tunnel in a loop.
    route["auto_detect_interface"] = true;
    route["default_mark"] = kCoreMark;
    // Names of proxy servers are resolved here before the tunnel works. Using dns-proxy would need
    // the very connection that is being set up.
    route["default_domain_resolver"] = "dns-direct";
    route["rules"] = std::move(rules);
    if (hasNetworks || hasSites) {
        Json ruleSets = Json::array();
        // The tags must match the names used in the "rule_set" rules above, and both sides depend
        // on the same flags, so no rule refers to a set that was not declared.
        if (hasNetworks) ruleSets.push_back(localRuleSet("local-networks", *routing.networksRuleSet));
        if (hasSites) ruleSets.push_back(localRuleSet("local-sites", *routing.sitesRuleSet));
        route["rule_set"] = std::move(ruleSets);
    }
    route["final"] = "proxy";
    config["route"] = std::move(route);

    // 8. submarine carries IPv4 only
    if (type == "submarine") {
        // Index 1 keeps the direct-domains rule ahead of the empty AAAA answer, so those sites can
        // still get IPv6 addresses on a network with native IPv6. In the other cases the AAAA rule
        // goes first.
        const int dnsInsertAt = !directDomains.isEmpty() && routing.nativeIpv6 ? 1 : 0;
        // With both direct lists filled the offset is 2. After the sniff and hijack rules the
        // insertion point is 2 + 2 = 4, so the QUIC refusal lands at index 4 and the bare IPv6 one
        // at 5, below the explicit direct rules and above the access host, private and country
        // rules.
        const int routeOffset = (directDomains.isEmpty() ? 0 : 1) + (directCidrs.isEmpty() ? 0 : 1);
        config = configureSubmarineIpv4(std::move(config), dnsInsertAt, routeOffset);
    }
    return config;
}

Json configureSubmarineIpv4(Json config, int dnsInsertAt, int routeInsertOffset) {
    if (!config.is_object()) return config;

    // 1. DNS: IPv4 answers only, and an empty answer for AAAA questions.
    if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
        (*dns)["strategy"] = "ipv4_only";
        Json noAaaa = Json::object();
        noAaaa["query_type"] = oneText("AAAA");
        noAaaa["action"] = "predefined";
        // NOERROR without records says that the name exists but has no IPv6 address, so clients go
        // on with the A record; NXDOMAIN could make them give up on the name.
        noAaaa["rcode"] = "NOERROR";
        Json& dnsRules = (*dns)["rules"];
        if (!dnsRules.is_array()) dnsRules = Json::array();
        // Clamped so that a position beyond the list appends, and an empty or newly created list
        // gets its rule at index 0.
        const auto at = std::clamp<std::ptrdiff_t>(dnsInsertAt, 0, std::ptrdiff_t(dnsRules.size()));
        dnsRules.insert(dnsRules.begin() + at, std::move(noAaaa));
        if (auto servers = dns->find("servers"); servers != dns->end() && servers->is_array()) {
            for (Json& server : *servers) {
                if (server.is_object() && hasString(server, "type", "fakeip")) server.erase("inet6_range");
            }
        }
    }

    // 2. The TUN inbound captures IPv6 too, so it can be refused instead of
    // leaking around the tunnel.
    if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array()) {
        for (Json& inbound : *inbounds) {
            if (!inbound.is_object() || !hasString(inbound, "type", "tun")) continue;
            Json& address = inbound["address"];
            if (!address.is_array()) address = Json::array();
            const bool hasIpv6 = std::any_of(address.begin(), address.end(), [](const Json& a) {
                return a.is_string() && a.get_ref<const std::string&>().find(':') != std::string::npos;
            });
            // buildDesktopConfig leaves this address out when a country is set and the network
            // lacks native IPv6. An existing IPv6 address is kept rather than doubled.
            if (!hasIpv6) address.push_back(kTunIpv6);
        }
    }

    // 3. Route: no QUIC and no bare IPv6 to the proxy; IPv6 with a host name
    // goes to the proxy, which resolves it over IPv4.
    if (auto route = config.find("route"); route != config.end() && route->is_object()) {
        Json& rules = (*route)["rules"];
        if (!rules.is_array()) rules = Json::array();
        std::ptrdiff_t leading = 0;
        // Stops at the first rule with another action. Refusals placed before these rules would
        // act before sniffing had found a host name and before DNS was hijacked.
        while (leading < std::ptrdiff_t(rules.size()) &&
               (hasString(rules[leading], "action", "sniff") || hasString(rules[leading], "action", "hijack-dns"))) {
            ++leading;
        }
        Json quic = Json::object();
        quic["network"] = "udp";
        Json port = Json::array();
        port.push_back(443);
        quic["port"] = std::move(port);
        // UDP 443 is refused so that browsers fall back from QUIC to TCP.
        quic["action"] = "reject";
        // Without no_drop the core switches to silent dropping after many refusals in a short
        // time, and clients would then wait for timeouts instead of falling back at once.
        quic["no_drop"] = true;

        Json ipv6 = Json::object();
        ipv6["ip_version"] = 6;
        Json named = Json::object();
        named["domain_regex"] = oneText(kHostNamePattern);
        // Inverted, so the pair matches IPv6 connections with no name or with one the pattern
        // rejects: "example.com" fits the pattern, while "localhost" has no dot and does not.
        named["invert"] = true;
        Json both = Json::array();
        both.push_back(std::move(ipv6));
        both.push_back(std::move(named));
        Json bareIpv6 = Json::object();
        bareIpv6["type"] = "logical";
        bareIpv6["mode"] = "and";
        bareIpv6["rules"] = std::move(both);
        bareIpv6["action"] = "reject";
        bareIpv6["no_drop"] = true;

        const auto at = std::clamp<std::ptrdiff_t>(leading + routeInsertOffset, 0, std::ptrdiff_t(rules.size()));
        rules.insert(rules.begin() + at, std::move(quic));
        // The index is at + 1 because the QUIC rule now occupies at. Iterators are taken afresh
        // for each insert, since inserting invalidates earlier ones.
        rules.insert(rules.begin() + at + 1, std::move(bareIpv6));

        Json namedIpv6 = Json::object();
        namedIpv6["ip_version"] = 6;
        namedIpv6["domain_regex"] = oneText(kHostNamePattern);
        namedIpv6["action"] = "route";
        namedIpv6["outbound"] = "proxy";
        // Appended at the end, so the direct rules for private networks and the country are tried
        // first and claim their IPv6 traffic before the proxy does.
        rules.push_back(std::move(namedIpv6));
        Json restIpv6 = Json::object();
        restIpv6["ip_version"] = 6;
        restIpv6["action"] = "reject";
        restIpv6["no_drop"] = true;
        // Must stay last: it keeps leftover IPv6 from reaching "final", which would hand it to the
        // IPv4-only proxy.
        rules.push_back(std::move(restIpv6));
    }

    // 4. Direct outbounds dial through the core's IPv4-only submarine-direct.
    if (auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
        for (Json& outbound : *outbounds) {
            if (!outbound.is_object() || !hasString(outbound, "type", "direct")) continue;
            // Selected by tag, so direct-sites-ip keeps the plain direct type. The "direct"
            // outbound gets a resolver here because it was built without one; direct-sites keeps
            // the resolver it already has.
            if (hasString(outbound, "tag", "direct")) {
                outbound["type"] = "submarine-direct";
                outbound["domain_resolver"] = directDnsResolver("ipv4_only");
            } else if (hasString(outbound, "tag", "direct-sites")) {
                outbound["type"] = "submarine-direct";
            }
        }
    }
    return config;
}

}  // namespace quorvel
