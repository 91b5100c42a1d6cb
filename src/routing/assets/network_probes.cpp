/*
 * Finds out what the current network offers by asking DNS servers, the system's resolver settings
 * and its interface list. dnsResponds parses a text address and passes it to dnsRespondsOn, which
 * sends a dnsQuery and waits for a datagram that acceptableDnsAnswer takes. networkDnsServers gets
 * its text from a PowerShell process on Windows and from resolver files elsewhere; both ways end
 * in parseDnsAddresses. networkHasNativeIpv6 reads the interface addresses on a pool thread and
 * judges them with hasNativeIpv6. Sockets, timers and processes are coroutine locals, so they live
 * until their coroutine ends.
 */
#include "routing/assets/network_probes.h"

#include "common/crypto.h"
#include "common/timing.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>

#ifdef Q_OS_WIN
#include <QCoroProcess>
#include <QProcess>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace quorvel {

namespace {

bool allZero(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toIPv4Address() == 0;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return std::all_of(std::begin(v6.c), std::end(v6.c), [](quint8 b) { return b == 0; });
}

// An IP address written as text, or a null address. IPv4 must be four
// decimal numbers (QHostAddress alone would also take "1.2.3", "0x7f.1" and
// octal "010.1.1.1" as other addresses).
QHostAddress parseAddress(const QString& text) {
    // \z accepts only the very end of the text, where $ would also match before a final newline.
    static const QRegularExpression dotted(QStringLiteral("\\A(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\z"));
    if (text.isEmpty()) return {};
    if (!text.contains(u':')) {
        const QRegularExpressionMatch m = dotted.match(text);
        if (!m.hasMatch()) return {};
        quint32 value = 0;
        for (int i = 1; i <= 4; ++i) {
            // toInt reads base 10, so "010" counts as 10 and not as octal 8.
            const int part = m.capturedView(i).toInt();
            if (part > 255) return {};
            value = value << 8 | quint32(part);
        }
        return QHostAddress(value);
    }
    QHostAddress address;
    if (!address.setAddress(text)) return {};
    if (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol) {
        return {};
    }
    return address;
}

[[maybe_unused]] QString readTextFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Reads at most 1 MiB (1 << 20 bytes); anything beyond that is ignored.
    return QString::fromUtf8(file.read(1 << 20));
}

}  // namespace

QByteArray dnsQuery(std::uint16_t id, const QString& name) {
    QByteArray out;
    // DNS numbers go high byte first: the identifier 0x1234 is sent as 0x12, 0x34.
    out.append(char(id >> 8)).append(char(id & 0xFF));
    out.append('\x01').append('\x00');                // standard query, recursion desired
    out.append('\x00').append('\x01');                // one question
    out.append(6, '\x00');                            // no answer, authority or additional records
    for (const QString& label : name.split(u'.', Qt::SkipEmptyParts)) {
        // Each label is a length byte followed by its text, so "a.bc" becomes 1 a 2 b c, and the
        // zero byte after the loop ends the name. The cut at 63 keeps the top two bits of the
        // length clear, which DNS reserves for compression pointers.
        const QByteArray bytes = label.toLatin1().left(63);
        out.append(char(bytes.size())).append(bytes);
    }
    out.append('\x00');
    out.append('\x00').append('\x01');                // type A
    out.append('\x00').append('\x01');                // class IN
    return out;
}

bool acceptableDnsAnswer(QByteArrayView datagram, std::uint16_t id) {
    // The fixed DNS header is 12 bytes long; this check must come first because the reads below
    // reach index 7.
    if (datagram.size() < 12) return false;
    const auto byte = [&](int i) { return quint8(datagram[i]); };
    const std::uint16_t answerId = std::uint16_t(byte(0) << 8 | byte(1));
    const bool response = byte(2) & 0x80;
    const int rcode = byte(3) & 0x0F;
    const int answers = byte(6) << 8 | byte(7);
    return answerId == id && response && rcode == 0 && answers != 0;
}

QCoro::Task<bool> dnsResponds(QString address) {
    const QHostAddress parsed = parseAddress(address);
    if (parsed.isNull()) co_return false;
    co_return co_await dnsRespondsOn(parsed, 53);
}

QCoro::Task<bool> dnsRespondsOn(QHostAddress address, quint16 port) {
    try {
        if (address.isNull()) co_return false;
        const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
        QUdpSocket socket;
        // The socket uses the address family of the server, and port 0 lets the system pick a free
        // local port.
        if (!socket.bind(QHostAddress(v4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6), 0)) co_return false;
        const QByteArray random = secureRandomBytes(2);
        // The casts to quint8 matter where char is signed: a byte such as 0xCD would otherwise
        // widen to a negative number and overwrite the high byte. 0xAB and 0xCD give 0xABCD.
        const std::uint16_t id = std::uint16_t(quint8(random[0]) << 8 | quint8(random[1]));
        if (socket.writeDatagram(dnsQuery(id), address, port) < 0) co_return false;

        // One timer wakes the wait: at the deadline, or at once when a
        // datagram or a socket error arrives.
        const QDeadlineTimer deadline(timing().dnsProbe);
        bool failed = false;
        QTimer wake;
        wake.setSingleShot(true);
        QObject::connect(&socket, &QUdpSocket::readyRead, &wake, [&wake] { wake.start(0); });
        QObject::connect(&socket, &QUdpSocket::errorOccurred, &wake, [&wake, &failed] {
            failed = true;
            wake.start(0);
        });
        while (true) {
            // Pending datagrams are read before the error flag and the deadline are looked at, so
            // an answer that has already arrived still counts. They are also emptied before each
            // wait, because the socket does not signal again for datagrams left unread.
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram(4096);
                if (!datagram.isValid()) break;
                const QHostAddress sender(datagram.senderAddress());
                if (sender.isEqual(address, QHostAddress::ConvertV4MappedToIPv4) && datagram.senderPort() == port &&
                    acceptableDnsAnswer(datagram.data(), id)) {
                    co_return true;
                }
            }
            if (failed) co_return false;
            const auto left = deadline.remainingTimeAsDuration();
            if (left <= std::chrono::nanoseconds::zero()) co_return false;
            // Rounded up, so 0.4 ms left becomes 1 ms; an interval of 0 would wake at once and
            // spin through the loop until the deadline.
            wake.start(std::max<qint64>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            co_await qCoro(wake).waitForTimeout();
        }
    } catch (...) {
        co_return false;
    }
}

QStringList parseDnsAddresses(const QString& output) {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    static const QRegularExpression nameserverWord(QStringLiteral("^nameserver\\s+"));
    QStringList out;
    for (const QString& line : output.split(u'\n')) {
        QString rest;
        if (line.contains(QLatin1String("nameserver["))) {
            // Cuts at the first colon only, since later ones belong to an IPv6 address:
            // "nameserver[0] : 2001:db8::1" leaves "2001:db8::1".
            rest = line.mid(line.indexOf(u':') + 1).trimmed();
        } else {
            rest = line.trimmed();
            rest.remove(nameserverWord);
        }
        // Words that are no address parse to null and are dropped below, so other text on a line
        // does not end the parsing.
        for (const QString& piece : rest.split(whitespace, Qt::SkipEmptyParts)) {
            const QHostAddress address = parseAddress(piece);
            if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
                allZero(address)) {
                continue;
            }
            // Comparing the canonical form joins different spellings: 2001:DB8:0::1 and
            // 2001:db8::1 make one entry.
            const QString canonical = address.toString();
            if (!out.contains(canonical)) out << canonical;
            if (out.size() == 4) return out;
        }
    }
    return out;
}

ProcessCommand windowsDnsServersCommand() {
    return {QStringLiteral("powershell.exe"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
             QStringLiteral("Get-NetIPConfiguration | Where-Object { $_.NetAdapter.Status -eq 'Up' -and "
                            "($_.IPv4DefaultGateway -or $_.IPv6DefaultGateway) } | ForEach-Object { "
                            "$_.DNSServer.ServerAddresses }")}};
}

QStringList resolverConfigDnsServers(const QString& resolvConf, const QString& resolvedConf) {
    static const QRegularExpression nameserverLine(QStringLiteral("^\\s*nameserver\\s"));
    auto nameservers = [](const QString& text) {
        QStringList lines;
        for (const QString& line : text.split(u'\n')) {
            if (nameserverLine.match(line).hasMatch()) lines << line;
        }
        return parseDnsAddresses(lines.join(u'\n'));
    };
    const QStringList own = nameservers(resolvConf);
    return own.isEmpty() ? nameservers(resolvedConf) : own;
}

QCoro::Task<QStringList> networkDnsServers() {
    try {
#ifdef Q_OS_WIN
        const ProcessCommand command = windowsDnsServersCommand();
        QProcess process;
        process.setProgram(command.program);
        process.setArguments(command.arguments);
        // The child gets an empty standard input, so it cannot sit waiting for typed text.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
        // Starting and finishing share one limit: if it were 5 s and the start took 2 s, 3 s would
        // remain for the query to finish.
        const QDeadlineTimer deadline(timing().dnsServersQuery);
        auto coProcess = qCoro(process);
        if (!co_await coProcess.start(QIODevice::ReadOnly, timing().dnsServersQuery)) co_return QStringList();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
        if (!co_await coProcess.waitForFinished(std::max(left, std::chrono::milliseconds(1)))) {
            process.kill();
            // Blocks this thread for at most a second so that the killed process can end before
            // the QProcess object is destroyed.
            process.waitForFinished(1000);
            co_return QStringList();
        }
        co_return parseDnsAddresses(QString::fromLocal8Bit(process.readAllStandardOutput()));
#else
        co_return resolverConfigDnsServers(readTextFile(QStringLiteral("/etc/resolv.conf")),
                                           readTextFile(QStringLiteral("/run/systemd/resolve/resolv.conf")));
#endif
    } catch (...) {
        co_return QStringList();
    }
}

bool usableNativeIpv6(const QHostAddress& address) {
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    if (address.isLoopback() || address.isLinkLocal() || address.isMulticast() || allZero(address)) return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // Six bytes are the 48 bits of the prefix: fdfe:dcba:9876:1::5 is refused, while
    // fdfe:dcba:9877::1 is not in the range.
    static constexpr quint8 tunnel[6] = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76};
    return !std::equal(std::begin(tunnel), std::end(tunnel), std::begin(v6.c));
}

bool hasNativeIpv6(const QList<QHostAddress>& addresses) {
    // An empty list gives false here, so networkHasNativeIpv6 has to sort out the unreadable list
    // before it calls this.
    return std::any_of(addresses.begin(), addresses.end(), [](const QHostAddress& a) { return usableNativeIpv6(a); });
}

QList<QHostAddress> interfaceAddresses() {
    QList<QHostAddress> addresses;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) addresses << entry.ip();
    }
    return addresses;
}

QCoro::Task<bool> networkHasNativeIpv6(std::function<QList<QHostAddress>()> readAddresses) {
    // Listing the interfaces is a blocking call into the operating system
    // that can take long on a busy machine: it runs on a pool thread (it
    // touches nothing of the application) and is waited for at most
    // timing().nativeIpv6Check. An empty list means it could not be read
    // (loopback always exists); both count as native IPv6.
    auto future = QtConcurrent::run(std::move(readAddresses));
    QFutureWatcher<QList<QHostAddress>> watcher;
    watcher.setFuture(future);
    bool done = future.isFinished();
    if (!done) {
        // The wait is made only when it is awaited: a signal wait that is
        // never awaited stays suspended and is never freed. The watcher's
        // signal comes through the event loop, so it cannot pass before
        // the wait is connected; a missed one would still end at the limit.
        const auto signalled = co_await qCoro(&watcher, &QFutureWatcherBase::finished, timing().nativeIpv6Check);
        // The future is asked once more, since the result may be ready although the wait ran out
        // before the signal was delivered.
        done = static_cast<bool>(signalled) || future.isFinished();
    }
    // After a timeout the reader runs on in its pool thread and its result is dropped. A reader
    // that ended without a result, for example by throwing, is caught here by the count of 0.
    if (!done || !future.isValid() || future.resultCount() == 0) co_return true;
    QList<QHostAddress> addresses;
    try {
        addresses = future.result();
    } catch (...) {
        co_return true;
    }
    if (addresses.isEmpty()) co_return true;
    co_return hasNativeIpv6(addresses);
}

QCoro::Task<bool> networkHasNativeIpv6() { return networkHasNativeIpv6(&interfaceAddresses); }

}  // namespace quorvel
