// Health and recovery in the lab: the server namespace's core is killed while
// connected; the engine's health checks notice the loss within their (shrunk)
// limits, and the controller's recovery connects again on the same protocol
// once the server is back.

#include "common/timing.h"
#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

constexpr char kMainServer[] = "198.18.2.2";

TEST(Recovery, ALostServerIsNoticedAndTheConnectionComesBack) {
    std::optional<VpnUpdate> lost;  // outlives the application, which reports until its end
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(kMainServer), QStringLiteral("auto")));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    const QString lostProtocol = app.controller().activeProfile()->protocolType();

    QObject::connect(&app.engine(), &VpnEngine::updated, &app.controller(), [&](const VpnUpdate& update) {
        if (update.phase == VpnPhase::failed && update.recoverable && !lost) lost = update;
    });
    // The server goes away just after a probe passed through it (the lab's
    // site logs the probe's request; the pause lets its answer get back, so
    // that the stop does not cut that probe), and the next two probes fail.
    const auto probesSeen = [] {
        return fileLines(labFile(QStringLiteral("http.log"))).filter(QStringLiteral(" /generate_204")).size();
    };
    const qsizetype probesBefore = probesSeen();
    const Timing& t = timing();
    ASSERT_TRUE(waitUntil([&] { return probesSeen() > probesBefore; }, 2 * t.healthProbe + t.probeRequest))
        << "no health probe reached the lab's site";
    waitUntil([] { return false; }, 700ms);
    QElapsedTimer clock;
    ASSERT_TRUE(labCommand({QStringLiteral("server-core"), QStringLiteral("stop"), labDir()}));
    clock.start();

    // Two failed probes a probe interval apart (each at most two probe
    // requests), with no traffic in the window before: noticed after the
    // second probe, and not before it (one failed probe is not a loss).
    const auto limit = 2 * t.healthProbe + 4 * t.probeRequest + t.trafficWindow + 3s;
    // The wait only ends a hang; the bounds below are the check.
    ASSERT_TRUE(waitUntil([&] { return lost.has_value(); }, limit + 60s)) << "the loss went unnoticed";
    const qint64 noticed = clock.elapsed();
    EXPECT_TRUE(lost->message && lost->message->startsWith(QLatin1String("VPN-10:"))) << lost->message.value_or("").toStdString();
    EXPECT_LE(noticed, qint64(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    EXPECT_GE(noticed, qint64(std::chrono::duration_cast<std::chrono::milliseconds>(2 * t.healthProbe - 1s).count()))
        << "the loss was reported before a second probe could have failed";

    // The server comes back; the recovery that started with the loss
    // connects again on the protocol that was lost (it worked a moment ago).
    ASSERT_TRUE(labCommand({QStringLiteral("server-core"), QStringLiteral("start"), labDir()}));
    EXPECT_TRUE(waitUntil([&] { return app.controller().update().phase == VpnPhase::connected && !app.controller().busy(); }, 90s))
        << app.controller().errorText().toStdString();
    ASSERT_TRUE(app.controller().activeProfile());
    EXPECT_EQ(app.controller().activeProfile()->protocolType(), lostProtocol);
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kServerEgress));
    runSync(app.controller().toggle());
}

}  // namespace
