// The Windows firewall block's plan: the tunnel's name comes from the core
// document the application sent, so any bytes. Invariants: a refused plan
// has no filters; an accepted one never permits without a condition (that
// would let everything out), ends with the four block-all filters below
// every permit, and names the core only by a plain full path.
#include "runtime/helper/wfp_block.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorvel::helper::wfp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte holds the switches; the rest is "name\0path".
    const std::uint8_t switches = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = rest.find('\0');
    BlockPlan plan;
    plan.tunnelName = std::string(rest.substr(0, cut));
    plan.corePath = cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1));
    if (switches & 1) plan.tunnelLuid = switches >> 4;
    plan.allowLocalNetwork = (switches & 2) != 0;
    plan.lockdown = (switches & 4) != 0;

    const Block block = buildBlock(plan);
    if (!block.ok()) {
        if (!block.filters.empty()) std::abort();
        return 0;
    }
    if (!plainFullPath(plan.corePath) || plan.tunnelName.empty()) std::abort();
    for (std::size_t at = 0; at + 2 <= plan.corePath.size(); ++at) {
        const bool starts = at == 0 || plan.corePath[at - 1] == '\\' || plan.corePath[at - 1] == '/';
        const bool ends = at + 2 == plan.corePath.size() || plan.corePath[at + 2] == '\\' || plan.corePath[at + 2] == '/';
        if (starts && ends && plan.corePath.compare(at, 2, "..") == 0) std::abort();
    }
    if (block.filters.size() < 4) std::abort();
    const std::size_t permits = block.filters.size() - 4;
    for (std::size_t i = 0; i < block.filters.size(); ++i) {
        const Filter& f = block.filters[i];
        if (describe(f).empty() || f.persistent != plan.lockdown) std::abort();
        if (i < permits) {
            if (f.action != Action::Permit || f.conditions.empty() || f.weight <= kBlockWeight) std::abort();
            for (const Condition& c : f.conditions)
                if (c.field == Field::AppId && c.path != plan.corePath) std::abort();
        } else if (f.action != Action::Block || !f.conditions.empty() || f.weight != kBlockWeight) {
            std::abort();
        }
    }
    return 0;
}
