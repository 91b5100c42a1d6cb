/*
 * Checks a sing-box configuration and hands back either a normalized copy or the first problem
 * found. The work runs in two passes: decodeDocument walks the JSON against tables of named fields
 * and validators, then Construct examines the decoded copy for what a single field can't show,
 * such as required values, keys, files and tags that point at other entries. The passes must run
 * in that order, because Construct reads values without testing their types again. Decoding
 * reports through exceptions that checkConfig catches, while Construct records its first failure
 * in a member and stops. The settings decide which extra types are known, where relative paths
 * start and which deprecated features are let through.
 */
#include "core/config_check.h"

#include "core/rule_set_file.h"
#include "core/version_text.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslCertificate>
#include <map>
#include <set>

namespace quorvel::standin {

// Carries what the validators share during one decoding pass. It is handed down by reference, so a
// depth raised in an outer rule is seen by the rules decoded inside it.
struct Walker {
    // Held by reference, so the settings must outlive the walk. The field tables read serviceBuild
    // from here to decide whether the service's own types and keys are known.
    const CheckSettings& settings;
    // Number of rules currently being decoded inside one another. decodeRule raises it before it
    // descends and lowers it again on both the normal and the failing way out.
    int ruleDepth = 0;
};

namespace {

using S = std::string;

// A top rule enters at depth 0, so 32 nested levels pass (depths 0 to 31) and the 33rd is refused.
// The bound keeps a deeply nested document from exhausting the stack through the recursion between
// decodeRule and subRules.
constexpr int kMaxRuleDepth = 32;

// Takes the left table by value and appends to that copy, so shared tables such as head or server
// stay as they were. The order is kept and duplicate names aren't merged.
Fields operator+(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared by the validator below so that dial fields, DNS settings and rule actions accept the same
// set of names.
const std::vector<S> kDomainStrategies = {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

// Checks the name alone. Whether the place that uses it is deprecated is decided later, in
// Construct.
Validator domainStrategy() { return oneOf(kDomainStrategies, "domain strategy"); }

// Accepts a 32-bit mark as a number or as text and turns the text into a number, so later readers
// meet one form. Text "0x10" comes out as 16, while a number in range is returned unchanged.
Validator mark() {
    return [](Walker&, const Json& v, const S& path) -> Json {
        if (v.is_number_unsigned() || v.is_number_integer()) {
            // The sign is tested before the unsigned read in the next line, because a negative
            // number read as unsigned would wrap to a huge value and the range test would no
            // longer be about the number written.
            if (v.is_number_integer() && v.get<long long>() < 0) typeFail(path, v, "uint32");
            if (v.get<unsigned long long>() > 4294967295ULL) typeFail(path, v, "uint32");
            return v;
        }
        if (!v.is_string()) typeFail(path, v, "uint32");
        bool ok = false;
        // Base 0 lets the prefix choose the base: "0x1F" is read as hexadecimal 31, "010" as octal
        // 8 and "10" as decimal. Text that isn't a whole number leaves ok false.
        const qulonglong n = QString::fromStdString(v.get<S>()).toULongLong(&ok, 0);
        if (!ok || n > 4294967295ULL) decodeFail(path, "invalid mark: " + v.get<S>());
        return Json(n);
    };
}

// A bare whole number passes through unchanged, and everything else is left to duration(), which
// also reports the error. The decoded value can therefore be a number or whatever duration()
// returns.
Validator durationOrSeconds() {
    return [](Walker& w, const Json& v, const S& path) -> Json {
        if (v.is_number_integer() || v.is_number_unsigned()) return v;
        return duration()(w, v, path);
    };
}

// Accepts the short form, a bare server tag, and the full object. Both leave here as an object
// with a "server" key, which is what Construct::resolverRef looks up afterwards.
Validator domainResolver() {
    return [](Walker& w, const Json& v, const S& path) -> Json {
        // The tag "local" becomes {"server": "local"}. Without this step the reference check would
        // find no "server" key in the short form.
        if (v.is_string()) {
            Json out = Json::object();
            out["server"] = v;
            return out;
        }
        Json out = decodeObject(w, v, path,
                                {{"server", anyString()},
                                 {"strategy", domainStrategy()},
                                 {"disable_cache", boolean()},
                                 {"rewrite_ttl", uint32Value()},
                                 {"client_subnet", prefixOrIp()}},
                                false);
        // Tested on the decoded object, where an absent server and an empty one give the same
        // result and are refused together.
        if (out.value("server", S()).empty()) decodeFail(path, "missing server");
        return out;
    };
}

// Checks ranges written as "from:to", where one side may be left open: "1000:2000", ":2000" and
// "1000:" pass, a lone ":" doesn't. The text itself is kept, not split into numbers.
Validator portRangeList() {
    return listable([](Walker&, const Json& v, const S& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        // Five digits at most per side keep toInt from overflowing: the largest match is 99999,
        // which the 65535 test then refuses. An open side is captured as empty text and reads as
        // 0. The \A and \z anchors also refuse a trailing line break, which $ would let through.
        static const QRegularExpression range(QStringLiteral("\\A(\\d{0,5}):(\\d{0,5})\\z"));
        const auto m = range.match(QString::fromStdString(v.get<S>()));
        if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(2).isEmpty()) || m.captured(1).toInt() > 65535 ||
            m.captured(2).toInt() > 65535)
            decodeFail(path, "bad port range: " + v.get<S>());
        return v;
    });
}

// Compiles each pattern just to learn whether it is well formed. The compiled object is dropped
// and the original text goes into the result.
Validator regexList() {
    return listable([](Walker&, const Json& v, const S& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        QRegularExpression re(QString::fromStdString(v.get<S>()));
        if (!re.isValid()) decodeFail(path, "error parsing regexp: " + re.errorString().toStdString());
        return v;
    });
}

// Needs a whole number, so 4.0 and "4" are type errors, while a whole number other than 4 or 6 is
// reported as an invalid version.
Validator ipVersion() {
    return [](Walker&, const Json& v, const S& path) -> Json {
        if (!v.is_number_integer()) typeFail(path, v, "int");
        const auto n = v.get<long long>();
        if (n != 4 && n != 6) decodeFail(path, "invalid ip version: " + std::to_string(n));
        return v;
    };
}

// A query type may be given by number, 0 to 65535, or by one of the listed names. Names are
// compared exactly, so "AAAA" passes and "aaaa" is unknown.
Validator queryTypes() {
    // Static, because the returned validator uses the set long after this function has ended. That
    // is also why the lambda needs no capture.
    static const std::set<S> names = {"A",     "NS",   "CNAME", "SOA",  "PTR",   "MX",  "TXT",  "AAAA",
                                      "SRV",   "NAPTR", "DS",   "RRSIG", "NSEC", "DNSKEY", "SVCB", "HTTPS",
                                      "CAA",   "ANY",  "SPF",   "TLSA", "SSHFP", "DNAME", "OPT",  "AXFR"};
    return listable([](Walker&, const Json& v, const S& path) -> Json {
        if (v.is_number_integer() || v.is_number_unsigned()) {
            if (v.get<long long>() < 0 || v.get<long long>() > 65535) typeFail(path, v, "uint16");
            return v;
        }
        if (!v.is_string()) typeFail(path, v, "string");
        if (!names.count(v.get<S>())) decodeFail(path, "unknown DNS query type: " + v.get<S>());
        return v;
    });
}

// Maps each header name to a string list, the form shared by the HTTP-like transports, the HTTP
// outbound and the DNS-over-HTTPS servers.
Validator headers() { return stringMap(stringList()); }

// ---------------------------------------------------------------- shared parts

Fields dialFields() {
    // Options for opening a connection, appended to the tables of outbounds that dial, endpoints,
    // several DNS server types, the NTP client and the Reality handshake. A name added here is
    // accepted in all those places at once. domain_strategy is still decoded, but Construct
    // reports it as deprecated on outbounds and on DNS servers that have a type.
    return {{"detour", anyString()},
            {"bind_interface", anyString()},
            {"inet4_bind_address", ipLiteral()},
            {"inet6_bind_address", ipLiteral()},
            {"bind_address_no_port", boolean()},
            {"routing_mark", mark()},
            {"reuse_addr", boolean()},
            {"netns", anyString()},
            {"connect_timeout", duration()},
            {"tcp_fast_open", boolean()},
            {"tcp_multi_path", boolean()},
            {"disable_tcp_keep_alive", boolean()},
            {"tcp_keep_alive", duration()},
            {"tcp_keep_alive_interval", duration()},
            {"udp_fragment", boolean()},
            {"domain_resolver", domainResolver()},
            {"network_strategy", oneOf({"", "default", "hybrid", "fallback"}, "network strategy")},
            {"network_type", stringList()},
            {"fallback_network_type", stringList()},
            {"fallback_delay", duration()},
            {"domain_strategy", domainStrategy()}};
}

// Options for accepting connections, shared by the http, mixed, socks and direct inbounds. The tun
// inbound doesn't use this table and names the few keys it has in common itself.
Fields listenFields() {
    return {{"listen", ipLiteral()},
            {"listen_port", uint16Value()},
            {"bind_interface", anyString()},
            {"routing_mark", mark()},
            {"reuse_addr", boolean()},
            {"netns", anyString()},
            {"tcp_fast_open", boolean()},
            {"tcp_multi_path", boolean()},
            {"disable_tcp_keep_alive", boolean()},
            {"tcp_keep_alive", duration()},
            {"tcp_keep_alive_interval", duration()},
            {"udp_fragment", boolean()},
            {"udp_timeout", durationOrSeconds()},
            {"detour", anyString()},
            // Still parsed by 1.13 but without effect.
            {"sniff", boolean()},
            {"sniff_override_destination", boolean()},
            {"sniff_timeout", duration()},
            {"domain_strategy", domainStrategy()},
            {"udp_disable_domain_unmapping", boolean()}};
}

Validator tlsVersion() { return oneOf({"", "1.0", "1.1", "1.2", "1.3"}, "tls version"); }

Validator curvePreferences() {
    return listable(oneOf({"P256", "P384", "P521", "X25519", "X25519MLKEM768"}, "curve preference"));
}

// Decodes the client side of TLS and checks the shape of the values alone. Whether certificates
// parse, files exist and Reality keys have the right length is left to Construct::tls, which reads
// the decoded result.
Validator tlsOutbound() {
    // The last two keys stay in the table so that a configuration still holding them is answered
    // with the text about their removal.
    const Fields ech = {{"enabled", boolean()},
                        {"config", stringList()},
                        {"config_path", anyString()},
                        {"query_server_name", anyString()},
                        {"pq_signature_schemes_enabled",
                         removed("`pq_signature_schemes_enabled` in ECH options is removed in sing-box 1.13.0")},
                        {"dynamic_record_sizing_disabled",
                         removed("`dynamic_record_sizing_disabled` in ECH options is removed in sing-box 1.13.0")}};
    // Construct::tls refuses an enabled Reality block unless this block is enabled as well.
    const Fields utls = {{"enabled", boolean()},
                         {"fingerprint", oneOf({"", "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android",
                                                "random", "randomized"},
                                               "uTLS fingerprint")}};
    // short_id is a single string on the client side, while tlsInbound takes a list of them.
    const Fields reality = {{"enabled", boolean()}, {"public_key", anyString()}, {"short_id", anyString()}};
    return object({{"enabled", boolean()},
                   {"disable_sni", boolean()},
                   {"server_name", anyString()},
                   {"insecure", boolean()},
                   {"alpn", stringList()},
                   {"min_version", tlsVersion()},
                   {"max_version", tlsVersion()},
                   {"cipher_suites", stringList()},
                   {"curve_preferences", curvePreferences()},
                   {"certificate", stringList()},
                   {"certificate_path", anyString()},
                   {"certificate_public_key_sha256", stringList()},
                   {"client_certificate", stringList()},
                   {"client_certificate_path", anyString()},
                   {"client_key", stringList()},
                   {"client_key_path", anyString()},
                   {"fragment", boolean()},
                   {"fragment_fallback_delay", duration()},
                   {"record_fragment", boolean()},
                   {"kernel_tx", boolean()},
                   {"kernel_rx", boolean()},
                   {"ech", object(ech)},
                   {"utls", object(utls)},
                   {"reality", object(reality)}});
}

// Decodes the server side of TLS. It differs from the client table in holding the server's own key
// and the client authentication modes, and client_certificate_path is a list here instead of one
// path.
Validator tlsInbound() {
    const Fields ech = {{"enabled", boolean()}, {"key", stringList()}, {"key_path", anyString()}};
    // The handshake target is a host to connect to, so it takes the dial options too. The braces
    // need the explicit Fields type, since a bare braced list can't be an operand of +.
    const Fields handshake = Fields{{"server", anyString()}, {"server_port", uint16Value()}} + dialFields();
    const Fields reality = {{"enabled", boolean()},
                            {"handshake", object(handshake)},
                            {"private_key", anyString()},
                            {"short_id", stringList()},
                            {"max_time_difference", duration()}};
    return object({{"enabled", boolean()},
                   {"server_name", anyString()},
                   {"alpn", stringList()},
                   {"min_version", tlsVersion()},
                   {"max_version", tlsVersion()},
                   {"cipher_suites", stringList()},
                   {"curve_preferences", curvePreferences()},
                   {"certificate", stringList()},
                   {"certificate_path", anyString()},
                   {"key", stringList()},
                   {"key_path", anyString()},
                   {"kernel_tx", boolean()},
                   {"kernel_rx", boolean()},
                   {"client_authentication",
                    oneOf({"", "no", "request", "require-any", "verify-if-given", "require-and-verify"}, "client authentication")},
                   {"client_certificate", stringList()},
                   {"client_certificate_path", stringList()},
                   {"client_certificate_public_key_sha256", stringList()},
                   {"acme", anything()},
                   {"ech", object(ech)},
                   {"reality", object(reality)}});
}

Validator multiplex() {
    return object({{"enabled", boolean()},
                   {"protocol", oneOf({"", "smux", "yamux", "h2mux"}, "multiplex protocol")},
                   {"max_connections", int32Value()},
                   {"min_streams", int32Value()},
                   {"max_streams", int32Value()},
                   {"padding", boolean()},
                   {"brutal", object({{"enabled", boolean()}, {"up_mbps", int32Value()}, {"down_mbps", int32Value()}})}});
}

// The permitted fields depend on the "type" value, so that is read first and the matching table is
// then used to decode the whole object.
Validator transport() {
    return [](Walker& w, const Json& v, const S& path) -> Json {
        // Tested first so that a list or a string is reported as a type error. Otherwise it would
        // pass for an object without a type and be called an unknown transport.
        if (!v.is_object()) typeFail(path, v, "option.V2RayTransportOptions");
        // A "type" that is absent or isn't a string becomes empty text here and ends in the last
        // branch below, since no transport goes by that name.
        const S type = v.contains("type") && v["type"].is_string() ? v["type"].get<S>() : S();
        const Field typeField{"type", anyString()};
        Fields fields;
        if (type == "http")
            fields = {typeField,          {"host", stringList()},       {"path", anyString()},        {"method", anyString()},
                      {"headers", headers()}, {"idle_timeout", duration()}, {"ping_timeout", duration()}};
        else if (type == "ws")
            fields = {typeField, {"path", anyString()}, {"headers", headers()}, {"max_early_data", uint32Value()},
                      {"early_data_header_name", anyString()}};
        else if (type == "quic")
            fields = {typeField};
        else if (type == "grpc")
            fields = {typeField, {"service_name", anyString()}, {"idle_timeout", duration()}, {"ping_timeout", duration()},
                      {"permit_without_stream", boolean()}};
        else if (type == "httpupgrade")
            fields = {typeField, {"host", anyString()}, {"path", anyString()}, {"headers", headers()}};
        else
            decodeFail(path, "unknown transport type: " + type);
        return decodeObject(w, v, path, fields, true);
    };
}

// Takes a plain switch or an object that can also name the version. A boolean stays a boolean in
// the decoded result, so readers must be ready for both forms.
Validator udpOverTcp() {
    return [](Walker& w, const Json& v, const S& path) -> Json {
        if (v.is_boolean()) return v;
        return decodeObject(w, v, path, {{"enabled", boolean()}, {"version", uint8Value()}}, false);
    };
}

Validator networkList() { return listable(oneOf({"", "tcp", "udp"}, "network")); }

// Builds a validator for whole numbers from 0 up to and including max. The limit is captured by
// value, because the validator outlives this call. With a max of 128, both 0 and 128 pass and 129
// is refused.
Validator amneziaInteger(long long max) {
    return [max](Walker&, const Json& v, const S& path) -> Json {
        if (!v.is_number_integer() && !v.is_number_unsigned()) typeFail(path, v, "int");
        const auto n = v.get<long long>();
        if (n < 0 || n > max) decodeFail(path, "value out of range 0.." + std::to_string(max) + ": " + std::to_string(n));
        return v;
    };
}

// The header must be text made of 1 to 10 decimal digits with a value that fits 32 bits.
// "4294967295" passes, and "4294967296" has the right length but is too large.
Validator amneziaHeader() {
    return [](Walker&, const Json& v, const S& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const S text = v.get<S>();
        bool ok = !text.empty() && text.size() <= 10;
        // The cast matters because isdigit is undefined for negative values, which plain char can
        // hold for bytes above 127.
        for (char c : text) ok = ok && std::isdigit(static_cast<unsigned char>(c));
        // The order of the two tests is needed: stoull throws on text without digits, so it runs
        // after ok has proved that there are digits alone. Ten digits give at most 9999999999,
        // which can't overflow 64 bits.
        if (!ok || std::stoull(text) > 4294967295ULL) decodeFail(path, "invalid header value: " + text);
        return v;
    };
}

// ---------------------------------------------------------------- typed lists

using FieldsFor = std::function<Fields(Walker&, const S& type, const S& path)>;

// Decodes a list whose elements choose their own fields by "type". For each element it finds the
// type, asks fieldsFor for the table and decodes with it, so an unknown type fails inside
// fieldsFor before the other fields are looked at. goType is just the name shown when the value
// isn't a list.
Json decodeTypedList(Walker& w, const Json& v, const S& path, const char* goType, const FieldsFor& fieldsFor) {
    if (!v.is_array()) typeFail(path, v, goType);
    Json out = Json::array();
    for (size_t i = 0; i < v.size(); ++i) {
        const S here = indexPath(path, i);
        const Json& element = v[i];
        if (!element.is_object()) typeFail(here, element, "object");
        S type;
        for (auto it = element.begin(); it != element.end(); ++it) {
            // The key is matched without regard to case, but an exact "type" holding a string
            // replaces what a variant such as "Type" gave. A variant counts only while no type has
            // been found, and a null leaves the type as it was.
            if (it.key() == "type" || (equalsFold(it.key(), "type") && type.empty())) {
                if (!it.value().is_string() && !it.value().is_null()) typeFail(childPath(here, it.key()), it.value(), "string");
                if (it.value().is_string()) type = it.value().get<S>();
            }
        }
        Json decoded = decodeObject(w, element, here, fieldsFor(w, type, here), true);
        // Stores the type under its exact key, whatever spelling the input used, so that Construct
        // can look it up directly. It is empty here for DNS servers in the legacy format alone,
        // since the other tables refuse an empty type.
        if (!type.empty()) decoded["type"] = type;
        out.push_back(std::move(decoded));
    }
    return out;
}

Field typeField() { return {"type", anyString()}; }
Field tagField() { return {"tag", anyString()}; }

// Returns the field table for one inbound type. An unknown or empty type ends in decodeFail, so
// the function either returns a usable table or throws.
Fields inboundFields(Walker&, const S& type, const S& path) {
    const Fields users = {{"username", anyString()}, {"password", anyString()}};
    const Fields head = {typeField(), tagField()};
    // Tun lists its options in full instead of adding listenFields, because it works on a network
    // interface and takes no listen address or port.
    if (type == "tun") {
        // Builds one message for the six old address keys, each with its own name in it. Starting
        // with S makes the + a string concatenation, because two character pointers can't be
        // added.
        auto removedTun = [](const char* key) {
            return removed(S("`") + key + "` in tun options is removed in sing-box 1.12.0, use `address`, `route_address` and `route_exclude_address` instead");
        };
        const Fields httpProxy = {{"enabled", boolean()}, {"server", anyString()}, {"server_port", uint16Value()},
                                  {"bypass_domain", stringList()}, {"match_domain", stringList()}};
        return head + Fields{{"interface_name", anyString()},
                             {"mtu", uint32Value()},
                             {"address", prefixList()},
                             {"auto_route", boolean()},
                             {"iproute2_table_index", int32Value()},
                             {"iproute2_rule_index", int32Value()},
                             {"auto_redirect", boolean()},
                             {"auto_redirect_input_mark", mark()},
                             {"auto_redirect_output_mark", mark()},
                             {"exclude_mptcp", boolean()},
                             {"loopback_address", listable(ipLiteral())},
                             {"strict_route", boolean()},
                             {"route_address", prefixList()},
                             {"route_address_set", stringList()},
                             {"route_exclude_address", prefixList()},
                             {"route_exclude_address_set", stringList()},
                             {"include_interface", stringList()},
                             {"exclude_interface", stringList()},
                             {"include_uid", listable(uint32Value())},
                             {"include_uid_range", stringList()},
                             {"exclude_uid", listable(uint32Value())},
                             {"exclude_uid_range", stringList()},
                             {"include_android_user", listable(int32Value())},
                             {"include_package", stringList()},
                             {"exclude_package", stringList()},
                             {"endpoint_independent_nat", boolean()},
                             {"udp_timeout", durationOrSeconds()},
                             {"stack", oneOf({"", "system", "gvisor", "mixed"}, "stack")},
                             {"platform", object({{"http_proxy", object(httpProxy)}})},
                             {"inet4_address", removedTun("inet4_address")},
                             {"inet6_address", removedTun("inet6_address")},
                             {"inet4_route_address", removedTun("inet4_route_address")},
                             {"inet6_route_address", removedTun("inet6_route_address")},
                             {"inet4_route_exclude_address", removedTun("inet4_route_exclude_address")},
                             {"inet6_route_exclude_address", removedTun("inet6_route_exclude_address")},
                             {"gso", removed("`gso` in tun options is removed in sing-box 1.12.0")},
                             // Legacy inbound fields, parsed and ignored.
                             {"sniff", boolean()},
                             {"sniff_override_destination", boolean()},
                             {"sniff_timeout", duration()},
                             {"domain_strategy", domainStrategy()},
                             {"udp_disable_domain_unmapping", boolean()},
                             {"detour", anyString()}};
    }
    // http and mixed take the same options, so they share a table. Users and TLS are examined
    // again in Construct::inbounds.
    if (type == "http" || type == "mixed")
        return head + listenFields() +
               Fields{{"users", listable(object(users))},
                      {"tls", tlsInbound()},
                      {"set_system_proxy", boolean()},
                      {"domain_resolver", domainResolver()}};
    if (type == "socks")
        return head + listenFields() + Fields{{"users", listable(object(users))}, {"domain_resolver", domainResolver()}};
    if (type == "direct")
        return head + listenFields() +
               Fields{{"network", networkList()}, {"override_address", anyString()}, {"override_port", uint16Value()}};
    if (type.empty()) decodeFail(path, "missing inbound type");
    // No return follows because decodeFail throws. If it ever returned, control would run off the
    // end of a function that must give a value.
    decodeFail(path, "unknown inbound type: " + type);
}

// Returns the field table for one outbound type, put together from type and tag, the server
// address, the dial options and the type's own fields. It checks no values itself: UUIDs, methods,
// required TLS and the like are left to Construct::outbounds.
Fields outboundFields(Walker& w, const S& type, const S& path) {
    const Fields head = {typeField(), tagField()};
    const Fields server = {{"server", anyString()}, {"server_port", uint16Value()}};
    // A negative build number means the service's additions are unknown. Then "submarine" and
    // "submarine-direct" fall through to the last line and are reported as unknown types.
    const bool serviceBuild = w.settings.serviceBuild >= 0;
    if (type == "direct" || (type == "submarine-direct" && serviceBuild))
        return head + dialFields() + Fields{{"override_address", anyString()}, {"override_port", uint16Value()}};
    // Nothing is dialled for a blocked connection, so this type takes neither server nor dial
    // options.
    if (type == "block") return head;
    // This type and wireguard below are named so that an old configuration gets the advice on what
    // replaces them. Without the two branches it would be told that the type is unknown.
    if (type == "dns")
        decodeFail(path, "dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use rule actions instead");
    if (type == "wireguard")
        decodeFail(path, "WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use WireGuard endpoint instead");
    if (type == "http")
        return head + server + dialFields() +
               Fields{{"username", anyString()}, {"password", anyString()}, {"path", anyString()},
                      {"headers", headers()}, {"tls", tlsOutbound()}};
    if (type == "socks")
        return head + server + dialFields() +
               Fields{{"version", oneOf({"", "4", "4a", "5"}, "socks version")},
                      {"username", anyString()},
                      {"password", anyString()},
                      {"network", networkList()},
                      {"udp_over_tcp", udpOverTcp()}};
    if (type == "vless")
        return head + server + dialFields() +
               Fields{{"uuid", anyString()},
                      {"flow", anyString()},
                      {"network", networkList()},
                      {"tls", tlsOutbound()},
                      {"packet_encoding", oneOf({"", "packetaddr", "xudp"}, "packet encoding")},
                      {"multiplex", multiplex()},
                      {"transport", transport()}};
    if (type == "vmess")
        return head + server + dialFields() +
               Fields{{"uuid", anyString()},
                      {"security", anyString()},
                      {"alter_id", int32Value()},
                      {"global_padding", boolean()},
                      {"authenticated_length", boolean()},
                      {"network", networkList()},
                      {"tls", tlsOutbound()},
                      {"packet_encoding", oneOf({"", "packetaddr", "xudp"}, "packet encoding")},
                      {"multiplex", multiplex()},
                      {"transport", transport()}};
    if (type == "trojan")
        return head + server + dialFields() +
               Fields{{"password", anyString()},
                      {"network", networkList()},
                      {"tls", tlsOutbound()},
                      {"multiplex", multiplex()},
                      {"transport", transport()}};
    if (type == "shadowsocks")
        return head + server + dialFields() +
               Fields{{"method", anyString()},
                      {"password", anyString()},
                      {"plugin", oneOf({"", "obfs-local", "v2ray-plugin"}, "plugin")},
                      {"plugin_opts", anyString()},
                      {"network", networkList()},
                      {"udp_over_tcp", udpOverTcp()},
                      {"multiplex", multiplex()}};
    if (type == "hysteria2")
        return head + server + dialFields() +
               Fields{{"server_ports", stringList()},
                      {"hop_interval", duration()},
                      {"up_mbps", int32Value()},
                      {"down_mbps", int32Value()},
                      {"obfs", object({{"type", anyString()}, {"password", anyString()}})},
                      {"password", anyString()},
                      {"network", networkList()},
                      {"tls", tlsOutbound()},
                      {"brutal_debug", boolean()}};
    if (type == "tuic")
        return head + server + dialFields() +
               Fields{{"uuid", anyString()},
                      {"password", anyString()},
                      {"congestion_control", oneOf({"", "cubic", "new_reno", "bbr"}, "congestion control")},
                      {"udp_relay_mode", oneOf({"", "native", "quic"}, "udp relay mode")},
                      {"udp_over_stream", boolean()},
                      {"zero_rtt_handshake", boolean()},
                      {"heartbeat", duration()},
                      {"network", networkList()},
                      {"tls", tlsOutbound()}};
    // The members and the default are decoded as plain strings. Construct::references later checks
    // that those tags exist.
    if (type == "selector")
        return head + Fields{{"outbounds", stringList()}, {"default", anyString()}, {"interrupt_exist_connections", boolean()}};
    if (type == "urltest")
        return head + Fields{{"outbounds", stringList()},
                             {"url", anyString()},
                             {"interval", duration()},
                             {"tolerance", uint16Value()},
                             {"idle_timeout", duration()},
                             {"interrupt_exist_connections", boolean()}};
    // Here transport is a plain name, unlike the object that vless, vmess and trojan take under
    // the same key. Which names are allowed depends on the build number and is settled in
    // Construct::submarine.
    if (type == "submarine" && serviceBuild)
        return head + server + dialFields() +
               Fields{{"device_seed", anyString()},
                      {"server_name", anyString()},
                      {"certificate", stringList()},
                      {"transport", anyString()},
                      {"http2_connections", uint8Value()}};
    if (type.empty()) decodeFail(path, "missing outbound type");
    decodeFail(path, "unknown outbound type: " + type);
}

// WireGuard is the one endpoint type accepted, so other types are turned away first and the rest
// of the function builds a single table.
Fields endpointFields(Walker& w, const S& type, const S& path) {
    if (type != "wireguard") {
        if (type.empty()) decodeFail(path, "missing endpoint type");
        decodeFail(path, "unknown endpoint type: " + type);
    }
    // reserved is let through unchecked because it may be a list of numbers or a base64 string.
    // Construct::endpoints works out its length in both forms.
    const Fields peer = {{"address", anyString()},
                         {"port", uint16Value()},
                         {"public_key", anyString()},
                         {"pre_shared_key", anyString()},
                         {"allowed_ips", prefixList()},
                         {"persistent_keepalive_interval", uint16Value()},
                         {"reserved", anything()}};
    Fields fields = Fields{typeField(), tagField()} + dialFields() +
                    Fields{{"system", boolean()},
                           {"name", anyString()},
                           {"mtu", uint32Value()},
                           {"address", prefixList()},
                           {"private_key", anyString()},
                           {"listen_port", uint16Value()},
                           {"peers", listable(object(peer))},
                           {"udp_timeout", duration()},
                           {"workers", int32Value()}};
    if (w.settings.serviceBuild >= 0) {
        // The service's build reads the AmneziaWG obfuscation keys.
        fields = fields + Fields{{"jc", amneziaInteger(128)},   {"jmin", amneziaInteger(1280)}, {"jmax", amneziaInteger(1280)},
                                 {"s1", amneziaInteger(512)},   {"s2", amneziaInteger(512)},    {"s3", amneziaInteger(512)},
                                 {"s4", amneziaInteger(512)},   {"h1", amneziaHeader()},        {"h2", amneziaHeader()},
                                 {"h3", amneziaHeader()},       {"h4", amneziaHeader()}};
    }
    return fields;
}

// Returns the field table for one DNS server type. Unlike the other typed lists, an absent type
// isn't an error here, because it selects the legacy format.
Fields dnsServerFields(Walker&, const S& type, const S& path) {
    const Fields head = {typeField(), tagField()};
    const Fields server = {{"server", anyString()}, {"server_port", uint16Value()}};
    // This table has no "type" field and names the server by "address" instead of "server". The
    // branch comes first, so the unknown type message at the end always has a name to show.
    if (type.empty())  // the legacy format (no "type"); see the deprecation check
        return {tagField(),
                {"address", anyString()},
                {"address_resolver", anyString()},
                {"address_strategy", domainStrategy()},
                {"address_fallback_delay", duration()},
                {"strategy", domainStrategy()},
                {"detour", anyString()},
                {"client_subnet", prefixOrIp()}};
    // The types below differ in whether they take a server address. For those reached over the
    // network, Construct::dnsSection also demands one and wants to know how a host name in it is
    // resolved.
    if (type == "local") return head + dialFields() + Fields{{"prefer_go", boolean()}};
    if (type == "hosts") return head + Fields{{"path", stringList()}, {"predefined", stringMap(stringList())}};
    if (type == "udp" || type == "tcp") return head + server + dialFields();
    if (type == "tls" || type == "quic") return head + server + dialFields() + Fields{{"tls", tlsOutbound()}};
    if (type == "https" || type == "h3")
        return head + server + dialFields() +
               Fields{{"path", anyString()}, {"headers", headers()}, {"method", anyString()}, {"tls", tlsOutbound()}};
    if (type == "dhcp") return head + dialFields() + Fields{{"interface", anyString()}};
    if (type == "fakeip") return head + Fields{{"inet4_range", prefixList()}, {"inet6_range", prefixList()}};
    if (type == "tailscale") return head + Fields{{"endpoint", anyString()}, {"accept_default_resolvers", boolean()}};
    if (type == "resolved") return head + Fields{{"service", anyString()}, {"accept_default_resolvers", boolean()}};
    decodeFail(path, "unknown DNS server type: " + type);
}

// ---------------------------------------------------------------- rules

enum class RuleKind { Route, Dns, Headless };

// Keeps the retired keys known, so that a rule using them is answered with the advice on
// rule-sets. matchers adds them for route and DNS rules, not for headless ones.
Fields removedGeo() {
    return {{"geosite", removed("geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0, use rule-sets instead")},
            {"geoip", removed("geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0, use rule-sets instead")},
            {"source_geoip", removed("geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0, use rule-sets instead")},
            {"rule_set_ipcidr_match_source",
             removed("`rule_set_ipcidr_match_source` is renamed to `rule_set_ip_cidr_match_source` in sing-box 1.10.0 and removed in sing-box 1.11.0")}};
}

// Conditions that all three kinds of rule understand. A condition meant for one kind belongs in
// matchers instead.
Fields domainAndAddressMatchers() {
    return {{"network", listable(oneOf({"tcp", "udp", "icmp"}, "network"))},
            {"domain", stringList()},
            {"domain_suffix", stringList()},
            {"domain_keyword", stringList()},
            {"domain_regex", regexList()},
            {"source_ip_cidr", ipOrPrefixList()},
            {"ip_cidr", ipOrPrefixList()},
            {"source_port", uint16List()},
            {"source_port_range", portRangeList()},
            {"port", uint16List()},
            {"port_range", portRangeList()},
            {"process_name", stringList()},
            {"process_path", stringList()},
            {"process_path_regex", regexList()},
            {"package_name", stringList()},
            {"network_type", listable(oneOf({"wifi", "cellular", "ethernet", "other"}, "network type"))},
            {"network_is_expensive", boolean()},
            {"network_is_constrained", boolean()},
            {"network_interface_address", stringMap(prefixList())},
            {"default_interface_address", prefixList()},
            {"wifi_ssid", stringList()},
            {"wifi_bssid", stringList()},
            {"invert", boolean()}};
}

// Builds the table of conditions in layers: the common part, then what route and DNS rules share,
// then what one of the two has for itself.
Fields matchers(RuleKind kind) {
    Fields common = domainAndAddressMatchers();
    // Headless rules, the ones inside an inline rule-set, stop here. They therefore can't refer to
    // inbounds, users or other rule-sets.
    if (kind == RuleKind::Headless) return common + Fields{{"query_type", queryTypes()}};
    common = common + removedGeo() +
             Fields{{"inbound", stringList()},
                    {"ip_version", ipVersion()},
                    {"auth_user", stringList()},
                    {"protocol", stringList()},
                    {"source_ip_is_private", boolean()},
                    {"ip_is_private", boolean()},
                    {"user", stringList()},
                    {"user_id", listable(int32Value())},
                    {"clash_mode", anyString()},
                    {"interface_address", stringMap(prefixList())},
                    {"rule_set", stringList()},
                    {"rule_set_ip_cidr_match_source", boolean()}};
    if (kind == RuleKind::Route)
        return common + Fields{{"client", stringList()}, {"preferred_by", stringList()}};
    // "outbound" is a condition in a DNS rule, and Construct::dnsRule reports it as deprecated. In
    // a route rule the same key belongs to the action and names the destination.
    return common + Fields{{"query_type", queryTypes()},
                           {"ip_accept_any", boolean()},
                           {"rule_set_ip_cidr_accept_empty", boolean()},
                           {"outbound", stringList()}};
}

// Used for decoding and also by Construct::routeSection, which loops over these names to see
// whether a "route-options" rule sets anything. An option added here is thus covered by both.
Fields routeOptionFields() {
    return {{"override_address", anyString()},
            {"override_port", uint16Value()},
            {"network_strategy", oneOf({"", "default", "hybrid", "fallback"}, "network strategy")},
            {"network_type", stringList()},
            {"fallback_network_type", stringList()},
            {"fallback_delay", duration()},
            {"udp_disable_domain_unmapping", boolean()},
            {"udp_connect", boolean()},
            {"udp_timeout", duration()},
            {"tls_fragment", boolean()},
            {"tls_fragment_fallback_delay", duration()},
            {"tls_record_fragment", boolean()}};
}

// Returns the extra fields that go with a rule's action. decodeRule calls it for route and DNS
// rules that aren't nested, and an unknown action throws before the rule is decoded.
Fields actionFields(RuleKind kind, const S& action, const S& path) {
    if (kind == RuleKind::Route) {
        if (action == "route") return Fields{{"outbound", anyString()}} + routeOptionFields();
        // Takes the same fields as "route". The difference comes later: routeSection demands an
        // outbound for "route" but not for "bypass".
        if (action == "bypass") return Fields{{"outbound", anyString()}} + routeOptionFields();
        if (action == "reject")
            return {{"method", oneOf({"", "default", "drop", "reply"}, "reject method")}, {"no_drop", boolean()}};
        // This action has no options, so the rule is left with its conditions and the action name.
        if (action == "hijack-dns") return {};
        if (action == "route-options") return routeOptionFields();
        if (action == "sniff")
            return {{"sniffer", listable(oneOf({"http", "tls", "quic", "stun", "dns", "bittorrent", "dtls", "ssh", "rdp", "ntp"},
                                               "sniffer"))},
                    {"timeout", duration()}};
        if (action == "resolve")
            return {{"server", anyString()},
                    {"strategy", domainStrategy()},
                    {"disable_cache", boolean()},
                    {"rewrite_ttl", uint32Value()},
                    {"client_subnet", prefixOrIp()}};
        decodeFail(path, "unknown rule action: " + action);
    }
    // From here on the rule is a DNS rule, since each path through the branch above returns or
    // throws. In this kind "route" names a DNS server instead of an outbound.
    if (action == "route")
        return {{"server", anyString()},
                {"strategy", domainStrategy()},
                {"disable_cache", boolean()},
                {"rewrite_ttl", uint32Value()},
                {"client_subnet", prefixOrIp()}};
    if (action == "route-options")
        return {{"disable_cache", boolean()}, {"rewrite_ttl", uint32Value()}, {"client_subnet", prefixOrIp()}};
    // DNS rules lack the "reply" method that route rules accept.
    if (action == "reject") return {{"method", oneOf({"", "default", "drop"}, "reject method")}, {"no_drop", boolean()}};
    if (action == "predefined") {
        // Takes the response code as a whole number, which passes through unchanged, or as one of
        // the listed names.
        auto rcode = [](Walker& w, const Json& v, const S& here) -> Json {
            if (v.is_number_integer() || v.is_number_unsigned()) return v;
            return oneOf({"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"}, "rcode")(w, v, here);
        };
        return {{"rcode", rcode}, {"answer", stringList()}, {"ns", stringList()}, {"extra", stringList()}};
    }
    decodeFail(path, "unknown DNS rule action: " + action);
}

// Declared ahead because the two functions call each other: decodeRule puts subRules into the
// table of a logical rule, and subRules decodes its elements with decodeRule.
Json decodeRule(Walker& w, const Json& v, const S& path, RuleKind kind, bool sub);

// Validates the "rules" of a logical rule. It returns a closure and decodes nothing until a value
// is present, so building the table of a logical rule doesn't recurse by itself.
Validator subRules(RuleKind kind) {
    return [kind](Walker& w, const Json& v, const S& path) -> Json {
        if (!v.is_array()) typeFail(path, v, "[]option.Rule");
        // An empty list is an error here, because a logical rule has nothing to combine without
        // parts. The top-level lists in rules() may be empty.
        if (v.empty()) decodeFail(path, "missing sub rules");
        Json out = Json::array();
        // The last argument marks the element as nested, so decodeRule looks for no action in it
        // and adds none. The kind is passed on, which gives the parts the same conditions as their
        // parent.
        for (size_t i = 0; i < v.size(); ++i) out.push_back(decodeRule(w, v[i], indexPath(path, i), kind, true));
        return out;
    };
}

// Reads one text key before the object is decoded, because the choice of fields depends on it.
// Absent and null both come back as empty text, and a value of another type is an error.
S stringKey(const Json& object, const char* key, const S& path) {
    S value;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The exact key replaces a value found earlier under a differently cased one, while a
        // variant is used only as long as the value is empty. decodeTypedList finds its type in
        // the same manner.
        if (it.key() == key || (value.empty() && equalsFold(it.key(), key))) {
            if (it.value().is_null()) continue;
            if (!it.value().is_string()) typeFail(childPath(path, it.key()), it.value(), "string");
            value = it.value().get<S>();
        }
    }
    return value;
}

// Decodes one rule in three steps: read type and action, build the table they call for, then
// decode against it. The result is put into a fixed form for Construct: a logical rule has "type"
// set, a plain one has none, and a rule that isn't nested or headless has its action written out.
Json decodeRule(Walker& w, const Json& v, const S& path, RuleKind kind, bool sub) {
    if (!v.is_object()) typeFail(path, v, "option.Rule");
    // Tested before anything is built or counted, so a refused rule leaves the counter untouched.
    if (w.ruleDepth >= kMaxRuleDepth) decodeFail(path, "rules nested too deeply");
    const S type = stringKey(v, "type", path);
    const bool logical = type == "logical";
    // Three spellings remain after this line: no type, "default" and "logical". The first two mean
    // the same plain rule.
    if (!logical && !type.empty() && type != "default") decodeFail(path, "unknown rule type: " + type);
    Fields fields = {typeField()};
    if (logical)
        fields = fields + Fields{{"mode", oneOf({"and", "or"}, "logical mode")}, {"rules", subRules(kind)}, {"invert", boolean()}};
    else
        fields = fields + matchers(kind);
    S action;
    // The action belongs to the outermost rule. Nested rules and headless ones just match, so for
    // them the variable stays empty and no action is written at the end.
    if (kind != RuleKind::Headless && !sub) {
        action = stringKey(v, "action", path);
        // A rule without an action is a routing rule. For example, {"domain": ["a.example"]} gets
        // the action "route" and is later refused by routeSection for its missing outbound.
        if (action.empty()) action = "route";
        fields = fields + Fields{{"action", anyString()}} + actionFields(kind, action, path);
    }
    // Raised before decodeObject, because the parts of a logical rule are decoded during that call
    // and must see the higher depth.
    ++w.ruleDepth;
    Json out;
    try {
        out = decodeObject(w, v, path, fields, true);
    } catch (...) {
        // Undoes the increment when a nested field fails, so the count stays balanced whichever
        // way the rule ends. The bare throw passes on the same exception with its type, which
        // checkConfig needs in order to catch it.
        --w.ruleDepth;
        throw;
    }
    --w.ruleDepth;
    if (logical) {
        // Both keys are looked for in the decoded result, since the validators in the table run on
        // values that are present and can't notice an absent key.
        if (!out.contains("mode")) decodeFail(path, "unknown logical mode: ");
        if (!out.contains("rules")) decodeFail(path, "missing sub rules");
        out["type"] = "logical";
    } else {
        // Drops an explicit "default", so that a rule with it and a rule without a type end up
        // identical.
        out.erase("type");
    }
    // Writes the action under its exact key, including the "route" that was filled in above. The
    // checks in Construct rely on finding it there.
    if (!action.empty()) out["action"] = action;
    return out;
}

// Validates a top-level rule list. It may be empty, and its rules count as not nested, so route
// and DNS rules get an action here while headless rules don't.
Validator rules(RuleKind kind) {
    return [kind](Walker& w, const Json& v, const S& path) -> Json {
        if (!v.is_array()) typeFail(path, v, "[]option.Rule");
        Json out = Json::array();
        for (size_t i = 0; i < v.size(); ++i) out.push_back(decodeRule(w, v[i], indexPath(path, i), kind, false));
        return out;
    };
}

// Returns the field table for one rule-set type. A local set needs a path and a remote one a URL,
// but whether they are present is checked in Construct::routeSection.
Fields ruleSetFields(Walker&, const S& type, const S& path) {
    const Fields head = {typeField(), tagField(), {"format", oneOf({"", "binary", "source"}, "rule-set format")}};
    if (type == "local") return head + Fields{{"path", anyString()}};
    if (type == "remote")
        return head + Fields{{"url", anyString()}, {"download_detour", anyString()}, {"update_interval", duration()}};
    // An inline set carries its rules in the configuration itself, so it has no format or
    // location. The rules are headless and so have no action.
    if (type == "inline") return {typeField(), tagField(), {"rules", rules(RuleKind::Headless)}};
    decodeFail(path, "unknown rule-set type: " + type);
}

// ---------------------------------------------------------------- top level

Json decodeDocument(Walker& w, const Json& doc) {
    // The tables are put together from the inside out, and nothing is decoded until the last line
    // of the function. Each section is checked where its table is used, and the path handed down
    // gives the messages their position.
    const Fields log = {{"disabled", boolean()},
                        {"level", oneOf({"", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"}, "log level")},
                        {"output", anyString()},
                        {"timestamp", boolean()}};
    const Fields fakeip = {{"enabled", boolean()}, {"inet4_range", prefixList()}, {"inet6_range", prefixList()}};
    const Fields dns = {{"servers",
                         [](Walker& w, const Json& v, const S& path) -> Json {
                             // The lambda adapts decodeTypedList to the form of a validator by
                             // fixing the type name and the table function. The other typed lists
                             // below are connected in the same manner.
                             return decodeTypedList(w, v, path, "[]option.DNSServerOptions", dnsServerFields);
                         }},
                        {"rules", rules(RuleKind::Dns)},
                        {"final", anyString()},
                        {"strategy", domainStrategy()},
                        {"disable_cache", boolean()},
                        {"disable_expire", boolean()},
                        {"independent_cache", boolean()},
                        {"cache_capacity", uint32Value()},
                        {"reverse_mapping", boolean()},
                        {"client_subnet", prefixOrIp()},
                        {"fakeip", object(fakeip)}};
    const Fields ntp = Fields{{"enabled", boolean()},
                              {"server", anyString()},
                              {"server_port", uint16Value()},
                              {"interval", duration()},
                              {"write_to_system", boolean()}} +
                       dialFields();
    const Fields certificate = {{"store", oneOf({"", "system", "mozilla", "chrome", "none"}, "certificate store")},
                                {"certificate", stringList()},
                                {"certificate_path", stringList()},
                                {"certificate_directory_path", stringList()}};
    const Fields route = {{"rules", rules(RuleKind::Route)},
                          {"rule_set",
                           [](Walker& w, const Json& v, const S& path) -> Json {
                               // The tags given to these sets are collected later by
                               // Construct::collectTags, so rules can refer to them regardless of
                               // the order in the document.
                               return decodeTypedList(w, v, path, "[]option.RuleSet", ruleSetFields);
                           }},
                          {"final", anyString()},
                          {"find_process", boolean()},
                          {"find_neighbor", boolean()},
                          {"auto_detect_interface", boolean()},
                          {"override_android_vpn", boolean()},
                          {"default_interface", anyString()},
                          {"default_mark", mark()},
                          {"default_domain_resolver", domainResolver()},
                          {"default_network_strategy", oneOf({"", "default", "hybrid", "fallback"}, "network strategy")},
                          {"default_network_type", stringList()},
                          {"default_fallback_network_type", stringList()},
                          {"default_fallback_delay", duration()},
                          {"geoip", anything()},
                          {"geosite", anything()}};
    // These five keys moved to the separate cache_file section. They stay known here so that the
    // message can say where they went.
    auto removedClash = [](const char* key) {
        return removed(S("`") + key + "` in Clash API options is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0, use `experimental.cache_file` instead");
    };
    const Fields clash = {{"external_controller", anyString()},
                          {"external_ui", anyString()},
                          {"external_ui_download_url", anyString()},
                          {"external_ui_download_detour", anyString()},
                          {"secret", anyString()},
                          {"default_mode", anyString()},
                          {"access_control_allow_origin", stringList()},
                          {"access_control_allow_private_network", boolean()},
                          {"cache_file", removedClash("cache_file")},
                          {"cache_id", removedClash("cache_id")},
                          {"store_mode", removedClash("store_mode")},
                          {"store_selected", removedClash("store_selected")},
                          {"store_fakeip", removedClash("store_fakeip")}};
    const Fields cacheFile = {{"enabled", boolean()},    {"path", anyString()},      {"cache_id", anyString()},
                              {"store_fakeip", boolean()}, {"store_rdrc", boolean()}, {"rdrc_timeout", duration()}};
    const Fields debug = {{"listen", anyString()},      {"gc_percent", int32Value()},   {"max_stack", int32Value()},
                          {"max_threads", int32Value()}, {"panic_on_fault", boolean()}, {"trace_back", anyString()},
                          {"memory_limit", anything()},  {"oom_killer", boolean()}};
    // cache_file is valid at this level, while the key of the same name inside clash_api is one of
    // the removed ones.
    const Fields experimental = {{"cache_file", object(cacheFile)},
                                 {"clash_api", object(clash)},
                                 {"v2ray_api", removed("V2Ray API is not included in this build, rebuild with -tags with_v2ray_api")},
                                 {"debug", object(debug)}};
    const Fields top = {{"$schema", anyString()},
                        {"log", object(log)},
                        {"dns", object(dns)},
                        {"ntp", object(ntp)},
                        {"certificate", object(certificate)},
                        {"endpoints",
                         [](Walker& w, const Json& v, const S& path) -> Json {
                             return decodeTypedList(w, v, path, "[]option.Endpoint", endpointFields);
                         }},
                        {"inbounds",
                         [](Walker& w, const Json& v, const S& path) -> Json {
                             return decodeTypedList(w, v, path, "[]option.Inbound", inboundFields);
                         }},
                        {"outbounds",
                         [](Walker& w, const Json& v, const S& path) -> Json {
                             return decodeTypedList(w, v, path, "[]option.Outbound", outboundFields);
                         }},
                        {"route", object(route)},
                        {"services",
                         [](Walker& w, const Json& v, const S& path) -> Json {
                             // No service type is known, so the table function throws for each
                             // object in the list. An absent or empty "services" list still
                             // passes.
                             return decodeTypedList(w, v, path, "[]option.Service", [](Walker&, const S& type, const S& here) -> Fields {
                                 decodeFail(here, "unknown service type: " + type);
                             });
                         }},
                        {"experimental", object(experimental)}};
    // The path is empty for the document itself, so the paths of nested values begin with the
    // section name.
    if (!doc.is_object()) typeFail("", doc, "option._Options");
    return decodeObject(w, doc, "", top, false);
}

// ---------------------------------------------------------------- construction

class Construct {
public:
    // Keeps references, so the settings and the document must outlive the object. The document has
    // to be the decoded one: the checks call get and value without testing types, and rely on the
    // defaults and the key spelling that decoding has put in.
    Construct(const CheckSettings& settings, const Json& doc) : s_(settings), d_(doc) {}

    // Runs the checks in a fixed order and stops at the first that finds something, so the order
    // decides which of several problems is reported. collectTags must come first, because
    // references looks tags up in the sets it fills.
    std::optional<CheckProblem> run() {
        collectTags();
        if (!problem_) inbounds();
        if (!problem_) outbounds();
        if (!problem_) endpoints();
        if (!problem_) dnsSection();
        if (!problem_) routeSection();
        if (!problem_) domainResolvers();
        if (!problem_) references();
        return problem_;
    }

private:
    const CheckSettings& s_;
    const Json& d_;
    // Holds the first problem and is not replaced once set. Many loops test it in their condition,
    // so it also serves as the signal to stop.
    std::optional<CheckProblem> problem_;
    // Holds copies of the entries, not just their tags, because detourRef looks at the settings of
    // the outbound that a detour points to.
    std::map<S, Json> outboundByTag_;  // outbounds and endpoints
    // Empty tags aren't stored in these sets or in the map above, so a reference with an empty tag
    // is reported as not found.
    std::set<S> dnsTags_, ruleSetTags_;

    // Keeps an earlier problem if there is one, so callers may go on calling it without hiding the
    // first cause. The second text stays empty here and is filled for deprecated features alone.
    void fail(const QString& message) {
        if (!problem_) problem_ = CheckProblem{message, {}};
    }
    void fail(const S& message) { fail(QString::fromStdString(message)); }

    // Turns the use of an old feature into a problem unless the settings allow it by name. When it
    // is allowed nothing is recorded and the caller carries on, so code after a call must cope
    // with both outcomes. The name LEGACY_DNS_SERVERS, for example, leads to the variable
    // ENABLE_DEPRECATED_LEGACY_DNS_SERVERS.
    void deprecated(const char* name, const QString& feature, const QString& anchor) {
        if (problem_) return;
        // The callback is tested before it is called, and settings without one count as not
        // allowing the feature.
        if (s_.deprecatedAllowed && s_.deprecatedAllowed(name)) return;
        problem_ = CheckProblem{
            QStringLiteral("to continuing using this feature, set environment variable ENABLE_DEPRECATED_%1=true").arg(QLatin1String(name)),
            QStringLiteral("%1 is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for "
                           "migration: https://sing-box.sagernet.org/migration/#%2")
                .arg(feature, anchor)};
    }

    // Returns the list under a key, or an empty one if the key is absent or holds something else,
    // so callers can loop without a check. The result refers into the parent and is valid as long
    // as the parent is.
    static const Json& list(const Json& parent, const char* key) {
        // Static, because the function returns a reference, and a local value would be gone by the
        // time the caller uses it.
        static const Json empty = Json::array();
        const auto it = parent.find(key);
        return it != parent.end() && it->is_array() ? *it : empty;
    }
    // Does the same for objects, which lets calls be chained: obj(obj(d_, "experimental"),
    // "clash_api") works even if neither key exists.
    static const Json& obj(const Json& parent, const char* key) {
        static const Json empty = Json::object();
        const auto it = parent.find(key);
        return it != parent.end() && it->is_object() ? *it : empty;
    }
    // Absent, null and empty text can't be told apart in the result. Where presence itself
    // matters, the callers use contains instead.
    static S str(const Json& parent, const char* key) {
        const auto it = parent.find(key);
        return it != parent.end() && it->is_string() ? it->get<S>() : S();
    }

    // Records the tags and refuses duplicates within each group. Entries without a tag are allowed
    // and skipped, so two untagged inbounds don't clash.
    void collectTags() {
        std::set<S> inboundTags;
        for (size_t i = 0; i < list(d_, "inbounds").size(); ++i) {
            const S tag = str(list(d_, "inbounds")[i], "tag");
            if (!tag.empty() && !inboundTags.insert(tag).second) return fail("duplicate inbound tag: " + tag);
        }
        // Outbounds and endpoints share one set of names, because a route or a detour may point at
        // both. An outbound "a" and an endpoint "a" are therefore duplicates.
        for (const char* section : {"outbounds", "endpoints"})
            for (const auto& o : list(d_, section)) {
                const S tag = str(o, "tag");
                if (tag.empty()) continue;
                // Looked up before the assignment, which would otherwise silently replace the
                // first entry with the second.
                if (outboundByTag_.count(tag)) return fail("duplicate outbound/endpoint tag: " + tag);
                outboundByTag_[tag] = o;
            }
        for (const auto& server : list(obj(d_, "dns"), "servers")) {
            const S tag = str(server, "tag");
            if (!tag.empty() && !dnsTags_.insert(tag).second) return fail("duplicate DNS server tag: " + tag);
        }
        for (const auto& rs : list(obj(d_, "route"), "rule_set")) {
            const S tag = str(rs, "tag");
            if (!tag.empty() && !ruleSetTags_.insert(tag).second) return fail("duplicate rule-set tag: " + tag);
        }
    }

    // Checks conditions between the fields of one inbound. References to rule-sets and DNS servers
    // come later, in references.
    void inbounds() {
        const Json& items = list(d_, "inbounds");
        for (size_t i = 0; i < items.size() && !problem_; ++i) {
            const Json& in = items[i];
            const S where = "initialize inbound[" + std::to_string(i) + "]: ";
            if (str(in, "type") == "tun") {
                if (in.value("auto_redirect", false) && !in.value("auto_route", false))
                    fail(where + "`auto_route` is required by `auto_redirect`");
            }
            // A user needs at least one of the two: a name without a password passes, and an entry
            // with neither is refused. The loop may go on after a failure, since fail keeps the
            // first message.
            if (in.contains("users"))
                for (const auto& u : in["users"])
                    if (str(u, "username").empty() && str(u, "password").empty()) fail(where + "missing user name and password");
            // A TLS block that isn't enabled is skipped. For an enabled one, an inline certificate
            // or a path to one satisfies the check.
            if (in.contains("tls") && in["tls"].value("enabled", false)) {
                if (!in["tls"].contains("certificate") && str(in["tls"], "certificate_path").empty())
                    fail(where + "create TLS config: missing certificate");
            }
        }
    }

    // Needs 32 hexadecimal digits grouped 8-4-4-4-12. Each dash is optional, so the form without
    // dashes is accepted too.
    static bool isValidUuid(const S& text) {
        static const QRegularExpression re(QStringLiteral(
            "^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$"));
        return re.match(QString::fromStdString(text)).hasMatch();
    }

    // Tells whether the text is base64 for exactly size bytes. rawUrl selects the URL alphabet
    // without padding, used for Reality keys; otherwise it is the standard alphabet with padding,
    // used for WireGuard keys and the device seed. For 32 bytes that means 43 characters, or 44
    // with the "=". Empty text decodes to no bytes and fails the size test.
    static bool decodesTo(const S& text, int size, bool rawUrl) {
        const QByteArray in = QByteArray::fromStdString(text);
        // Without the abort option Qt skips characters that aren't base64, and a damaged key could
        // still decode to some bytes.
        const auto options = (rawUrl ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals : QByteArray::Base64Encoding) |
                             QByteArray::AbortOnBase64DecodingErrors;
        const auto result = QByteArray::fromBase64Encoding(in, options);
        if (!result || result.decoded.size() != size) return false;
        // Encoding the bytes again must give back the input. That refuses missing or surplus
        // padding and stray low bits: 43 characters carry 258 bits, so the last one has two bits
        // beyond the 256 of a key, and they must be zero.
        return result.decoded.toBase64(rawUrl ? QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
                                              : QByteArray::Base64Encoding) == in;
    }

    // Joins the entries with line breaks, because a PEM text may be given as a list of its lines.
    // One certificate that can be read is enough for the result to be true.
    static bool parsesAsCertificates(const Json& certificate) {
        QByteArray pem;
        for (const auto& line : certificate) pem += QByteArray::fromStdString(line.get<S>()) + '\n';
        return !QSslCertificate::fromData(pem, QSsl::Pem).isEmpty();
    }

    // Checks the client TLS block of an outbound or a DNS server. An absent block is fine. The
    // certificate and Reality checks don't look at the block's own "enabled", so bad values are
    // reported even while TLS is switched off.
    void tls(const Json& o, const S& where) {
        const auto it = o.find("tls");
        if (it == o.end()) return;
        const Json& t = *it;
        if (t.contains("certificate") && !parsesAsCertificates(t["certificate"])) return fail(where + "failed to parse certificate");
        const S certPath = str(t, "certificate_path");
        // The file is looked up from the working directory, but the message shows the path as it
        // was written. Just its existence is tested here, not its content.
        if (!certPath.empty() && !QFileInfo::exists(resolve(certPath)))
            return fail(where + "read certificate: open " + certPath + ": no such file or directory");
        const Json& reality = obj(t, "reality");
        if (reality.value("enabled", false)) {
            // Tested before the keys, so a Reality block without uTLS gives this message even if
            // its keys are wrong too.
            if (!obj(t, "utls").value("enabled", false)) return fail(where + "uTLS is required by reality client");
            if (!decodesTo(str(reality, "public_key"), 32, true))
                return fail(where + "decode public_key: illegal base64 data or wrong key length");
            const S shortId = str(reality, "short_id");
            // Up to eight pairs of hexadecimal digits, which is at most 8 bytes. "0a1b" is two
            // pairs and passes, "abc" has half a pair and fails, and empty text passes as zero
            // pairs.
            static const QRegularExpression hex(QStringLiteral("\\A([0-9a-fA-F]{2}){0,8}\\z"));
            if (!hex.match(QString::fromStdString(shortId)).hasMatch()) return fail(where + "decode short_id[0]: " + shortId);
        }
    }

    // Absolute paths are returned unchanged, and so are relative ones when no working directory is
    // set. With the working directory "/data", the path "sets/a.srs" becomes "/data/sets/a.srs".
    QString resolve(const S& path) const {
        const QString p = QString::fromStdString(path);
        if (QDir::isAbsolutePath(p) || s_.workingDir.isEmpty()) return p;
        return QDir(s_.workingDir).filePath(p);
    }

    // Checks the outbounds one at a time, in document order. The deprecation test comes first for
    // all types, then direct ones are settled, and the remaining types go through the TLS check
    // and the rules of their own protocol.
    void outbounds() {
        const Json& items = list(d_, "outbounds");
        for (size_t i = 0; i < items.size() && !problem_; ++i) {
            const Json& o = items[i];
            const S type = str(o, "type");
            const S where = "initialize outbound[" + std::to_string(i) + "]: ";
            if (o.contains("domain_strategy"))
                deprecated("LEGACY_DOMAIN_STRATEGY_OPTIONS", QStringLiteral("legacy `domain_strategy` in dial fields"),
                           QStringLiteral("migrate-domain-strategy-in-dial-fields"));
            if (type == "direct" || type == "submarine-direct") {
                // A direct outbound opens the connection itself, so sending it through another
                // outbound would contradict its type.
                if (o.contains("detour")) return fail(where + "`detour` is not supported in direct context");
                if (o.contains("override_address") || o.contains("override_port"))
                    return fail(where + "destination override fields in direct outbound are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, use route options instead");
                // A direct outbound has no server, TLS or account, so the checks below don't
                // concern it. If the deprecation test above recorded a problem, the loop condition
                // ends the loop here.
                continue;
            }
            tls(o, where);
            // tls reports through problem_ and returns nothing, so its outcome has to be read here
            // before going on.
            if (problem_) return;
            const bool tlsOn = obj(o, "tls").value("enabled", false);
            // Both protocols run over QUIC, which has TLS built in, so leaving it off can't work.
            if ((type == "hysteria2" || type == "tuic") && !tlsOn) return fail(where + "TLS required");
            if ((type == "vless" || type == "vmess" || type == "tuic") && !isValidUuid(str(o, "uuid")))
                return fail(where + "parse uuid: invalid UUID length: " + std::to_string(str(o, "uuid").size()));
            if (type == "vless") {
                const S flow = str(o, "flow");
                // An absent or empty flow means none is used. Apart from that a single name is
                // known.
                if (!flow.empty() && flow != "xtls-rprx-vision") return fail(where + "unsupported flow: " + flow);
            }
            if (type == "shadowsocks") {
                static const std::set<S> methods = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                                                    "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                                    "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                                    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"};
                // The method is required: if it is absent, str gives empty text, which isn't in
                // the set.
                if (!methods.count(str(o, "method"))) return fail(where + "unknown method: " + str(o, "method"));
            }
            if (type == "hysteria2") {
                if (o.contains("obfs")) {
                    const S obfsType = str(o["obfs"], "type");
                    // An obfs block without a type is accepted. With a type, it must be
                    // "salamander" and needs a password.
                    if (!obfsType.empty() && obfsType != "salamander") return fail(where + "unknown obfs type: " + obfsType);
                    if (!obfsType.empty() && str(o["obfs"], "password").empty()) return fail(where + "missing obfs password");
                }
                for (const auto& range : list(o, "server_ports")) {
                    static const QRegularExpression re(QStringLiteral("\\A(\\d{0,5}):(\\d{0,5})\\z"));
                    // The field is decoded as plain strings, so the form of a range is checked
                    // here. A single port such as "443" has no colon and is refused.
                    const auto m = re.match(QString::fromStdString(range.get<S>()));
                    if (!m.hasMatch() || m.captured(1).toInt() > 65535 || m.captured(2).toInt() > 65535)
                        return fail(where + "bad port range: " + range.get<S>());
                }
            }
            if (type == "selector" || type == "urltest") {
                // A group chooses among its members, so it must have at least one. Whether the
                // members exist is checked in references, once the individual outbounds are known
                // to be sound.
                if (list(o, "outbounds").empty()) return fail(where + "missing tags");
            }
            if (type == "submarine") submarine(o, where);
        }
    }

    // Checks the service's own outbound type, which outboundFields lets through only when the
    // build number isn't negative. Unlike the shared TLS check, it demands a certificate and a
    // server name.
    void submarine(const Json& o, const S& where) {
        if (!decodesTo(str(o, "device_seed"), 32, false)) return fail(where + "invalid device seed");
        if (str(o, "server_name").empty()) return fail(where + "missing server name");
        if (!o.contains("certificate") || !parsesAsCertificates(o["certificate"])) return fail(where + "failed to parse certificate");
        const S transportName = str(o, "transport");
        if (transportName == "h2") {
            // The transport depends on the build: with number 6, "h2" is reported as unknown, and
            // from 7 on it is accepted. An absent transport passes for all builds.
            if (s_.serviceBuild < 7) return fail(where + "unknown submarine transport: h2");
        } else if (!transportName.empty()) {
            return fail(where + "unknown submarine transport: " + transportName);
        }
        // The limit applies if the key is present, so leaving it out is fine, while an explicit 0
        // or 5 is refused. Decoding has already made sure that the value is a number.
        if (o.contains("http2_connections")) {
            const auto n = o["http2_connections"].get<long long>();
            if (n < 1 || n > 4) return fail(where + "http2_connections must be 1 to 4");
        }
    }

    // Checks WireGuard endpoints: a local address, a private key of 32 bytes and at least one
    // peer. Each peer then needs a key and allowed addresses of its own.
    void endpoints() {
        const Json& items = list(d_, "endpoints");
        for (size_t i = 0; i < items.size() && !problem_; ++i) {
            const Json& e = items[i];
            const S where = "initialize endpoint[" + std::to_string(i) + "]: ";
            if (list(e, "address").empty()) return fail(where + "missing local address");
            if (!decodesTo(str(e, "private_key"), 32, false)) return fail(where + "decode private key: illegal base64 data");
            const Json& peers = list(e, "peers");
            if (peers.empty()) return fail(where + "missing peers");
            for (size_t p = 0; p < peers.size(); ++p) {
                const Json& peer = peers[p];
                const S n = std::to_string(p);
                if (!decodesTo(str(peer, "public_key"), 32, false)) return fail(where + "decode public key for peer " + n);
                // The pre-shared key is optional, so it is tested for presence first. An empty one
                // that is present fails, since it doesn't decode to 32 bytes.
                if (peer.contains("pre_shared_key") && !decodesTo(str(peer, "pre_shared_key"), 32, false))
                    return fail(where + "decode pre shared key for peer " + n);
                if (list(peer, "allowed_ips").empty()) return fail(where + "missing allowed ips for peer " + n);
                if (peer.contains("reserved")) {
                    const Json& r = peer["reserved"];
                    // Stays 0 for a value that is neither a list nor a string, which then fails
                    // the length test below with "got 0".
                    size_t size = 0;
                    if (r.is_array()) {
                        size = r.size();
                        // The values must fit a byte each. [1, 2, 255] passes, and [1, 2, 256] is
                        // refused here although its length is right.
                        for (const auto& b : r)
                            if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
                                return fail(where + "invalid reserved value for peer " + n);
                    } else if (r.is_string()) {
                        // For text, the number of decoded bytes counts and not the number of
                        // characters: four base64 characters without padding give the 3 bytes
                        // required.
                        size = size_t(QByteArray::fromBase64(QByteArray::fromStdString(r.get<S>())).size());
                    }
                    if (size != 3)
                        return fail(where + "invalid reserved value for peer " + n + ", required 3 bytes, got " + std::to_string(size));
                }
            }
            // Compared when both are given, and equal values pass. With jmin 70 and jmax 40 there
            // would be no size left to choose from.
            if (e.contains("jmin") && e.contains("jmax") && e["jmin"].get<long long>() > e["jmax"].get<long long>())
                return fail(where + "jmin must not exceed jmax");
        }
    }

    // Checks the DNS servers and then the DNS rules. A deprecated format ends the work unless the
    // settings allow it, in which case the remaining checks still run.
    void dnsSection() {
        const Json& dns = obj(d_, "dns");
        if (dns.contains("fakeip"))
            deprecated("LEGACY_DNS_FAKEIP_OPTIONS", QStringLiteral("legacy fakeip DNS options"), QStringLiteral("migrate-to-new-dns-server-formats"));
        const Json& servers = list(dns, "servers");
        for (size_t i = 0; i < servers.size() && !problem_; ++i) {
            const Json& server = servers[i];
            const S type = str(server, "type");
            const S where = "initialize DNS server[" + std::to_string(i) + "]: ";
            // An empty type marks the legacy format, because decoding has refused unknown types
            // and stored the known ones. These servers have other fields, so the checks below are
            // skipped for them.
            if (type.empty()) {
                deprecated("LEGACY_DNS_SERVERS", QStringLiteral("legacy DNS server format"), QStringLiteral("migrate-to-new-dns-server-formats"));
                continue;
            }
            if (server.contains("domain_strategy"))
                deprecated("LEGACY_DOMAIN_STRATEGY_OPTIONS", QStringLiteral("legacy `domain_strategy` in dial fields"),
                           QStringLiteral("migrate-domain-strategy-in-dial-fields"));
            // The types that are reached at an address. The other types get their servers or
            // answers elsewhere and need no "server" value.
            static const std::set<S> remote = {"udp", "tcp", "tls", "quic", "https", "h3"};
            if (remote.count(type)) {
                const S address = str(server, "server");
                if (address.empty()) return fail(where + "missing server address");
                // A server given by host name must itself be resolved first. So it needs a
                // resolver of its own or a detour, where the other end can do that; an IP address
                // needs neither.
                if (!isIpLiteral(address) && !server.contains("domain_resolver") && !server.contains("detour"))
                    return fail(where + "missing domain resolver for domain server address");
            }
            if (server.contains("tls")) tls(server, where);
        }
        const Json& rules = list(dns, "rules");
        for (size_t i = 0; i < rules.size() && !problem_; ++i)
            dnsRule(rules[i], "dns.rules[" + std::to_string(i) + "]");
    }

    // Checks one top-level DNS rule. The parts of a logical rule aren't visited here, since they
    // carry no action.
    void dnsRule(const Json& rule, const S& path) {
        if (rule.contains("outbound"))
            deprecated("OUTBOUND_DNS_RULE_ITEM", QStringLiteral("outbound DNS rule item"), QStringLiteral("migrate-outbound-dns-rule-items-to-domain-resolver"));
        const S action = str(rule, "action");
        // decodeRule has written "route" into rules without an action, so this also catches a rule
        // that names neither an action nor a server.
        if (action == "route" && str(rule, "server").empty()) return fail(path + ": missing server");
        // A rule that matches but changes nothing is refused. One of the three options is enough,
        // whatever its value.
        if (action == "route-options" && !rule.contains("disable_cache") && !rule.contains("rewrite_ttl") &&
            !rule.contains("client_subnet"))
            return fail(path + ": empty DNS route option action");
        // Refuses the pair of dropping and no_drop, which contradict each other. With another
        // method no_drop is accepted.
        if (action == "reject" && str(rule, "method") == "drop" && rule.value("no_drop", false))
            return fail(path + ": no_drop is not available in current context");
    }

    // Checks the rule-sets, including the content of local files, and then the actions of the
    // route rules. This step reads files, so its result depends on the disk as well as on the
    // document.
    void routeSection() {
        const Json& route = obj(d_, "route");
        const Json& sets = list(route, "rule_set");
        for (size_t i = 0; i < sets.size() && !problem_; ++i) {
            const Json& rs = sets[i];
            const S where = "initialize router: parse rule-set[" + std::to_string(i) + "]: ";
            // Rules can refer to a set by tag alone, so one without a tag would be of no use.
            // Other entries may go untagged.
            if (str(rs, "tag").empty()) return fail("route.rule_set[" + std::to_string(i) + "]: missing tag");
            const S type = str(rs, "type");
            if (type == "inline") continue;
            S format = str(rs, "format");
            // Inline sets are already gone, so the type is "local" or "remote" here. ruleSetFields
            // has refused everything else.
            const S location = type == "local" ? str(rs, "path") : str(rs, "url");
            if (location.empty()) return fail(where + (type == "local" ? "missing path" : "missing url"));
            if (format.empty()) {
                // A format that wasn't given is guessed from the ending, ignoring case: "List.SRS"
                // is binary and "list.json" is source. A URL such as "list.srs?v=2" ends in
                // neither, so it needs an explicit format.
                const QString lower = QString::fromStdString(location).toLower();
                if (lower.endsWith(QLatin1String(".srs"))) format = "binary";
                else if (lower.endsWith(QLatin1String(".json"))) format = "source";
                else return fail(where + "missing format");
            }
            // A remote set isn't downloaded, so its check ends with the URL and the format.
            if (type != "local") continue;
            const QString file = resolve(location);
            // Both checks return a text that is empty when the file is in order. Otherwise the
            // text becomes part of the message.
            const QString problem = format == "binary" ? checkBinaryRuleSetFile(file) : checkSourceRuleSetFile(file);
            if (!problem.isEmpty()) return fail(QString::fromStdString(where) + problem);
        }
        const Json& rules = list(route, "rules");
        for (size_t i = 0; i < rules.size() && !problem_; ++i) {
            const Json& rule = rules[i];
            const S path = "route.rules[" + std::to_string(i) + "]";
            const S action = str(rule, "action");
            // As in DNS rules, a missing action has already become "route", so a rule without an
            // action needs an outbound too.
            if (action == "route" && str(rule, "outbound").empty()) return fail(path + ": missing outbound");
            if (action == "reject" && str(rule, "method") == "drop" && rule.value("no_drop", false))
                return fail(path + ": no_drop is not available in current context");
            if (action == "route-options") {
                bool any = false;
                // Goes through the same table that decoded the options, so the list of names
                // exists once.
                for (const auto& f : routeOptionFields()) any = any || rule.contains(f.name);
                if (!any) return fail(path + ": empty route option rule action");
            }
        }
    }

    // Reports a configuration in which it is unclear which DNS server resolves the names of
    // outbounds and endpoints. With fewer than two servers there is nothing to choose, and a
    // default resolver settles the question for all of them.
    void domainResolvers() {
        const Json& servers = list(obj(d_, "dns"), "servers");
        if (servers.size() < 2 || obj(d_, "route").contains("default_domain_resolver")) return;
        // Tells whether one outbound or endpoint would depend on a default resolver. A resolver of
        // its own or a detour settles it at once. Otherwise it is true for direct outbounds and
        // for entries whose server or peer is given by host name.
        auto needs = [](const Json& o) {
            if (o.contains("domain_resolver") || o.contains("detour")) return false;
            const S type = str(o, "type");
            // A direct outbound has no fixed server, but the destinations it connects to may be
            // names, so it counts without a look at its fields.
            if (type == "direct" || type == "submarine-direct") return true;
            const S server = str(o, "server");
            if (!server.empty() && !isIpLiteral(server)) return true;
            // Endpoints keep their addresses in the peers, not in "server". One peer with a host
            // name is enough.
            for (const auto& peer : list(o, "peers")) {
                const S address = str(peer, "address");
                if (!address.empty() && !isIpLiteral(address)) return true;
            }
            return false;
        };
        for (const char* section : {"outbounds", "endpoints"})
            for (const auto& o : list(d_, section))
                if (needs(o)) {
                    deprecated("MISSING_DOMAIN_RESOLVER",
                               QStringLiteral("missing `route.default_domain_resolver` or `domain_resolver` in dial fields"),
                               QStringLiteral("migrate-outbound-dns-rule-items-to-domain-resolver"));
                    // One report stands for the whole configuration, since the remedy is the same
                    // for each entry. Returning here avoids asking the settings about the same
                    // name again.
                    return;
                }
    }

    // ------------------------------------------------------------ references

    void outboundRef(const S& tag, const S& path) {
        // Looks in the joint map, so the tag of an endpoint is as good as that of an outbound.
        if (!problem_ && !outboundByTag_.count(tag)) fail(path + ": outbound not found: " + tag);
    }
    void detourRef(const Json& o, const S& path) {
        const S detour = str(o, "detour");
        if (detour.empty()) return;
        outboundRef(detour, path + ".detour");
        // Must come before the map is indexed: the [] operator would add an empty entry for an
        // unknown tag, and later lookups would then find it.
        if (problem_) return;
        const Json& target = outboundByTag_[detour];
        // Two keys are the type and the tag, so {"type": "direct", "tag": "out"} is refused as a
        // target. One more option, such as bind_interface, brings the size to 3 and makes the
        // detour meaningful.
        if (str(target, "type") == "direct" && target.size() <= 2)
            fail(path + ".detour: detour to an empty direct outbound makes no sense");
    }
    void dnsRef(const S& tag, const S& path) {
        if (!problem_ && !dnsTags_.count(tag)) fail(path + ": DNS server not found: " + tag);
    }
    // Decoding has turned the short form, a bare tag, into an object, so "server" is the one place
    // to look.
    void resolverRef(const Json& o, const S& path) {
        const auto it = o.find("domain_resolver");
        if (it != o.end()) dnsRef(str(*it, "server"), path + ".domain_resolver");
    }
    // Serves the rule_set key of rules as well as the two address set keys of tun inbounds, which
    // is why the key is a parameter. An absent key gives an empty list and passes.
    void ruleSetRefs(const Json& o, const char* key, const S& path) {
        for (const auto& tag : list(o, key))
            if (!problem_ && !ruleSetTags_.count(tag.get<S>())) fail(path + ": rule-set not found: " + tag.get<S>());
    }
    // Checks the tags named by a rule and, by recursion, those of its parts. The parts have no
    // action, so for them just the rule_set lookup has an effect. The flag says whether "route"
    // leads to a DNS server or to an outbound.
    void ruleRefs(const Json& rule, const S& path, bool dns) {
        ruleSetRefs(rule, "rule_set", path);
        const Json& subs = list(rule, "rules");
        // Extends the path at each level, which gives positions such as "route.rules[2].rules[0]".
        for (size_t i = 0; i < subs.size(); ++i) ruleRefs(subs[i], path + ".rules[" + std::to_string(i) + "]", dns);
        const S action = str(rule, "action");
        if (dns) {
            if (action == "route") dnsRef(str(rule, "server"), path + ".server");
            return;
        }
        // "bypass" may come without an outbound, so the key is tested first. For "route" its
        // presence has been enforced in routeSection.
        if ((action == "route" || action == "bypass") && rule.contains("outbound")) outboundRef(str(rule, "outbound"), path + ".outbound");
        if (action == "resolve" && rule.contains("server")) dnsRef(str(rule, "server"), path + ".server");
    }

    // Checks that tags used anywhere in the document belong to existing entries. It runs last and
    // needs no early exit, because the helpers do nothing more once a problem is recorded.
    void references() {
        for (const char* section : {"outbounds", "endpoints"}) {
            const Json& items = list(d_, section);
            for (size_t i = 0; i < items.size(); ++i) {
                const Json& o = items[i];
                const S path = S(section) + "[" + std::to_string(i) + "]";
                detourRef(o, path);
                resolverRef(o, path);
                const S type = str(o, "type");
                // These two types refer to others by tag, in a list and, for the selector, in its
                // default. The other types have no such fields.
                if (type == "selector" || type == "urltest") {
                    for (const auto& member : list(o, "outbounds")) outboundRef(member.get<S>(), path + ".outbounds");
                    if (o.contains("default")) outboundRef(str(o, "default"), path + ".default");
                }
            }
        }
        const Json& inboundItems = list(d_, "inbounds");
        for (size_t i = 0; i < inboundItems.size(); ++i) {
            const S path = "inbounds[" + std::to_string(i) + "]";
            resolverRef(inboundItems[i], path);
            // Both keys exist for tun inbounds. For other types the lookup finds nothing, so the
            // type needn't be tested.
            ruleSetRefs(inboundItems[i], "route_address_set", path + ".route_address_set");
            ruleSetRefs(inboundItems[i], "route_exclude_address_set", path + ".route_exclude_address_set");
        }
        const Json& dns = obj(d_, "dns");
        const Json& servers = list(dns, "servers");
        for (size_t i = 0; i < servers.size(); ++i) {
            const S path = "dns.servers[" + std::to_string(i) + "]";
            detourRef(servers[i], path);
            resolverRef(servers[i], path);
        }
        // An empty final is treated as absent, here and in the route section below, so leaving it
        // out isn't a broken reference.
        if (!str(dns, "final").empty()) dnsRef(str(dns, "final"), "dns.final");
        const Json& dnsRules = list(dns, "rules");
        for (size_t i = 0; i < dnsRules.size(); ++i) ruleRefs(dnsRules[i], "dns.rules[" + std::to_string(i) + "]", true);
        const Json& route = obj(d_, "route");
        if (route.contains("default_domain_resolver"))
            dnsRef(str(route["default_domain_resolver"], "server"), "route.default_domain_resolver");
        const Json& routeRules = list(route, "rules");
        for (size_t i = 0; i < routeRules.size(); ++i) ruleRefs(routeRules[i], "route.rules[" + std::to_string(i) + "]", false);
        const Json& sets = list(route, "rule_set");
        for (size_t i = 0; i < sets.size(); ++i)
            if (sets[i].contains("download_detour"))
                outboundRef(str(sets[i], "download_detour"), "route.rule_set[" + std::to_string(i) + "].download_detour");
        if (!str(route, "final").empty()) outboundRef(str(route, "final"), "route.final");
        // If one of the two sections is absent, obj gives an empty object and the test below is
        // simply false.
        const Json& clash = obj(obj(d_, "experimental"), "clash_api");
        if (clash.contains("external_ui_download_detour"))
            outboundRef(str(clash, "external_ui_download_detour"), "experimental.clash_api.external_ui_download_detour");
    }
};

// Turns the byte position of a parse error into a row and a column, both counted from 1. For the
// four bytes "{", line break, space, "x" and position 4, it passes three bytes and returns row 2,
// column 2. Columns count bytes, so a letter that takes two bytes in UTF-8 moves the column by
// two.
QString lineColumn(const QByteArray& text, size_t byte) {
    int row = 1, column = 1;
    // The position counts from 1, so the byte it names isn't passed itself. Writing i + 1 instead
    // of byte - 1 keeps position 0 from wrapping around to a huge number, and the second test
    // stops at the end of the text.
    for (size_t i = 0; i + 1 < byte && i < size_t(text.size()); ++i) {
        if (text[qsizetype(i)] == '\n') {
            ++row;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("row %1, column %2").arg(row).arg(column);
}

}  // namespace

// Runs both passes on a parsed document and returns the normalized copy, or the problem that
// stopped them. Callers must ask the variant which of the two it holds. The input document is left
// unchanged.
std::variant<Json, CheckProblem> checkConfig(const Json& document, const CheckSettings& settings) {
    Walker walker{settings};
    Json normal;
    try {
        normal = decodeDocument(walker, document);
    } catch (const DecodeError& e) {
        // Catches the errors raised by the validators and puts the configuration's path in front.
        // Other exceptions pass through to the caller.
        return CheckProblem{QStringLiteral("decode config at %1: %2").arg(settings.configPath, QString::fromStdString(e.what())), {}};
    }
    // The checker gets the decoded copy, not the input. It lives for this statement alone, so the
    // references it keeps stay valid.
    if (auto problem = Construct(settings, normal).run()) return *problem;
    return normal;
}

// Does the same from text. Syntax errors are reported here with row and column, and a text that
// parses goes on to checkConfig.
std::variant<Json, CheckProblem> checkConfigText(const QByteArray& text, const CheckSettings& settings) {
    Json document;
    try {
        document = Json::parse(text.begin(), text.end(), nullptr, true, true);
    } catch (const Json::parse_error& e) {
        const std::string what = e.what();
        // The library's message starts with its own error code and position. Cutting it at "syntax
        // error" avoids giving the position twice; if the words aren't found, the whole message is
        // kept.
        const auto colon = what.find("syntax error");
        const QString detail = QString::fromStdString(colon == std::string::npos ? what : what.substr(colon));
        // The three values go into a single arg call, which replaces the markers together, so a
        // "%2" within the path isn't mistaken for a marker.
        return CheckProblem{QStringLiteral("decode config at %1: %2: %3").arg(settings.configPath, lineColumn(text, e.byte), detail), {}};
    }
    return checkConfig(document, settings);
}

// Fills the settings for a run from the command line or another process: the build number comes
// from serviceBuildNumber and the permissions from environment variables. The configuration path
// is used for messages, the working directory for relative file names.
CheckSettings checkSettingsFromEnvironment(const QString& configPath, const QString& workingDir) {
    CheckSettings s;
    s.serviceBuild = serviceBuildNumber();
    s.configPath = configPath;
    s.workingDir = workingDir;
    // The variable is read when the question is asked, not when the settings are made. The value
    // must be exactly "true"; "1" or "TRUE" doesn't allow the feature.
    s.deprecatedAllowed = [](const std::string& name) {
        return qEnvironmentVariable(("ENABLE_DEPRECATED_" + name).c_str()) == QLatin1String("true");
    };
    return s;
}

}  // namespace quorvel::standin
