#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The firewall block on Windows, through the Windows Filtering Platform.
// While the VPN is wanted the root helper holds filters of its own that let
// out only loopback, the tunnel adapter, the proxy core's own connections
// (by its program's id) and, when the user allows it, the local network;
// everything else is blocked at the connection layers (ALE connect and
// receive/accept, IPv4 and IPv6).
//
// buildBlock() is plain C++ and runs everywhere, so the filters are tested
// on every platform; WfpBlock (Windows only) hands them to the filter engine.
namespace quorvel::helper::wfp {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// Our provider and sublayer. Fixed for good: a block left by an earlier run
// (lockdown keeps it across restarts) is found and replaced by these keys.
inline constexpr Guid kProviderKey{0x4738e036, 0x6cbd, 0x41be, {0x88, 0xab, 0x14, 0xf5, 0x28, 0x40, 0xcf, 0xe9}};
inline constexpr Guid kSublayerKey{0x47b63cb0, 0x1aaf, 0x47fd, {0xb0, 0xfd, 0xda, 0x88, 0xe9, 0x77, 0xa4, 0xbf}};
// The sublayer is weighed above everyone else's: its block is decided
// first, and a permit elsewhere does not lift it (in the filter engine a
// block in any sublayer wins over a permit in another).
inline constexpr std::uint16_t kSublayerWeight = 0xffff;
// Filter weights inside our sublayer (0 to 15): the block-all filters at
// the bottom, every permit above them.
inline constexpr std::uint8_t kBlockWeight = 0;
inline constexpr std::uint8_t kPermitWeight = 8;

enum class Layer { ConnectV4, ConnectV6, RecvAcceptV4, RecvAcceptV6 };
enum class Action { Permit, Block };

// The filter engine's condition fields we use. Conditions on the same field
// are alternatives (any of them matches); conditions on different fields
// must all match.
enum class Field {
    Flags,           // the connection's flags include all of `number` (loopback)
    LocalInterface,  // the adapter's LUID is `number`
    AppId,           // the connecting program is the one at `path`
    RemoteAddress,   // the remote address is in `prefix`
    Protocol,        // the IP protocol number is `number`
    LocalPort,       // the local port is `number`
    RemotePort,      // the remote port is `number`
    IcmpType,        // the ICMP type is `number` (the engine keeps it in the local port field)
};

// The loopback flag of the Flags field.
inline constexpr std::uint32_t kLoopbackFlag = 0x00000001;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kIcmpV6 = 58;

struct AddressPrefix {
    std::string_view text;  // "10.0.0.0/8": for messages and tests
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
    std::uint8_t length = 0;
    bool operator==(const AddressPrefix&) const = default;
};

struct Condition {
    Field field = Field::Flags;
    std::uint64_t number = 0;
    AddressPrefix prefix{};
    std::string path;
    bool operator==(const Condition&) const = default;
};

struct Filter {
    std::string name;  // shown by netsh wfp and the like
    Layer layer = Layer::ConnectV4;
    Action action = Action::Block;
    std::uint8_t weight = kBlockWeight;
    // Lockdown: the filter outlives our session and a reboot until it is
    // removed; otherwise it goes with the session that added it.
    bool persistent = false;
    std::vector<Condition> conditions;
};

struct BlockPlan {
    // The tunnel adapter's name (the core's TUN interface name).
    std::string tunnelName;
    // Its LUID once the adapter exists. None while the core has not made it
    // yet: then nothing passes through any tunnel until the block is applied
    // again with the LUID.
    std::optional<std::uint64_t> tunnelLuid;
    // The proxy core's program, a full path ("C:\Program Files\Quorvel\sing-box.exe"):
    // its own connections to the server go out directly.
    std::string corePath;
    // DHCP, neighbour discovery, private, link-local and multicast ranges.
    bool allowLocalNetwork = true;
    // The block outlives the helper (and a restart) until it is removed.
    bool lockdown = false;
};

struct Block {
    // A dynamic session: everything it added goes when it ends, also when
    // the helper dies. Off with lockdown, whose objects are persistent.
    bool dynamicSession = true;
    bool persistent = false;
    std::vector<Filter> filters;
    // Why the plan was refused; filters is empty then.
    std::string error;
    bool ok() const { return error.empty(); }
};

// The filters for a plan: every permit first, the four block-all filters
// last. Refuses a plan without a tunnel name, with a LUID of 0, or with a
// core path that is not a plain full path (relative, "..", a device path).
Block buildBlock(const BlockPlan& plan);

// The local-network ranges the block lets through when allowed.
std::span<const AddressPrefix> localNetworkPrefixes();

// Every layer the block puts filters on (where removal looks for ours).
std::span<const Layer> blockLayers();
bool isV6(Layer layer);

// One line per filter, for logs and tests:
// "connect-v4 permit w8 loopback: flags&0x1".
std::string describe(const Filter& filter);
std::string_view layerName(Layer layer);

// Whether a path is one the block takes for the core's program: a drive
// letter, a colon, a separator, then names without "." or ".." and without
// the characters Windows does not allow in names.
bool plainFullPath(std::string_view path);

#ifdef _WIN32
// The filter engine's side. One object per helper: with a dynamic session
// the block lives as long as this object's engine handle (and ends with the
// process however it ends).
class WfpBlock {
public:
    // transactionWait: how long the engine waits for another writer's
    // transaction before ours fails.
    explicit WfpBlock(std::chrono::milliseconds transactionWait) : transactionWait_(transactionWait) {}
    ~WfpBlock();
    WfpBlock(const WfpBlock&) = delete;
    WfpBlock& operator=(const WfpBlock&) = delete;

    // Puts the plan's block in place of ours, if any (an earlier run's
    // persistent block too), in one transaction: no moment without a block,
    // and on any failure the previous state stays. Without a LUID in the
    // plan the adapter is looked up by its name. Empty when done, else why not.
    std::string apply(BlockPlan plan);
    // Takes our block away, persistent objects too. Empty when done.
    std::string remove();

    // The LUID of the adapter with this name, if it exists.
    static std::optional<std::uint64_t> interfaceLuid(const std::string& name);

private:
    std::string open(bool dynamicSession);
    void close();

    std::chrono::milliseconds transactionWait_;
    void* engine_ = nullptr;
    bool dynamic_ = false;
};
#endif

}  // namespace quorvel::helper::wfp
