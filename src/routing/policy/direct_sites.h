#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace quorvel {

// The user's sites without VPN: canonical domain names (lower-case ASCII,
// international labels as "xn--" Punycode) and canonical IPv4/IPv6
// addresses, at most kMaxDirectSites entries, distinct, in insertion order.
// Lists are values: every change produces a new list, so a copy handed to a
// running connection never changes under it.

inline constexpr int kMaxDirectSites = 100;

// Messages of the direct-sites editor.
QString directSiteFormatMessage();    // "Введите домен сайта, ссылку HTTP/HTTPS или IP-адрес."
// The refusal of a network with a prefix length ("192.168.1.0/24"): the list
// takes single addresses, and the local network bypasses the tunnel anyway.
QString directSiteNetworkMessage();
QString routingLockedMessage();       // "Отключите VPN, чтобы изменить маршрутизацию."
QString directSitesLimitMessage();    // "Можно добавить не более 100 адресов."
QString directSitesSaveMessage();     // "Не удалось сохранить список. Повторите попытку."

// The canonical entry for what the user typed: a bare domain, a "*." domain,
// an http(s) URL (only its host is kept) or a single IPv4/IPv6 address.
// Throws FormatError(directSiteFormatMessage()) when the text is not usable.
QString normalizeDirectSite(const QString& text);

// For an address entry: the address with "/32" (IPv4) or "/128" (IPv6);
// none for a domain name.
std::optional<QString> directSiteCidr(const QString& entry);

// The list stored under "directSites" of the preferences document, read
// leniently: not a list gives an empty list; only the first 100 elements are
// looked at; elements that are not text or do not normalise are skipped;
// later duplicates are dropped.
QStringList restoreDirectSites(const Json& stored);

// The list after adding what the user typed: none when the normalised entry
// is already in the list (nothing to change). Throws FormatError for an
// unusable text and StateError(directSitesLimitMessage()) when a new entry
// would make the list longer than 100.
std::optional<QStringList> addDirectSiteTo(const QStringList& list, const QString& text);

// The list without the entry (exact text): none when it is not in the list.
std::optional<QStringList> removeDirectSiteFrom(const QStringList& list, const QString& entry);

namespace detail {
// The canonical address when the text is exactly an IPv4 address (four
// decimal numbers 0-255; leading zeros are read as decimal) or an IPv6
// address (optionally in square brackets, never with a zone); else none.
std::optional<QString> canonicalAddress(const QString& text);
// RFC 3492 Punycode of one label's code points, without the "xn--" prefix.
QString punycode(const QString& label);
}  // namespace detail

}  // namespace quorvel
