// The update backend on a real file system: the highest build, the package
// file, the outcome of the last installation, the session handed to the
// updater and the receipt of a freshly installed version.

#include "common/crypto.h"
#include "common/timing.h"
#include "support/testsupport.h"
#include "update_client/test_files.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

// Digest and size are taken from the data, so a package file passes verification only when it
// holds these bytes. The name is the one the package gets inside an installation session.
UpdateAsset assetFor(const QByteArray& data) {
    UpdateAsset asset;
    asset.os = QStringLiteral("linux");
    asset.format = QStringLiteral("TAR.GZ");
    asset.name = QStringLiteral("Quorvel-0.7.0-linux-x64.tar.gz");
    asset.sha256 = sha256Hex(data);
    asset.sizeBytes = data.size();
    return asset;
}

// An installation folder with a program, its updater and its build
// description, and a support folder beside it.
class BackendTest : public ::testing::Test {
protected:
    // The backend is not created here, so a test can still change the installation before its
    // first call to backend().
    void SetUp() override {
        useFastTiming();
        ASSERT_TRUE(dir.isValid());
        writeFile(target() + "/Quorvel", "#!/bin/sh\n", true);
        writeFile(target() + "/update-build.json", R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":34})");
        // This updater ends without answering, which is enough for tests that do not install. The
        // prepare test puts its own scripts in its place.
        setHelper("#!/bin/sh\nexit 0\n");
    }

    // This is the installation folder; the program inside it has the same name, hence
    // "Quorvel/Quorvel".
    QString target() const { return dir.filePath("Quorvel"); }
    QString support() const { return dir.filePath("support"); }
    // The canonical path is empty as long as the folder does not exist, so a backend must have
    // been initialized first. It is canonical because the temporary folder may be reached through
    // a link, and the backend reports resolved paths.
    QString updates() const { return QFileInfo(support() + "/updates").canonicalFilePath(); }
    void setHelper(const QByteArray& script) { writeFile(target() + "/quorvel-updater", script, true); }

    // Creates the backend on first use with the installed build 34. After backend_.reset() the
    // next call makes a fresh one, and references taken earlier are then no longer valid.
    NativeUpdates& backend() {
        if (!backend_) {
            backend_ = std::make_unique<NativeUpdates>(support(), target() + "/Quorvel", 34);
            backend_->initialize();
        }
        return *backend_;
    }

    // Declared before the backend, so it is destroyed after it and the folder outlives its user.
    QTemporaryDir dir;
    std::unique_ptr<NativeUpdates> backend_;
};

TEST_F(BackendTest, InitializeFindsTheInstallationAndDecidesSupport) {
    NativeUpdates& b = backend();
    // The updates folder did not exist before, so initialize() must have made it.
    EXPECT_TRUE(QFileInfo(b.root()).isDir());
    EXPECT_EQ(b.root(), updates());
    EXPECT_EQ(b.target(), QFileInfo(target()).canonicalFilePath());
    EXPECT_EQ(b.helper(), b.target() + "/quorvel-updater");
    EXPECT_TRUE(b.supported());
    EXPECT_EQ(b.packageOs(), "linux");
    EXPECT_EQ(b.packageFormat(), "TAR.GZ");  // a folder installation

    // Without the updater or without the build description: not supported.
    for (const char* missing : {"quorvel-updater", "update-build.json"}) {
        // Each pass writes all three files into a folder of its own and then removes one, so the
        // cases cannot affect each other.
        QTemporaryDir copy;
        writeFile(copy.filePath("Quorvel"), "x", true);
        writeFile(copy.filePath("quorvel-updater"), "x", true);
        writeFile(copy.filePath("update-build.json"), "{}");
        QFile::remove(copy.filePath(missing));
        NativeUpdates other(support(), copy.filePath("Quorvel"), 34);
        other.initialize();
        EXPECT_FALSE(other.supported()) << missing;
    }

    // A support folder that cannot be made is a storage failure.
    writeFile(dir.filePath("blocked"), "a file");
    // A plain file stands where the support folder belongs. Creating a folder below a file fails
    // for every user, while permission bits would not stop root.
    NativeUpdates blocked(dir.filePath("blocked"), target() + "/Quorvel", 34);
    try {
        blocked.initialize();
        // Reached only when nothing was thrown. Without it the test would pass silently.
        ADD_FAILURE() << "no failure";
    } catch (const UpdateFailure& failure) {
        EXPECT_EQ(failure.code(), "storage_failed");
    }
}

// The installed build 34 is the floor: a stored value counts only if it is a whole JSON number in
// an object and higher than that.
TEST_F(BackendTest, HighestBuildIsReadLenientlyAndNeverFalls) {
    // 20 is below the floor. The string "40", the fraction 40.5, the array and the broken text are
    // treated as if nothing had been stored.
    const struct {
        const char* state;
        qint64 expected;
    } cases[] = {
        {nullptr, 34},
        {R"({"highest_build":40})", 40},
        {R"({"highest_build":20})", 34},
        {R"({"highest_build":"40"})", 34},
        {R"({"highest_build":40.5})", 34},
        {R"([40])", 34},
        {"not json", 34},
    };
    for (const auto& c : cases) {
        // Clears what the case before stored, so the null row really starts without a state file.
        QDir(support()).removeRecursively();
        if (c.state) writeFile(support() + "/updates/state.json", c.state);
        NativeUpdates b(support(), target() + "/Quorvel", 34);
        b.initialize();
        EXPECT_EQ(b.highestBuild(), c.expected) << (c.state ? c.state : "(no file)");
    }

    NativeUpdates b(support(), target() + "/Quorvel", 34);
    b.initialize();
    // The lower build saved second must not replace 45, neither in memory nor in the file.
    b.saveHighest(45);
    b.saveHighest(41);
    EXPECT_EQ(b.highestBuild(), 45);
    EXPECT_EQ(readFile(updates() + "/state.json"), R"({"highest_build":45})");
    // No half-finished copy may stay beside the state file.
    EXPECT_FALSE(QFileInfo::exists(updates() + "/state.json.new"));
}

// Hashing a package never holds the event loop: a timer keeps firing while a
// large package is verified.
TEST_F(BackendTest, VerifyingALargePackageKeepsTheLoopRunning) {
    // 32 MiB, so that hashing takes clearly longer than the 1 ms interval of the timer.
    QByteArray data(32 * 1024 * 1024, 'q');
    const UpdateAsset asset = assetFor(data);
    NativeUpdates& b = backend();
    writeFile(b.partPath(asset), data);
    // The file now holds the content, so the copy in memory can go before the check.
    data.clear();
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    // The ticker was started just before, so ticks can come only from the event loop running
    // during this wait.
    EXPECT_TRUE(runSync(b.verifyDownload(asset)));
    // How many ticks there are depends on the machine, so only their presence is checked.
    EXPECT_GT(ticks, 0);
}

TEST_F(BackendTest, PackageFileIsWrittenInPiecesAndVerifiedByDigest) {
    const QByteArray data = QByteArray(70000, 'q') + QByteArray(30000, 'v');
    const UpdateAsset asset = assetFor(data);
    NativeUpdates& b = backend();
    // The file is named after the digest, so a package with other content gets a file of its own.
    const QString part = b.root() + "/" + asset.sha256 + ".part";
    EXPECT_EQ(b.partPath(asset), part);
    EXPECT_EQ(b.partialSize(asset), 0);
    // A missing file is an ordinary "not verified", not an exception.
    EXPECT_FALSE(runSync(b.verifyDownload(asset)));

    b.writeChunk(asset, "stale bytes", true);
    b.writeChunk(asset, data.left(60000), true);  // first piece replaces
    // Would be 60011 if the piece had been added to the 11 stale bytes.
    EXPECT_EQ(b.partialSize(asset), 60000);
    EXPECT_FALSE(runSync(b.verifyDownload(asset)));
    // With false the piece is appended: 60000 + 40000 = 100000 bytes, the full size.
    b.writeChunk(asset, data.mid(60000), false);
    EXPECT_TRUE(runSync(b.verifyDownload(asset)));

    // Same size, other content.
    UpdateAsset other = asset;
    other.sha256 = sha256Hex("something else");
    // The length is right, so only the digest can reject this file.
    writeFile(b.partPath(other), QByteArray(data.size(), 'x'));
    EXPECT_FALSE(runSync(b.verifyDownload(other)));

    b.discard(asset);
    EXPECT_FALSE(QFileInfo::exists(part));
    b.discard(asset);  // nothing there: no failure

    // A folder where the package file belongs.
    QDir().mkpath(part);
    // The folder counts as nothing downloaded and fails verification quietly. Only the attempt to
    // write there is reported as a failure.
    EXPECT_EQ(b.partialSize(asset), 0);
    EXPECT_FALSE(runSync(b.verifyDownload(asset)));
    try {
        b.writeChunk(asset, "x", true);
        ADD_FAILURE() << "no failure";
    } catch (const UpdateFailure& failure) {
        EXPECT_EQ(failure.code(), "storage_failed");
    }
}

// A session is accepted only as an absolute path directly inside the updates folder, named
// "install-" and 32 hex digits.
TEST_F(BackendTest, LastResultOnlyFromASessionOfTheUpdatesFolder) {
    NativeUpdates& b = backend();
    const QString session = b.root() + "/install-0123456789abcdef0123456789abcdef";
    writeFile(session + "/result.json", R"({"state":"failed","code":"install_rolled_back"})");
    QTemporaryDir elsewhere;
    // Same valid name and same result file as the real session, so the location alone must rule it
    // out.
    const QString outside = elsewhere.filePath("install-0123456789abcdef0123456789abcdef");
    writeFile(outside + "/result.json", R"({"state":"failed","code":"install_rolled_back"})");
    const QString badName = b.root() + "/install-XYZ";
    writeFile(badName + "/result.json", R"({"state":"failed","code":"x"})");

    // A trailing slash is tolerated. The path with "/../" leads back to the outside folder, and a
    // bare folder name, a number or an array names no session at all.
    const struct {
        QString active;
        bool found;
    } cases[] = {
        {QString(R"({"session":"%1"})").arg(session), true},
        {QString(R"({"session":"%1/"})").arg(session), true},
        {QString(R"({"session":"%1"})").arg(outside), false},
        {QString(R"({"session":"%1"})").arg(badName), false},
        {QString(R"({"session":"%1/../install-0123456789abcdef0123456789abcdef"})").arg(outside), false},
        {R"({"session":"install-0123456789abcdef0123456789abcdef"})", false},
        {R"({"session":42})", false},
        {"[]", false},
    };
    EXPECT_FALSE(b.lastResult());  // no active.json
    for (const auto& c : cases) {
        writeFile(b.root() + "/active.json", c.active.toUtf8());
        const auto result = b.lastResult();
        EXPECT_EQ(result.has_value(), c.found) << c.active.toStdString();
        if (result) EXPECT_EQ(jsonText((*result)["code"]), "install_rolled_back");
    }
    // Points to the valid session again, so the missing result below can only come from the broken
    // result file.
    writeFile(b.root() + "/active.json", QString(R"({"session":"%1"})").arg(session).toUtf8());
    writeFile(session + "/result.json", "{broken");
    EXPECT_FALSE(b.lastResult());
}

// The receipt path comes from the environment, so it is held to the same session rules, and the
// file must be named "receipt.json" in a folder that exists.
TEST_F(BackendTest, ReceiptOnlyInsideASessionOfTheUpdatesFolder) {
    NativeUpdates& b = backend();
    const QString session = b.root() + "/install-00112233445566778899aabbccddeeff";
    QDir().mkpath(session);
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath("install-00112233445566778899aabbccddeeff");
    QDir().mkpath(outside);
    QDir().mkpath(b.root() + "/install-notasession");

    // The order of the last two rows matters: the first writes the receipt, and the second finds
    // it there and must leave it alone.
    const struct {
        QString path;
        bool written;
    } cases[] = {
        {outside + "/receipt.json", false},
        {session + "/other.json", false},
        {b.root() + "/install-notasession/receipt.json", false},
        {b.root() + "/install-ffffffffffffffffffffffffffffffff/receipt.json", false},  // no such folder
        {"receipt.json", false},
        {session + "/receipt.json", true},
        {session + "/receipt.json", false},  // already there
    };
    for (const auto& c : cases) {
        qputenv("QUORVEL_UPDATE_RECEIPT", c.path.toUtf8());
        EXPECT_EQ(acknowledgeUpdateStartup("0.7.0", 40, support() + "/updates"), c.written) << c.path.toStdString();
    }
    // Covers a normal start without an updater waiting, and keeps the variable from reaching later
    // tests.
    qunsetenv("QUORVEL_UPDATE_RECEIPT");
    EXPECT_FALSE(acknowledgeUpdateStartup("0.7.0", 40, support() + "/updates"));
    EXPECT_FALSE(QFileInfo::exists(outside + "/receipt.json"));

    // Written by the one accepted case. The pid is that of this test process, since the function
    // runs in it.
    const auto receipt = tryParseJson(readFile(session + "/receipt.json"));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(compactJsonText(*receipt),
              QString(R"({"app_id":"com.quorvel.quorvel","pid":%1,"os":"linux","version":"0.7.0","build":40})")
                  .arg(QCoreApplication::applicationPid()));
}

// The updater copy is started with the plan and must answer through the
// session folder.
TEST_F(BackendTest, PrepareWritesTheSessionAndWaitsForTheUpdater) {
    const QByteArray data(5000, 'p');
    const UpdateAsset asset = assetFor(data);
    UpdateRelease release;
    // The envelope must reach plan.json unchanged. The scripts below do not read it, so short
    // placeholder texts will do.
    release.envelope = Json::parse(R"({"key_id":"k","payload":"cA==","signature":"c2ln"})");

    // The updater is called with "--plan" and the plan's path, so "$2" is that path and its folder
    // is the session. The first script records its arguments and reports ready, the second reports
    // a failure, and the third gives no answer and has to run into the time limit.
    const struct {
        const char* name;
        QByteArray script;
        bool accepted;
    } cases[] = {
        {"ready", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$2\")/arguments\"\necho '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\n", true},
        {"result first", "#!/bin/sh\necho '{\"state\":\"failed\",\"code\":\"invalid_plan\"}' > \"$(dirname \"$2\")/result.json\"\n", false},
        {"silent", "#!/bin/sh\nexit 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setHelper(c.script);
        // Each case gets a new backend, and the script is already in place when it initializes.
        backend_.reset();
        NativeUpdates& b = backend();
        b.writeChunk(asset, data, true);
        // Set after backend() and short enough for the silent case. It must stay above the 1200 ms
        // limit used below, or that check could not tell an early end from a timeout.
        timing().updateReadyWait = std::chrono::milliseconds(1500);
        QElapsedTimer waited;
        waited.start();
        std::optional<QString> failure;
        try {
            runSync(b.prepare(release, asset));
        } catch (const UpdateFailure& f) {
            failure = f.code();
        }
        if (c.accepted) {
            EXPECT_FALSE(failure);
        } else {
            // A reported failure and no answer at all give the same code. "none" would mean that
            // prepare() returned normally.
            EXPECT_EQ(failure.value_or("none"), "install_failed");
        }
        // An outcome written before "ready" ends the wait at once.
        if (QByteArray(c.name) == "result first") {
            EXPECT_LT(waited.elapsed(), 1200);
        }

        // These checks run for the failing cases too: the session is recorded and filled before
        // the updater answers.
        const auto active = tryParseJson(readFile(b.root() + "/active.json"));
        ASSERT_TRUE(active);
        const QString session = jsonText((*active)["session"]);
        EXPECT_EQ(QFileInfo(session).absolutePath(), b.root());
        // \A and \z tie the pattern to the whole name, so extra characters before or after it
        // fail.
        EXPECT_TRUE(QRegularExpression("\\Ainstall-[a-f0-9]{32}\\z").match(QFileInfo(session).fileName()).hasMatch());
        // Inside the session the package has its release name instead of the digest name of the
        // download.
        EXPECT_EQ(readFile(session + "/" + asset.name), data);
        // The session holds its own copy of the updater.
        EXPECT_EQ(readFile(session + "/quorvel-updater"), c.script);
        const auto plan = tryParseJson(readFile(session + "/plan.json"));
        ASSERT_TRUE(plan);
        // The three paths are filled in by one arg() call, so a percent sign in a path is not
        // taken for a placeholder. The pid follows in a second call.
        EXPECT_EQ(compactJsonText(*plan),
                  QString(R"({"envelope":{"key_id":"k","payload":"cA==","signature":"c2ln"},"format":"TAR.GZ",)"
                          R"("package":"%1","target":"%2","session":"%3","parent_pid":%4,"old_build":34})")
                      .arg(session + "/" + asset.name, b.target(), session)
                      .arg(QCoreApplication::applicationPid()));
        // Only the accepting script writes this file. trimmed() removes the line end added by
        // echo.
        if (c.accepted)
            EXPECT_EQ(readFile(session + "/arguments").trimmed(), ("--plan " + session + "/plan.json").toUtf8());
    }

    // A package that no longer matches is never handed over.
    backend_.reset();
    NativeUpdates& b = backend();
    // Only 10 of the 5000 bytes. The failure has its own code, so it cannot be confused with an
    // updater that did not answer.
    b.writeChunk(asset, data.left(10), true);
    try {
        runSync(b.prepare(release, asset));
        ADD_FAILURE() << "no failure";
    } catch (const UpdateFailure& f) {
        EXPECT_EQ(f.code(), "hash_mismatch");
    }
}

// The outcome of the last installation as the controller shows it at start.
TEST_F(BackendTest, StartupShowsTheLastInstallationOutcome) {
    // The two roll-back codes are passed on because they mean different things to the user. Other
    // codes, or none, become "install_failed", and a successful installation shows nothing.
    const struct {
        const char* result;
        const char* failure;
    } cases[] = {
        {R"({"state":"failed","code":"install_rolled_back"})", "install_rolled_back"},
        {R"({"state":"failed","code":"rollback_failed"})", "rollback_failed"},
        {R"({"state":"failed","code":"hash_mismatch"})", "install_failed"},
        {R"({"state":"failed"})", "install_failed"},
        {R"({"state":"installed","code":""})", ""},
    };
    // Built by hand, since no backend has created the updates folder yet. The folder must exist
    // before its canonical path is written to active.json.
    const QString session = support() + "/updates/install-0123456789abcdef0123456789abcdef";
    QDir().mkpath(session);
    writeFile(support() + "/updates/active.json",
              QString(R"({"session":"%1"})").arg(QFileInfo(session).canonicalFilePath()).toUtf8());
    // Without an updater beside the program no check starts.
    QFile::remove(target() + "/quorvel-updater");
    for (const auto& c : cases) {
        writeFile(session + "/result.json", c.result);
        // A new controller for each case, because the outcome is read during initialize(). Client
        // and quit action can be null as no check starts.
        UpdateController controller(std::make_unique<NativeUpdates>(support(), target() + "/Quorvel", 34), nullptr,
                                    nullptr, nullptr, "0.6.26", 34);
        runSync(controller.initialize());
        EXPECT_TRUE(controller.initialized());
        // The outcome is shown even where updating is not supported.
        EXPECT_FALSE(controller.supported());
        EXPECT_EQ(controller.failureCode(), c.failure) << c.result;
    }

    writeFile(dir.filePath("blocked"), "a file");
    // Here the failure thrown by the backend ends up in failureCode(), and the controller still
    // counts as initialized.
    UpdateController blocked(std::make_unique<NativeUpdates>(dir.filePath("blocked"), target() + "/Quorvel", 34), nullptr,
                             nullptr, nullptr, "0.6.26", 34);
    runSync(blocked.initialize());
    EXPECT_TRUE(blocked.initialized());
    EXPECT_EQ(blocked.failureCode(), "storage_failed");
}

// What the recovery message sends the user to (the back-up of the old
// version and the checked installer) stays after a failed roll-back until an
// update finished later succeeds; other finished sessions keep only their
// outcome.
TEST_F(BackendTest, PruningKeepsWhatRecoveryNeedsUntilALaterSuccess) {
    // Taken once, so the ages of all sessions refer to the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    // Makes a finished session with everything it can hold. The modification time of result.json
    // is set back to say when it finished, since all files are really written within moments.
    const auto session = [&](char digit, const QByteArray& result, int secondsAgo) {
        const QString path = support() + "/updates/install-" + QString(32, QLatin1Char(digit));
        writeFile(path + "/previous/Quorvel", "old version");
        writeFile(path + "/verified-installer.exe", "installer");
        writeFile(path + "/result.json", result);
        QFile file(path + "/result.json");
        // The file must be open for its time to be set. EXPECT is used because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        EXPECT_TRUE(file.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime));
        return path;
    };
    // Sorted by name and with hidden files, so the result can be compared directly with the lists
    // below.
    const auto contents = [](const QString& path) {
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    };
    const QStringList whole{"previous", "result.json", "verified-installer.exe"};
    const QStringList pruned{"result.json"};

    // The success is the oldest session, 500 seconds ago, so both failures that need recovery come
    // after it.
    const QString earlierSuccess = session('1', R"({"state":"installed","code":""})", 500);
    const QString failedRollBack = session('2', R"({"state":"failed","code":"rollback_failed"})", 400);
    // An unknown code is treated as carefully as a failed roll-back: its files stay.
    const QString unnamedError = session('3', R"({"state":"failed","code":"Permission denied"})", 300);
    const QString rolledBack = session('4', R"({"state":"failed","code":"install_rolled_back"})", 200);
    backend().pruneSessions();
    EXPECT_EQ(contents(earlierSuccess), pruned);
    EXPECT_EQ(contents(failedRollBack), whole) << "a success before the failure does not repair it";
    EXPECT_EQ(contents(unnamedError), whole);
    EXPECT_EQ(contents(rolledBack), pruned);
    // A failure after them changes nothing.
    const QString laterFailure = session('5', R"({"state":"failed","code":"parent_did_not_exit"})", 100);
    backend().pruneSessions();
    EXPECT_EQ(contents(failedRollBack), whole);
    EXPECT_EQ(contents(laterFailure), pruned);

    // Finished 10 seconds ago and so later than both kept sessions. The next pruning reduces them
    // to their result file.
    session('6', R"({"state":"installed","code":""})", 10);
    backend().pruneSessions();
    EXPECT_EQ(contents(failedRollBack), pruned);
    EXPECT_EQ(contents(unnamedError), pruned);
}

}  // namespace
}  // namespace quorvel::test
