/*
 * Holds the constant tables of protocols and transports, with the lookups over them. The order of
 * the protocol table is itself data: it gives the order in which protocols are listed and tried.
 * The tables are compile-time constants with static storage, so the spans and pointers handed out
 * stay valid for the whole run.
 */
#include "app/models/protocols.h"

#include <algorithm>
#include <array>

namespace quorvel {

namespace {

using L = QLatin1StringView;
// Short names that keep each table row on one line.
constexpr ProtocolCarrier kOutbound = ProtocolCarrier::outbound;
constexpr ProtocolCarrier kEndpoint = ProtocolCarrier::endpoint;

// The unencrypted proxies say so under the selector.
constexpr const char* kSocksHint = "SOCKS5 не шифрует трафик: выбирайте его только для доверенного сервера.";
constexpr const char* kHttpHint = "HTTP-прокси без TLS не шифрует трафик: выбирайте его только для доверенного сервера.";

// The values follow the fields of ProtocolInfo: id, name, family, hint, carrier, needsAccess, udp.
// The two flags at the end are both bool, so swapping them would still compile. Moving a row
// changes the order of attempts in "auto".
constexpr std::array kProtocols = {
    // The service's own protocols, in the service's order.
    ProtocolInfo{L("hysteria2"), "Hysteria 2 · UDP / QUIC", "Hysteria 2", nullptr, kOutbound, false, true},
    ProtocolInfo{L("vless"), "VLESS Reality", "VLESS", nullptr, kOutbound, false, false},
    ProtocolInfo{L("trojan"), "Trojan · TLS", "Trojan", nullptr, kOutbound, false, false},
    ProtocolInfo{L("shadowsocks"), "Shadowsocks", "Shadowsocks", nullptr, kOutbound, false, false},
    ProtocolInfo{L("tuic"), "TUIC · QUIC", "TUIC", nullptr, kOutbound, false, true},
    ProtocolInfo{L("amneziawg"), "AmneziaWG · UDP", "AmneziaWG", nullptr, kEndpoint, true, true},
    ProtocolInfo{L("submarine"), "Submarine · HTTP/2", "Submarine", nullptr, kOutbound, true, true},
    // The other protocols of share links: encrypted ones first, the plain
    // proxies last, so "auto" reaches them only when nothing else connects.
    ProtocolInfo{L("vmess"), "VMess", "VMess", nullptr, kOutbound, false, false},
    ProtocolInfo{L("anytls"), "AnyTLS", "AnyTLS", nullptr, kOutbound, false, false},
    ProtocolInfo{L("hysteria"), "Hysteria · UDP / QUIC", "Hysteria", nullptr, kOutbound, false, true},
    ProtocolInfo{L("wireguard"), "WireGuard · UDP", "WireGuard", nullptr, kEndpoint, false, true},
    ProtocolInfo{L("socks"), "SOCKS5", "SOCKS5", kSocksHint, kOutbound, false, false},
    ProtocolInfo{L("http"), "HTTP", "HTTP", kHttpHint, kOutbound, false, false},
};

struct TransportName {
    L type;
    L name;
};
// These are transport types, a separate set from the protocol ids: "http" is HTTP/2 here but the
// plain HTTP proxy in the table above.
constexpr std::array kTransports = {
    TransportName{L("ws"), L("WebSocket")},         TransportName{L("grpc"), L("gRPC")},
    TransportName{L("httpupgrade"), L("HTTPUpgrade")}, TransportName{L("http"), L("HTTP/2")},
    TransportName{L("quic"), L("QUIC")},
};

}  // namespace

std::span<const ProtocolInfo> protocolTable() { return kProtocols; }

const char* unencryptedServerHint() {
    return "Этот сервер не шифрует трафик: выбирайте его только для доверенного сервера.";
}

// The match is exact and case-sensitive, so another spelling such as "submarine-h2" has to go
// through normalizeProtocol() first.
const ProtocolInfo* findProtocol(QStringView id) {
    const auto it = std::find_if(kProtocols.begin(), kProtocols.end(), [id](const ProtocolInfo& p) { return p.id == id; });
    return it == kProtocols.end() ? nullptr : &*it;
}

QString transportDisplayName(QStringView type) {
    for (const TransportName& t : kTransports)
        if (t.type == type) return t.name;
    // An empty result lets the caller keep the protocol's plain label instead of showing a raw
    // type.
    return {};
}

}  // namespace quorvel
