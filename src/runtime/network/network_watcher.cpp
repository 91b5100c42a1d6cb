/*
 * Turns kernel network messages and wake-ups into one changed() signal. On Linux a netlink socket
 * wakes the notifier, readKernel() drains and decodes the queue, and networkEventMatters() filters
 * each event. A relevant batch restarts the settle timer, so the signal comes only after a quiet
 * interval. Waking from sleep skips that wait.
 */
#include "runtime/network/network_watcher.h"

#include "common/timing.h"

#include <QDBusConnection>
#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quorvel {

bool networkEventMatters(const NetworkEvent& event, const QString& tunnelInterface) {
    switch (event.kind) {
    case NetworkEvent::Kind::link:
        // A link that merely changed some other property, with neither flag touched, is ignored.
        return event.interfaceName != tunnelInterface && (event.removed || event.upOrRunningChanged);
    case NetworkEvent::Kind::route:
        return event.mainTable && event.destinationLength == 0;
    case NetworkEvent::Kind::address:
        return event.interfaceName != tunnelInterface;
    case NetworkEvent::Kind::other:
        return false;
    }
    return false;
}

NetworkWatcher::NetworkWatcher(QString tunnelInterface, QObject* parent)
    : QObject(parent), tunnelInterface_(std::move(tunnelInterface)) {
    // Single shot, and start() on a running timer begins the interval again; together they merge a
    // burst into one signal.
    settle_.setSingleShot(true);
    settle_.setInterval(timing().networkSettle);
    QObject::connect(&settle_, &QTimer::timeout, this, &NetworkWatcher::changed);
#ifdef Q_OS_LINUX
    // The socket must not block, because readKernel() reads until nothing is left. Close-on-exec
    // keeps the descriptor out of programs the application starts.
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (socket_ >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        // A socket that joined no groups would stay silent, so it is closed and -1 makes
        // watching() return false.
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }
    if (socket_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(socket_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readKernel(); });
    }
    // Waking up: logind says so just before and just after a sleep.
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                         this, SLOT(prepareForSleep(bool)));
#endif
}

NetworkWatcher::~NetworkWatcher() {
    // The notifier goes first, so it never watches a descriptor that is already closed.
    notifier_.reset();
#ifdef Q_OS_LINUX
    if (socket_ >= 0) ::close(socket_);
#endif
}

void NetworkWatcher::prepareForSleep(bool sleeping) {
    // The signal comes with true before the sleep and with false after it; only the second is of
    // use.
    if (sleeping) return;
    // A report still waiting for the network to settle is covered by the one sent now.
    settle_.stop();
    emit changed();
}

void NetworkWatcher::readKernel() {
#ifdef Q_OS_LINUX
    // The buffer is read through header pointers, so it needs their alignment.
    alignas(nlmsghdr) char buffer[16384];
    bool matters = false;
    for (;;) {
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        // With an empty queue recv returns -1 instead of waiting, which is the normal way out.
        if (n <= 0) break;
        int left = int(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            NetworkEvent event;
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK: {
                // A message too short for its structure leaves the switch with the kind still
                // other, which the filter rejects.
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
                const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                event.kind = NetworkEvent::Kind::link;
                event.removed = header->nlmsg_type == RTM_DELLINK;
                event.upOrRunningChanged = (info->ifi_change & (IFF_UP | IFF_RUNNING)) != 0;
                char name[IF_NAMESIZE] = {};
                int attributesLeft = int(IFLA_PAYLOAD(header));
                // The attribute's payload need not be trusted to fit: for "eth0" with its ending
                // zero it is 5 bytes, giving a limit of 6, and a longer one is cut to the array's
                // size with a zero at the end.
                for (auto* a = IFLA_RTA(info); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft))
                    if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) > 0)
                        qstrncpy(name, static_cast<const char*>(RTA_DATA(a)), qMin<size_t>(sizeof name, RTA_PAYLOAD(a) + 1));
                event.interfaceName = QString::fromLatin1(name);
                break;
            }
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
                const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
                event.kind = NetworkEvent::Kind::route;
                event.removed = header->nlmsg_type == RTM_DELROUTE;
                event.mainTable = route->rtm_table == RT_TABLE_MAIN;
                event.destinationLength = route->rtm_dst_len;
                break;
            }
            case RTM_NEWADDR:
            case RTM_DELADDR: {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
                const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
                event.kind = NetworkEvent::Kind::address;
                event.removed = header->nlmsg_type == RTM_DELADDR;
                char name[IF_NAMESIZE] = {};
                // The name is looked up by index at reading time; if the interface has gone
                // meanwhile, it stays empty.
                if (::if_indextoname(address->ifa_index, name)) event.interfaceName = QString::fromLatin1(name);
                break;
            }
            default:
                break;
            }
            // One relevant event is enough for the whole batch, and later ones cannot clear it.
            matters = matters || networkEventMatters(event, tunnelInterface_);
        }
    }
    // A change comes in bursts (a link, its addresses, its routes): one
    // report once they have stopped.
    if (matters) settle_.start();
#endif
}

}  // namespace quorvel
