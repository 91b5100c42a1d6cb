/*
 * Runs the country detector against a local HTTP server and fixes its order of questions: the
 * trace endpoint first, the country endpoint only if the first gives no usable code, and no result
 * if both fail. A test sets the answer for each path, calls detect(), and compares the code and
 * the request counts. Settings and timing are process-wide, so the fixture saves and restores them
 * around each test. The last test covers the flight object that lets several callers share one
 * running detection.
 */
#include "routing/policy/country_detection_flight.h"
#include "routing/policy/country_detector.h"

#include "common/settings.h"
#include "common/timing.h"
#include "local_http_server.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslSocket>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::HttpAnswer;
using quorvel::test::LocalHttpServer;
using quorvel::test::runSync;

namespace {

class CountryDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::test::useFastTiming();
        // Settings and timing are copied after useFastTiming() has run, so TearDown undoes only
        // what the test itself changes.
        savedSettings_ = settings();
        savedTiming_ = timing();
        settings().traceUrl = server.url("/cdn-cgi/trace");
        settings().countryUrl = server.url("/country");
    }
    void TearDown() override {
        settings() = savedSettings_;
        timing() = savedTiming_;
    }

    void trace(const QByteArray& body) { server.answer("/cdn-cgi/trace", HttpAnswer(200, body)); }
    void country(const QByteArray& body) { server.answer("/country", HttpAnswer(200, body)); }
    // Each call uses a new detector and waits for its result. The client count is checked every
    // time, so a detection that leaves a connection client open fails in whichever test it
    // happens.
    std::optional<QString> detect() {
        NetworkCountryDetector detector;
        auto result = runSync(detector.detect());
        EXPECT_EQ(detector.openClientCount(), 0);
        return result;
    }
    // The counts add up over one test, whose fixture has its own server. A path that was not
    // requested reads as zero.
    int traceRequests() { return server.requests.value("/cdn-cgi/trace"); }
    int countryRequests() { return server.requests.value("/country"); }

    LocalHttpServer server;

private:
    Settings savedSettings_;
    Timing savedTiming_;
};

const QByteArray kTrace = "fl=123f45\nh=www.example.net\nip=203.0.113.9\nts=1700000000.123\nvisit_scheme=https\n"
                          "uag=Mozilla/5.0\ncolo=FRA\nsliver=none\nhttp=http/2\nloc=DE\ntls=TLSv1.3\nsni=plaintext\n"
                          "warp=off\ngateway=off\n";

TEST_F(CountryDetectorTest, FindsTheLocationLineAmongOtherLines) {
    trace(kTrace);
    // The country endpoint would give a different code, so the result shows which endpoint was
    // used. The zero count below shows that the second is not asked once the first has answered.
    country("FR");
    EXPECT_EQ(detect(), QStringLiteral("DE"));
    EXPECT_EQ(traceRequests(), 1);
    EXPECT_EQ(countryRequests(), 0);
}

TEST_F(CountryDetectorTest, TraceAnswersWithoutAUsableCodeFallThroughToTheCountryEndpoint) {
    const QList<QByteArray> traces = {
        "ip=203.0.113.9\nloc=de\nwarp=off\n",  // lower case does not match
        "ip=203.0.113.9\nloc=XK\nwarp=off\n",  // not a routing country
        "loc=XK\nloc=DE\n",                    // only the first matching line counts
        "ip=203.0.113.9\nloc=DEU\n",
        "ip=203.0.113.9\n loc=DE\n",
        "DE",
        "",
        "loc=D\xff\n",                         // not UTF-8
    };
    for (const QByteArray& body : traces) {
        SCOPED_TRACE(body.toStdString());
        trace(body);
        // FR occurs in none of the trace bodies, so it can only come from here. The line break at
        // the end is trimmed before the code is looked up.
        country("FR\n");
        EXPECT_EQ(detect(), QStringLiteral("FR"));
    }
}

TEST_F(CountryDetectorTest, TraceLinesMayEndWithCarriageReturns) {
    trace("ip=203.0.113.9\r\nloc=NL\r\nwarp=off\r\n");
    EXPECT_EQ(detect(), QStringLiteral("NL"));
}

TEST_F(CountryDetectorTest, CountryAnswerMustBeExactlyATableCode) {
    // The failing trace answer carries a valid line on purpose of the check: if its body were read
    // in spite of status 500, every row below would give DE.
    server.answer("/cdn-cgi/trace", HttpAnswer(500, "loc=DE\n"));
    // White space around the code is dropped, as in the JP row, but not inside it, as "D E" shows,
    // and lower case is not converted.
    const QList<std::pair<QByteArray, std::optional<QString>>> cases = {
        {"DE", QStringLiteral("DE")},
        {"  JP\r\n", QStringLiteral("JP")},
        {"de", std::nullopt},
        {"XK", std::nullopt},
        {"DEU", std::nullopt},
        {"loc=DE", std::nullopt},
        {"D E", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body.toStdString());
        country(body);
        EXPECT_EQ(detect(), expected);
    }
}

TEST_F(CountryDetectorTest, StatusesOtherThan200AndRedirectsFail) {
    // The redirect leads to a page that would give DE, so following it would show both in the
    // result and in the count for /moved. The 203 answer shows that another success status is
    // refused even with a valid code in its body.
    server.answer("/cdn-cgi/trace", HttpAnswer(302, "", {{"Location", server.url("/moved").toUtf8()}}));
    server.answer("/moved", HttpAnswer(200, "loc=DE\n"));
    server.answer("/country", HttpAnswer(203, "FR"));
    EXPECT_EQ(detect(), std::nullopt);
    EXPECT_EQ(server.requests.value("/moved"), 0);
    EXPECT_EQ(traceRequests(), 1);
    EXPECT_EQ(countryRequests(), 1);
}

TEST_F(CountryDetectorTest, AnswersOverTheSizeLimitFail) {
    // Exactly at the limit is still read.
    QByteArray atLimit = "loc=SE\n";
    // The location line takes 7 bytes and the filler the rest, so the body is exactly
    // kMaxCountryResponse bytes long.
    atLimit += QByteArray(kMaxCountryResponse - atLimit.size(), 'x');
    trace(atLimit);
    country("FR");
    EXPECT_EQ(detect(), QStringLiteral("SE"));

    // One byte more fails that endpoint, whether the length is announced or
    // the body simply runs on until the connection closes.
    trace(atLimit + "x");
    // The location line is still at the very start of the body, so the FR result means that an
    // oversized answer is dropped whole and not read up to the limit.
    EXPECT_EQ(detect(), QStringLiteral("FR"));
    server.answer("/cdn-cgi/trace", HttpAnswer::untilClose("loc=SE\n" + QByteArray(200000, 'x')));
    EXPECT_EQ(detect(), QStringLiteral("FR"));

    // Trimmed, this body would be a valid FR. It is two bytes over the limit, so its size alone is
    // the reason for the empty result.
    country("FR" + QByteArray(kMaxCountryResponse, ' '));
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(CountryDetectorTest, SlowAnswersFailAtTheExchangeLimit) {
    // The local server accepts the connection at once, so the 200 ms connect limit is met and the
    // 300 ms exchange limit ends the wait.
    timing().countryExchange = 300ms;
    timing().countryConnect = 200ms;
    server.answer("/cdn-cgi/trace", HttpAnswer::never());
    country("FR");
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(detect(), QStringLiteral("FR"));
    // The bound is 50 ms under the limit to leave room for timer inaccuracy.
    EXPECT_GE(elapsed.elapsed(), 250);

    server.answer("/country", HttpAnswer::never());
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(CountryDetectorTest, UnreachableAndMalformedEndpointsGiveNone) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    // Closing the listener leaves a port number that nothing is expected to listen on, so a
    // connection to it is refused.
    closed.close();
    settings().traceUrl = QStringLiteral("http://127.0.0.1:%1/cdn-cgi/trace").arg(port);
    settings().countryUrl = QStringLiteral("not a url");
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(CountryDetectorTest, ConnectionThatNeverCompletesFailsAtTheConnectLimit) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
    // A TCP listener that never answers the TLS handshake: the connection is
    // never usable, so only the connect limit ends the attempt.
    timing().countryConnect = 150ms;
    // The exchange limit is far above the 5 seconds allowed below, so it can't be what ends the
    // attempts. Two connect limits of 150 ms take about 300 ms in all.
    timing().countryExchange = 10s;
        QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
    settings().traceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(mute.serverPort());
    settings().countryUrl = QStringLiteral("https://127.0.0.1:%1/country").arg(mute.serverPort());
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(detect(), std::nullopt);
    EXPECT_LT(elapsed.elapsed(), 5000);
}

TEST_F(CountryDetectorTest, EachEndpointGetsItsOwnConnection) {
    trace("loc=de\n");
    country("FR");
    EXPECT_EQ(detect(), QStringLiteral("FR"));
    EXPECT_EQ(server.connections, 2);
    // One detector is used twice here. Each run asks both endpoints on new connections, so 2 + 2 +
    // 2 makes 6; reusing a connection to the same host would give fewer.
    NetworkCountryDetector detector;
    EXPECT_EQ(runSync(detector.detect()), QStringLiteral("FR"));
    EXPECT_EQ(runSync(detector.detect()), QStringLiteral("FR"));
    EXPECT_EQ(server.connections, 6);
}

// Qt never sends requests for loopback names and addresses through a proxy,
// so the proxy tests name the local server 0.0.0.0, which Linux connects to
// the loopback interface but Qt does not treat as local.
const QString kUnspecifiedHost = QStringLiteral("0.0.0.0");

// Counts the connections a proxy receives and refuses every request.
struct ProxyTrap {
    // Port 0 lets the system choose a free port, which the tests read back with serverPort(). The
    // accepted sockets belong to the server and go away with it.
    ProxyTrap() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One signal can stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++hits;
                socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            }
        });
    }
    QTcpServer server;
    int hits = 0;
};

TEST_F(CountryDetectorTest, ApplicationProxyIsIgnored) {
    ProxyTrap trap;
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), trap.server.serverPort()));
    // The application proxy is process-wide. A destructor resets it even when an ASSERT below
    // leaves the test early.
    struct Restore {
        ~Restore() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    } restore;

    settings().traceUrl = server.url("/cdn-cgi/trace", kUnspecifiedHost);
    settings().countryUrl = server.url("/country", kUnspecifiedHost);

    // An ordinary client does go through the configured proxy.
    QNetworkAccessManager ordinary;
    QNetworkReply* reply = ordinary.get(QNetworkRequest(QUrl(settings().traceUrl)));
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return reply->isFinished(); }, 5s));
    reply->deleteLater();
    // This control request shows that the trap really catches proxied traffic; without it, an
    // unchanged count after detect() would prove nothing.
    ASSERT_EQ(trap.hits, 1);

    trace(kTrace);
    EXPECT_EQ(detect(), QStringLiteral("DE"));
    EXPECT_EQ(trap.hits, 1);
    EXPECT_EQ(traceRequests(), 1);
}

TEST_F(CountryDetectorTest, SystemProxyFromTheEnvironmentIsIgnored) {
    ProxyTrap trap;
    const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(trap.server.serverPort());
    qputenv("http_proxy", proxy);
    qputenv("https_proxy", proxy);
    // An inherited no_proxy could exempt the local server, and the control request would then miss
    // the trap.
    qunsetenv("no_proxy");
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    struct Restore {
        ~Restore() {
            QNetworkProxyFactory::setUseSystemConfiguration(false);
            qunsetenv("http_proxy");
            qunsetenv("https_proxy");
        }
    } restore;

    settings().traceUrl = server.url("/cdn-cgi/trace", kUnspecifiedHost);
    settings().countryUrl = server.url("/country", kUnspecifiedHost);

    QNetworkAccessManager ordinary;
    QNetworkReply* reply = ordinary.get(QNetworkRequest(QUrl(settings().countryUrl)));
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return reply->isFinished(); }, 5s));
    reply->deleteLater();
    ASSERT_EQ(trap.hits, 1);

    // The trace endpoint fails here so that both requests are made, and neither may reach the
    // proxy.
    server.answer("/cdn-cgi/trace", HttpAnswer(404, ""));
    country("PL");
    EXPECT_EQ(detect(), QStringLiteral("PL"));
    EXPECT_EQ(trap.hits, 1);
}

TEST_F(CountryDetectorTest, CallsArrivingDuringADetectionShareIt) {
    trace(kTrace);
    // Declared before the flight, so it is destroyed after it and outlives any detection the
    // flight still holds.
    NetworkCountryDetector detector;
    CountryDetectionFlight flight;
    int started = 0;
    // Counts how often the flight really starts a detection. While one is running, a further
    // join() must not call this.
    auto start = [&] {
        ++started;
        return detector.detect();
    };
    auto first = flight.join(start);
    EXPECT_TRUE(flight.running());
    auto second = flight.join(start);
    // wait() takes no start function: it only attaches to the detection already running.
    auto third = flight.wait();
    EXPECT_EQ(runSync(std::move(first)), QStringLiteral("DE"));
    EXPECT_EQ(runSync(std::move(second)), QStringLiteral("DE"));
    EXPECT_EQ(runSync(std::move(third)), QStringLiteral("DE"));
    EXPECT_FALSE(flight.running());
    EXPECT_EQ(started, 1);
    EXPECT_EQ(traceRequests(), 1);

    // Once it has ended, the next call starts a new detection.
    EXPECT_EQ(runSync(flight.join(start)), QStringLiteral("DE"));
    EXPECT_EQ(started, 2);
    EXPECT_EQ(traceRequests(), 2);
}

}  // namespace
