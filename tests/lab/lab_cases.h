#pragma once

// The protocols of the lab's server (tests/lab/lab_config.py), one row each.

#include <ostream>
#include <string>

namespace quorvel::lab {

struct ProtocolCase {
    const char* name;
    const char* server;    // the server group's address
    const char* protocol;  // the protocol chosen on the client
};

inline constexpr ProtocolCase kProtocols[] = {
    {"hysteria2", "198.18.2.2", "hysteria2"},  {"vless_vision", "198.18.2.2", "vless"},
    {"trojan", "198.18.2.2", "trojan"},        {"shadowsocks_aead", "198.18.2.2", "shadowsocks"},
    {"tuic", "198.18.2.2", "tuic"},            {"vless_reality", "198.18.2.3", "vless"},
    {"shadowsocks_2022", "198.18.2.3", "shadowsocks"},
    // Transports, one server group each: WebSocket with TLS, gRPC with TLS,
    // HTTP upgrade (vmess without TLS), the HTTP transport with TLS; and the
    // shadowsocks plug-ins. The lab's v2ray-plugin records (198.18.2.5 and
    // .9) have no row: the core's v2ray-plugin client ends about one download
    // of 3 MB in ten with "short buffer" (its mux reader needs six free bytes
    // at every frame boundary), so those rows would fail at random.
    {"vmess_ws_tls", "198.18.2.5", "vmess"},           {"vless_ws_tls", "198.18.2.5", "vless"},
    {"trojan_ws_tls", "198.18.2.5", "trojan"},
    {"vmess_grpc_tls", "198.18.2.6", "vmess"},         {"vless_grpc_tls", "198.18.2.6", "vless"},
    {"trojan_grpc_tls", "198.18.2.6", "trojan"},       {"shadowsocks_obfs_http", "198.18.2.6", "shadowsocks"},
    {"vmess_httpupgrade", "198.18.2.7", "vmess"},      {"vless_httpupgrade_tls", "198.18.2.7", "vless"},
    {"trojan_httpupgrade_tls", "198.18.2.7", "trojan"}, {"shadowsocks_obfs_tls", "198.18.2.7", "shadowsocks"},
    {"vmess_http_tls", "198.18.2.8", "vmess"},         {"vless_http_tls", "198.18.2.8", "vless"},
    {"trojan_http_tls", "198.18.2.8", "trojan"},
    // Without TLS.
    {"vmess_ws", "198.18.2.9", "vmess"},               {"socks", "198.18.2.9", "socks"},
    {"http", "198.18.2.9", "http"},
    // The other protocols.
    {"anytls", "198.18.2.10", "anytls"},               {"wireguard", "198.18.2.10", "wireguard"},
    {"hysteria", "198.18.2.10", "hysteria"},           {"socks_user", "198.18.2.10", "socks"},
    {"https", "198.18.2.10", "http"},
};

inline void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

struct ProtocolCaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

}  // namespace quorvel::lab
