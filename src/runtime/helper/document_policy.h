#pragma once

#include "runtime/helper/helper_wire.h"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// What the root helper lets the proxy core run. The core does whatever its
// document says, as root or with the tunnel's capabilities: it starts
// programs (tor's executable_path), writes any file (log.output, the cache
// file), serves folders (external_ui), listens on every address. So the
// helper runs a document only when every member, at every depth, is one the
// configuration builder writes, with values of the builder's kinds; any
// other member refuses the whole document with a reason that names it.
//
// The table below is the one list of what the builder may write. Tests build
// every document the builder makes (every protocol in every routing mode),
// require each to pass, and require every member of the table to appear in
// one of them, so the builder and the table cannot drift apart unnoticed.
namespace quorvel::helper {

struct DocumentPolicy {
    // Rule-set files the helper wrote into its own folder for this document:
    // the only paths a document may name (plain file names, resolved in the
    // core's working folder, which is the helper's).
    std::set<std::string> ruleSetFiles;
    // Builds with test settings only: the TUN inbound may be replaced by a
    // mixed inbound on 127.0.0.1, so tests run the whole tunnel document
    // without an adapter.
    bool allowLocalInbound = false;
};

// The outbound types a document may carry, and the endpoint types: the
// protocol table's (as the core names them), plus direct, block and the
// service's IPv4-only direct dialer.
std::span<const std::string_view> allowedOutboundTypes();
std::span<const std::string_view> allowedEndpointTypes();

// Why the document must not run ("experimental.cache_file is not allowed"),
// or none when it may.
std::optional<std::string> refusal(const Message& document, const DocumentPolicy& policy);

// The control API port the document declares (127.0.0.1:<port>); none when
// it has none (a document refusal() accepted always has one).
std::optional<int> controlApiPort(const Message& document);

// Every member path the table allows ("route.rules[].ip_cidr"), for the
// test that holds the builder and the table together.
std::set<std::string> allowedPaths();
// The member paths a document uses, in the same notation.
std::set<std::string> usedPaths(const Message& document);

// A rule-set file name the helper writes: letters, digits and "-", ending
// in ".srs", at most 64 characters.
bool ruleSetFileName(std::string_view name);

}  // namespace quorvel::helper
