// The POSIX launcher run for real (this machine runs as root, so it starts
// directly; the elevated route goes through a stand-in elevation program).

#include "engine/engine_test_support.h"
#include "runtime/launcher/launcher_files.h"
#include "runtime/launcher/launcher_start.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The fake core writes its arguments, one a line, next to the configuration
// it was given, then runs until SIGTERM.
constexpr char kFakeCore[] = R"(config=$3
printf '%s\n' "$@" > "${config%/*}/core-arguments.txt"
echo "fake core started"
trap 'echo "fake core stopped"; exit 0' TERM
while :; do sleep 0.02; done
)";

// The tests steer the launcher only through files, as the application does: "run" asks for a core,
// removing it stops the core, "stop" ends the launcher. The answers are read from the status and
// log files. Each test adjusts the setup, writes its files and calls start().
class LauncherProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        // Spaces, single quotes, a double quote, shell syntax and non-Latin letters.
        base = root.filePath(QStringLiteral("it's a \"тест\" $(echo no) folder"));
        // A shell that evaluated this path again would turn $(echo no) into "no" and split at the
        // spaces, so the launcher would look in a folder that does not exist.
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/state ‘x’")));
        files.folder = base + QStringLiteral("/state ‘x’");
        setup.stateFolder = files.folder;
        setup.corePath = base + QStringLiteral("/ядро 'core'");
        // The launcher watches the test program itself, which outlives it, so it ends for this
        // reason only in the tests that put another process here.
        setup.applicationPid = QCoreApplication::applicationPid();
        // A poll every 20 ms gives the launcher about 150 looks at its files within the 3 s that
        // the tests usually wait.
        setup.poll = 20ms;
        writeScript(setup.corePath, kFakeCore);
    }

    void TearDown() override {
        // Any earlier "stop", which may be of any kind, is removed and a new one written, so the
        // launcher can end its core itself. Killing the launcher is the last resort, because the
        // core would then have nobody to stop it.
        QFile::remove(files.stop());
        writeStateFile(files.stop(), "stop");
        if (launcher.state() != QProcess::NotRunning && !launcher.waitForFinished(3000)) launcher.kill();
        launcher.waitForFinished(1000);
        if (watched.state() != QProcess::NotRunning) {
            watched.kill();
            watched.waitForFinished(1000);
        }
        // Core, state folder and scripts lie below this root, so one search for its path finds
        // launchers as well as cores.
        EXPECT_TRUE(waitForNoProcessMentioning(root.path(), 3s)) << "a launcher or core outlived the test";
    }

    void start(const LauncherStartOptions& options = {}) {
        LauncherStartOptions chosen = options;
        // Left to itself the launcher might ask for elevation when the tests do not run as root;
        // "automatic" therefore becomes "direct" here, while an explicit choice passes unchanged.
        if (options.elevation == LauncherElevation::automatic) chosen.elevation = LauncherElevation::direct;
        // The command is built from the setup at this point: a test that changes the core path or
        // the process id must do so before start().
        startLauncherProcess(launcher, launcherCommand(setup, chosen));
        // A failed assertion here leaves only start(), not the test that called it; the test then
        // fails at its next wait.
        ASSERT_TRUE(launcher.waitForStarted(3000));
    }

    QString status() const { return readLauncherStatus(files); }
    // This sees only what the file holds at the moment of a poll, so a word that is soon
    // overwritten can be missed. The tests wait for states that last until they do something.
    bool waitForStatus(const char* word) {
        return waitUntil([&] { return status() == QLatin1String(word); }, 3s);
    }

    QTemporaryDir root;
    QString base;
    LauncherFiles files;
    LauncherSetup setup;
    QProcess launcher;
    // Stands for the application in the tests that let it end; the launcher is given its process
    // id.
    QProcess watched;
};

}  // namespace

TEST_F(LauncherProcessTest, RunsTheCoreWithUnchangedPathsPausesAndStops) {
    start();
    ASSERT_TRUE(waitForStatus("starting"));
    // The search is for the path followed by " run", the way a core is called, so a command line
    // that merely names the core does not count.
    EXPECT_TRUE(processesMentioning(setup.corePath + QStringLiteral(" run")).isEmpty()) << "no core before \"run\"";

    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    ASSERT_TRUE(waitForStatus("core-started"));
    // The fake core writes its arguments as it starts: read until complete.
    const QString expected = QStringLiteral("run\n-c\n") + files.config() + QLatin1Char('\n');
    QString written;
    waitUntil(
        [&] {
            // The file may be missing or half written when it is read; either gives a text unlike
            // the expected one and another try.
            QFile arguments(files.path("core-arguments.txt"));
            written = arguments.open(QIODevice::ReadOnly) ? QString::fromUtf8(arguments.readAll()) : QString();
            return written == expected;
        },
        3s);
    // The outcome of the wait is not checked, because this comparison also fails after a timeout
    // and shows what was really written.
    EXPECT_EQ(written, expected);
    ASSERT_TRUE(waitUntil([&] { return readStateFileTail(files.coreLog()).contains(QStringLiteral("fake core started")); }, 3s));

    // A rotation: "run" removed → the core is stopped, the launcher stays.
    QFile::remove(files.run());
    ASSERT_TRUE(waitForStatus("paused"));
    // The configuration's path tells the core from the launcher, which is still running here and
    // must not match.
    EXPECT_TRUE(waitForNoProcessMentioning(files.config(), 3s));
    // The line comes from the script's TERM trap, so it proves that the core was asked to end;
    // SIGKILL would have left no line.
    EXPECT_TRUE(readStateFileTail(files.coreLog()).contains(QStringLiteral("fake core stopped")));
    EXPECT_EQ(launcher.state(), QProcess::Running);

    // The next "run" starts a core again without a new launcher.
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    ASSERT_TRUE(waitForStatus("core-started"));
    // "run" is still there when "stop" arrives: the launcher has to end the core, report the pause
    // and remove "run" itself, as the expectations below check.
    ASSERT_TRUE(writeStateFile(files.stop(), "stop"));
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_EQ(status(), QStringLiteral("paused"));
    EXPECT_FALSE(QFile::exists(files.run()));
    EXPECT_TRUE(processesMentioning(files.config()).isEmpty());
}

TEST_F(LauncherProcessTest, CoreThatEndsByItselfLeavesItPaused) {
    writeScript(setup.corePath, "echo 'FATAL[0000] start service: boom' >&2\nexit 1\n");
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(waitForStatus("paused"));
    // The test never removes "run", so the launcher must have. If it stayed, it would go on asking
    // for a core that has just failed.
    EXPECT_FALSE(QFile::exists(files.run()));
    EXPECT_TRUE(readStateFileTail(files.coreError()).contains(QStringLiteral("start service: boom")));
    // A core that ends with an error is not a failure of the launcher: it stays for the next
    // "run", unlike with a core that cannot be started at all.
    EXPECT_EQ(launcher.state(), QProcess::Running);
}

TEST_F(LauncherProcessTest, ApplicationGoneStopsTheCoreAndTheLauncher) {
    watched.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(watched.waitForStarted(3000));
    // The process id exists only after the start, and the launcher's command takes it from the
    // setup, hence this order.
    setup.applicationPid = watched.processId();
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(waitForStatus("core-started"));

    watched.kill();
    // Waiting also collects the killed child, so its process id really disappears; the case of a
    // child left uncollected is tested separately.
    ASSERT_TRUE(watched.waitForFinished(3000));
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_EQ(status(), QStringLiteral("paused"));
    EXPECT_TRUE(waitForNoProcessMentioning(files.config(), 2s));
}

TEST_F(LauncherProcessTest, ApplicationIsJudgedByItsStateNotItsName) {
    // A name that looks like the end of another name and a zombie's state
    // letter keeps a running application alive; a zombie is gone.
    const QString oddName = base + QStringLiteral("/w) Z (x");
    // On Linux /proc/<pid>/stat puts the name in brackets before the state, here "123 (w) Z (x) S
    // ...". Reading up to the first ")" would find Z, a zombie; only what follows the last ")"
    // gives the true state S.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), oddName));
    ASSERT_TRUE(QFile::setPermissions(oddName, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    // Running under the odd name: the launcher keeps the core until the
    // application ends.
    watched.start(oddName, {QStringLiteral("600")});
    ASSERT_TRUE(watched.waitForStarted(3000));
    setup.applicationPid = watched.processId();
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(waitForStatus("core-started"));
    // Twenty polls of 20 ms make 400 ms, long enough for a misread state to have ended the
    // launcher.
    QThread::msleep(20 * setup.poll.count());
    EXPECT_EQ(launcher.state(), QProcess::Running);
    EXPECT_EQ(status(), QStringLiteral("core-started"));
    watched.kill();
    ASSERT_TRUE(watched.waitForFinished(3000));
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(status(), QStringLiteral("paused"));

    // A zombie: a child whose parent never collects it.
    QDir(files.elevatedFolder()).removeRecursively();
    // The shell prints the process id of a background "sleep 1" and then becomes "sleep 600",
    // which never waits for children. After a second the short sleep is a zombie: its id still
    // exists, but it no longer runs. That second also gives the launcher time to start the core
    // first.
    watched.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 1 & echo $!; exec sleep 600")});
    ASSERT_TRUE(watched.waitForStarted(3000));
    ASSERT_TRUE(watched.waitForReadyRead(3000));
    bool numeric = false;
    setup.applicationPid = watched.readLine().trimmed().toLongLong(&numeric);
    ASSERT_TRUE(numeric);
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(waitForStatus("core-started"));
    ASSERT_TRUE(launcher.waitForFinished(3000)) << "the launcher kept watching a zombie";
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_EQ(status(), QStringLiteral("paused"));
    EXPECT_TRUE(waitForNoProcessMentioning(files.config(), 2s));
}

TEST_F(LauncherProcessTest, StopAlreadyWrittenEndsAtOnce) {
    ASSERT_TRUE(writeStateFile(files.stop(), "stop"));
    start();
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 0);
    // No status at all means that "stop" is looked at before the launcher reports anything, even
    // "starting".
    EXPECT_FALSE(QFile::exists(files.status()));
}

TEST_F(LauncherProcessTest, MissingCoreFailsTheLauncher) {
    setup.corePath = base + QStringLiteral("/missing core");
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 1);
    EXPECT_EQ(status(), QStringLiteral("start-failed"));
    // The whole path, with its quotes and non-Latin letters, must arrive unchanged in the message.
    EXPECT_TRUE(readStateFileTail(files.error()).contains(setup.corePath));
}

TEST_F(LauncherProcessTest, ElevationProgramOutcomes) {
    // 126: the prompt was dismissed; 127: not authorized; anything else
    // before the launcher ran is a failed start.
    const struct {
        const char* body;
        int exitCode;
        const char* status;
    } cases[] = {
        {"exit 126\n", 126, "authorization-denied"},
        {"exit 127\n", 127, "authorization-denied"},
        {"exit 3\n", 3, "start-failed"},
    };
    const QString elevation = base + QStringLiteral("/fake pkexec");
    for (const auto& c : cases) {
        // What the previous case left is removed first, or its status could be taken for the
        // result of this one: the last case would still show "authorization-denied".
        QFile::remove(files.promptStatus());
        QFile::remove(files.promptError());
        writeScript(elevation, c.body);
        LauncherStartOptions options;
        options.elevation = LauncherElevation::elevated;
        options.elevationProgram = elevation;
        start(options);
        ASSERT_TRUE(launcher.waitForFinished(3000));
        EXPECT_EQ(launcher.exitCode(), c.exitCode) << c.body;
        EXPECT_EQ(status(), QLatin1String(c.status)) << c.body;
        // These scripts print nothing, so the text cannot come from the elevation program: the
        // user gets an explanation even when that program is silent.
        EXPECT_FALSE(readLauncherError(files).isEmpty()) << c.body;
    }

    // An elevation program that grants the rights runs the same loop.
    QFile::remove(files.promptStatus());
    // Replaces itself with the command it was given, as a real elevation program does after
    // consent, only without any change of rights.
    writeScript(elevation, "exec \"$@\"\n");
    LauncherStartOptions options;
    options.elevation = LauncherElevation::elevated;
    options.elevationProgram = elevation;
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start(options);
    ASSERT_TRUE(waitForStatus("core-started"));
    ASSERT_TRUE(writeStateFile(files.stop(), "stop"));
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_EQ(status(), QStringLiteral("paused"));
}

TEST_F(LauncherProcessTest, PlantedLinksInTheStateFolderLeaveTheirTargetsUntouched) {
    // Another process of the user replaces every name the launcher could
    // write with a link to a file it must not change.
    const QString victim = root.filePath(QStringLiteral("victim"));
    ASSERT_TRUE(writeStateFile(victim, "precious"));
    for (const char* name : {"launcher.status", "launcher.status.new", "launcher.err", "core.log", "core.err"})
        ASSERT_TRUE(QFile::link(victim, files.path(name))) << name;
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(waitForStatus("core-started"));
    // The core's output must have been written before the target is checked; otherwise the test
    // could pass because nothing had been written yet.
    ASSERT_TRUE(waitUntil([&] { return readStateFileTail(files.coreLog()).contains(QStringLiteral("fake core started")); }, 3s));
    ASSERT_TRUE(writeStateFile(files.stop(), "stop"));
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_EQ(readStateFileTail(victim), QStringLiteral("precious"));

    // A link where the launcher's own folder goes: the launcher refuses to
    // start and writes nothing through it.
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The first launcher left its folder here, and a link cannot be made under a name that is
    // taken.
    ASSERT_TRUE(QDir(files.elevatedFolder()).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere, files.elevatedFolder()));
    // The "stop" of the first half would end the launcher at once with code 0, and the refusal
    // would not be reached.
    QFile::remove(files.stop());
    ASSERT_TRUE(writeStateFile(files.run(), "run"));
    start();
    ASSERT_TRUE(launcher.waitForFinished(3000));
    EXPECT_EQ(launcher.exitCode(), 1);
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    // Read from standard error, since the launcher has no folder of its own here into which it
    // could write a message.
    EXPECT_TRUE(QString::fromUtf8(launcher.readAllStandardError()).contains(QStringLiteral("something is already there")));
    EXPECT_EQ(readStateFileTail(victim), QStringLiteral("precious"));
}

TEST_F(LauncherProcessTest, CoreOthersMayChangeIsNotRun) {
    // Writable by the group, or in a folder others may write into: never run with the launcher's rights.
    const QString shared = root.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    const struct {
        const char* what;
        QString core;
        QFileDevice::Permissions corePermissions;
        QFileDevice::Permissions folderPermissions;
    } cases[] = {
        {"group-writable core", shared + QStringLiteral("/sing-box"),
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::WriteGroup | QFileDevice::ExeGroup,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner},
        {"folder writable by others", shared + QStringLiteral("/sing-box"),
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::WriteOther | QFileDevice::ExeOther},
    };
    // Each case has a single fault: first a core with mode 0730 in a folder with 0700, then a core
    // with 0700 in a folder with 0703. A refusal can therefore be traced to one rule.
    for (const auto& c : cases) {
        // The script leaves a file beside itself when it runs, so the absence of that file proves
        // that the core was never executed, not even briefly.
        writeScript(c.core, "echo ran > \"$(dirname \"$0\")/ran\"\nexit 0\n");
        ASSERT_TRUE(QFile::setPermissions(c.core, c.corePermissions)) << c.what;
        ASSERT_TRUE(QFile::setPermissions(shared, c.folderPermissions)) << c.what;
        // The launcher refuses to start when something already stands in its folder's place, so
        // the folder of the previous case has to go, or the second case would fail for the wrong
        // reason.
        QDir(files.elevatedFolder()).removeRecursively();
        setup.corePath = c.core;
        ASSERT_TRUE(writeStateFile(files.run(), "run"));
        start();
        ASSERT_TRUE(launcher.waitForFinished(3000)) << c.what;
        EXPECT_EQ(launcher.exitCode(), 1) << c.what;
        EXPECT_EQ(status(), QStringLiteral("start-failed")) << c.what;
        EXPECT_TRUE(readLauncherError(files).contains(QStringLiteral("writable by no one else"))) << c.what;
        EXPECT_FALSE(QFile::exists(shared + QStringLiteral("/ran"))) << c.what;
    }
    QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
