#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The firewall block the helper holds while the VPN is wanted: between one
// core and the next (a protocol rotation, a recovery) and after a failure
// nothing of the machine goes out except through the tunnel. Plain C++, so
// that the helper, which runs as root, links nothing else of ours.
namespace quorvel::helper {

// The tunnel's interface: the document's TUN inbound must use this name,
// so that the block can let it out by name.
inline constexpr char kTunnelInterface[] = "quorvel0";
// The mark the core puts on its own sockets (the route's default_mark):
// only a process with CAP_NET_ADMIN can set one, so a user's program cannot
// pass the block by claiming it.
inline constexpr std::uint32_t kCoreMark = 0x5156;
// The nftables table (family inet) that holds the block.
inline constexpr char kBlockTable[] = "quorvel";

struct BlockPlan {
    // The local network stays reachable: private, link-local and multicast
    // ranges (printers, file shares, the router's page). IPv6 neighbour
    // discovery is let out either way: it carries no user data, and the
    // core's own IPv6 traffic cannot reach the router without it.
    bool allowLocalNetwork = true;
    // The block outlives the helper (and so the application): without it,
    // the table belongs to the helper's netlink socket and the kernel
    // removes it when the helper ends, however it ends.
    bool lockdown = false;
    // The service's gateway: the account's channel activates access for
    // the next protocol while there is no tunnel. Addresses in their
    // canonical text form (see serviceEndpoint).
    struct Endpoint {
        std::string address;
        bool ipv6 = false;
        int port = 0;
        bool operator==(const Endpoint&) const = default;
    };
    std::vector<Endpoint> service;
};

// At most this many service endpoints are let through.
inline constexpr std::size_t kMaxServiceEndpoints = 4;

// An endpoint from the application's words: an IP address literal (no
// name, no prefix) and a port. None when either is not one.
std::optional<BlockPlan::Endpoint> serviceEndpoint(std::string_view address, long long port);

// The table's text in nftables' own language: a chain on the output hook
// that drops what the plan does not let out (rejected, so that programs
// fail at once instead of waiting for time-outs).
std::string blockRuleset(const BlockPlan& plan);

}  // namespace quorvel::helper
