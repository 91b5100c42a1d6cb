// Nothing leaves past the tunnel while the VPN is wanted. A request goes to
// the lab's site every 100 ms, with no proxy, from the moment the block
// holds: during an "auto" fallback from a protocol that carries nothing to
// the next one, and while the server's core is killed, noticed, and started
// again until the recovery has connected. The site logs every request with
// the source it saw: the client's own address must never be among them, and
// the requests that went through the tunnel show the server's. The server
// stays away for a few seconds: the recovery goes on in rounds meanwhile.

#include "common/timing.h"
#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

constexpr char kMainServer[] = "198.18.2.2";
constexpr char kFallbackServer[] = "198.18.2.4";

// Sends a request every 100 ms while `when` holds, on this thread's event
// loop (which the flow under test runs on too), each on a new connection.
class Requests {
public:
    explicit Requests(std::function<bool()> when) : when_(std::move(when)) {
        network_.setProxy(QNetworkProxy::NoProxy);
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, [this] { send(); });
        timer_.start();
    }
    ~Requests() { stop(); }
    void stop() {
        timer_.stop();
        for (QNetworkReply* reply : network_.findChildren<QNetworkReply*>()) reply->abort();
    }
    int sent() const { return sent_; }
    int failed() const { return failed_; }

private:
    void send() {
        if (!when_()) return;
        QNetworkRequest request(QUrl(QStringLiteral("http://%1/ip?leak=%2").arg(QLatin1String(kTunnelledSite)).arg(++sent_)));
        request.setRawHeader("Connection", "close");
        request.setTransferTimeout(2000);
        QNetworkReply* reply = network_.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
            if (reply->error() != QNetworkReply::NoError) ++failed_;
            reply->deleteLater();
        });
    }

    std::function<bool()> when_;
    QNetworkAccessManager network_;
    QTimer timer_;
    int sent_ = 0;
    int failed_ = 0;
};

// The site's log so far, in lines: the requests of a test are those after.
qsizetype siteLogLines() { return fileLines(labFile(QStringLiteral("http.log"))).size(); }

// The sources the site saw for the requests after that line, by source.
QMap<QString, int> sourcesOfRequests(qsizetype after) {
    QMap<QString, int> out;
    const QStringList lines = fileLines(labFile(QStringLiteral("http.log")));
    for (qsizetype i = after; i < lines.size(); ++i)
        if (lines[i].endsWith(QLatin1String(" GET /ip"))) ++out[lines[i].section(QLatin1Char(' '), 0, 0)];
    return out;
}

TEST(Leaks, NothingLeavesDuringAnAutoFallback) {
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(kFallbackServer), QStringLiteral("auto")));
    const qsizetype logged = siteLogLines();
    Requests requests([&] { return app.engine().protectionHeld(); });
    QElapsedTimer clock;
    clock.start();
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    EXPECT_EQ(app.attemptedProtocols(), (QStringList{"hysteria2", "vless"}));
    // Through the tunnel afterwards.
    waitUntil([] { return false; }, 1s);
    requests.stop();
    const QMap<QString, int> sources = sourcesOfRequests(logged);
    EXPECT_EQ(sources.value(QLatin1String(kClientAddress)), 0) << "requests that left past the tunnel";
    EXPECT_GT(sources.value(QLatin1String(kServerEgress)), 0);
    // How many met the rotation without a tunnel depends on the moment of
    // the 100 ms tick (often one, sometimes none): printed, not checked.
    std::printf("leaks: fallback: %d requests in %lld ms, %d refused by the block, %d through the tunnel, %d past it\n",
                requests.sent(), qint64(clock.elapsed()), requests.failed(), sources.value(QLatin1String(kServerEgress)),
                sources.value(QLatin1String(kClientAddress)));
    runSync(app.controller().toggle());
    EXPECT_FALSE(app.engine().protectionHeld());
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress)) << "the block went with Disconnect";
}

TEST(Leaks, NothingLeavesWhileTheServerIsDownAndTheConnectionRecovers) {
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(kMainServer), QStringLiteral("auto")));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    ASSERT_TRUE(app.engine().protectionHeld()) << app.engine().protectionFailure().toStdString();
    bool lost = false;
    QObject::connect(&app.engine(), &VpnEngine::updated, &app.controller(), [&](const VpnUpdate& update) {
        if (update.phase == VpnPhase::failed && update.recoverable) lost = true;
    });

    const qsizetype logged = siteLogLines();
    Requests requests([] { return true; });
    ASSERT_TRUE(labCommand({QStringLiteral("server-core"), QStringLiteral("stop"), labDir()}));
    const Timing& t = timing();
    ASSERT_TRUE(waitUntil([&] { return lost; }, 2 * t.healthProbe + 4 * t.probeRequest + t.trafficWindow + 60s))
        << "the loss went unnoticed";
    // The recovery tries while the server is away, under the block.
    waitUntil([] { return false; }, 3s);
    ASSERT_TRUE(labCommand({QStringLiteral("server-core"), QStringLiteral("start"), labDir()}));
    EXPECT_TRUE(waitUntil([&] { return app.controller().update().phase == VpnPhase::connected && !app.controller().busy(); }, 90s))
        << app.controller().errorText().toStdString();
    waitUntil([] { return false; }, 1s);
    requests.stop();
    const QMap<QString, int> sources = sourcesOfRequests(logged);
    EXPECT_EQ(sources.value(QLatin1String(kClientAddress)), 0) << "requests that left past the tunnel";
    EXPECT_GT(sources.value(QLatin1String(kServerEgress)), 0);
    std::printf("leaks: recovery: %d requests, %d refused or lost, %d through the tunnel, %d past it\n", requests.sent(),
                requests.failed(), sources.value(QLatin1String(kServerEgress)), sources.value(QLatin1String(kClientAddress)));
    runSync(app.controller().toggle());
}

}  // namespace
