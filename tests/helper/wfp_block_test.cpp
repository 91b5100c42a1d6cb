// The Windows firewall block's filters: what each plan lets out and blocks,
// on which layers, how it outlives the helper, and the plans it refuses.

#include "runtime/helper/wfp_block.h"

#include <QHostAddress>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace quorvel::helper::wfp;

namespace {

// A path that buildBlock accepts, so a refusal case that keeps it has to fail for its own reason.
constexpr char kCore[] = "C:\\Program Files\\Quorvel\\sing-box.exe";

// Builds a plan that buildBlock accepts as long as the LUID is not 0. An empty optional stands for
// a tunnel whose interface is not known, and the plan is still good then, just without tunnel
// filters.
BlockPlan plan(std::optional<std::uint64_t> luid, bool lan, bool lockdown) {
    BlockPlan p;
    p.tunnelName = "quorvel-tun";
    p.tunnelLuid = luid;
    p.corePath = kCore;
    p.allowLocalNetwork = lan;
    p.lockdown = lockdown;
    return p;
}

// Keeps the order of block.filters, so comparing the result with a list checks the order of the
// filters as well as their contents.
std::vector<std::string> lines(const Block& block) {
    std::vector<std::string> out;
    for (const Filter& f : block.filters) out.push_back(describe(f));
    return out;
}

// The layers on which a filter of this name stands.
std::set<Layer> layersOf(const Block& block, const std::string& name) {
    // Empty when no filter has the name, which is how the tests below show that a filter is
    // absent. Being a set, it does not reveal two filters of one name on the same layer.
    std::set<Layer> out;
    for (const Filter& f : block.filters) {
        // The whole name has to match, so asking for "permit DHCP" does not also collect "permit
        // DHCPv6".
        if (f.name == "Quorvel: " + name) out.insert(f.layer);
    }
    return out;
}

// The expected answers for layersOf: kV4 and kV6 split kAll by address family, with the outgoing
// and the incoming layer of that family in each.
const std::set<Layer> kAll{Layer::ConnectV4, Layer::ConnectV6, Layer::RecvAcceptV4, Layer::RecvAcceptV6};
const std::set<Layer> kV4{Layer::ConnectV4, Layer::RecvAcceptV4};
const std::set<Layer> kV6{Layer::ConnectV6, Layer::RecvAcceptV6};

// Pins the complete output for one plan, texts and order included. A deliberate change to a
// filter's name, weight or place has to be made in this list too; the next test checks the rules
// that hold for the other plans.
TEST(WfpBlock, TheUsualPlanGivesTheseFiltersInThisOrder) {
    const Block block = buildBlock(plan(0x6b00000000001ull, true, false));
    ASSERT_TRUE(block.ok()) << block.error;
    EXPECT_TRUE(block.dynamicSession);
    EXPECT_FALSE(block.persistent);
    // Filters come group by group, and a group usually goes through the layers as connect-v4,
    // connect-v6, recv-accept-v4, recv-accept-v6. The link's own traffic differs: both IPv4 layers
    // come first, then DHCPv6 and neighbour discovery together on each IPv6 layer. In the
    // filtering platform, conditions on the same field are alternatives while different fields
    // must all match, so one filter can list five ICMP types or six address ranges.
    const std::vector<std::string> expected{
        "connect-v4 permit w8 Quorvel: permit loopback: flags&0x1",
        "connect-v6 permit w8 Quorvel: permit loopback: flags&0x1",
        "recv-accept-v4 permit w8 Quorvel: permit loopback: flags&0x1",
        "recv-accept-v6 permit w8 Quorvel: permit loopback: flags&0x1",
        "connect-v4 permit w8 Quorvel: permit the tunnel quorvel-tun: interface=luid:0x6b00000000001",
        "connect-v6 permit w8 Quorvel: permit the tunnel quorvel-tun: interface=luid:0x6b00000000001",
        "recv-accept-v4 permit w8 Quorvel: permit the tunnel quorvel-tun: interface=luid:0x6b00000000001",
        "recv-accept-v6 permit w8 Quorvel: permit the tunnel quorvel-tun: interface=luid:0x6b00000000001",
        "connect-v4 permit w8 Quorvel: permit the proxy core: app=C:\\Program Files\\Quorvel\\sing-box.exe",
        "connect-v6 permit w8 Quorvel: permit the proxy core: app=C:\\Program Files\\Quorvel\\sing-box.exe",
        "recv-accept-v4 permit w8 Quorvel: permit the proxy core: app=C:\\Program Files\\Quorvel\\sing-box.exe",
        "recv-accept-v6 permit w8 Quorvel: permit the proxy core: app=C:\\Program Files\\Quorvel\\sing-box.exe",
        "connect-v4 permit w8 Quorvel: permit DHCP: protocol=17, local-port=68, remote-port=67",
        "recv-accept-v4 permit w8 Quorvel: permit DHCP: protocol=17, local-port=68, remote-port=67",
        "connect-v6 permit w8 Quorvel: permit DHCPv6: protocol=17, local-port=546, remote-port=547",
        "connect-v6 permit w8 Quorvel: permit neighbour discovery: protocol=58, icmp-type=133, icmp-type=134, "
        "icmp-type=135, icmp-type=136, icmp-type=137",
        "recv-accept-v6 permit w8 Quorvel: permit DHCPv6: protocol=17, local-port=546, remote-port=547",
        "recv-accept-v6 permit w8 Quorvel: permit neighbour discovery: protocol=58, icmp-type=133, icmp-type=134, "
        "icmp-type=135, icmp-type=136, icmp-type=137",
        "connect-v4 permit w8 Quorvel: permit the local network: remote=10.0.0.0/8, remote=172.16.0.0/12, "
        "remote=192.168.0.0/16, remote=169.254.0.0/16, remote=224.0.0.0/4, remote=255.255.255.255/32",
        "connect-v6 permit w8 Quorvel: permit the local network: remote=fc00::/7, remote=fe80::/10, remote=ff00::/8",
        "recv-accept-v4 permit w8 Quorvel: permit the local network: remote=10.0.0.0/8, remote=172.16.0.0/12, "
        "remote=192.168.0.0/16, remote=169.254.0.0/16, remote=224.0.0.0/4, remote=255.255.255.255/32",
        "recv-accept-v6 permit w8 Quorvel: permit the local network: remote=fc00::/7, remote=fe80::/10, remote=ff00::/8",
        "connect-v4 block w0 Quorvel: block everything else",
        "connect-v6 block w0 Quorvel: block everything else",
        "recv-accept-v4 block w0 Quorvel: block everything else",
        "recv-accept-v6 block w0 Quorvel: block everything else",
    };
    EXPECT_EQ(lines(block), expected);
}

// Every combination of the plan's switches: what passes, on which layers,
// and that the block-all filters stay last and lowest.
TEST(WfpBlock, EachPlanLetsOutOnlyWhatItShould) {
    // Two LUID choices, two for the local network and two for lockdown make eight plans. With the
    // empty optional there must be no tunnel filter at all, since a permit without its interface
    // condition would let everything out.
    for (const std::optional<std::uint64_t> luid : {std::optional<std::uint64_t>(42), std::optional<std::uint64_t>()}) {
        for (const bool lan : {true, false}) {
            for (const bool lockdown : {false, true}) {
                // Names the plan in the message of a failed check, which would otherwise not tell
                // which of the eight it was.
                SCOPED_TRACE(::testing::Message() << "luid " << (luid ? "42" : "none") << ", lan " << lan
                                                  << ", lockdown " << lockdown);
                const Block block = buildBlock(plan(luid, lan, lockdown));
                ASSERT_TRUE(block.ok()) << block.error;

                EXPECT_EQ(layersOf(block, "permit loopback"), kAll);
                EXPECT_EQ(layersOf(block, "permit the proxy core"), kAll);
                EXPECT_EQ(layersOf(block, "permit the tunnel quorvel-tun"), luid ? kAll : std::set<Layer>{});
                EXPECT_EQ(layersOf(block, "permit the local network"), lan ? kAll : std::set<Layer>{});
                // The link's own traffic passes even without the local network.
                EXPECT_EQ(layersOf(block, "permit DHCP"), kV4);
                EXPECT_EQ(layersOf(block, "permit DHCPv6"), kV6);
                EXPECT_EQ(layersOf(block, "permit neighbour discovery"), kV6);

                // Lockdown: persistent objects in a normal session; without it
                // a dynamic session whose objects end with the helper.
                EXPECT_EQ(block.dynamicSession, !lockdown);
                EXPECT_EQ(block.persistent, lockdown);
                // The flag is also checked on the filters themselves, because a lockdown block
                // that held even one non-persistent filter would not outlive the helper whole.
                for (const Filter& f : block.filters) EXPECT_EQ(f.persistent, lockdown) << f.name;

                // The last four block everything, one on each layer, below
                // every permit; nothing else blocks.
                ASSERT_GE(block.filters.size(), 4u);
                // The size check above has to be fatal: with fewer than four filters this iterator
                // would point before the beginning, which is undefined.
                const auto tail = block.filters.end() - 4;
                // Four filters that together cover a set of four layers must stand on one layer
                // each, so the set comparison below also rules out a doubled layer.
                std::set<Layer> blocked;
                for (auto it = tail; it != block.filters.end(); ++it) {
                    EXPECT_EQ(it->action, Action::Block);
                    EXPECT_TRUE(it->conditions.empty());
                    blocked.insert(it->layer);
                }
                EXPECT_EQ(blocked, kAll);
                // The range stops at tail, so the block filters do not take part in the minimum.
                // In the usual plan it yields 8, against 0 for the first block filter.
                const std::uint8_t lowestPermit = std::min_element(block.filters.begin(), tail, [](auto& a, auto& b) {
                                                      return a.weight < b.weight;
                                                  })->weight;
                for (auto it = block.filters.begin(); it != tail; ++it) EXPECT_EQ(it->action, Action::Permit) << it->name;
                // Strictly less, since with equal weights it would not be settled that a permit is
                // weighed before the block.
                EXPECT_LT(tail->weight, lowestPermit);
                EXPECT_LE(lowestPermit, 15);  // the engine's range for weights inside a sublayer
            }
        }
    }
}

// Addresses are matched on the layer of their family only, and the tunnel
// and the core pass with the very LUID and path of the plan.
TEST(WfpBlock, ConditionsCarryThePlansValuesOnTheRightFamily) {
    // This LUID is 2^64 - 2, so a trip through 32 bits, a signed type or a double would change it
    // and show up below. The local network is allowed to bring in the address conditions.
    const Block block = buildBlock(plan(0xfffffffffffffffeull, true, true));
    ASSERT_TRUE(block.ok()) << block.error;
    for (const Filter& f : block.filters) {
        for (const Condition& c : f.conditions) {
            if (c.field == Field::RemoteAddress) {
                // An IPv4 range on an IPv6 layer, or the reverse, could not describe the addresses
                // seen there, so the family of the prefix must agree with the layer of its filter.
                EXPECT_EQ(c.prefix.v6, isV6(f.layer)) << describe(f);
            } else if (c.field == Field::LocalInterface) {
                EXPECT_EQ(c.number, 0xfffffffffffffffeull);
            } else if (c.field == Field::AppId) {
                EXPECT_EQ(c.path, kCore);
            }
        }
    }
}

// An entry stores its range twice, as text and as bytes, length and family. Qt parses the text and
// the result is compared with the stored numbers, so a slip in either form shows.
TEST(WfpBlock, LocalNetworkRangesAreTheirTexts) {
    std::set<std::string> texts;
    for (const AddressPrefix& prefix : localNetworkPrefixes()) {
        SCOPED_TRACE(std::string(prefix.text));
        texts.insert(std::string(prefix.text));
        // Data and size are passed together, so the text need not end in a NUL. A text that does
        // not parse gives a null address, which the next check catches before the numbers are
        // used.
        const auto [address, length] =
            QHostAddress::parseSubnet(QString::fromUtf8(prefix.text.data(), qsizetype(prefix.text.size())));
        ASSERT_FALSE(address.isNull());
        EXPECT_EQ(length, prefix.length);
        EXPECT_EQ(address.protocol() == QAbstractSocket::IPv6Protocol, prefix.v6);
        // Starts as zeros because an IPv4 address fills just the first four bytes; the other
        // twelve must be zero in the stored entry as well.
        std::array<std::uint8_t, 16> bytes{};
        if (prefix.v6) {
            const Q_IPV6ADDR a = address.toIPv6Address();
            std::copy(std::begin(a.c), std::end(a.c), bytes.begin());
        } else {
            const quint32 a = address.toIPv4Address();
            bytes = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
        }
        EXPECT_EQ(bytes, prefix.bytes);
    }
    // Compared as sets, so the order of the ranges is free here, though the first test of this
    // file fixes it through the filter texts.
    const std::set<std::string> expected{"10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16",     "169.254.0.0/16",
                                         "224.0.0.0/4", "fc00::/7",      "fe80::/10",          "ff00::/8",
                                         "255.255.255.255/32"};
    EXPECT_EQ(texts, expected);
}

// A case replaces the name, LUID or core path of an otherwise good plan. The expected reason is a
// fragment of the error, which proves that the plan was refused for this fault and not for another
// one.
TEST(WfpBlock, RefusesPlansItCannotTrust) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::uint64_t> luid;
        std::string core;
        const char* reason;
    };
    // One character over the limit of 256 that the error names.
    const std::string longName(257, 'a');
    // Several paths lie close to accepted ones. Forward slashes are taken by the next test, so
    // C:/Quorvel/../sing-box.exe is refused for its parent folder, and a dot is refused as a whole
    // folder name or at the end, not inside a name.
    const std::vector<Case> cases{
        {"no interface name", "", 7, kCore, "no name"},
        {"a control character in the name", "tun\n0", 7, kCore, "control character"},
        {"a name longer than Windows keeps", longName, 7, kCore, "longer than 256"},
        {"a LUID of 0", "quorvel-tun", 0, kCore, "LUID is 0"},
        {"no core path", "quorvel-tun", 7, "", "not a plain full path"},
        {"a bare program name", "quorvel-tun", 7, "sing-box.exe", "not a plain full path"},
        {"a relative folder", "quorvel-tun", 7, "Quorvel\\sing-box.exe", "not a plain full path"},
        {"a root without a drive", "quorvel-tun", 7, "\\Quorvel\\sing-box.exe", "not a plain full path"},
        {"a drive-relative path", "quorvel-tun", 7, "C:sing-box.exe", "not a plain full path"},
        {"a parent folder", "quorvel-tun", 7, "C:\\Quorvel\\..\\Temp\\sing-box.exe", "not a plain full path"},
        {"a parent folder with slashes", "quorvel-tun", 7, "C:/Quorvel/../sing-box.exe", "not a plain full path"},
        {"a parent folder at the end", "quorvel-tun", 7, "C:\\Quorvel\\..", "not a plain full path"},
        {"a current folder", "quorvel-tun", 7, "C:\\Quorvel\\.\\sing-box.exe", "not a plain full path"},
        {"a network share", "quorvel-tun", 7, "\\\\server\\share\\sing-box.exe", "not a plain full path"},
        {"a device path", "quorvel-tun", 7, "\\\\?\\C:\\Quorvel\\sing-box.exe", "not a plain full path"},
        {"a folder, not a program", "quorvel-tun", 7, "C:\\Quorvel\\", "not a plain full path"},
        {"a doubled separator", "quorvel-tun", 7, "C:\\Quorvel\\\\sing-box.exe", "not a plain full path"},
        {"a reserved character", "quorvel-tun", 7, "C:\\Quorvel\\sing|box.exe", "not a plain full path"},
        {"a stream name", "quorvel-tun", 7, "C:\\Quorvel\\sing-box.exe:alt", "not a plain full path"},
        {"a trailing dot Windows would drop", "quorvel-tun", 7, "C:\\Quorvel\\sing-box.exe.", "not a plain full path"},
        {"a control character in the path", "quorvel-tun", 7, std::string("C:\\Quorvel\\sing\x01-box.exe"),
         "not a plain full path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockPlan p = plan(c.luid, true, false);
        p.tunnelName = c.name;
        p.corePath = c.core;
        const Block block = buildBlock(p);
        EXPECT_FALSE(block.ok());
        // A refused plan yields no filters rather than the part built before the fault was found,
        // so there is no half block to install.
        EXPECT_TRUE(block.filters.empty());
        EXPECT_NE(block.error.find(c.reason), std::string::npos) << block.error;
    }
}

TEST(WfpBlock, TakesOrdinaryFullPaths) {
    // The near misses of the refusal list: a small drive letter with forward slashes, letters
    // beyond ASCII, two dots inside a folder name, a folder name that begins with a dot, and a
    // program right under the drive.
    for (const char* path : {"C:\\Program Files\\Quorvel\\sing-box.exe", "d:/quorvel/sing-box.exe",
                             "C:\\Программы\\Quorvel\\sing-box.exe", "C:\\a..b\\.hidden\\sing-box.exe",
                             "C:\\sing-box.exe"}) {
        SCOPED_TRACE(path);
        // Asked directly and again through buildBlock, so the rule and its use in a whole plan
        // cannot drift apart unnoticed.
        EXPECT_TRUE(plainFullPath(path));
        BlockPlan p = plan(7, false, false);
        p.corePath = path;
        EXPECT_TRUE(buildBlock(p).ok());
    }
}

}  // namespace
