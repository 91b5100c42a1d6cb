// The firewall block's table as the helper hands it to nftables, and the
// service endpoints it lets through: only address literals and ports reach
// the rules. That the kernel takes the table is shown in the lab.

#include "runtime/helper/block_rules.h"

#include <gtest/gtest.h>

using namespace quorvel::helper;

namespace {

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(BlockRules, WhatEachPlanLetsOut) {
    struct Case {
        const char* what;
        BlockPlan plan;
        bool owned;
        bool localNetwork;
    };
    BlockPlan withService;
    withService.service = {*serviceEndpoint("198.51.100.20", 443), *serviceEndpoint("2001:db8::20", 8443)};
    const Case cases[] = {
        {"the default", BlockPlan{}, true, true},
        {"without the local network", BlockPlan{false, false, {}}, true, false},
        {"lockdown", BlockPlan{true, true, {}}, false, true},
        {"lockdown without the local network", BlockPlan{false, true, {}}, false, false},
        {"with the service's gateway", withService, true, true},
    };
    for (const Case& c : cases) {
        const std::string text = blockRuleset(c.plan);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text.rfind("table inet quorvel {\n", 0), 0u);
        // The kernel removes an owned table with the helper's socket.
        EXPECT_EQ(has(text, "flags owner"), c.owned);
        EXPECT_TRUE(has(text, "type filter hook output priority filter; policy drop;"));
        EXPECT_TRUE(has(text, "oifname \"lo\" accept"));
        EXPECT_TRUE(has(text, "oifname \"quorvel0\" accept"));
        EXPECT_TRUE(has(text, "meta mark 0x00005156 accept"));
        EXPECT_TRUE(has(text, "nd-neighbor-solicit"));
        EXPECT_EQ(has(text, "192.168.0.0/16"), c.localNetwork);
        EXPECT_EQ(has(text, "fe80::/10"), c.localNetwork);
        EXPECT_EQ(has(text, "ip daddr 198.51.100.20 tcp dport 443 accept"), !c.plan.service.empty());
        EXPECT_EQ(has(text, "ip6 daddr 2001:db8::20 tcp dport 8443 accept"), !c.plan.service.empty());
        // Whatever is not let out is refused at once, and counted.
        EXPECT_TRUE(has(text, "counter reject with icmpx type admin-prohibited\n  }\n}\n"));
    }
}

TEST(BlockRules, ServiceEndpointsAreAddressLiteralsWithAPort) {
    const auto v4 = serviceEndpoint("198.51.100.20", 443);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->address, "198.51.100.20");
    EXPECT_FALSE(v4->ipv6);
    // The rule holds the canonical form, whatever the spelling.
    const auto v6 = serviceEndpoint("2001:0DB8:0:0::0020", 65535);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, "2001:db8::20");
    EXPECT_TRUE(v6->ipv6);

    struct Refused {
        const char* address;
        long long port;
    };
    const Refused refused[] = {
        {"svc.example", 443},          {"198.51.100.20/8", 443},      {"198.51.100.20 ", 443},
        {" 198.51.100.20", 443},       {"198.51.100", 443},           {"fe80::1%eth0", 443},
        {"198.51.100.20\naccept", 443}, {"", 443},                     {"198.51.100.20", 0},
        {"198.51.100.20", 65536},      {"198.51.100.20", -443},       {"0x7f.1", 443},
        {"1.2.3.4 accept; }", 443},
    };
    for (const Refused& r : refused) EXPECT_FALSE(serviceEndpoint(r.address, r.port)) << r.address << " " << r.port;
}

}  // namespace
