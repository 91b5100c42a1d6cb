// The update controller against the service stand-in (a separate process,
// reached through the account channel whose core is the core stand-in):
// checks, downloads with resume, their failures, pausing, and installation.

#include "account/client/service_client.h"
#include "account_client/client_test_support.h"
#include "common/crypto.h"
#include "common/timing.h"
#include "support/testsupport.h"
#include "update_client/test_files.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"
#include "update/manifest/update_keys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

const QString kPackage = QStringLiteral("Quorvel-0.7.0-linux-x64.tar.gz");

// Bytes that differ from position to position, so a piece in the wrong place
// changes the digest.
QByteArray packageBytes(int size) {
    // The buffer starts uninitialized because the loop below writes every position from 0 to size
    // - 1.
    QByteArray data(size, Qt::Uninitialized);
    // i * 7 alone would repeat every 256 bytes, so i / 251 shifts the pattern as it goes. Byte 0
    // is 0, while byte 256 is (1792 + 1) & 0xff = 1.
    for (int i = 0; i < size; ++i) data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

// The service environment is shared by the whole suite and reset before each test, while the
// directory, client, controller and package bytes are new for each one. The usual path is
// upload(), publish(), start(), then an explicit check, download or install whose effects are read
// from the controller, the files under support() and the service's request log.
class UpdateControllerTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { env = new ServiceEnvironment(); }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
        // publish() registers keys in state that outlives a single test, so the suite clears it
        // when it ends.
        resetUpdateKeysForTesting();
    }

    void SetUp() override {
        ASSERT_TRUE(env->ok());
        useFastTiming();
        // Tests count requests from zero and expect no leftover release or rules, so the shared
        // service has to be emptied before anything is uploaded.
        env->reset();
        ASSERT_TRUE(dir.isValid());
        writeFile(target() + "/Quorvel", "#!/bin/sh\n", true);
        // Version and build agree with the 0.6.26 and 34 that start() passes to the controller.
        writeFile(target() + "/update-build.json", R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":34})");
        // This default helper exits without reporting readiness or a result. Tests that get as far
        // as running an installation replace it first.
        setHelper("#!/bin/sh\nexit 0\n");
        client = std::make_unique<AccountProxyClient>();
        data = packageBytes(200000);
        upload(kPackage, data);
    }

    void TearDown() override {
        // The controller holds a raw pointer to the client, so it goes first. The client is then
        // shut down and only afterwards freed.
        controller.reset();
        runSync(client->shutdown());
        client.reset();
    }

    QString target() const { return dir.filePath("Quorvel"); }
    QString support() const { return dir.filePath("support"); }
    // The file is named by the digest of the whole package, and a finished download keeps the same
    // name. The path therefore follows the current contents of data, not what the service happens
    // to serve.
    QString part() const { return support() + "/updates/" + sha256Hex(data) + ".part"; }
    void setHelper(const QByteArray& script) { writeFile(target() + "/quorvel-updater", script, true); }

    void upload(const QString& name, const QByteArray& bytes) {
        QNetworkRequest request(QUrl(env->standin().adminUrl("/admin/downloads/" + name)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        const HttpResult result = runRequest(env->standin().network(), request, "POST", bytes);
        // A failed ASSERT leaves only this helper. The calling test goes on.
        ASSERT_EQ(result.status, 200) << result.body.toStdString();
    }

    // Signs and serves a release of the given version and build with the
    // Linux archive (and whatever else the entries say).
    void publish(const QString& version = "0.7.0", qint64 build = 40, Json entry = Json(), qint64 expiresIn = 86400) {
        // A null entry stands for the Linux archive of the given version. The service must already
        // hold a file of that name: the entry carries no size or digest, and the service adds them
        // from the uploaded bytes.
        if (entry.is_null()) {
            entry = Json::object();
            entry["os"] = "linux";
            entry["arch"] = "x64";
            entry["format"] = "TAR.GZ";
            entry["name"] = toStd("Quorvel-" + version + "-linux-x64.tar.gz");
        }
        Json manifest = Json::object();
        manifest["schema"] = 1;
        manifest["version"] = toStd(version);
        manifest["build"] = build;
        manifest["channel"] = "stable";
        // A negative expiresIn gives a manifest that is correctly signed but already expired.
        manifest["expires_at"] = QDateTime::currentSecsSinceEpoch() + expiresIn;
        manifest["artifacts"] = Json::array({entry});
        manifest["notes"] = Json::parse(R"({"ru":"Исправления.","en":"Fixes."})");
        Json release = Json::object();
        release["manifest"] = manifest;
        const Json answer = env->standin().admin("POST", "/admin/release", release);
        // Publishing also makes the client accept the signing key. A test that wants an unknown
        // key has to clear the keys after this call, not before.
        addUpdateKeyForTesting(QString::fromLatin1(kDesktopUpdateKeyId), jsonText(answer["public_key"]));
    }

    int rule(const Json& rule) {
        const Json answer = env->standin().admin("POST", "/admin/rules", rule);
        return answer["ids"][0].get<int>();
    }
    // Takes the rule's effect as JSON text and limits it to the package path, so update checks are
    // still answered normally. Without "times" in the text the rule stays in force until it is
    // deleted or the service is reset.
    Json downloadRule(const char* extra) {
        Json r = Json::parse(extra);
        r["path"] = toStd("/downloads/" + kPackage);
        return r;
    }
    QList<Json> downloads() { return env->serviceRequests("/downloads/"); }

    // A controller as the application starts it; waits for its silent check.
    UpdateController& start(UpdateController::QuitAction quit = nullptr) {
        // The old controller is destroyed before its successor is built, so two never work on the
        // same support directory. References returned by an earlier start() are invalid from here
        // on.
        controller.reset();
        controller = std::make_unique<UpdateController>(
            std::make_unique<NativeUpdates>(support(), target() + "/Quorvel", 34), client.get(), std::move(quit), nullptr,
            "0.6.26", 34);
        // The silent check can go on after initialization, so settle() waits until the controller
        // is idle before the test looks at it.
        runSync(controller->initialize());
        settle();
        return *controller;
    }
    void settle() {
        // Running out of the 20 seconds is not reported here; it shows in the expectations that
        // follow.
        waitUntil([this] { return !controller->checking() && !controller->downloading(); }, std::chrono::seconds(20));
    }
    UpdateController& offered() {
        publish();
        UpdateController& c = start();
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(c.hasRelease()) << c.failureCode().toStdString();
        return c;
    }

    static inline ServiceEnvironment* env = nullptr;
    // Members are destroyed in reverse order, so the directory outlives the client and the
    // controller declared after it.
    QTemporaryDir dir;
    std::unique_ptr<AccountProxyClient> client;
    std::unique_ptr<UpdateController> controller;
    QByteArray data;
};

TEST_F(UpdateControllerTest, OffersOnlyAReleaseWithANewerBuildAndVersion) {
    // Build and version must both be higher than the installed 34 and 0.6.26. In the first row 40
    // > 34 holds but the version is equal, in the second the version is higher but the build is
    // equal, and the last row is the smallest step up in both.
    const struct {
        const char* version;
        qint64 build;
        bool offered;
    } cases[] = {
        {"0.6.26", 40, false},  // same version, higher build
        {"0.7.0", 34, false},   // newer version, same build
        {"0.6.25", 41, false},
        {"0.6.27", 35, true},
    };
    for (const auto& c : cases) {
        // The builds do not rise from row to row: 35 follows 40 and 41. A remembered higher build
        // could turn the last row into a rejected downgrade.
        QDir(support()).removeRecursively();  // forget the highest build
        upload(QString("Quorvel-%1-linux-x64.tar.gz").arg(c.version), data);
        publish(c.version, c.build);
        UpdateController& u = start();
        // start() has already made a silent check, which hides failures. This explicit one would
        // show them, so the missing failure below means that an older or equal release is not an
        // error.
        runSync(u.check());
        SCOPED_TRACE(c.version);
        EXPECT_TRUE(u.checked());
        EXPECT_FALSE(u.hasFailure()) << u.failureCode().toStdString();
        EXPECT_EQ(u.hasRelease(), c.offered);
        EXPECT_FALSE(u.downloaded());
        if (c.offered) {
            EXPECT_EQ(u.releaseVersion(), c.version);
            EXPECT_EQ(u.asset()->name, QString("Quorvel-%1-linux-x64.tar.gz").arg(c.version));
            EXPECT_EQ(u.total(), data.size());
            EXPECT_EQ(u.releaseNotes().value("en").toString(), "Fixes.");
        }
    }
}

TEST_F(UpdateControllerTest, CheckFailuresBecomeCodes) {
    // No release published: the service answers 404.
    UpdateController& u = start();
    EXPECT_FALSE(u.hasFailure());  // a silent check keeps quiet
    runSync(u.check());
    EXPECT_EQ(u.failureCode(), "unreachable");

    // Older than a build accepted before.
    writeFile(support() + "/updates/state.json", R"({"highest_build":45})");
    publish();
    start();
    runSync(controller->check());
    EXPECT_EQ(controller->failureCode(), "downgrade_rejected");
    EXPECT_FALSE(controller->hasRelease());
    // With 45 still remembered, the build 40 releases below could not be accepted.
    QFile::remove(support() + "/updates/state.json");

    // No package for this system.
    Json windows = Json::parse(R"({"os":"windows","arch":"x64","format":"EXE","name":"Quorvel-0.7.0-windows-x64.exe"})");
    upload("Quorvel-0.7.0-windows-x64.exe", data);
    publish("0.7.0", 40, windows);
    runSync(start().check());
    EXPECT_EQ(controller->failureCode(), "unsupported");

    // Signed by a key the client does not know.
    publish();
    // publish() has just registered the key, so clearing comes after it. The next publish()
    // registers it again, which leaves expiry as the only thing wrong in the following step.
    resetUpdateKeysForTesting();
    runSync(start().check());
    EXPECT_EQ(controller->failureCode(), "invalid_signature");

    // Expired.
    publish("0.7.0", 40, Json(), -10);
    runSync(start().check());
    EXPECT_EQ(controller->failureCode(), "expired_manifest");

    // A server failure.
    publish();
    // The same controller is used from here on, to show that a failed check does not prevent a
    // later one from succeeding. A 503 gives the same code as the 404 above.
    rule(Json::parse(R"({"path":"/api/updates/stable.json","status":503})"));
    runSync(controller->check());
    EXPECT_EQ(controller->failureCode(), "unreachable");
    env->standin().admin("DELETE", "/admin/rules");
    runSync(controller->check());
    EXPECT_FALSE(controller->hasFailure());
    EXPECT_TRUE(controller->hasRelease());
    // Accepting a release records its build, which is what later checks compare against.
    EXPECT_EQ(readFile(support() + "/updates/state.json"), R"({"highest_build":40})");
}

TEST_F(UpdateControllerTest, DownloadsVerifiesAndIsRecognisedLater) {
    UpdateController& u = offered();
    QList<qint64> progress;
    // Samples the byte count at every change signal. The sorted check below allows repeated values
    // but no step backwards.
    QObject::connect(&u, &UpdateController::changed, [&] { progress << u.received(); });
    runSync(u.download());
    EXPECT_FALSE(u.hasFailure()) << u.failureCode().toStdString();
    EXPECT_TRUE(u.downloaded());
    EXPECT_FALSE(u.downloading());
    EXPECT_EQ(u.received(), data.size());
    EXPECT_EQ(readFile(part()), data);
    EXPECT_GT(progress.size(), 2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The next start finds the package on disk and offers installation.
    const int requests = downloads().size();
    UpdateController& again = start();
    EXPECT_TRUE(again.hasRelease());
    EXPECT_TRUE(again.downloaded());
    runSync(again.download());
    EXPECT_EQ(downloads().size(), requests);  // nothing fetched again
}

TEST_F(UpdateControllerTest, InterruptedDownloadResumesWithRange) {
    UpdateController& u = offered();
    // Only the first answer is cut, after 80000 of 200000 bytes. The retry inside the same
    // download() call asks for the rest, and since offsets start at 0 its range begins at exactly
    // 80000.
    rule(downloadRule(R"({"truncate_after":80000,"times":1})"));
    runSync(u.download());
    EXPECT_FALSE(u.hasFailure()) << u.failureCode().toStdString();
    EXPECT_TRUE(u.downloaded());
    EXPECT_EQ(readFile(part()), data);
    const QList<Json> seen = downloads();
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_FALSE(seen[0]["headers"].contains("range"));
    EXPECT_EQ(jsonText(seen[1]["headers"]["range"]), "bytes=80000-");
}

TEST_F(UpdateControllerTest, ServerIgnoringTheRangeStartsOver) {
    UpdateController& u = offered();
    // These 5000 bytes are a correct beginning, so the client asks for the rest. The service then
    // sends the whole package: appending it would give 205000 bytes, so the file has to be
    // rewritten from the start. The single request shows that this happens with the same answer.
    writeFile(part(), data.left(5000));
    rule(downloadRule(R"({"ignore_range":true,"times":1})"));
    runSync(u.download());
    EXPECT_FALSE(u.hasFailure()) << u.failureCode().toStdString();
    EXPECT_TRUE(u.downloaded());
    EXPECT_EQ(readFile(part()), data);
    const QList<Json> seen = downloads();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(jsonText(seen[0]["headers"]["range"]), "bytes=5000-");
}

TEST_F(UpdateControllerTest, BrokenPackagesFailAtOnce) {
    const QByteArray total = QByteArray::number(data.size());
    // The first row announces a total of 200001 instead of 200000, the second sends 200005 bytes,
    // and the third keeps the length but changes the last byte, so only the digest can tell. In
    // that last case the file is worthless for resuming and must be gone.
    const struct {
        const char* name;
        std::function<void(UpdateControllerTest&)> arrange;
        const char* failure;
        bool partKept;
    } cases[] = {
        {"content-range one byte off",
         [&](UpdateControllerTest& t) {
             writeFile(t.part(), t.data.left(5000));
             Json r = t.downloadRule("{}");
             r["headers"]["content-range"] = ("bytes 5000-" + QByteArray::number(t.data.size() - 1) + "/" +
                                              QByteArray::number(t.data.size() + 1)).toStdString();
             t.rule(r);
         },
         "invalid_download", true},
        {"more bytes than announced",
         [&](UpdateControllerTest& t) { t.upload(kPackage, t.data + "extra"); },
         "invalid_download", true},
        {"other bytes", [&](UpdateControllerTest& t) { t.upload(kPackage, packageBytes(t.data.size() - 1) + "x"); },
         "hash_mismatch", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's rule, request log and replaced package. The partial file is
        // removed too, since every row uses the same digest and so the same path.
        env->reset();
        upload(kPackage, data);
        QFile::remove(part());
        UpdateController& u = offered();
        // Runs after the release has been offered: the manifest then describes the original bytes,
        // and what is served no longer matches it.
        c.arrange(*this);
        runSync(u.download());
        EXPECT_EQ(u.failureCode(), c.failure);
        EXPECT_FALSE(u.downloaded());
        EXPECT_FALSE(u.downloading());
        EXPECT_EQ(downloads().size(), 1);  // not retried
        if (!c.partKept) EXPECT_FALSE(QFileInfo::exists(part()));
    }
}

TEST_F(UpdateControllerTest, FailingServerIsTriedFiveTimes) {
    UpdateController& u = offered();
    // The rule has no "times", so every attempt gets the 503 and the count below is the client's
    // own limit.
    rule(downloadRule(R"({"status":503})"));
    runSync(u.download());
    EXPECT_EQ(u.failureCode(), "download_failed");
    EXPECT_EQ(downloads().size(), 5);

    // Waiting for the response head has a limit too.
    env->standin().admin("DELETE", "/admin/rules");
    rule(downloadRule(R"({"delay_ms":1500})"));
    // The answer takes 1500 ms to begin, five times this limit, so the attempts end by timeout.
    timing().updateHead = std::chrono::milliseconds(300);
    runSync(u.download());
    EXPECT_EQ(u.failureCode(), "download_failed");
}

TEST_F(UpdateControllerTest, PauseKeepsThePartAndTheNextDownloadResumes) {
    UpdateController& u = offered();
    rule(downloadRule(R"({"stall_ms":20000,"times":1})"));
    // Starts the download without waiting for it, which lets the test act while the service
    // stalls.
    u.requestDownload();
    ASSERT_TRUE(waitUntil([&] { return u.received() > 0; }, std::chrono::seconds(10)));
    // Waits for the file rather than for received(), because the resume offset comes from what is
    // on disk. The service stalls after half the package, 100000 bytes.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(part()).size() == data.size() / 2; }, std::chrono::seconds(5)));
    const quint64 generation = u.downloadGeneration();
    u.cancel();
    EXPECT_FALSE(u.downloading());
    EXPECT_FALSE(u.hasFailure());
    // Cancelling advances the generation, which sets the paused run apart from later ones.
    EXPECT_GT(u.downloadGeneration(), generation);

    // Resuming right away waits for the paused run, then continues from disk.
    runSync(u.download());
    EXPECT_FALSE(u.hasFailure()) << u.failureCode().toStdString();
    EXPECT_TRUE(u.downloaded());
    EXPECT_EQ(readFile(part()), data);
    const QList<Json> seen = downloads();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(jsonText(seen[1]["headers"]["range"]), QString("bytes=%1-").arg(data.size() / 2));

    // A partial file as large as the package (or larger) is deleted first.
    u.cancel();
    // 200004 bytes under the right name: there is nothing left to ask for, so the next download
    // must start without a range header.
    writeFile(part(), data + "tail");
    UpdateController& again = start();
    EXPECT_FALSE(again.downloaded());
    runSync(again.download());
    EXPECT_TRUE(again.downloaded());
    EXPECT_FALSE(downloads().last()["headers"].contains("range"));
}

TEST_F(UpdateControllerTest, InstallationOutcomeStaysUntilAManualCheck) {
    const QString updates = support() + "/updates";
    const QString session = updates + "/install-0123456789abcdef0123456789abcdef";
    // Creates the session directory too. That must happen before active.json is written, because
    // canonicalFilePath() returns an empty string for a path that does not exist.
    writeFile(session + "/result.json", R"({"state":"failed","code":"install_rolled_back"})");
    QDir().mkpath(updates);
    writeFile(updates + "/active.json",
              QString(R"({"session":"%1"})").arg(QFileInfo(session).canonicalFilePath()).toUtf8());
    publish();
    UpdateController& u = start();
    EXPECT_TRUE(u.hasRelease());  // the silent check ran
    EXPECT_EQ(u.failureCode(), "install_rolled_back");
    // true makes the check silent, like the one at startup, so the installation's outcome survives
    // it. The plain check() below replaces it.
    runSync(u.check(true));
    EXPECT_EQ(u.failureCode(), "install_rolled_back");
    runSync(u.check());
    EXPECT_FALSE(u.hasFailure());
}

TEST_F(UpdateControllerTest, InstallHandsOverAndQuits) {
    // The second argument is a path inside the session directory, so its dirname is where the
    // helper leaves the ready mark the controller waits for.
    setHelper("#!/bin/sh\necho '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\n");
    int quits = 0;
    publish();
    UpdateController& u = start([&quits]() -> QCoro::Task<void> {
        ++quits;
        co_return;
    });
    runSync(u.install());  // nothing downloaded yet: nothing happens
    EXPECT_EQ(quits, 0);
    runSync(u.download());
    ASSERT_TRUE(u.downloaded());
    runSync(u.install());
    EXPECT_EQ(quits, 1);
    // After a successful hand-over the controller stays in the installing state, since the
    // application is expected to exit.
    EXPECT_TRUE(u.installing());
    EXPECT_FALSE(u.hasFailure());
}

TEST_F(UpdateControllerTest, FailedHandOverKeepsThePackage) {
    // The hand-over breaks at two points: the updater reports a failure instead of readiness, or
    // it is ready but the application cannot quit. Both must end in the same code and leave the
    // package ready for another try.
    const struct {
        const char* name;
        QByteArray helper;
        bool quitFails;
    } cases[] = {
        {"updater gives up", "#!/bin/sh\necho '{\"state\":\"failed\",\"code\":\"invalid_plan\"}' > \"$(dirname \"$2\")/result.json\"\n", false},
        {"quit fails", "#!/bin/sh\necho '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setHelper(c.helper);
        publish();
        // The quit action is kept by a controller that lives on after the loop, so it captures its
        // own copy of the flag.
        const bool quitFails = c.quitFails;
        UpdateController& u = start([quitFails]() -> QCoro::Task<void> {
            if (quitFails) throw Error(QStringLiteral("Desktop shell unavailable"));
            co_return;
        });
        // In the second round the package is already on disk from the first, and this call has
        // nothing to fetch.
        runSync(u.download());
        ASSERT_TRUE(u.downloaded());
        runSync(u.install());
        EXPECT_EQ(u.failureCode(), "install_failed");
        EXPECT_FALSE(u.installing());
        EXPECT_TRUE(u.downloaded());
        EXPECT_EQ(readFile(part()), data);
    }
}

// Old installation sessions are pruned to their result once it has been
// read, and packages other than the offered one are removed; nothing of an
// installation still in progress is touched.
TEST_F(UpdateControllerTest, OldSessionsAndPackagesArePruned) {
    const QString updates = support() + "/updates";
    const QString finished = updates + "/install-0123456789abcdef0123456789abcdef";
    const QString abandoned = updates + "/install-11111111111111111111111111111111";
    // 64 characters, the length of a SHA-256 digest in hex, so the file looks like a package of
    // another release.
    const QString stale = updates + "/" + QString(64, 'e') + ".part";
    writeFile(finished + "/result.json", R"({"state":"installed"})");
    writeFile(finished + "/Quorvel-0.6.26-linux-x64.tar.gz", QByteArray(4096, 'p'));
    writeFile(finished + "/quorvel-updater", "updater");
    writeFile(finished + "/previous/app", "old version");
    writeFile(finished + "/verified-installer.exe", "installer");
    // This session has a plan but no result, and active.json does not name it, so it is removed
    // whole. The finished one keeps its result.json.
    writeFile(abandoned + "/plan.json", "{}");
    writeFile(stale, QByteArray(4096, 's'));
    writeFile(updates + "/active.json", QString(R"({"session":"%1"})").arg(QFileInfo(finished).canonicalFilePath()).toUtf8());
    publish();
    UpdateController& u = start();
    ASSERT_TRUE(u.hasRelease());
    // Hidden entries are listed too, so a leftover dot file would fail the comparison.
    EXPECT_EQ(QDir(finished).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"result.json"});
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_FALSE(QFileInfo::exists(stale));
    runSync(u.download());
    ASSERT_TRUE(u.downloaded());
    runSync(u.check());
    EXPECT_EQ(readFile(part()), data) << "the offered package stays";

    // An installation in progress: its session stays whole, and so do the
    // packages it may still need.
    const QString running = updates + "/install-22222222222222222222222222222222";
    // What marks this session as in progress is that active.json names it and it has no
    // result.json.
    writeFile(running + "/quorvel-updater", "updater");
    // The first start removed this file, so it is written again to show that the same kind of
    // package is now left alone.
    writeFile(stale, QByteArray(16, 's'));
    writeFile(updates + "/active.json", QString(R"({"session":"%1"})").arg(QFileInfo(running).canonicalFilePath()).toUtf8());
    UpdateController& again = start();
    ASSERT_TRUE(again.hasRelease());
    EXPECT_TRUE(QFileInfo::exists(running + "/quorvel-updater"));
    EXPECT_TRUE(QFileInfo::exists(stale));
}

// A hand-off that cannot happen leaves no updater behind: none is started
// without a desktop shell, and one that was started and is waiting for the
// application to exit is ended together with its session.
TEST_F(UpdateControllerTest, FailedHandOverLeavesNoUpdaterRunning) {
    const QString updates = support() + "/updates";
    const QString pidFile = updates + "/updater.pid";
    // The id goes one level above the session, so it can still be read after the session is
    // deleted. exec keeps the shell's id for sleep, so the recorded id is that of the process that
    // goes on waiting.
    setHelper("#!/bin/sh\necho $$ > \"$(dirname \"$2\")/../updater.pid\"\n"
              "echo '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\nexec sleep 60\n");
    publish();
    UpdateController& u = start([]() -> QCoro::Task<void> {
        throw Error(QStringLiteral("Desktop shell unavailable"));
        // Never reached, but a co_return in the body makes the lambda a coroutine. The error then
        // arrives when the task is awaited, not when the lambda is called.
        co_return;
    });
    runSync(u.download());
    ASSERT_TRUE(u.downloaded());
    // Reads the directory anew on each call, so it can be used after both attempts.
    const auto sessions = [&] { return QDir(updates).entryList({"install-*"}, QDir::Dirs); };

    runSync(u.install());
    EXPECT_EQ(u.failureCode(), "install_failed");
    const qint64 updater = readFile(pidFile).trimmed().toLongLong();
    // A missing or unreadable id file converts to 0, which must not be taken for a process.
    ASSERT_GT(updater, 0);
    EXPECT_FALSE(processAlive(updater)) << "the updater waits for the application to exit";
    EXPECT_TRUE(sessions().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(updates + "/active.json"));
    EXPECT_EQ(readFile(part()), data);

    // Without this the file from the first attempt would look like a second updater.
    QFile::remove(pidFile);
    controller->setQuitCheck([] { return false; });
    runSync(u.install());
    EXPECT_EQ(u.failureCode(), "install_failed");
    EXPECT_FALSE(QFileInfo::exists(pidFile)) << "no updater started without a desktop shell";
    EXPECT_TRUE(sessions().isEmpty());
}

// Starts a process that gets the given id (the kernel hands out the id
// after the last one given, which this machine lets root set); none when
// another process took the id first every time.
std::unique_ptr<QProcess> processWithId(qint64 pid) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        // Writing here needs privileges. Without them the caller gets null and skips its test.
        if (!last.open(QIODevice::WriteOnly)) return nullptr;
        // The kernel continues from the number written: to get 4321, 4320 is stored. Any process
        // started in between takes the id, hence the repeated attempts.
        last.write(QByteArray::number(pid - 1));
        // Closing flushes QFile's buffer, so the number reaches the kernel before the process
        // starts.
        last.close();
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("sleep"), {QStringLiteral("60")});
        if (!process->waitForStarted(5000)) return nullptr;
        if (process->processId() == pid) return process;
        // The process got another id, so it is ended and reaped before the next attempt.
        process->kill();
        process->waitForFinished(2000);
    }
    return nullptr;
}

// A hand-off abandoned after its updater has ended on its own never signals
// the process that has its id since.
TEST_F(UpdateControllerTest, AnAbandonedHandOverSignalsOnlyItsOwnUpdater) {
    const QString updates = support() + "/updates";
    const QString pidFile = updates + "/updater.pid";
    // Unlike the helper in the test above, this one ends right after reporting ready, which frees
    // its id while the hand-over is still going on.
    setHelper("#!/bin/sh\necho $$ > \"$(dirname \"$2\")/../updater.pid\"\n"
              "echo '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\n");
    publish();
    // Declared outside the quit action, so the process lives on until the checks at the end.
    std::unique_ptr<QProcess> other;
    bool idTaken = false;
    // The quit action runs after the updater is ready and before the hand-over is abandoned. That
    // is the only moment when the id can be passed to another process, so the swap happens here,
    // and the error that follows triggers the clean-up.
    UpdateController& u = start([&]() -> QCoro::Task<void> {
        const qint64 updater = readFile(pidFile).trimmed().toLongLong();
        if (updater > 0 && waitUntil([&] { return !processAlive(updater); }, std::chrono::seconds(10))) {
            // The system has reaped the updater: its id is free again.
            waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(updater)); }, std::chrono::seconds(10));
            other = processWithId(updater);
            idTaken = other != nullptr;
        }
        throw Error(QStringLiteral("Desktop shell unavailable"));
        co_return;
    });
    runSync(u.download());
    ASSERT_TRUE(u.downloaded());
    runSync(u.install());
    EXPECT_EQ(u.failureCode(), "install_failed");
    // Skipping leaves the test at once, so other is not null in the lines below.
    if (!idTaken) GTEST_SKIP() << "the updater's id could not be given to another process here";
    EXPECT_TRUE(processAlive(other->processId())) << "the process that took the updater's id was killed";
    EXPECT_TRUE(QDir(updates).entryList({"install-*"}, QDir::Dirs).isEmpty());
    other->kill();
    other->waitForFinished(2000);
}

}  // namespace
}  // namespace quorvel::test
