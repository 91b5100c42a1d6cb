/*
 * Turns a block plan into a list of firewall filters as plain data, without touching the system.
 * The plan's names and path are checked first, so a refused plan comes back with an error and no
 * filters. Then permits are laid down layer by layer, followed by one unconditional block per
 * layer; the weights, not the order in the list, let the permits win. The text helpers at the end
 * render the same data for logs and tests.
 */
#include "runtime/helper/wfp_block.h"

#include <cstdio>

namespace quorvel::helper::wfp {

namespace {

// Fills the first four of the sixteen bytes; the rest stay zero, as AddressPrefix expects for
// IPv4.
constexpr AddressPrefix v4(std::string_view text, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                           std::uint8_t length) {
    return AddressPrefix{text, false, {a, b, c, d}, length};
}

// Two leading bytes are enough for the prefixes below, the longest being 10 bits; a prefix longer
// than 16 bits would need more parameters.
constexpr AddressPrefix v6(std::string_view text, std::uint8_t a, std::uint8_t b, std::uint8_t length) {
    return AddressPrefix{text, true, {a, b}, length};
}

// Private (RFC 1918, RFC 4193), link-local, multicast and the limited
// broadcast, which LAN discovery uses besides DHCP.
constexpr AddressPrefix kLocalNetwork[] = {
    v4("10.0.0.0/8", 10, 0, 0, 0, 8),
    v4("172.16.0.0/12", 172, 16, 0, 0, 12),
    v4("192.168.0.0/16", 192, 168, 0, 0, 16),
    v4("169.254.0.0/16", 169, 254, 0, 0, 16),
    v4("224.0.0.0/4", 224, 0, 0, 0, 4),
    v4("255.255.255.255/32", 255, 255, 255, 255, 32),
    v6("fc00::/7", 0xfc, 0x00, 7),
    v6("fe80::/10", 0xfe, 0x80, 10),
    v6("ff00::/8", 0xff, 0x00, 8),
};

// The order here is the order of the filters within each group that buildBlock() makes for all
// layers. Removal searches these same layers through blockLayers(), so a layer that gets filters
// must be listed here.
constexpr Layer kLayers[] = {Layer::ConnectV4, Layer::ConnectV6, Layer::RecvAcceptV4, Layer::RecvAcceptV6};

// Router solicitation and advertisement, neighbour solicitation and
// advertisement, redirect: without them IPv6 on the link stops working.
constexpr std::uint16_t kNeighbourDiscovery[] = {133, 134, 135, 136, 137};

// The longest adapter name Windows keeps (IF_MAX_STRING_SIZE characters).
constexpr std::size_t kMaxInterfaceName = 256;
// The longest path Windows takes at all.
constexpr std::size_t kMaxPath = 32767;

// The field decides which member of a condition is read, so this one serves every field except
// AppId and RemoteAddress, which have makers of their own below.
Condition number(Field field, std::uint64_t value) {
    Condition c;
    c.field = field;
    c.number = value;
    return c;
}

Condition remote(const AddressPrefix& prefix) {
    Condition c;
    c.field = Field::RemoteAddress;
    c.prefix = prefix;
    return c;
}

Condition app(const std::string& path) {
    Condition c;
    c.field = Field::AppId;
    c.path = path;
    return c;
}

// The cast matters: where char is signed, bytes of UTF-8 text from 0x80 up would be negative and
// pass for control characters.
bool control(char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }

std::string hex(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string_view fieldName(Field field) {
    switch (field) {
    case Field::Flags: return "flags";
    case Field::LocalInterface: return "interface";
    case Field::AppId: return "app";
    case Field::RemoteAddress: return "remote";
    case Field::Protocol: return "protocol";
    case Field::LocalPort: return "local-port";
    case Field::RemotePort: return "remote-port";
    case Field::IcmpType: return "icmp-type";
    }
    return "?";
}

// Flags are shown with "&" because they are tested as a mask; every other field is shown with "=".
std::string conditionText(const Condition& c) {
    switch (c.field) {
    case Field::Flags: return "&" + hex(c.number);
    case Field::LocalInterface: return "=luid:" + hex(c.number);
    case Field::AppId: return "=" + c.path;
    case Field::RemoteAddress: return "=" + std::string(c.prefix.text);
    default: return "=" + std::to_string(c.number);
    }
}

}  // namespace

std::span<const AddressPrefix> localNetworkPrefixes() { return kLocalNetwork; }

std::span<const Layer> blockLayers() { return kLayers; }

bool isV6(Layer layer) { return layer == Layer::ConnectV6 || layer == Layer::RecvAcceptV6; }

std::string_view layerName(Layer layer) {
    switch (layer) {
    case Layer::ConnectV4: return "connect-v4";
    case Layer::ConnectV6: return "connect-v6";
    case Layer::RecvAcceptV4: return "recv-accept-v4";
    case Layer::RecvAcceptV6: return "recv-accept-v6";
    }
    return "?";
}

bool plainFullPath(std::string_view path) {
    // The shortest path taken is like "C:\a". The lower limit also makes the reads of the first
    // three characters below valid.
    if (path.size() < 4 || path.size() > kMaxPath) return false;
    const char drive = path[0];
    // Demanding a drive letter first turns away relative paths, network shares and device paths
    // such as "\\?\C:\core.exe".
    if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || path[1] != ':') return false;
    if (path[2] != '\\' && path[2] != '/') return false;
    // Names between separators: none empty (no doubled or trailing
    // separator), none "." or "..", none that Windows would quietly rewrite
    // (a trailing dot or space), none with a reserved character.
    std::size_t start = 3;
    // "<=" lets a trailing separator be seen: in "C:\a\" the second name starts at 5, the path's
    // size, and is found empty. Without one, as in "C:\a", start ends at 5 with a size of 4 and
    // the loop stops.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
        for (char ch : name) {
            // The colon is in the list, so a colon after the drive's own, as in "a.exe:stream", is
            // refused too.
            if (control(ch) || std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) return false;
        }
        start = end + 1;
    }
    return true;
}

Block buildBlock(const BlockPlan& plan) {
    Block block;
    if (plan.tunnelName.empty()) {
        block.error = "the tunnel interface has no name";
        return block;
    }
    if (plan.tunnelName.size() > kMaxInterfaceName) {
        block.error = "the tunnel interface name is longer than " + std::to_string(kMaxInterfaceName) + " bytes";
        return block;
    }
    for (char ch : plan.tunnelName) {
        if (control(ch)) {
            block.error = "the tunnel interface name has a control character";
            return block;
        }
    }
    // A missing LUID is allowed and only leaves out the tunnel permits. A LUID of 0 names no
    // adapter, so it is refused instead of becoming a condition.
    if (plan.tunnelLuid && *plan.tunnelLuid == 0) {
        block.error = "the tunnel interface LUID is 0";
        return block;
    }
    if (!plainFullPath(plan.corePath)) {
        block.error = "the core's path is not a plain full path: \"" + plan.corePath + "\"";
        return block;
    }

    // The two are opposites: filters that must outlive the session cannot belong to one whose
    // objects vanish when it ends.
    block.dynamicSession = !plan.lockdown;
    block.persistent = plan.lockdown;
    auto add = [&](std::string name, Layer layer, Action action, std::vector<Condition> conditions) {
        Filter f;
        f.name = "Quorvel: " + std::move(name);
        f.layer = layer;
        f.action = action;
        // Weight follows from the action alone, so a permit added anywhere in the list still ranks
        // above the block-all filters (8 against 0).
        f.weight = action == Action::Permit ? kPermitWeight : kBlockWeight;
        f.persistent = plan.lockdown;
        f.conditions = std::move(conditions);
        block.filters.push_back(std::move(f));
    };

    for (Layer layer : kLayers) add("permit loopback", layer, Action::Permit, {number(Field::Flags, kLoopbackFlag)});
    // With no LUID these are left out altogether. A permit without its interface condition would
    // match every connection.
    if (plan.tunnelLuid) {
        for (Layer layer : kLayers) {
            add("permit the tunnel " + plan.tunnelName, layer, Action::Permit,
                {number(Field::LocalInterface, *plan.tunnelLuid)});
        }
    }
    for (Layer layer : kLayers) add("permit the proxy core", layer, Action::Permit, {app(plan.corePath)});

    // The link itself: an address lease and IPv6 neighbours. Without them
    // the machine loses its address after a while and the tunnel with it,
    // so they pass even when the local network does not.
    for (Layer layer : {Layer::ConnectV4, Layer::RecvAcceptV4}) {
        // The three fields differ, so all must match: UDP from the client's port 68 to the
        // server's port 67.
        add("permit DHCP", layer, Action::Permit,
            {number(Field::Protocol, kUdp), number(Field::LocalPort, 68), number(Field::RemotePort, 67)});
    }
    for (Layer layer : {Layer::ConnectV6, Layer::RecvAcceptV6}) {
        add("permit DHCPv6", layer, Action::Permit,
            {number(Field::Protocol, kUdp), number(Field::LocalPort, 546), number(Field::RemotePort, 547)});
        std::vector<Condition> nd{number(Field::Protocol, kIcmpV6)};
        // Conditions on one field are alternatives, so this single filter passes any of the five
        // types, but only together with the ICMPv6 protocol condition.
        for (std::uint16_t type : kNeighbourDiscovery) nd.push_back(number(Field::IcmpType, type));
        add("permit neighbour discovery", layer, Action::Permit, std::move(nd));
    }

    if (plan.allowLocalNetwork) {
        for (Layer layer : kLayers) {
            std::vector<Condition> ranges;
            for (const AddressPrefix& prefix : kLocalNetwork) {
                // Only ranges of the layer's own family fit: six for an IPv4 layer, three for an
                // IPv6 one. At least one of each must stay in the table, since an empty list would
                // make this permit match everything.
                if (prefix.v6 == isV6(layer)) ranges.push_back(remote(prefix));
            }
            add("permit the local network", layer, Action::Permit, std::move(ranges));
        }
    }

    // No conditions means every connection at the layer. With a LUID and the local network allowed
    // the list comes to 26 filters; without either, 18.
    for (Layer layer : kLayers) add("block everything else", layer, Action::Block, {});
    return block;
}

// The loopback permit at the first layer reads "connect-v4 permit w8 Quorvel: permit loopback:
// flags&0x1". A filter without conditions ends after its name, since the colon is written only
// before the first condition.
std::string describe(const Filter& filter) {
    std::string text(layerName(filter.layer));
    text += filter.action == Action::Permit ? " permit" : " block";
    text += " w" + std::to_string(filter.weight);
    if (filter.persistent) text += " persistent";
    text += " " + filter.name;
    const char* separator = ":";
    for (const Condition& c : filter.conditions) {
        text += separator;
        text += " ";
        text += fieldName(c.field);
        text += conditionText(c);
        separator = ",";
    }
    return text;
}

}  // namespace quorvel::helper::wfp
