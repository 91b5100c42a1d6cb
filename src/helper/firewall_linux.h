#pragma once

#include "runtime/helper/block_rules.h"

#include <string>

struct nft_ctx;

namespace quorvel::helper {

// The firewall block through libnftables. The context (and with it the
// netlink socket that owns a table made without lockdown) lives as long as
// this object, so the kernel removes such a table when the helper ends,
// however it ends.
class Firewall {
public:
    Firewall() = default;
    Firewall(const Firewall&) = delete;
    Firewall& operator=(const Firewall&) = delete;
    ~Firewall();

    // Puts the plan's table in place of any table of ours, in one
    // transaction: the old block holds until the new one does. The reason
    // when the firewall refuses.
    std::string hold(const BlockPlan& plan);
    // Removes our table, also one left by an earlier helper in lockdown.
    std::string lift();
    bool held() const { return held_; }
    bool lockdown() const { return plan_.lockdown; }

private:
    std::string open();
    bool tableExists();
    std::string run(const std::string& commands);

    nft_ctx* ctx_ = nullptr;
    bool held_ = false;
    BlockPlan plan_;
};

}  // namespace quorvel::helper
