#pragma once

#include "singbox/outbound.h"

#include <QString>
#include <QStringView>
#include <optional>

namespace quorvel {

// Reads one share link (vless, vmess, trojan, ss, hysteria2/hy2, hysteria,
// tuic, socks/socks4/socks4a/socks5/socks5h, http/https, anytls,
// wireguard/wg) into an outbound record. The record's link is the trimmed
// input, its name the link's display name, and its tag that name or else
// "<type>-<server>-<port>". Any malformed or unsupported link raises a
// FormatError with an English text.
SingBoxOutbound parseShareLink(QStringView link);

// The lower-cased text before the first "://" of the trimmed text; none when
// "://" is absent or at the start.
std::optional<QString> schemeOf(QStringView text);

}  // namespace quorvel
