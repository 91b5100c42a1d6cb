// The installation routes run in-process: archive replacement with backup
// and restore, the Windows installer route with a stand-in installer, the
// Linux package route with stand-in helpers, the health check, and the
// Windows command-line builders.

#include "common/timing.h"
#include "support/testsupport.h"
#include "update/manifest/update_keys.h"
#include "updater/update_fixtures.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::updater;

namespace {

// Turns the outcome of an action into one word that can be compared: the code of an UpdateFailure,
// or ok. Other exceptions are not caught and fail the test.
template <typename F>
QString wordOf(F&& action) {
    try {
        action();
    } catch (const UpdateFailure& failure) {
        return failure.code();
    }
    return QStringLiteral("ok");
}

void writeBytes(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

// A missing file gives a marker that matches none of the expected contents; read as a number it
// gives 0.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Entries next to the installation folder, other than the installation, the
// updates folder and the test's own files.
QStringList neighbours(const UpdateScenario& scenario) {
    // Hidden is needed because the backup folders start with a dot.
    QStringList names = QDir(scenario.root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.removeAll("Quorvel");
    names.removeAll("updates");
    names.removeAll("launches.log");
    return names;
}

class Routes : public ::testing::Test {
protected:
    // The programs that the updater starts inherit this variable from the test process and log
    // their starts through it. The snapshot is taken before the package is written and is what a
    // rollback is measured against.
    void SetUp() override {
        useFastTiming();
        qputenv("QUORVEL_TEST_LAUNCH_LOG", QFile::encodeName(scenario.launchLog()));
        before = snapshot(scenario.target());
    }
    void TearDown() override {
        qunsetenv("QUORVEL_TEST_LAUNCH_LOG");
        resetUpdateKeysForTesting();
    }
    // Runs the full route in this process: with none of apply, restore and debRoot set, execute()
    // replaces the installation, starts the new version and waits for its receipt. The plan has to
    // exist, so tests call writePackage() first.
    QString installWord(const Options& options = {}) {
        Invocation invocation;
        invocation.planPath = scenario.planPath();
        return wordOf([&] { execute(invocation, options); });
    }
    // Started programs write the log in their own time, so the list is polled for up to five
    // seconds. The whole list has to match, in order.
    bool launched(const QStringList& versions) {
        return waitUntil([&] { return scenario.launches() == versions; }, std::chrono::seconds(5));
    }
    // Gives the usual package with the content of one entry replaced; mode and position stay. A
    // name that no entry has changes nothing and raises no error.
    QList<ArchiveItem> itemsWith(const QString& name, const QByteArray& content) const {
        QList<ArchiveItem> items = scenario.packageItems();
        for (ArchiveItem& item : items) {
            if (item.name == name) item.content = content;
        }
        return items;
    }

    UpdateScenario scenario{QStringLiteral("TAR.GZ")};
    QMap<QString, QString> before;
};

TEST_F(Routes, ArchiveInstallKeepsAHealthyVersion) {
    scenario.writePackage();
    EXPECT_EQ(installWord(), "ok");
    EXPECT_TRUE(launched({"0.7.0"}));

    EXPECT_EQ(readBuild(scenario.target()).build, 40);
    EXPECT_EQ(readBytes(scenario.target() + "/lib/data.txt"), "new data\n");
    EXPECT_EQ(readBytes(scenario.target() + "/latest"), "new data\n");
    // Files that the package does not bring are carried over, so the new folder is a merge of both
    // versions and not just the package.
    EXPECT_EQ(readBytes(scenario.target() + "/old-only.txt"), "kept from the old installation\n");
    EXPECT_EQ(QFileInfo(scenario.target() + "/new-only.txt").permissions() & 0x0077, 0);
    EXPECT_TRUE(QFileInfo(scenario.target() + "/Quorvel").isExecutable());

    // The backup stays next to the installation; staging is gone; so is the lock.
    const QString backup = scenario.root() + "/.Quorvel-previous-" + QFileInfo(scenario.session()).fileName();
    EXPECT_EQ(neighbours(scenario), QStringList({QFileInfo(backup).fileName()}));
    EXPECT_EQ(snapshot(backup), before);
    EXPECT_TRUE(QFile::exists(scenario.session() + "/ready.json"));
    EXPECT_FALSE(QFile::exists(scenario.updates() + "/install.lock"));
}

TEST_F(Routes, ArchiveInstallRollsBackWithoutReceipt) {
    scenario.newBehaviour = ProgramBehaviour::NoReceipt;
    scenario.writePackage();
    EXPECT_EQ(installWord(), "install_rolled_back");
    EXPECT_TRUE(launched({"0.7.0", "0.6.26"}));
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(neighbours(scenario).isEmpty()) << neighbours(scenario).join(",").toStdString();
}

TEST_F(Routes, ReceiptOfTheOldBuildIsNotHealthy) {
    // The package itself is right, with build 40 in update-build.json, so it is installed and
    // started. Only its receipt names build 34, the old one; a receipt must therefore be matched
    // by build and not merely be there.
    scenario.writePackage(itemsWith("Quorvel", programScript("0.7.0", 34, ProgramBehaviour::Healthy)));
    EXPECT_EQ(installWord(), "install_rolled_back");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(launched({"0.7.0", "0.6.26"}));
}

TEST_F(Routes, SilentVersionIsStoppedAfterTheHealthWait) {
    // The program writes no receipt and does not end by itself, so the updater has to use up the
    // whole wait; 400 ms keeps that short.
    timing().updaterHealthWait = std::chrono::milliseconds(400);
    scenario.newBehaviour = ProgramBehaviour::Hangs;
    scenario.writePackage();
    EXPECT_EQ(installWord(), "install_rolled_back");
    EXPECT_TRUE(launched({"0.7.0", "0.6.26"}));
    EXPECT_EQ(snapshot(scenario.target()), before);
    // The silent version was killed.
    const qint64 silent = readBytes(scenario.launchLog() + ".hung").trimmed().toLongLong();
    // If the program never noted its process id, the marker from readBytes() turns into 0; without
    // this check the next line would ask about process 0.
    ASSERT_GT(silent, 0);
    EXPECT_FALSE(pidAlive(silent));
}

TEST_F(Routes, PackageOfAnotherVersionIsNotInstalled) {
    // Build 41 is newer than the signed 40, yet still refused: the package has to match its
    // manifest exactly.
    scenario.writePackage(itemsWith("update-build.json", buildDescription("0.7.0", 41)));
    EXPECT_EQ(installWord(), "package_version_mismatch");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(neighbours(scenario).isEmpty());
    EXPECT_TRUE(launched({"0.6.26"})) << "the unchanged installation is started again";
}

TEST_F(Routes, UnsafePackageIsNotInstalled) {
    QList<ArchiveItem> items = scenario.packageItems();
    // The bad entry comes last, after a complete package, so the entries before it must not reach
    // the installation or stay behind in a staging folder.
    items.append({"../escaped.txt", ArchiveItem::File, "x"});
    scenario.writePackage(items);
    EXPECT_EQ(installWord(), "unsafe_archive");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(neighbours(scenario).isEmpty());
    EXPECT_TRUE(launched({"0.6.26"}));
}

TEST_F(Routes, OlderBackupsMakeRoomAndNewerOnesStay) {
    const auto makeBackup = [&](const QString& hex, qint64 build) {
        const QString path = scenario.root() + "/.Quorvel-previous-install-" + hex;
        QDir().mkpath(path);
        writeBytes(path + "/update-build.json", buildDescription("0.6.0", build));
        return path;
    };
    // The installed build is 34. Backups with build 30 and 34 are no newer and make room; the one
    // with build 50 stays.
    const QString older = makeBackup(QString(32, 'a'), 30);
    const QString same = makeBackup(QString(32, 'b'), 34);
    const QString newer = makeBackup(QString(32, 'c'), 50);
    // The link matches the name pattern but is not itself a backup folder. It must stay even
    // though the folder it leads to is removed; isSymLink() looks at the link itself and still
    // holds when the target is gone.
    ASSERT_TRUE(QFile::link(older, scenario.root() + "/.Quorvel-previous-install-link"));
    scenario.writePackage();
    EXPECT_EQ(installWord(), "ok");
    EXPECT_FALSE(QFile::exists(older));
    EXPECT_FALSE(QFile::exists(same));
    EXPECT_TRUE(QFile::exists(newer));
    EXPECT_TRUE(QFileInfo(scenario.root() + "/.Quorvel-previous-install-link").isSymLink());
    EXPECT_TRUE(launched({"0.7.0"}));
}

TEST_F(Routes, ExistingBackupIsNeverOverwritten) {
    scenario.writePackage();
    const LoadedPlan loaded = loadPlan(scenario.planPath(), {});
    QDir().mkpath(backupPath(loaded.plan));
    EXPECT_EQ(wordOf([&] { installTree(loaded.plan, loaded.asset, loaded.release); }), "backup_exists");
    EXPECT_EQ(snapshot(scenario.target()), before);
}

TEST_F(Routes, RestoreChecksBothSides) {
    scenario.writePackage();
    const LoadedPlan loaded = loadPlan(scenario.planPath(), {});
    EXPECT_EQ(wordOf([&] { restoreTree(loaded.plan, loaded.release); }), "invalid_backup");

    installTree(loaded.plan, loaded.asset, loaded.release);
    const auto installed = snapshot(scenario.target());
    // The installation now reports build 41, not the build 40 that this plan installed, so a
    // restore would throw away a version it does not know. Once build 40 is written back, the
    // snapshot shows that the refused attempt changed nothing, and the same call succeeds.
    writeBytes(scenario.target() + "/update-build.json", buildDescription("0.7.1", 41));
    EXPECT_EQ(wordOf([&] { restoreTree(loaded.plan, loaded.release); }), "installation_changed");
    writeBytes(scenario.target() + "/update-build.json", buildDescription("0.7.0", 40));
    EXPECT_EQ(snapshot(scenario.target()), installed);

    EXPECT_EQ(wordOf([&] { restoreTree(loaded.plan, loaded.release); }), "ok");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(neighbours(scenario).isEmpty());
}

TEST_F(Routes, ApplyAndRestoreModes) {
    scenario.writePackage();
    Invocation apply;
    apply.planPath = scenario.planPath();
    apply.apply = true;
    EXPECT_EQ(wordOf([&] { execute(apply, {}); }), "ok");
    EXPECT_EQ(readBuild(scenario.target()).build, 40);
    EXPECT_TRUE(scenario.launches().isEmpty()) << "apply only replaces the folder";

    Invocation restore = apply;
    restore.apply = false;
    restore.restore = true;
    EXPECT_EQ(wordOf([&] { execute(restore, {}); }), "ok");
    EXPECT_EQ(snapshot(scenario.target()), before);

    // The application must have gone before apply touches anything.
    Json plan = scenario.planObject(scenario.signer().envelope(scenario.manifest(readBytes(scenario.packagePath()))));
    // The test's own process stands in for the application and is certainly alive. The plan is
    // written again because the process id is part of it. Apply mode answers with
    // parent_still_running, the full route with parent_did_not_exit after its wait.
    plan["parent_pid"] = QCoreApplication::applicationPid();
    writeBytes(scenario.planPath(), compactJsonBytes(plan));
    EXPECT_EQ(wordOf([&] { execute(apply, {}); }), "parent_still_running");
}

TEST_F(Routes, ApplicationThatDoesNotExit) {
    timing().updaterParentExit = std::chrono::milliseconds(300);
    scenario.parentPid = QCoreApplication::applicationPid();
    scenario.writePackage();
    EXPECT_EQ(installWord(), "parent_did_not_exit");
    // ready.json is there although the application never went away, so it is written before the
    // wait ends in failure and says nothing about success. The lock must be released on this path
    // too.
    EXPECT_TRUE(QFile::exists(scenario.session() + "/ready.json"));
    EXPECT_FALSE(QFile::exists(scenario.updates() + "/install.lock"));
    EXPECT_EQ(snapshot(scenario.target()), before);
}

TEST_F(Routes, FailedRestoreShowsTheRecoveryMessage) {
    // A broken new version that also damages the backup next to it.
    const QByteArray script = "#!/bin/sh\nrm -rf ../.Quorvel-previous-install-*\n";
    // The script writes no receipt and deletes its own backup, so the rollback finds nothing to
    // restore. The path ../ works because the program runs with the installation as its working
    // folder.
    scenario.writePackage(itemsWith("Quorvel", script));
    Options options;
    QStringList shown;
    options.recovery = [&](const QString& session) { shown << session; };
    // run() does not throw as execute() does: it returns 1, writes the code to the session's
    // result and hands the session to the recovery callback once.
    EXPECT_EQ(run({"--plan", scenario.planPath()}, options), 1);
    EXPECT_EQ(scenario.result(), Json({{"state", "failed"}, {"code", "rollback_failed"}}));
    EXPECT_EQ(shown, QStringList{scenario.session()});
}

TEST_F(Routes, RunWritesTheOutcome) {
    scenario.writePackage();
    EXPECT_EQ(run({"--plan", scenario.planPath()}, {}), 0);
    EXPECT_EQ(scenario.result(), Json({{"state", "installed"}, {"code", ""}}));
    EXPECT_TRUE(launched({"0.7.0"}));
}

// --- Windows installer route with a stand-in installer ---

class WindowsRoute : public Routes {
protected:
    // The platform option selects the Windows route on the machine that runs the tests. The
    // callbacks record each call in the members below; they hold this, which is valid because
    // options lives in the same fixture.
    void SetUp() override {
        Routes::SetUp();
        options.platform = "windows";
        // The stand-in installer unpacks the package over the folder, as the
        // real one installs its files over the old ones.
        options.runInstaller = [this](const QString& installer, const QString& target) {
            installerRuns << QFileInfo(installer).fileName();
            if (installerFails) throw UpdateFailure("installer exit status 1");
            QTemporaryDir unpacked;
            extract(installer, unpacked.path(), "TAR.GZ");
            copyTree(unpacked.path(), target);
        };
        options.setDisplayVersion = [this](const QString& version) { displayVersions << version; };
    }
    Options options;
    QStringList installerRuns;
    QStringList displayVersions;
    bool installerFails = false;
};

TEST_F(WindowsRoute, HealthyVersionIsKept) {
    UpdateScenario exe(QStringLiteral("EXE"));
    // This test has its own scenario in EXE format, so the log variable must be moved from the
    // fixture's scenario to this one; otherwise exe.launches() would stay empty.
    qputenv("QUORVEL_TEST_LAUNCH_LOG", QFile::encodeName(exe.launchLog()));
    exe.writePackage();
    Invocation invocation;
    invocation.planPath = exe.planPath();
    EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "ok");
    EXPECT_EQ(installerRuns, QStringList{"verified-installer.exe"});
    EXPECT_EQ(readBuild(exe.target()).build, 40);
    // Unlike the archive route, this one keeps no backup once the new version is healthy.
    EXPECT_FALSE(QFile::exists(exe.session() + "/previous"));
    EXPECT_TRUE(displayVersions.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return exe.launches() == QStringList{"0.7.0"}; }));
}

TEST_F(WindowsRoute, FailedInstallerRestoresThePreviousVersion) {
    UpdateScenario exe(QStringLiteral("EXE"));
    qputenv("QUORVEL_TEST_LAUNCH_LOG", QFile::encodeName(exe.launchLog()));
    const auto original = snapshot(exe.target());
    exe.writePackage();
    installerFails = true;
    Invocation invocation;
    invocation.planPath = exe.planPath();
    EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "install_rolled_back");
    EXPECT_EQ(snapshot(exe.target()), original);
    EXPECT_EQ(displayVersions, QStringList{"0.6.26"});
    EXPECT_TRUE(waitUntil([&] { return exe.launches() == QStringList{"0.6.26"}; }));
    EXPECT_FALSE(QFile::exists(exe.target() + ".failed-" + QFileInfo(exe.session()).fileName()));
}

TEST_F(WindowsRoute, WrongBuildOrSilentVersionIsRolledBack) {
    for (const bool wrongBuild : {true, false}) {
        UpdateScenario exe(QStringLiteral("EXE"));
        qputenv("QUORVEL_TEST_LAUNCH_LOG", QFile::encodeName(exe.launchLog()));
        const auto original = snapshot(exe.target());
        QList<ArchiveItem> items = exe.packageItems();
        for (ArchiveItem& item : items) {
            // Build 39 differs from the planned 40 and is noticed before the new version is
            // started, so only the old version appears in the log. Without a receipt the new
            // version does start, and the log has both.
            if (wrongBuild && item.name == "update-build.json") item.content = buildDescription("0.7.0", 39);
            if (!wrongBuild && item.name == "Quorvel") item.content = programScript("0.7.0", 40, ProgramBehaviour::NoReceipt);
        }
        exe.writePackage(items);
        Invocation invocation;
        invocation.planPath = exe.planPath();
        EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "install_rolled_back") << wrongBuild;
        EXPECT_EQ(snapshot(exe.target()), original) << wrongBuild;
        const QStringList expected = wrongBuild ? QStringList{"0.6.26"} : QStringList{"0.7.0", "0.6.26"};
        EXPECT_TRUE(waitUntil([&] { return exe.launches() == expected; })) << exe.launches().join(",").toStdString();
    }
}

TEST_F(WindowsRoute, RestoreNeedsTheExpectedBackup) {
    UpdateScenario exe(QStringLiteral("EXE"));
    exe.writePackage();
    const LoadedPlan loaded = loadPlan(exe.planPath(), options);
    // Two refusals: first there is no backup at all, then there is one with build 33 where the
    // plan expects 34. In both cases the display version stays untouched.
    EXPECT_EQ(wordOf([&] { restoreWin(loaded.plan, options); }), "invalid_backup");
    copyTree(exe.target(), exe.session() + "/previous");
    writeBytes(exe.session() + "/previous/update-build.json", buildDescription("0.6.25", 33));
    EXPECT_EQ(wordOf([&] { restoreWin(loaded.plan, options); }), "invalid_backup");
    EXPECT_TRUE(displayVersions.isEmpty());
}

TEST(WindowsBuilders, InstallerCommandLineAndRegistry) {
    // NSIS takes /D as the rest of the command line, so it must come last and stay unquoted even
    // when the folder has spaces. The installer's own path is quoted only when it needs it.
    EXPECT_EQ(nsisCommandLine("C:\\Users\\Ann Lee\\AppData\\Local\\Quorvel\\updates\\install-1\\verified-installer.exe",
                              "C:\\Program Files\\Quorvel"),
              "\"C:\\Users\\Ann Lee\\AppData\\Local\\Quorvel\\updates\\install-1\\verified-installer.exe\" /S /D=C:\\Program Files\\Quorvel");
    EXPECT_EQ(nsisCommandLine("C:\\q\\verified-installer.exe", "D:\\Apps\\Quorvel"), "C:\\q\\verified-installer.exe /S /D=D:\\Apps\\Quorvel");
    EXPECT_EQ(quoteWindowsArgument(""), "\"\"");
    EXPECT_EQ(quoteWindowsArgument("a\"b"), "\"a\\\"b\"");
    // The closing backslash is doubled; a single one would escape the quote that ends the
    // argument.
    EXPECT_EQ(quoteWindowsArgument("C:\\dir with space\\"), "\"C:\\dir with space\\\\\"");
    // Two backslashes before a quote become four, and a fifth escapes the quote itself;
    // backslashes elsewhere stay single, as in the path above.
    EXPECT_EQ(quoteWindowsArgument("x\\\\\"y z"), "\"x\\\\\\\\\\\"y z\"");
    EXPECT_EQ(displayVersionArguments("0.6.26"),
              QStringList({"ADD", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel", "/v", "DisplayVersion", "/t",
                           "REG_SZ", "/d", "0.6.26", "/f"}));
    EXPECT_EQ(recoveryText(),
              "Quorvel could not complete the update. Open the saved installer to repair the application. "
              "Your account and settings have not been removed.");
    EXPECT_EQ(desktopProgramName(), "Quorvel");
}

// --- Linux package route with stand-in helpers ---

class DebRoute : public ::testing::Test {
protected:
    void SetUp() override {
        useFastTiming();
        qputenv("QUORVEL_TEST_LAUNCH_LOG", QFile::encodeName(scenario.launchLog()));
        before = snapshot(scenario.target());
        options.debTarget = scenario.target();
        // The stand-in for the elevated helper: installs by unpacking the
        // package over the folder, keeps a copy, and answers the protocol.
        helper = scenario.root() + "/helper.sh";
        // Arguments are the folder, the package and the mode; the updater adds more behind them.
        // The script prints a line of its own before QUORVEL_INSTALLED, so the reader has to skip
        // unknown lines, and then waits for one answer. It ends with 0 only for healthy. A
        // rollback that worked and one that did not both end with 1, so the updater must look
        // elsewhere to tell them apart.
        writeBytes(helper,
                   "#!/bin/sh\n"
                   "target=$1; package=$2; mode=$3\n"
                   "echo \"$@\" > \"$target.args\"\n"
                   "cp -a \"$target\" \"$target.keep\"\n"
                   "if [ \"$mode\" = refuse ]; then echo 'not authorized' >&2; exit 126; fi\n"
                   "tar -xzf \"$package\" -C \"$target\" || exit 1\n"
                   "echo 'progress: unpacked'\n"
                   "echo QUORVEL_INSTALLED\n"
                   "read answer\n"
                   "echo \"$answer\" > \"$target.answer\"\n"
                   "if [ \"$answer\" = healthy ]; then rm -rf \"$target.keep\"; exit 0; fi\n"
                   "if [ \"$mode\" = stuck ]; then exit 1; fi\n"
                   "rm -rf \"$target\" && mv \"$target.keep\" \"$target\"\n"
                   "exit 1\n",
                   true);
    }
    void TearDown() override {
        qunsetenv("QUORVEL_TEST_LAUNCH_LOG");
        resetUpdateKeysForTesting();
    }
    // Loads the plan afresh and calls runDeb() directly. The shell runs the script, so
    // debHelperArguments begins with its path; writePackage() has to come first, since plan and
    // package are read here.
    QString runWith(const QString& mode) {
        options.debHelper = "/bin/sh";
        options.debHelperArguments = {helper, scenario.target(), scenario.packagePath(), mode};
        const LoadedPlan loaded = loadPlan(scenario.planPath(), options);
        return wordOf([&] { runDeb(loaded.plan, loaded.release, loaded.asset, options); });
    }

    UpdateScenario scenario{QStringLiteral("DEB")};
    QMap<QString, QString> before;
    Options options;
    QString helper;
};

TEST_F(DebRoute, HealthyVersionIsKept) {
    scenario.writePackage();
    EXPECT_EQ(runWith("install"), "ok");
    EXPECT_EQ(readBuild(scenario.target()).build, 40);
    EXPECT_EQ(readBytes(scenario.target() + ".answer"), "healthy\n");
    EXPECT_TRUE(readBytes(scenario.target() + ".args").trimmed().endsWith("--plan " + scenario.planPath().toUtf8()));
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList{"0.7.0"}; }));
}

TEST_F(DebRoute, SilentVersionIsRolledBackByTheHelper) {
    scenario.newBehaviour = ProgramBehaviour::NoReceipt;
    scenario.writePackage();
    EXPECT_EQ(runWith("install"), "install_rolled_back");
    EXPECT_EQ(readBytes(scenario.target() + ".answer"), "rollback\n");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList({"0.7.0", "0.6.26"}); }));
}

TEST_F(DebRoute, HelperThatInstalledNothing) {
    scenario.writePackage();
    // The helper ends before it prints QUORVEL_INSTALLED, so no rollback is due: the code is
    // install_failed and the old version is simply started again.
    EXPECT_EQ(runWith("refuse"), "install_failed");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_TRUE(waitUntil([&] { return scenario.launches() == QStringList{"0.6.26"}; }));
}

TEST_F(DebRoute, HelperThatCouldNotRollBack) {
    scenario.newBehaviour = ProgramBehaviour::NoReceipt;
    scenario.writePackage();
    EXPECT_EQ(runWith("stuck"), "rollback_failed");
}

TEST_F(DebRoute, ElevatedHalfInstallsAndRollsBack) {
    scenario.writePackage();
    // Stand-in package manager: "dpkg -i <package>" unpacks it into the folder.
    const QString dpkg = scenario.root() + "/dpkg.sh";
    const QString failFlag = scenario.root() + "/dpkg-fails";
    writeBytes(dpkg,
               "#!/bin/sh\n[ -e '" + QFile::encodeName(failFlag) + "' ] && exit 2\n[ \"$1\" = -i ] && tar -xzf \"$2\" -C '" +
                   QFile::encodeName(scenario.target()) + "'\n",
               true);
    options.dpkg = dpkg;
    options.debRootNeedsRoot = false;
    QStringList said;
    QString answer;
    options.announce = [&](const QString& line) { said << line; };
    // answer is captured by reference, so setting it before a round decides what this callback
    // returns in that round.
    options.readAnswer = [&] { return answer; };
    Invocation invocation;
    invocation.planPath = scenario.planPath();
    invocation.debRoot = true;

    // The healthy round removes the backup, so a copy of the old version is needed to start the
    // next round from.
    const QString original = scenario.root() + "/original";
    copyTree(scenario.target(), original);
    answer = "healthy";
    EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "ok");
    EXPECT_EQ(said, QStringList{"QUORVEL_INSTALLED"});
    EXPECT_EQ(readBuild(scenario.target()).build, 40);
    const QString backup = scenario.root() + "/.quorvel-deb-previous-" + QFileInfo(scenario.session()).fileName();
    EXPECT_FALSE(QFile::exists(backup));

    // Put the old version back for the next rounds.
    QDir(scenario.target()).removeRecursively();
    copyTree(original, scenario.target());
    ASSERT_EQ(snapshot(scenario.target()), before);

    said.clear();
    answer = "rollback";
    EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "install_rolled_back");
    EXPECT_EQ(said, QStringList{"QUORVEL_INSTALLED"});
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_FALSE(QFile::exists(backup));

    said.clear();
    // With dpkg failing, nothing is announced: the other half must not start a version that was
    // not installed. The code is install_failed and the folder is as before.
    writeBytes(failFlag, "");
    EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "install_failed");
    EXPECT_TRUE(said.isEmpty());
    EXPECT_EQ(snapshot(scenario.target()), before);

    options.debRootNeedsRoot = true;
    if (::geteuid() != 0) {
        EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "root_required");
    }
}

TEST_F(DebRoute, ElevatedHalfRefusesWhatIsNotNewer) {
    // The root half checks the installed build itself: a plan that reaches it
    // without the user half (or after the installation changed) never
    // installs an older or equal release.
    const QString dpkg = scenario.root() + "/dpkg.sh";
    const QString ran = scenario.root() + "/dpkg-ran";
    writeBytes(dpkg, "#!/bin/sh\ntouch '" + QFile::encodeName(ran) + "'\n", true);
    options.dpkg = dpkg;
    options.debRootNeedsRoot = false;
    options.announce = [](const QString&) {};
    options.readAnswer = [] { return QStringLiteral("healthy"); };
    // The installation has version 0.6.26 and build 34. Both must rise: build 40 with version
    // 0.6.26 is refused, and so is version 0.7.0 with build 34.
    const struct {
        const char* what;
        const char* version;
        qint64 build;
    } cases[] = {
        {"older version and build", "0.6.0", 30},
        {"newer build claiming an older version", "0.6.26", 40},
        {"same build", "0.7.0", 34},
    };
    for (const auto& c : cases) {
        scenario.newVersion = QString::fromLatin1(c.version);
        scenario.newBuild = c.build;
        scenario.writePackage();
        Invocation invocation;
        invocation.planPath = scenario.planPath();
        invocation.debRoot = true;
        EXPECT_EQ(wordOf([&] { execute(invocation, options); }), "downgrade_rejected") << c.what;
        EXPECT_FALSE(QFile::exists(ran)) << c.what;
        EXPECT_EQ(snapshot(scenario.target()), before) << c.what;
    }
}

}  // namespace
