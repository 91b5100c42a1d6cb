#include "helper/firewall_linux.h"

#include <nftables/libnftables.h>

namespace quorvel::helper {

namespace {

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libnftables repeats the command under its message; the message is
    // the first line.
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.resize(newline);
    return text;
}

}  // namespace

Firewall::~Firewall() {
    if (ctx_) nft_ctx_free(ctx_);
}

std::string Firewall::open() {
    if (ctx_) return {};
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) return "cannot open nftables";
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
    return {};
}

std::string Firewall::run(const std::string& commands) {
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return {};
    std::string why = lastLine(nft_ctx_get_error_buffer(ctx_));
    return why.empty() ? std::string("nftables refused the block") : "nftables: " + why;
}

bool Firewall::tableExists() {
    const std::string list = std::string("list table inet ") + kBlockTable + "\n";
    const bool exists = nft_run_cmd_from_buffer(ctx_, list.c_str()) == 0;
    // Read and forget what the listing and its error wrote.
    nft_ctx_get_output_buffer(ctx_);
    nft_ctx_get_error_buffer(ctx_);
    return exists;
}

std::string Firewall::hold(const BlockPlan& plan) {
    if (std::string why = open(); !why.empty()) return why;
    // A table's owner cannot be changed: the old table goes and the new one
    // comes in the same transaction.
    std::string commands;
    if (held_ || tableExists()) commands += std::string("delete table inet ") + kBlockTable + "\n";
    commands += blockRuleset(plan);
    if (std::string why = run(commands); !why.empty()) return why;
    held_ = true;
    plan_ = plan;
    return {};
}

std::string Firewall::lift() {
    if (std::string why = open(); !why.empty()) return why;
    if (held_ || tableExists()) {
        if (std::string why = run(std::string("delete table inet ") + kBlockTable + "\n"); !why.empty()) return why;
    }
    held_ = false;
    plan_ = BlockPlan{};
    return {};
}

}  // namespace quorvel::helper
