// The latency check against the core stand-in as a separate process: its own
// core beside any tunnel, the delay of each server through the control API,
// and the core gone with its folder on every way out.

#include "runtime/latency/latency_check.h"

#include "common/bounded_log.h"
#include "common/settings.h"
#include "common/timing.h"
#include "core_standin/standin_support.h"
#include "engine/engine_test_support.h"
#include "runtime/engine/core_support.h"
#include "support/testsupport.h"

#include <QChildEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <memory>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The port goes in without quotes, so 40000 becomes the JSON number 40000 and not a string. The
// parse result is dereferenced unchecked because the text stays valid JSON for every quint16.
Json socksTo(quint16 port) {
    return *tryParseJson(QStringLiteral(R"({"type":"socks","tag":"closed","server":"127.0.0.1","server_port":%1})")
                             .arg(port)
                             .toUtf8());
}

// Calls back for every child object given to the watched object (the
// child is not fully made yet: only its QObject side may be used).
class ChildWatch : public QObject {
public:
    explicit ChildWatch(std::function<void(QObject*)> added) : added_(std::move(added)) {}
    // The event type is checked before the cast, since only child events are QChildEvent objects.
    // Returning false lets the event go on to the watched object, so watching changes nothing
    // about how it is handled.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) added_(static_cast<QChildEvent*>(event)->child());
        return false;
    }

private:
    std::function<void(QObject*)> added_;
};

class LatencyCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        useFastTiming();
        // The copy is taken before the first assertion. GoogleTest calls TearDown even when SetUp
        // stops at a failed assertion, and TearDown would otherwise put back settings that were
        // never saved.
        savedSettings = settings();
        ASSERT_FALSE(testPki().caFile.isEmpty());
        ASSERT_TRUE(root.isValid());
        temp = root.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(temp));
        faults = root.filePath(QStringLiteral("faults.txt"));
        writeFaults(faults, {});
        // Qt takes its temporary path from TMPDIR, so folders made there land in temp, where
        // TearDown can tell a forgotten one by the folder not being empty.
        environment.push_back(std::make_unique<EnvironmentVariable>("TMPDIR", temp.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE", standinPath().toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_FAULTS_FILE", faults.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_CA_FILE", testPki().caFile.toUtf8()));
        target = std::make_unique<TestTarget>(true);
        // The port is known only once the target exists, so the address is built after it. This
        // changes the process-wide settings, hence the saved copy.
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target->port());
        check = std::make_unique<LatencyCheck>();
    }

    void TearDown() override {
        // Destroying the check comes first, so that the two expectations below also cover what its
        // destructor has to end and remove. It may still be null here if SetUp stopped early,
        // which reset() allows.
        check.reset();
        EXPECT_TRUE(waitForNoProcessMentioning(temp, 3s)) << "a latency core outlived the test";
        EXPECT_TRUE(QDir(temp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty()) << "a core folder was left";
        settings() = savedSettings;
        environment.clear();
    }

    // Two servers that answer (a VLESS and an AmneziaWG endpoint, which the
    // stand-in reaches directly) and one behind a closed SOCKS port.
    QList<LatencyTarget> mixedTargets() const {
        const Json amnezia = *tryParseJson(QByteArrayLiteral(
            R"({"type":"amneziawg","tag":"A","server":"127.0.0.1","server_port":51820,"local_address":"10.8.0.2/32",)"
            R"("private_key":"sFg2gZ3XvVwE4uN2VKv2Lx8oY6cO2bZVq3f6Q2Z7Zm0=",)"
            R"("peer_public_key":"Xh1y9iT0W6qzKQk1i0r0Q0b3n9yq3m0bX0dZ0c3n9y0=",)"
            R"("obfuscation":{"jc":4,"jmin":40,"jmax":70,"s1":0,"s2":0,"h1":1,"h2":2,"h3":3,"h4":4}})"));
        // The failing server stands between the two that answer, on a port picked because it is
        // free, so a connection to it finds no listener.
        return {LatencyTarget{QStringLiteral("vless"), vlessProfile().outbound()},
                LatencyTarget{QStringLiteral("closed"), socksTo(freePort())},
                LatencyTarget{QStringLiteral("amnezia"), amnezia}};
    }

    // Members are destroyed in reverse order of declaration: the folder is declared first so that
    // the check, the target and the environment guards are gone before it is deleted.
    QTemporaryDir root;
    QString temp;
    QString faults;
    Settings savedSettings;
    std::vector<std::unique_ptr<EnvironmentVariable>> environment;
    std::unique_ptr<TestTarget> target;
    std::unique_ptr<LatencyCheck> check;
};

}  // namespace

TEST_F(LatencyCheckTest, MeasuresEachServerAndMarksTheOneThatFails) {
    int changes = 0;
    QObject::connect(check.get(), &LatencyCheck::changed, [&] { ++changes; });
    runSync(check->run(mixedTargets()));
    // The message dereferences the error, which is sound because GoogleTest evaluates it only when
    // the expectation fails, that is, when there is an error.
    EXPECT_FALSE(check->error()) << check->error()->toStdString();
    EXPECT_FALSE(check->running());
    const auto& results = check->results();
    // The size has to be checked first: value() gives an empty optional both for a server that was
    // tested and failed and for a name that is not in the results at all.
    ASSERT_EQ(results.size(), 3);
    ASSERT_TRUE(results.value(QStringLiteral("vless")).has_value());
    EXPECT_GE(*results.value(QStringLiteral("vless")), 1);
    EXPECT_TRUE(results.value(QStringLiteral("amnezia")).has_value());
    EXPECT_FALSE(results.value(QStringLiteral("closed")).has_value());
    // Both servers that answer lead to the same target, one HEAD request each; the closed one
    // never gets that far, so a third request would mean a repeated or misrouted test.
    EXPECT_EQ(target->methods.count("HEAD"), 2);
    EXPECT_GE(changes, 4);  // started, three results, ended
    EXPECT_EQ(check->coreProcessId(), 0);
    EXPECT_TRUE(check->coreFolder().isEmpty());
}

TEST_F(LatencyCheckTest, EightTestsRunAtOnceAndNoMore) {
    // The core holds every delay request for a second and counts how many it
    // serves at once; sixteen servers fill the cap twice over.
    const QString peak = root.filePath(QStringLiteral("delay-peak.txt"));
    writeFaults(faults, {{"QUORVEL_CORE_PROBE_DELAY_MS", "1000"}, {"QUORVEL_CORE_DELAY_PEAK_FILE", peak.toUtf8()}});
    // The limit for one probe must lie well above the second for which each answer is held back,
    // or the tests would time out instead of being counted.
    timing().latencyProbe = 5s;
    QList<LatencyTarget> targets;
    // The names s0 to s15 differ because results are kept by name; sixteen targets with one name
    // would leave a single entry. The outbound itself may be the same for all.
    for (int i = 0; i < 16; ++i) targets.append({QStringLiteral("s%1").arg(i), vlessProfile().outbound()});
    runSync(check->run(targets));
    EXPECT_EQ(check->results().size(), 16);
    for (const auto& delay : check->results()) EXPECT_TRUE(delay.has_value());
    QFile file(peak);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the core served no delay request";
    // Equality checks both directions: a smaller peak would mean that the tests do not fill the
    // cap, a larger one that the cap does not hold. An unreadable number gives 0 and fails too.
    EXPECT_EQ(file.readAll().toInt(), 8);
}

TEST_F(LatencyCheckTest, CancelKillsTheCoreAndKeepsWhatWasMeasured) {
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "hang"}});
    // The task is kept instead of awaited, so the test can act while the check is under way; it is
    // awaited after the cancel.
    QCoro::Task<void> running = check->run(mixedTargets());
    ASSERT_TRUE(waitUntil([&] { return check->coreProcessId() != 0; }, 5s));
    // The folder's path is copied now because coreFolder() is empty once a check has ended, and
    // the expectations below still need it.
    const QString folder = check->coreFolder();
    ASSERT_TRUE(QDir(folder).exists());
    ASSERT_TRUE(waitUntil([&] { return !processesMentioning(folder).isEmpty(); }, 5s));
    waitUntil([] { return false; }, 300ms);  // the tests are in flight
    check->cancel();
    runSync(std::move(running));
    EXPECT_FALSE(check->running());
    EXPECT_FALSE(check->error());
    // No delay request was answered, so there is nothing to keep: a server whose test was cut
    // short gets no entry, not even a failed one.
    EXPECT_TRUE(check->results().isEmpty());
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_TRUE(waitForNoProcessMentioning(folder, 2s));
}

// A core that writes far more than the cap (here 3.5 MB of error lines
// before it starts): its log in the check's folder is rotated and neither
// file passes the cap.
TEST_F(LatencyCheckTest, TheCoresLogStaysBounded) {
    const QString chatty = root.filePath(QStringLiteral("chatty-core"));
    QFile script(chatty);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "if [ \"$1\" = run ]; then yes 'ERROR outbound/socks[closed]: connection refused' | head -n 70000 >&2; fi\n"
                 "exec '" + standinPath().toUtf8() + "' \"$@\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EnvironmentVariable core("QUORVEL_CORE", chatty.toUtf8());
    // Unanswered probes with a long limit keep the check, and with it the log folder, alive while
    // the output is still being drained.
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "hang"}});
    timing().latencyProbe = 20s;
    QCoro::Task<void> running = check->run(mixedTargets());
    ASSERT_TRUE(waitUntil([&] { return check->coreProcessId() != 0; }, 5s));
    const QString log = check->coreFolder() + QStringLiteral("/core.log");
    qint64 largest = 0;
    const bool rotated = waitUntil([&] {
        // This is a running maximum over every poll: a file that passed the cap for a moment and
        // was then rotated still counts if a poll saw it.
        largest = std::max({largest, QFileInfo(log).size(), QFileInfo(rotatedLogPath(log)).size()});
        // The last line of all has arrived (pieces through the pipe may
        // end inside a line).
        return QFileInfo(rotatedLogPath(log)).size() > 0 && readLogTail(log, 64).endsWith("connection refused\n");
    }, 20s);
    EXPECT_TRUE(rotated) << "core.log holds " << QFileInfo(log).size() << " bytes";
    EXPECT_LE(largest, kCoreLogCap);
    EXPECT_LE(QFileInfo(log).size(), kCoreLogCap);
    // Together the two files hold more than one cap, which shows that the older output was moved
    // aside and not simply cut off.
    EXPECT_GT(QFileInfo(log).size() + QFileInfo(rotatedLogPath(log)).size(), kCoreLogCap);
    check->cancel();
    runSync(std::move(running));
}

TEST_F(LatencyCheckTest, TheWholeCheckEndsAtItsTimeLimit) {
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "hang"}});
    // The limit of the whole check (1.5 s) lies far below that of a single probe (20 s), so the
    // hanging probes cannot be what ends it. The 10 s bound below sits between the two and leaves
    // room for a slow machine.
    timing().latencyCheck = 1500ms;
    timing().latencyProbe = 20s;
    QElapsedTimer clock;
    clock.start();
    runSync(check->run(mixedTargets()));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_FALSE(check->running());
    // Running out of time is a normal end, not an error: the servers simply have no delay.
    EXPECT_FALSE(check->error());
    EXPECT_EQ(check->coreProcessId(), 0);
}

TEST_F(LatencyCheckTest, ASecondRunStartsOverAndAClearForgetsTheResults) {
    writeFaults(faults, {{"QUORVEL_CORE_PROBE_DELAY_MS", "500"}});
    QCoro::Task<void> first = check->run(mixedTargets());
    ASSERT_TRUE(waitUntil([&] { return check->coreProcessId() != 0; }, 5s));
    const qint64 firstCore = check->coreProcessId();
    // The first core was started with answers half a second late, which keeps its check busy; the
    // faults are emptied before the second run so that it need not wait as well.
    writeFaults(faults, {});
    QCoro::Task<void> second = check->run({LatencyTarget{QStringLiteral("only"), vlessProfile().outbound()}});
    // Both tasks are awaited: the run that was replaced has to finish too, and a caller still
    // waiting for it must not hang.
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_FALSE(processRunning(firstCore));
    // The three names of the first run must not show up here, neither from before the restart nor
    // from answers that come late.
    EXPECT_EQ(check->results().keys(), QStringList{QStringLiteral("only")});
    check->clear();
    EXPECT_TRUE(check->results().isEmpty());
}

TEST_F(LatencyCheckTest, ACoreThatCannotServeIsReportedInTheUsersWords) {
    struct Case {
        const char* name;
        QList<QPair<QByteArray, QByteArray>> env;
        QString message;
    };
    const QList<Case> cases{
        {"start fails", {{"QUORVEL_CORE_START_FAIL", "bind: address already in use"}}, LatencyCheck::failedMessage()},
        {"core dies", {{"QUORVEL_CORE_EXIT_AFTER", "0.2"}, {"QUORVEL_CORE_PROBE", "hang"}}, LatencyCheck::failedMessage()},
        {"api never answers", {{"QUORVEL_CORE_API", "off"}}, LatencyCheck::failedMessage()},
        {"version does not run", {{"QUORVEL_CORE_VERSION_EXIT", "3"}}, coreUnusableMessage()},
        {"wrong version", {{"QUORVEL_CORE_VERSION", "1.12.0"}}, coreVersionMessage()},
    };
    // One case has a core whose API never answers; this limit decides how long the check waits for
    // it.
    timing().latencyCoreReady = 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards live for one round of the loop, so a fault of one case does not reach the
        // next. The check object is shared by all cases, so each run must also replace the error
        // of the one before.
        std::vector<std::unique_ptr<EnvironmentVariable>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<EnvironmentVariable>(name.constData(), value));
        runSync(check->run(mixedTargets()));
        ASSERT_TRUE(check->error());
        EXPECT_EQ(*check->error(), c.message);
        EXPECT_FALSE(check->running());
        EXPECT_EQ(check->coreProcessId(), 0);
    }
    // A core that answers its version check and then cannot be started:
    // the check ends inside the process's start-up failure.
    const QString vanishing = root.filePath(QStringLiteral("vanishing-core"));
    QFile script(vanishing);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nchmod a-x \"$0\"\nexec '" + standinPath().toUtf8() + "' \"$@\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        EnvironmentVariable core("QUORVEL_CORE", vanishing.toUtf8());
        // The order in which the failure is reported and the process object
        // goes: Qt still uses the process after its error signal returns,
        // so it must not go inside it, before the report.
        QStringList order;
        ChildWatch watch([&order](QObject* child) {
            QObject::connect(child, &QObject::destroyed, [&order] { order << QStringLiteral("gone"); });
        });
        // The filter has to be in place before run(), since a child is announced only at the
        // moment it is added.
        check->installEventFilter(&watch);
        // The connection is kept so that it can be cut at the end of the block: the check lives on
        // and signals again in the last run, when the list captured by reference no longer exists.
        const auto reported = QObject::connect(check.get(), &LatencyCheck::changed, [&] {
            if (check->error()) order << QStringLiteral("reported");
        });
        runSync(check->run(mixedTargets()));
        ASSERT_TRUE(check->error());
        EXPECT_EQ(*check->error(), LatencyCheck::failedMessage());
        EXPECT_FALSE(QFileInfo(vanishing).isExecutable()) << "the version check ran the script";
        EXPECT_EQ(check->coreProcessId(), 0);
        // The process object may go only after the check has ended, so its end is waited for and
        // not expected at once.
        EXPECT_TRUE(waitUntil([&] { return order.contains(QStringLiteral("gone")); }, 2s));
        EXPECT_EQ(order.value(0), QStringLiteral("reported")) << order.join(QLatin1Char(' ')).toStdString();
        QObject::disconnect(reported);
        check->removeEventFilter(&watch);
    }
    // Without a core at all.
    EnvironmentVariable missing("QUORVEL_CORE", root.filePath(QStringLiteral("none")).toUtf8());
    // The search may look into the working folder as well, so the test moves to one without a
    // core. The old folder is put back before the assertion, which could leave the test early.
    const QString current = QDir::currentPath();
    QDir::setCurrent(root.path());
    runSync(check->run(mixedTargets()));
    QDir::setCurrent(current);
    ASSERT_TRUE(check->error());
    EXPECT_EQ(*check->error(), coreMissingMessage());
}
