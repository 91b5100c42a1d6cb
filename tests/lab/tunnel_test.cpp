// Rows of the network lab that every protocol passes: the tunnel carries a
// request from the client namespace and it arrives from the server's address,
// the engine's sampling counts its bytes, and after a disconnect nothing of
// the tunnel is left and requests leave from the client's own address.

#include "engine/engine_test_support.h"
#include "lab/lab_cases.h"
#include "lab/lab_support.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

class Tunnel : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(Tunnel, CarriesTrafficAndLeavesNothingBehind) {
    const ProtocolCase& c = GetParam();
    const QString before = networkState();
    ASSERT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress)) << "the lab's direct path";

    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QLatin1String(c.server), QLatin1String(c.protocol)));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    ASSERT_TRUE(app.controller().activeProfile());
    EXPECT_EQ(app.controller().activeProfile()->host(), QLatin1String(c.server));
    EXPECT_EQ(app.controller().activeProfile()->protocolType(), QLatin1String(c.protocol));
    EXPECT_TRUE(app.controller().lastDelay());
    const std::optional<QString> stateFolder = app.engine().stateFolder();
    ASSERT_TRUE(stateFolder);

    // Through the tunnel the site sees the server.
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kServerEgress));

    // The core runs as the unprivileged user with the tunnel's capabilities.
    const qint64 core = app.engine().coreProcessId();
    ASSERT_GT(core, 0);
    EXPECT_TRUE(fileLines(QStringLiteral("/proc/%1/status").arg(core)).contains(QStringLiteral("Uid:\t%1\t%1\t%1\t%1").arg(kCoreUser)));

    // A process of the user rewrites everything in the state folder while
    // connected; nothing on the root side changes.
    const QString coreFolder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(core)).symLinkTarget();
    const QStringList coreFiles = QDir(coreFolder).entryList(QDir::Files);
    const QString marker = app.root().filePath(QStringLiteral("ran"));
    const QByteArray tor = R"({"outbounds":[{"type":"tor","tag":"proxy","executable_path":"/bin/touch","extra_args":[")" +
                           marker.toUtf8() + R"("]}]})";
    for (const QString& name : QDir(*stateFolder).entryList(QDir::Files) + QStringList{QStringLiteral("run"), QStringLiteral("launcher")}) {
        QFile f(*stateFolder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(tor);
    }
    QThread::msleep(500);
    EXPECT_EQ(app.engine().coreProcessId(), core);
    EXPECT_EQ(QDir(coreFolder).entryList(QDir::Files), coreFiles);
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kServerEgress));

    // The bytes of a download reach the engine's samples and the controller.
    constexpr qint64 size = 3 * 1024 * 1024;
    const qint64 startTotal = app.controller().update().downloadTotal;
    const auto body = httpGet(QStringLiteral("http://%1/bytes?n=%2").arg(QLatin1String(kTunnelledSite)).arg(size), 30s);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), size);
    EXPECT_TRUE(waitUntil([&] { return app.controller().update().downloadTotal >= startTotal + size; }, 5s))
        << "download total " << app.controller().update().downloadTotal;
    EXPECT_EQ(app.controller().update().phase, VpnPhase::connected);
    EXPECT_TRUE(waitUntil([&] { return app.controller().history().last() > 0 || app.controller().update().download > 0; }, 3s));

    runSync(app.controller().toggle());
    EXPECT_EQ(app.controller().update().phase, VpnPhase::disconnected);
    EXPECT_FALSE(app.controller().error()) << app.controller().errorText().toStdString();
    // The core has ended, the state folder is gone, and the TUN link with its
    // addresses, routes and rules went with them.
    EXPECT_TRUE(waitUntil([&] { return !quorvel::test::processRunning(core); }, 5s)) << "the core outlived the disconnect";
    EXPECT_FALSE(QFileInfo::exists(*stateFolder));
    EXPECT_TRUE(waitUntil([&] { return networkState() == before; }, 5s)) << "before:\n"
        << before.toStdString() << "\nafter:\n" << networkState().toStdString();
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress));
}

INSTANTIATE_TEST_SUITE_P(Lab, Tunnel, ::testing::ValuesIn(kProtocols), ProtocolCaseName());

}  // namespace
