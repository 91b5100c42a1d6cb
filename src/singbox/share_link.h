#pragma once

#include "common/errors.h"
#include "singbox/outbound.h"

#include <QString>
#include <QStringView>
#include <optional>

namespace quorvel {

// Why a link or an element of a subscription gives no record, in the few
// kinds a user is told about (the texts themselves are diagnostics in
// English and may name values of the link).
enum class LinkFault {
    malformed,         // broken or incomplete
    unsupported,       // a protocol, a variant or an option the core does not run
    transport,         // a transport the core does not run
    certificateCheck,  // asks for a certificate check the core cannot make
    notLink,           // a line or element that is no server at all
    notProxy,          // an outbound that is no proxy (direct, block, dns, ...)
};

// A link refused for a reason of a kind other than `malformed` (a plain
// FormatError is that kind).
class LinkError : public FormatError {
public:
    LinkError(LinkFault fault, QString message) : FormatError(std::move(message)), fault_(fault) {}
    LinkFault fault() const noexcept { return fault_; }

private:
    LinkFault fault_;
};

// The kind of a failure of the link reader.
LinkFault faultOf(const FormatError& error);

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
