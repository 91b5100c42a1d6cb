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
};

inline void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

struct ProtocolCaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

}  // namespace quorvel::lab
