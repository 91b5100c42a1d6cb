// The root helper when its application or the helper itself dies while the
// tunnel is up: the core goes, and the TUN link with its routes and rules
// with it, within a second. The helper is started the way the application
// starts it, its input a pipe; the pipe's writer stands in for the
// application and is the process that gets killed.

#include "engine/engine_test_support.h"
#include "lab/lab_support.h"
#include "runtime/helper/helper_wire.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::processRunning;
using quorvel::test::processesMentioning;
using quorvel::test::waitUntil;

namespace {

class HelperLab : public ::testing::Test {
protected:
    // The document the engine sends for the first lab server (full
    // tunnel): taken from a real connect, which is then ended.
    void SetUp() override {
        ASSERT_TRUE(insideLab()) << "run through tests/lab/lab.sh";
        before_ = networkState();
        LabApp app;
        ASSERT_NO_FATAL_FAILURE(app.start());
        ASSERT_TRUE(app.choose(QStringLiteral("198.18.2.2"), QStringLiteral("vless")));
        quorvel::test::runSync(app.controller().toggle());
        ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
        QFile config(*app.engine().stateFolder() + QStringLiteral("/config.json"));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly));
        document_ = helper::Message::parse(config.readAll().toStdString());
        quorvel::test::runSync(app.controller().toggle());
    }

    // Each test counts the cores: none of an earlier application or test
    // may still be on its way out (a loaded machine takes its time).
    void TearDown() override {
        EXPECT_TRUE(waitUntil([] { return processesMentioning(QStringLiteral("run -c stdin")).isEmpty(); }, 10s))
            << "a core outlived its test";
    }

    // Starts the helper behind a writer that sends the block request (as
    // the engine does before the first core) and the start request, and
    // then holds the pipe open; returns the writer's process id.
    qint64 startBehindWriter(const QString& folder, bool lockdown = false) {
        EXPECT_TRUE(waitUntil([] { return processesMentioning(QStringLiteral("run -c stdin")).isEmpty(); }, 10s))
            << "a core of an earlier application is still there";
        helper::Message block = helper::Message::object();
        block["op"] = helper::op::block;
        block["local_network"] = true;
        block["lockdown"] = lockdown;
        helper::Message request = helper::Message::object();
        request["op"] = helper::op::start;
        request["document"] = document_;
        request["files"] = helper::Message::object();
        QFile frames(folder + QStringLiteral("/frames.bin"));
        EXPECT_TRUE(frames.open(QIODevice::WriteOnly));
        const std::string frame = helper::encodeFrame(block) + helper::encodeFrame(request);
        frames.write(frame.data(), qint64(frame.size()));
        frames.close();
        QProcess::startDetached(QStringLiteral("/bin/bash"),
                                {QStringLiteral("-c"),
                                 QStringLiteral("{ cat \"$1\"; exec sleep 6061; } | PKEXEC_UID=%1 \"$2\" --core \"$3\" > \"$4\" 2>&1")
                                     .arg(kCoreUser),
                                 QStringLiteral("lab-helper"), frames.fileName(), qEnvironmentVariable("QUORVEL_HELPER"),
                                 QStringLiteral(QUORVEL_LAB_CORE), folder + QStringLiteral("/events.bin")});
        qint64 writer = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const qint64 pid : processesMentioning(QStringLiteral("sleep 6061")))
                    if (fileLines(QStringLiteral("/proc/%1/comm").arg(pid)).value(0) == QLatin1String("sleep")) writer = pid;
                return writer > 0;
            },
            5s));
        // Up when the site sees the server.
        EXPECT_TRUE(waitUntil([&] { return sourceSeenBy(QLatin1String(kTunnelledSite)) == QLatin1String(kServerEgress); }, 20s))
            << "the tunnel did not come up";
        return writer;
    }

    // Sends one request to a helper of its own, which ends when its input
    // does; its events.
    static QByteArray askHelperOnce(const helper::Message& request) {
        QProcess helperProcess;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(kCoreUser));
        helperProcess.setProcessEnvironment(environment);
        helperProcess.start(qEnvironmentVariable("QUORVEL_HELPER"), {QStringLiteral("--core"), QStringLiteral(QUORVEL_LAB_CORE)});
        const std::string frame = helper::encodeFrame(request);
        helperProcess.write(frame.data(), qint64(frame.size()));
        helperProcess.waitForBytesWritten(5000);
        // Its answer comes before its input ends.
        QByteArray events;
        QElapsedTimer clock;
        clock.start();
        while (!events.contains("blocked\"") && !events.contains("block_failed") && !events.contains("refused") &&
               clock.elapsed() < 5000) {
            helperProcess.waitForReadyRead(100);
            events += helperProcess.readAllStandardOutput();
        }
        helperProcess.closeWriteChannel();
        helperProcess.waitForFinished(10000);
        return events + helperProcess.readAllStandardOutput();
    }

    static bool blockTableThere() {
        return commandOutput(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("tables")})
            .contains(QLatin1String("table inet quorvel"));
    }

    QString before_;
    helper::Message document_;
};

TEST_F(HelperLab, AKilledApplicationLeavesNoCoreAndNoRoutes) {
    QTemporaryDir folder;
    const qint64 writer = startBehindWriter(folder.path());
    ASSERT_GT(writer, 0);
    const QList<qint64> cores = processesMentioning(QStringLiteral("run -c stdin"));
    ASSERT_EQ(cores.size(), 1);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(writer), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !processRunning(cores.first()) && networkState() == before_; }, 1s))
        << "after " << clock.elapsed() << " ms:\n" << networkState().toStdString();
    EXPECT_TRUE(waitUntil([&] { return processesMentioning(QStringLiteral("quorvel-helper")).isEmpty(); }, 2s));
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress));
}

// With lockdown the block is meant to outlive the application: the core
// and its routes go, the block stays (nothing gets out past it) until a
// helper is asked to lift it.
TEST_F(HelperLab, ALockdownBlockOutlivesAKilledApplicationUntilLifted) {
    QTemporaryDir folder;
    const qint64 writer = startBehindWriter(folder.path(), true);
    ASSERT_GT(writer, 0);
    ASSERT_TRUE(blockTableThere());
    const QList<qint64> cores = processesMentioning(QStringLiteral("run -c stdin"));
    ASSERT_EQ(cores.size(), 1);
    ::kill(pid_t(writer), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !processRunning(cores.first()) && processesMentioning(QStringLiteral("quorvel-helper")).isEmpty(); }, 2s));
    EXPECT_TRUE(blockTableThere());
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QStringLiteral("(no answer)"));

    helper::Message lift = helper::Message::object();
    lift["op"] = helper::op::unblock;
    const QByteArray events = askHelperOnce(lift);
    EXPECT_TRUE(events.contains("\"unblocked\"")) << events.toStdString();
    EXPECT_FALSE(blockTableThere());
    EXPECT_EQ(networkState(), before_);
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress));
}

TEST_F(HelperLab, AKilledHelperLeavesNoCoreAndNoRoutes) {
    QTemporaryDir folder;
    const qint64 writer = startBehindWriter(folder.path());
    ASSERT_GT(writer, 0);
    const QList<qint64> cores = processesMentioning(QStringLiteral("run -c stdin"));
    ASSERT_EQ(cores.size(), 1);
    const QList<qint64> helpers = processesMentioning(qEnvironmentVariable("QUORVEL_HELPER") + QStringLiteral(" --core"));
    ASSERT_FALSE(helpers.isEmpty());
    for (const qint64 pid : helpers) ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !processRunning(cores.first()) && networkState() == before_; }, 1s))
        << networkState().toStdString();
    ::kill(pid_t(writer), SIGKILL);
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kClientAddress));
}

}  // namespace
