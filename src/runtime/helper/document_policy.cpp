/*
 * Decides whether a core document is acceptable: a member the constant table does not name, or one
 * with the wrong kind of value, is refused with a text that says where and why. The table is a
 * tree of shapes and fields. Walk descends the document and the table together and stops at the
 * first mismatch; semantics() then checks what a kind cannot express, relying on the types Walk
 * has proved. The path lists come from the same table, so they follow it when it changes. Nothing
 * is kept between calls.
 */
#include "runtime/helper/document_policy.h"

#include "runtime/helper/block_rules.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quorvel::helper {

namespace {

// ---- the table ---------------------------------------------------------------

enum class Kind {
    text,
    flag,
    integer,
    // A whole number from 1 to 65535; 0 is refused.
    port,
    texts,         // a list of texts
    integers,      // a list of integers
    textOrTexts,   // one text or a list of texts
    integerOrIntegers,
    object,        // an object of the given shape
    objects,       // a list of objects of the given shape
    textMap,       // an object whose members are texts or lists of texts (HTTP headers)
    textOrObject,  // a text, or an object of the given shape
};

// Declared ahead because a field points to the shape of its value while a shape is itself a list
// of fields.
struct Shape;

// One allowed member of an object. The table has no notion of a required member: an absent one
// passes the walk, and semantics() asks for those that must be there.
struct Field {
    std::string_view key;
    Kind kind;
    // Must be set for object, objects and textOrObject, since the walk and collect() dereference
    // it without a check for these kinds. The other kinds ignore it.
    const Shape* shape = nullptr;
    // Values a text may take; empty: any text.
    std::span<const std::string_view> oneOf = {};
};

// Holds only a view, so the field array behind it has to live as long as the shape does; the
// arrays here are namespace constants for that reason.
struct Shape {
    std::span<const Field> fields;
};

template <std::size_t N>
constexpr Shape shapeOf(const Field (&fields)[N]) {
    // The length is deduced from the array, so a new row in a field list takes effect without a
    // count to update.
    return Shape{std::span<const Field>(fields, N)};
}

template <std::size_t N>
constexpr std::span<const std::string_view> words(const std::array<std::string_view, N>& list) {
    return std::span<const std::string_view>(list.data(), list.size());
}

// The protocol table's outbound types as the core names them, then the
// carriers the builder adds beside the server's own outbound.
constexpr std::array<std::string_view, 14> kAllOutboundTypes = {
    "hysteria2", "vless", "trojan", "shadowsocks", "tuic", "submarine", "vmess",
    "anytls",    "hysteria", "socks", "http", "direct", "block", "submarine-direct",
};
constexpr std::array<std::string_view, 1> kEndpointTypes = {"wireguard"};
// Shared by DNS rules and route rules: a word added here is accepted in both.
constexpr std::array<std::string_view, 6> kActions = {"sniff", "hijack-dns", "route", "reject", "resolve", "predefined"};
constexpr std::array<std::string_view, 2> kDnsServerTypes = {"udp", "https"};
// Shared by the DNS section, its rules and an outbound's domain resolver, so a new strategy
// becomes valid in all three places.
constexpr std::array<std::string_view, 3> kStrategies = {"prefer_ipv4", "ipv4_only", "prefer_ipv6"};
constexpr std::array<std::string_view, 1> kLogical = {"logical"};
constexpr std::array<std::string_view, 2> kModes = {"and", "or"};
constexpr std::array<std::string_view, 1> kLocal = {"local"};
constexpr std::array<std::string_view, 1> kBinary = {"binary"};
constexpr std::array<std::string_view, 3> kStacks = {"system", "gvisor", "mixed"};
constexpr std::array<std::string_view, 7> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

// -- log, experimental
constexpr Field kLogFields[] = {{"level", Kind::text, nullptr, words(kLogLevels)}, {"timestamp", Kind::flag}};
constexpr Shape kLog = shapeOf(kLogFields);
constexpr Field kClashApiFields[] = {
    {"external_controller", Kind::text},  // checked below: 127.0.0.1:<port>
    {"secret", Kind::text},
    {"access_control_allow_origin", Kind::texts},
};
// The table only proves that the address and the secret are texts; semantics() narrows both.
constexpr Shape kClashApi = shapeOf(kClashApiFields);
constexpr Field kExperimentalFields[] = {{"clash_api", Kind::object, &kClashApi}};
constexpr Shape kExperimental = shapeOf(kExperimentalFields);

// -- dns
constexpr Field kDnsServerFields[] = {
    {"type", Kind::text, nullptr, words(kDnsServerTypes)},
    {"tag", Kind::text},
    {"server", Kind::text},
    {"detour", Kind::text},
};
constexpr Shape kDnsServer = shapeOf(kDnsServerFields);
// The rules inside a logical rule (the builder nests one level).
constexpr Field kInnerDnsRuleFields[] = {{"domain_suffix", Kind::texts}, {"rule_set", Kind::texts}};
// Having no "rules" or "type" of its own is what ends the nesting. A logical rule inside a logical
// rule is refused with "dns.rules[].rules[].type is not allowed" or the same for another missing
// member.
constexpr Shape kInnerDnsRule = shapeOf(kInnerDnsRuleFields);
constexpr Field kDnsRuleFields[] = {
    {"domain_suffix", Kind::texts},
    {"domain", Kind::texts},
    {"server", Kind::text},
    {"strategy", Kind::text, nullptr, words(kStrategies)},
    {"type", Kind::text, nullptr, words(kLogical)},
    {"mode", Kind::text, nullptr, words(kModes)},
    {"rules", Kind::objects, &kInnerDnsRule},
    {"query_type", Kind::texts},
    {"action", Kind::text, nullptr, words(kActions)},
    {"rcode", Kind::text},
};
constexpr Shape kDnsRule = shapeOf(kDnsRuleFields);
constexpr Field kDnsFields[] = {
    {"servers", Kind::objects, &kDnsServer},
    {"rules", Kind::objects, &kDnsRule},
    {"final", Kind::text},
    {"strategy", Kind::text, nullptr, words(kStrategies)},
    {"reverse_mapping", Kind::flag},
    {"independent_cache", Kind::flag},
};
constexpr Shape kDns = shapeOf(kDnsFields);

// -- inbounds: the TUN inbound (or, in tests, a local mixed inbound; see
// DocumentPolicy::allowLocalInbound), checked again below.
constexpr Field kInboundFields[] = {
    {"type", Kind::text},
    {"tag", Kind::text},
    {"address", Kind::texts},
    {"auto_route", Kind::flag},
    {"strict_route", Kind::flag},
    {"stack", Kind::text, nullptr, words(kStacks)},
    {"interface_name", Kind::text},  // checked below: the block's name
    {"listen", Kind::text},
    {"listen_port", Kind::port},
};
// Both inbound types share this shape, so the walk lets a TUN inbound carry "listen". Which
// members go with which type is settled in semantics(), and the type itself may be any text until
// then.
constexpr Shape kInbound = shapeOf(kInboundFields);

// -- outbounds
constexpr Field kUtlsFields[] = {{"enabled", Kind::flag}, {"fingerprint", Kind::text}};
constexpr Shape kUtls = shapeOf(kUtlsFields);
constexpr Field kRealityFields[] = {{"enabled", Kind::flag}, {"public_key", Kind::text}, {"short_id", Kind::text}};
constexpr Shape kReality = shapeOf(kRealityFields);
constexpr Field kTlsFields[] = {
    {"enabled", Kind::flag},
    {"server_name", Kind::text},
    {"insecure", Kind::flag},
    {"alpn", Kind::texts},
    {"utls", Kind::object, &kUtls},
    {"reality", Kind::object, &kReality},
    // A certificate is carried inline (PEM text), never as a path.
    {"certificate", Kind::textOrTexts},
    {"certificate_public_key_sha256", Kind::texts},
};
constexpr Shape kTls = shapeOf(kTlsFields);
constexpr Field kTransportFields[] = {
    {"type", Kind::text},
    {"path", Kind::text},  // the URL path of ws, http and httpupgrade, not a file
    {"host", Kind::textOrTexts},
    {"headers", Kind::textMap},
    {"service_name", Kind::text},
    {"max_early_data", Kind::integer},
    {"early_data_header_name", Kind::text},
};
constexpr Shape kTransport = shapeOf(kTransportFields);
constexpr Field kObfsFields[] = {{"type", Kind::text}, {"password", Kind::text}};
constexpr Shape kObfs = shapeOf(kObfsFields);
constexpr Field kResolverFields[] = {{"server", Kind::text}, {"strategy", Kind::text, nullptr, words(kStrategies)}};
constexpr Shape kResolver = shapeOf(kResolverFields);
constexpr Field kOutboundFields[] = {
    {"type", Kind::text, nullptr, words(kAllOutboundTypes)},
    {"tag", Kind::text},
    {"server", Kind::text},
    {"server_port", Kind::port},
    {"server_ports", Kind::textOrTexts},
    {"hop_interval", Kind::text},
    {"uuid", Kind::text},
    {"flow", Kind::text},
    {"password", Kind::text},
    {"method", Kind::text},
    {"security", Kind::text},
    {"packet_encoding", Kind::text},
    {"username", Kind::text},
    {"plugin", Kind::text},  // the core's built-in obfs-local and v2ray-plugin, never a program
    {"plugin_opts", Kind::text},
    {"up_mbps", Kind::integer},
    {"down_mbps", Kind::integer},
    {"obfs", Kind::textOrObject, &kObfs},
    {"auth_str", Kind::text},
    {"congestion_control", Kind::text},
    {"device_seed", Kind::text},
    {"http2_connections", Kind::integer},
    {"tls", Kind::object, &kTls},
    {"transport", Kind::textOrObject, &kTransport},  // the service's outbound names its transport
    {"domain_resolver", Kind::object, &kResolver},
    // The service's own outbound carries its TLS settings at the top.
    {"server_name", Kind::text},
    {"certificate", Kind::textOrTexts},
};
// One shape covers all the outbound types, so a member added for one type is accepted by the walk
// on the others as well.
constexpr Shape kOutbound = shapeOf(kOutboundFields);

// -- endpoints: WireGuard and AmneziaWG
constexpr Field kPeerFields[] = {
    {"address", Kind::text},
    {"port", Kind::port},
    {"public_key", Kind::text},
    {"pre_shared_key", Kind::text},
    {"allowed_ips", Kind::texts},
    {"persistent_keepalive_interval", Kind::integer},
    {"reserved", Kind::integers},  // the peer's reserved bytes
};
constexpr Shape kPeer = shapeOf(kPeerFields);
constexpr Field kEndpointFields[] = {
    {"type", Kind::text, nullptr, words(kEndpointTypes)},
    {"tag", Kind::text},
    {"address", Kind::texts},
    {"mtu", Kind::integer},
    {"private_key", Kind::text},
    {"peers", Kind::objects, &kPeer},
    // AmneziaWG's obfuscation values (junk packets and header values).
    {"jc", Kind::integer},
    {"jmin", Kind::integer},
    {"jmax", Kind::integer},
    {"s1", Kind::integer},
    {"s2", Kind::integer},
    {"s3", Kind::integer},
    {"s4", Kind::integer},
    {"h1", Kind::text},
    {"h2", Kind::text},
    {"h3", Kind::text},
    {"h4", Kind::text},
};
// The h values are texts while the j and s values are whole numbers: a number in "h1" is refused
// with "endpoints[].h1 must be a text".
constexpr Shape kEndpoint = shapeOf(kEndpointFields);

// -- route
constexpr Field kInnerRouteRuleFields[] = {
    {"domain_suffix", Kind::texts},
    {"rule_set", Kind::texts},
    {"protocol", Kind::textOrTexts},
    {"port", Kind::integerOrIntegers},
    {"ip_version", Kind::integer},
    {"domain_regex", Kind::texts},
    {"invert", Kind::flag},
};
// This is not a subset of the outer rule: "protocol" is accepted only here, inside a logical rule,
// whereas "outbound", "action" and "ip_cidr" are accepted only on the outer one.
constexpr Shape kInnerRouteRule = shapeOf(kInnerRouteRuleFields);
constexpr Field kRouteRuleFields[] = {
    {"domain_regex", Kind::texts},
    {"invert", Kind::flag},
    {"action", Kind::text, nullptr, words(kActions)},
    {"type", Kind::text, nullptr, words(kLogical)},
    {"mode", Kind::text, nullptr, words(kModes)},
    {"rules", Kind::objects, &kInnerRouteRule},
    {"domain_suffix", Kind::texts},
    {"domain", Kind::texts},
    {"ip_cidr", Kind::texts},
    {"ip_is_private", Kind::flag},
    {"rule_set", Kind::texts},
    {"outbound", Kind::text},
    {"port", Kind::integerOrIntegers},
    {"network", Kind::text},
    {"no_drop", Kind::flag},
    {"ip_version", Kind::integer},
};
constexpr Shape kRouteRule = shapeOf(kRouteRuleFields);
constexpr Field kRuleSetFields[] = {
    {"type", Kind::text, nullptr, words(kLocal)},
    {"tag", Kind::text},
    {"format", Kind::text, nullptr, words(kBinary)},
    {"path", Kind::text},  // checked below: a file the helper wrote
};
// There is no member for a download address and "local" is the only type, so a rule set can come
// from nowhere but a file.
constexpr Shape kRuleSet = shapeOf(kRuleSetFields);
constexpr Field kRouteFields[] = {
    {"auto_detect_interface", Kind::flag},
    {"default_mark", Kind::integer},  // checked below: the block's mark
    {"default_domain_resolver", Kind::text},
    {"rules", Kind::objects, &kRouteRule},
    {"rule_set", Kind::objects, &kRuleSet},
    {"final", Kind::text},
};
constexpr Shape kRoute = shapeOf(kRouteFields);

// -- the document
constexpr Field kDocumentFields[] = {
    {"log", Kind::object, &kLog},
    {"experimental", Kind::object, &kExperimental},
    {"dns", Kind::object, &kDns},
    {"inbounds", Kind::objects, &kInbound},
    {"endpoints", Kind::objects, &kEndpoint},
    {"outbounds", Kind::objects, &kOutbound},
    {"route", Kind::object, &kRoute},
};
// The root of the table. An empty object passes the walk, as no member is required there, and is
// then refused by semantics() with "experimental.clash_api is missing".
constexpr Shape kDocument = shapeOf(kDocumentFields);

// ---- the walk ----------------------------------------------------------------

std::string join(const std::string& path, std::string_view key) {
    // The root has an empty path, so its members get no leading dot: "route" first, then
    // "route.final".
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

bool isText(const Message& v) { return v.is_string(); }
// Looks at how the number is stored, not at its value: 1 passes, while 1.0 is a floating-point
// number and does not.
bool isInteger(const Message& v) { return v.is_number_integer(); }
bool allOf(const Message& v, bool (*test)(const Message&)) {
    // An empty list passes, because there is no item to fail the test. Anything that is not a list
    // fails, even a single value of the right kind.
    return v.is_array() && std::all_of(v.begin(), v.end(), [test](const Message& item) { return test(item); });
}

// object() and value() call each other, one level of the table at a time. The depth is limited by
// the table, which has no cycles, and not by the document: deeper nesting meets an unknown member
// or a wrong kind first.
struct Walk {
    // When set, receives the path of each member the table knows; when null, the walk only checks.
    std::set<std::string>* used = nullptr;

    std::optional<std::string> object(const Message& value, const Shape& shape, const std::string& path) const {
        if (!value.is_object()) return (path.empty() ? std::string("the document") : path) + " is not an object";
        for (const auto& item : value.items()) {
            const std::string& key = item.key();
            const Message& member = item.value();
            const auto field = std::find_if(shape.fields.begin(), shape.fields.end(), [&](const Field& f) { return f.key == key; });
            const std::string here = join(path, key);
            // The default is refusal, so a member new to the core stays unusable until the table
            // gets a row for it.
            if (field == shape.fields.end()) return here + " is not allowed";
            // Recorded before the value is checked, so a known member with a wrong value is in the
            // set while an unknown one is not.
            if (used) used->insert(here);
            if (auto refused = this->value(member, *field, here)) return refused;
        }
        return std::nullopt;
    }

    std::optional<std::string> value(const Message& v, const Field& field, const std::string& path) const {
        const auto wrong = [&](const char* what) { return std::optional<std::string>(path + " must be " + what); };
        switch (field.kind) {
        case Kind::text:
            if (!v.is_string()) return wrong("a text");
            if (!field.oneOf.empty() &&
                std::find(field.oneOf.begin(), field.oneOf.end(), v.get_ref<const std::string&>()) == field.oneOf.end())
                return path + " may not be \"" + v.get<std::string>() + "\"";
            return std::nullopt;
        case Kind::flag:
            return v.is_boolean() ? std::nullopt : wrong("true or false");
        case Kind::integer:
            return isInteger(v) ? std::nullopt : wrong("a whole number");
        case Kind::port:
            // The kind is tested first because reading a text as a number would throw. An unsigned
            // value too large for the signed type comes out negative and fails the lower bound.
            return isInteger(v) && v.get<std::int64_t>() >= 1 && v.get<std::int64_t>() <= 65535 ? std::nullopt
                                                                                                 : wrong("a port number");
        case Kind::texts:
            return allOf(v, isText) ? std::nullopt : wrong("a list of texts");
        case Kind::integers:
            return allOf(v, isInteger) ? std::nullopt : wrong("a list of whole numbers");
        case Kind::textOrTexts:
            return isText(v) || allOf(v, isText) ? std::nullopt : wrong("a text or a list of texts");
        case Kind::integerOrIntegers:
            return isInteger(v) || allOf(v, isInteger) ? std::nullopt : wrong("a whole number or a list of them");
        case Kind::object:
            return object(v, *field.shape, path);
        case Kind::objects: {
            if (!v.is_array()) return wrong("a list");
            // All items share one path without an index, as in "outbounds[].tls.enabled". This
            // keeps the recorded paths equal to those of collect(), at the price of a refusal that
            // does not say which item was wrong.
            const std::string items = path + "[]";
            for (const Message& item : v)
                if (auto refused = object(item, *field.shape, items)) return refused;
            return std::nullopt;
        }
        case Kind::textMap:
            if (!v.is_object()) return wrong("an object of texts");
            // The member names are free here, as header names cannot be listed, so only the values
            // are checked. The names are not recorded either: the path set ends at "headers".
            for (const auto& [key, member] : v.items())
                if (!isText(member) && !allOf(member, isText)) return path + "." + key + " must be a text or a list of texts";
            return std::nullopt;
        case Kind::textOrObject:
            // A value that is neither is reported by object(), so the number 5 as "obfs" gives
            // "outbounds[].obfs is not an object".
            return v.is_string() ? std::nullopt : object(v, *field.shape, path);
        }
        // Each kind returns inside the switch. A kind added to the enum without a case ends up
        // here and is refused rather than accepted.
        return wrong("known");
    }
};

// Lists the table without a document and must build paths exactly as Walk does, "[]" included, or
// the two sets could not be compared. It recurses until the shapes run out, so a shape that
// reached itself would never finish.
void collect(const Shape& shape, const std::string& path, std::set<std::string>& out) {
    for (const Field& field : shape.fields) {
        const std::string here = join(path, field.key);
        out.insert(here);
        if (field.kind == Kind::object || field.kind == Kind::textOrObject) collect(*field.shape, here, out);
        if (field.kind == Kind::objects) collect(*field.shape, here + "[]", out);
    }
}

const Message* member(const Message& object, const char* key) {
    // The answer points into the document and is valid only while that is alive and unchanged.
    // Null stands for both a missing member and a value that is not an object.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing value and one of another kind both become an empty text, which the address, secret,
// name and path checks all refuse, so callers need no separate test for absence.
std::string textOf(const Message* value) { return value && value->is_string() ? value->get<std::string>() : std::string(); }

std::optional<int> loopbackPort(std::string_view address) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (address.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = address.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Parsing stops quietly at the first character that is not a digit, so the end must be
    // compared as well: "90x" would otherwise read as 90. A minus sign parses, and the range test
    // then refuses it.
    if (error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

// What the table's kinds cannot say: the TUN inbound's shape, the control
// API on loopback behind a secret, rule sets only from the helper's folder.
std::optional<std::string> semantics(const Message& document, const DocumentPolicy& policy) {
    // Runs only after the walk has accepted the document. The list operations below depend on
    // that: "inbounds" and "rule_set" are known to be lists of objects if they are present.
    const Message* experimental = member(document, "experimental");
    const Message* clash = experimental ? member(*experimental, "clash_api") : nullptr;
    if (!clash) return std::string("experimental.clash_api is missing");
    if (!loopbackPort(textOf(member(*clash, "external_controller"))))
        return std::string("experimental.clash_api.external_controller must be 127.0.0.1 with a port");
    // Counted in bytes: 15 are refused, 16 pass.
    if (textOf(member(*clash, "secret")).size() < 16) return std::string("experimental.clash_api.secret is missing or short");

    const Message* inbounds = member(document, "inbounds");
    // The count also makes front() valid, which it is not on an empty list.
    if (!inbounds || inbounds->size() != 1) return std::string("inbounds must hold exactly one inbound");
    const Message& inbound = inbounds->front();
    const std::string type = textOf(member(inbound, "type"));
    if (type == "tun") {
        // These belong to a local listener; the shared inbound shape let them through.
        for (const char* key : {"listen", "listen_port"})
            if (member(inbound, key)) return std::string("inbounds[].") + key + " is not allowed for tun";
        // The firewall block lets the tunnel out by its name.
        if (textOf(member(inbound, "interface_name")) != kTunnelInterface)
            return std::string("inbounds[].interface_name must be \"") + kTunnelInterface + "\"";
    } else if (type == "mixed" && policy.allowLocalInbound) {
        // Keeps the local proxy reachable from this machine only.
        if (textOf(member(inbound, "listen")) != "127.0.0.1") return std::string("inbounds[].listen must be 127.0.0.1");
        if (!member(inbound, "listen_port")) return std::string("inbounds[].listen_port is missing");
        // The mirror of the TUN case: what would configure an adapter or routes has no place on a
        // local listener.
        for (const char* key : {"address", "auto_route", "strict_route", "stack", "interface_name"})
            if (member(inbound, key)) return std::string("inbounds[].") + key + " is not allowed for mixed";
    } else {
        return "inbounds[].type may not be \"" + type + "\"";
    }

    // The block lets the core's own traffic out by its mark: without it the
    // core could not reach its server while the block holds.
    const Message* route = member(document, "route");
    const Message* mark = route ? member(*route, "default_mark") : nullptr;
    // The parser stores numbers of 0 and above as unsigned, so a negative mark is turned away
    // before the conversion. The constant 0x5156 is 20822 in decimal, which is how the refusal
    // spells it.
    if (!mark || !mark->is_number_unsigned() || mark->get<std::uint64_t>() != kCoreMark)
        return "route.default_mark must be " + std::to_string(kCoreMark);
    if (route) {
        if (const Message* sets = member(*route, "rule_set")) {
            for (const Message& set : *sets) {
                const std::string path = textOf(member(set, "path"));
                // Both tests must hold: the name has the plain form, and it is one the policy
                // lists. A path with a folder, such as "../a.srs", already fails the first.
                if (!ruleSetFileName(path) || !policy.ruleSetFiles.contains(path))
                    return "route.rule_set[].path \"" + path + "\" is not a rule set the helper wrote";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// The view refers to a constant array, so callers may keep it.
std::span<const std::string_view> allowedOutboundTypes() { return words(kAllOutboundTypes); }
std::span<const std::string_view> allowedEndpointTypes() { return words(kEndpointTypes); }

bool ruleSetFileName(std::string_view name) {
    constexpr std::string_view suffix = ".srs";
    // The shortest name is "a.srs", as the suffix alone is refused; with 64 characters in all, the
    // stem has at most 60.
    if (name.size() <= suffix.size() || name.size() > 64 || name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    // Neither a dot nor a slash is allowed in the stem, so a name cannot lead out of its folder or
    // hide a second extension. "geo-ip.srs" passes, "geo.ip.srs" and "geo_ip.srs" do not. The
    // explicit ranges do not depend on the locale.
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<std::string> refusal(const Message& document, const DocumentPolicy& policy) {
    // The order matters, since semantics() takes the kinds for granted. Only the first refusal is
    // returned; no value means the document is accepted.
    if (auto refused = Walk{}.object(document, kDocument, std::string())) return refused;
    return semantics(document, policy);
}

std::optional<int> controlApiPort(const Message& document) {
    const Message* experimental = member(document, "experimental");
    const Message* clash = experimental ? member(*experimental, "clash_api") : nullptr;
    // Uses the same parser as the check, so for an accepted document this yields a port. Without
    // the section, or with another form of address, there is none.
    return clash ? loopbackPort(textOf(member(*clash, "external_controller"))) : std::nullopt;
}

std::set<std::string> allowedPaths() {
    std::set<std::string> out;
    collect(kDocument, std::string(), out);
    return out;
}

std::set<std::string> usedPaths(const Message& document) {
    std::set<std::string> out;
    // The refusal is dropped on purpose of collecting only, yet it still ends the walk: for a
    // document that would be refused, the set holds just the paths met up to that point. The
    // result is a subset of allowedPaths() either way.
    Walk{&out}.object(document, kDocument, std::string());
    return out;
}

}  // namespace quorvel::helper
