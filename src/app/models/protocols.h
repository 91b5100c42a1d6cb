#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringList>
#include <span>

namespace quorvel {

// How the core carries a protocol: as an outbound, or as an endpoint (the
// WireGuard family, which is an interface of its own in the core).
enum class ProtocolCarrier { outbound, endpoint };

// One protocol the client connects with. The table below is the one place
// that knows a protocol's identifier, its place in the order, its texts and
// how the core carries it; the profile builder keeps the reader of each
// entry under the same identifier.
struct ProtocolInfo {
    QLatin1StringView id;       // the outbound type in the core's terms
    const char* name;           // display name in UTF-8 (the same in every language)
    const char* family;         // the short name a transport is appended to ("VLESS · WebSocket")
    const char* hint;           // hint under the selector when chosen (source text), or nullptr
    ProtocolCarrier carrier;
    bool needsAccess;           // only with the service's management block
    bool udp;                   // reaches the server over UDP (QUIC, WireGuard)
};

// The hint under the selector for a server of an encrypting protocol set up
// without encryption (ServerProfile::unencrypted), as SOCKS5 and HTTP have
// theirs (source text).
const char* unencryptedServerHint();

// Every protocol in the protocol order: the service's seven first, in their
// order, then the others the share links bring (vmess, anytls, hysteria,
// wireguard, socks, http).
std::span<const ProtocolInfo> protocolTable();
// The entry of an identifier, or nullptr.
const ProtocolInfo* findProtocol(QStringView id);

// Display name of a core transport type ("ws" → "WebSocket"); empty for an
// unknown one.
QString transportDisplayName(QStringView type);

}  // namespace quorvel
