// The DNS probe against a DNS server on 127.0.0.1, and the parsing of the
// network's DNS servers and interface addresses.
#include "common/timing.h"
#include "routing/assets/network_probes.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {

// A DNS server on 127.0.0.1 that answers each query the way a test asks.
class DnsTestServer {
public:
    // Answer and ShortThenAnswer end with a proper answer. The other modes change one property of
    // it, or with Silent send nothing, so a failing case points at a single check in the probe.
    enum class Mode { Answer, ServerFailure, NoAnswers, WrongId, WrongPort, NotAResponse, Silent, ShortThenAnswer };

    // Port 0 lets the system pick free ports. The server has no thread of its own: serve() runs
    // from the event loop, so queries are answered while runSync waits. The lambda holds this, so
    // the object must stay where it was built.
    explicit DnsTestServer(Mode mode) : mode_(mode) {
        EXPECT_TRUE(socket_.bind(QHostAddress::LocalHost, 0));
        EXPECT_TRUE(other_.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&socket_, &QUdpSocket::readyRead, [this] { serve(); });
    }
    quint16 port() const { return socket_.localPort(); }
    const QList<QByteArray>& queries() const { return queries_; }

private:
    // Builds the answer from the query itself, so the identifier and the question match unless a
    // mode changes them. The loop empties the socket because one readyRead may stand for several
    // datagrams.
    void serve() {
        while (socket_.hasPendingDatagrams()) {
            const QNetworkDatagram query = socket_.receiveDatagram();
            // Recorded before the mode is looked at, so a query that gets no answer is counted
            // too.
            queries_ << query.data();
            if (mode_ == Mode::Silent) continue;
            QByteArray answer = query.data();
            answer[2] = char(0x81);  // response, recursion desired
            answer[3] = char(0x80);  // recursion available, response code 0
            // Bytes 6 and 7 hold the answer count, high byte first. The query has zero there, so
            // setting the low byte gives 1.
            answer[7] = 1;           // one answer
            // The answer record: a pointer to the question's name, type A,
            // class IN, a TTL and 4 address bytes.
            answer += QByteArray::fromHex("c00c 0001 0001 0000003c 0004 01020304");
            // 0x82 keeps the recursion bit and sets response code 2. The answer record stays
            // attached, so the code alone must cause the refusal.
            if (mode_ == Mode::ServerFailure) answer[3] = char(0x82);
            if (mode_ == Mode::NoAnswers) answer[7] = 0;
            // XOR with a nonzero constant changes the low identifier byte whatever random value
            // the query carried.
            if (mode_ == Mode::WrongId) answer[1] = char(answer[1] ^ 0x5a);
            if (mode_ == Mode::NotAResponse) answer[2] = char(0x01);
            // With WrongPort the contents are correct and just the source port differs, so the
            // probe has to compare the sender.
            QUdpSocket& from = mode_ == Mode::WrongPort ? other_ : socket_;
            // 11 bytes is one short of the 12-byte DNS header. The proper answer follows at once,
            // so the probe must skip the short datagram and go on listening.
            if (mode_ == Mode::ShortThenAnswer) from.writeDatagram(answer.left(11), query.senderAddress(), quint16(query.senderPort()));
            from.writeDatagram(answer, query.senderAddress(), quint16(query.senderPort()));
        }
    }

    Mode mode_;
    QUdpSocket socket_;
    QUdpSocket other_;
    QList<QByteArray> queries_;
};

class DnsProbeTest : public ::testing::Test {
protected:
    void SetUp() override { test::useFastTiming(); }
};

}  // namespace

TEST_F(DnsProbeTest, CountsOnlyAProperAnswerFromTheServer) {
    using Mode = DnsTestServer::Mode;
    const struct {
        const char* name;
        Mode mode;
        bool answers;
    } cases[] = {
        {"answer", Mode::Answer, true},
        {"short datagram first", Mode::ShortThenAnswer, true},
        {"response code 2", Mode::ServerFailure, false},
        {"zero answers", Mode::NoAnswers, false},
        {"other identifier", Mode::WrongId, false},
        {"other port", Mode::WrongPort, false},
        {"response bit clear", Mode::NotAResponse, false},
        {"silent", Mode::Silent, false},
    };
    // Each case gets its own server, so its list of queries starts empty.
    for (const auto& c : cases) {
        DnsTestServer server(c.mode);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runSync(dnsRespondsOn(QHostAddress::LocalHost, server.port())), c.answers) << c.name;
        // One query is expected in every case, including those that wait out the limit: the probe
        // does not send again.
        ASSERT_EQ(server.queries().size(), 1) << c.name;
        if (!c.answers) {
            // A wrong answer does not end the wait early, silence does not
            // make it longer.
            EXPECT_GE(clock.elapsed(), timing().dnsProbe.count() - 5) << c.name;
        }
        // The extra second leaves room for a busy machine while still catching a wait that does
        // not end.
        EXPECT_LT(clock.elapsed(), timing().dnsProbe.count() + 1000) << c.name;
    }
}

TEST_F(DnsProbeTest, SendsOneStandardQueryWithAFreshIdentifier) {
    DnsTestServer server(DnsTestServer::Mode::Answer);
    ASSERT_TRUE(runSync(dnsRespondsOn(QHostAddress::LocalHost, server.port())));
    ASSERT_TRUE(runSync(dnsRespondsOn(QHostAddress::LocalHost, server.port())));
    ASSERT_EQ(server.queries().size(), 2);
    const QByteArray query = server.queries()[0];
    // Flags 0x0100, one question, no other records, the A record in class IN.
    EXPECT_EQ(query.mid(2, 10).toHex(), QByteArray("01000001000000000000"));
    // The length is given because the text contains zero bytes: 1+3 and 1+9 and 1+3 for the
    // labels, 1 for the end of the name, 4 for type and class make 23. The literal is split before
    // "com" because \x03c would be read as one longer hex escape.
    EXPECT_EQ(query.mid(12), QByteArray("\x03www\x09microsoft\x03" "com\x00\x00\x01\x00\x01", 23));
    // Rebuilds the identifier from its two bytes, for example 0xab and 0xcd to 0xabcd, and
    // compares the whole query. The quint8 casts keep a byte above 0x7f from being extended with
    // its sign.
    EXPECT_EQ(query, dnsQuery(quint16(quint8(query[0]) << 8 | quint8(query[1]))));
    // Two random identifiers agree only once in 65,536 draws.
    EXPECT_NE(query.left(2), server.queries()[1].left(2));
}

TEST_F(DnsProbeTest, RefusesTextsThatAreNotAddresses) {
    // A host name, an address with a port, an octet above 255 and the short form 127.1 must give
    // false, not an error or a name lookup.
    for (const char* text : {"", "dns.example", "1.1.1.1:53", "300.1.1.1", "127.1"}) {
        EXPECT_FALSE(runSync(dnsResponds(QString::fromLatin1(text)))) << text;
    }
}

TEST(DnsAnswer, ChecksHeaderFields) {
    // Identifier abcd, flags 8180, one question, one answer and no other records: exactly the 12
    // header bytes.
    const QByteArray good = QByteArray::fromHex("abcd81800001000100000000");
    EXPECT_TRUE(acceptableDnsAnswer(good, 0xabcd));
    EXPECT_FALSE(acceptableDnsAnswer(good, 0xabce));
    EXPECT_FALSE(acceptableDnsAnswer(good.left(11), 0xabcd));
    EXPECT_FALSE(acceptableDnsAnswer(QByteArray::fromHex("abcd81830001000100000000"), 0xabcd));  // NXDOMAIN
    // 256 is 0x0100, so the low byte of the count is zero. A check of that byte alone would take
    // this for no answers.
    EXPECT_TRUE(acceptableDnsAnswer(QByteArray::fromHex("abcd81800001010000000000"), 0xabcd));   // 256 answers
}

TEST(DnsServers, ParsesCommandOutput) {
    const struct {
        const char* name;
        const char* output;
        QStringList expected;
    } cases[] = {
        {"drops link-local, duplicates and zeros; stops at four",
         "fe80::1\n192.168.1.1\n192.168.1.1\n0.0.0.0\n8.8.4.4\n9.9.9.9\n1.0.0.1\n",
         {"192.168.1.1", "8.8.4.4", "9.9.9.9", "1.0.0.1"}},
        {"nameserver lines", "# comment\nnameserver 10.0.0.2\r\n  nameserver\t2001:DB8::0:1  \nsearch lan\n",
         {"10.0.0.2", "2001:db8::1"}},
        {"resolver listing", "resolver #1\n  nameserver[0] : 192.168.0.1\n  nameserver[1] : fe80::1%en0\n",
         {"192.168.0.1"}},
        {"loopback, multicast and all-zero IPv6", "127.0.0.53\n::1\n224.0.0.1\nff02::1\n::\n", {}},
        {"several on one line", "1.1.1.1 8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
        {"only dotted decimal IPv4", "1.2.3\n0x7f.0.0.1\n010.001.1.1\n256.1.1.1\n", {"10.1.1.1"}},
        {"nothing usable", "Get-NetIPConfiguration : access denied\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDnsAddresses(QString::fromUtf8(c.output)), c.expected) << c.name;
    }
}

TEST(DnsServers, ReadsTheResolverConfiguration) {
    // The second text is ignored while the first yields a usable server, and a commented-out
    // nameserver line does not count.
    EXPECT_EQ(resolverConfigDnsServers("# nameserver 9.9.9.9\nnameserver 192.168.1.1\noptions edns0\n",
                                       "nameserver 1.1.1.1\n"),
              QStringList({"192.168.1.1"}));
    // Only the local stub of systemd-resolved: its upstream servers count.
    EXPECT_EQ(resolverConfigDnsServers("nameserver 127.0.0.53\nsearch lan\n", "nameserver 10.1.1.1\nnameserver fe80::1\n"),
              QStringList({"10.1.1.1"}));
    EXPECT_EQ(resolverConfigDnsServers({}, {}), QStringList());
}

TEST(DnsServers, WindowsQueryIsTheAdapterCommand) {
    // The command is compared word for word, so a change to its filter must be repeated here. It
    // lists the servers of adapters that are up and have a default gateway.
    const ProcessCommand command = windowsDnsServersCommand();
    EXPECT_EQ(command.program, QStringLiteral("powershell.exe"));
    EXPECT_EQ(command.arguments,
              QStringList({"-NoProfile", "-NonInteractive", "-Command",
                           "Get-NetIPConfiguration | Where-Object { $_.NetAdapter.Status -eq 'Up' -and "
                           "($_.IPv4DefaultGateway -or $_.IPv6DefaultGateway) } | ForEach-Object { "
                           "$_.DNSServer.ServerAddresses }"}));
}

TEST(NativeIpv6, CountsOnlyGlobalAddressesOutsideTheTunnel) {
    // The pair 9877 and 9876:ffff shows where the tunnel's range ends: addresses under
    // fdfe:dcba:9876 are refused, the neighbouring prefix is accepted. Other private fd00
    // addresses count as usable.
    const struct {
        const char* address;
        bool usable;
    } cases[] = {
        {"2001:db8::1", true},     {"2a00:1450::1", true},        {"fd00::1", true},
        {"fdfe:dcba:9877::1", true}, {"fdfe:dcba:9876::1", false}, {"fdfe:dcba:9876:ffff::2", false},
        {"fe80::1", false},        {"::1", false},                {"::", false},
        {"ff02::1", false},        {"192.168.1.1", false},        {"127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usableNativeIpv6(QHostAddress(QString::fromLatin1(c.address))), c.usable) << c.address;
    }
    // One usable address is enough; link-local, tunnel and IPv4 addresses add nothing.
    EXPECT_FALSE(hasNativeIpv6({QHostAddress("fe80::1"), QHostAddress("fdfe:dcba:9876::1"), QHostAddress("10.0.0.2")}));
    EXPECT_TRUE(hasNativeIpv6({QHostAddress("fe80::1"), QHostAddress("2001:db8::2")}));
    // Whatever this machine has, the probe answers without failing.
    (void)runSync(networkHasNativeIpv6());
    // The real servers depend on the machine, so just the upper limit of the list is checked.
    EXPECT_LE(runSync(networkDnsServers()).size(), 4);
}

// Listing the interfaces never holds the event loop, and a list that takes
// longer than its limit counts as native IPv6.
TEST(NativeIpv6, SlowInterfaceListIsCappedAndKeepsTheLoopRunning) {
    test::useFastTiming();
    // Makes a lister that blocks its thread for the given time. It holds copies, so it can still
    // finish after the probe has stopped waiting for it.
    const auto slow = [](int ms, QList<QHostAddress> answer) {
        return [ms, answer] {
            QThread::msleep(ms);
            return answer;
        };
    };
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    QElapsedTimer watch;
    watch.start();
    // The list holds nothing but an IPv4 address and would give false, so true can come only from
    // the limit.
    EXPECT_TRUE(runSync(networkHasNativeIpv6(slow(3000, {QHostAddress("10.0.0.2")}))));
    EXPECT_LT(watch.elapsed(), 2000);
    // At 20 ms a tick, five ticks need about 100 ms of a running loop. If msleep blocked the
    // loop's thread, the ticker would stand still.
    EXPECT_GE(ticks, 5) << "the loop ran while the list was read";

    // Within the limit the list decides.
    EXPECT_FALSE(runSync(networkHasNativeIpv6(slow(10, {QHostAddress("10.0.0.2"), QHostAddress("fe80::1")}))));
    EXPECT_TRUE(runSync(networkHasNativeIpv6(slow(10, {QHostAddress("2001:db8::2")}))));
    // An empty list counts as native IPv6, as a timeout does, while a list with unusable addresses
    // alone gives false.
    EXPECT_TRUE(runSync(networkHasNativeIpv6(slow(10, {}))));
}
