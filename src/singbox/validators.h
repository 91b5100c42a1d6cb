#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace quorvel {

// Address predicates used for server addresses, SNI fall-backs and WireGuard
// address lists.
struct SingBoxValidators {
    // Four decimal octets 0..255 without leading zeros.
    static bool isIpv4(QStringView text);
    // IPv6 in standard notation (eight groups, "::" compression, optional
    // dotted IPv4 tail); a zone after "%" is ignored.
    static bool isIpv6(QStringView text);
    static bool isIp(QStringView text);
    // 1..253 characters, optional leading "*.", labels of letters, digits,
    // "_" and "-" (no "-" at either end), optional trailing "."; never an IP.
    static bool isDomain(QStringView text);
    // An IP, or an IP with a prefix length that fits its family.
    static bool isCidr(QStringView text);
    // The trimmed CIDR; a bare address gets "/32" or "/128"; none otherwise.
    static std::optional<QString> normalizeCidr(QStringView text);
};

}  // namespace quorvel
