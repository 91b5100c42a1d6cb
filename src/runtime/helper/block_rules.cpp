#include "runtime/helper/block_rules.h"

#include <arpa/inet.h>
#include <cstdio>

namespace quorvel::helper {

std::optional<BlockPlan::Endpoint> serviceEndpoint(std::string_view address, long long port) {
    if (port < 1 || port > 65535 || address.empty() || address.size() > 45) return std::nullopt;
    const std::string text(address);
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    // inet_pton takes exactly the dotted quad or the IPv6 text form: no
    // names, prefixes, zones or spaces, so nothing else reaches the rules.
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), bytes) != 1) continue;
        if (!::inet_ntop(family, bytes, canonical, sizeof canonical)) return std::nullopt;
        return BlockPlan::Endpoint{canonical, family == AF_INET6, int(port)};
    }
    return std::nullopt;
}

std::string blockRuleset(const BlockPlan& plan) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", unsigned(kCoreMark));
    std::string text;
    text += "table inet ";
    text += kBlockTable;
    text += " {\n";
    if (!plan.lockdown) text += "  flags owner\n";
    text += "  chain output {\n";
    text += "    type filter hook output priority filter; policy drop;\n";
    text += "    oifname \"lo\" accept\n";
    text += "    oifname \"";
    text += kTunnelInterface;
    text += "\" accept\n";
    text += "    meta mark ";
    text += mark;
    text += " accept\n";
    text += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    for (const BlockPlan::Endpoint& endpoint : plan.service) {
        text += endpoint.ipv6 ? "    ip6 daddr " : "    ip daddr ";
        text += endpoint.address;
        text += " tcp dport " + std::to_string(endpoint.port) + " accept\n";
    }
    if (plan.allowLocalNetwork) {
        // DHCP's requests go to the broadcast address (its first ones from
        // a raw socket, which no filter sees anyway).
        text += "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 } accept\n";
        text += "    ip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n";
    }
    text += "    counter reject with icmpx type admin-prohibited\n";
    text += "  }\n";
    text += "}\n";
    return text;
}

}  // namespace quorvel::helper
