#pragma once

#include <functional>

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <cstdint>

// Probes of the network a connection starts from: which DNS servers answer
// plain queries, which servers the network hands out, and whether it has
// working native IPv6. Probe failures are never errors: they give false or an
// empty list.
namespace quorvel {

// The name the DNS probe asks for (type A); it always has an address.
inline constexpr char kDnsProbeName[] = "www.microsoft.com";

// One standard DNS query (RFC 1035) with recursion desired for the A record
// of `name` (class IN), with the given identifier.
QByteArray dnsQuery(std::uint16_t id, const QString& name = QString::fromLatin1(kDnsProbeName));

// True for an answer to the query `id`: at least 12 bytes, the same
// identifier, the response bit set, response code 0 and at least one answer.
bool acceptableDnsAnswer(QByteArrayView datagram, std::uint16_t id);

// True when the server at `address` (an IP address text) answers one plain
// DNS query over UDP on port 53 within timing().dnsProbe. A text that is not
// an IP address, a socket error or silence gives false.
QCoro::Task<bool> dnsResponds(QString address);
// The same probe against any port (the product always asks port 53).
QCoro::Task<bool> dnsRespondsOn(QHostAddress address, quint16 port);

// Up to four distinct server addresses from the output of the network's DNS
// query: lines of bare addresses, "nameserver ADDR" lines, or
// "nameserver[N] : ADDR" lines. Loopback, link-local, multicast and all-zero
// addresses are dropped; addresses are written in canonical form.
QStringList parseDnsAddresses(const QString& output);

// The Windows query of the DNS servers of adapters that are up and have a
// default gateway.
struct ProcessCommand {
    QString program;
    QStringList arguments;
};
ProcessCommand windowsDnsServersCommand();

// Linux: the "nameserver" lines of /etc/resolv.conf; when they name no
// usable server (for example only systemd-resolved's local stub), those of
// systemd-resolved's own upstream list.
QStringList resolverConfigDnsServers(const QString& resolvConf, const QString& resolvedConf);

// The DNS servers of the network, at most four (waits at most
// timing().dnsServersQuery). Any failure gives an empty list.
QCoro::Task<QStringList> networkDnsServers();

// True when the address is native IPv6: IPv6, not loopback, not link-local,
// not multicast, not all zeros, and not inside the tunnel's own range
// fdfe:dcba:9876::/48.
bool usableNativeIpv6(const QHostAddress& address);

// True when any address of any network interface is usable native IPv6; a
// failure to list the interfaces, or a list that takes longer than
// timing().nativeIpv6Check, counts as true.
QCoro::Task<bool> networkHasNativeIpv6();
// The same with another source of the interface addresses (tests); it runs
// off the event loop.
QCoro::Task<bool> networkHasNativeIpv6(std::function<QList<QHostAddress>()> readAddresses);
// The same decision over a given list of interface addresses.
bool hasNativeIpv6(const QList<QHostAddress>& addresses);

}  // namespace quorvel
