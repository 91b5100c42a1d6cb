// The updater's own checks: the envelope with its error words, the plan,
// regular files, checked copies, build descriptions, the command line and
// the lock.

#include "common/crypto.h"
#include "common/time.h"
#include "support/testsupport.h"
#include "update/manifest/update_keys.h"
#include "updater/update_fixtures.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::updater;

namespace {

// Runs the action and returns the code of its UpdateFailure, or "ok" when it returns normally.
// Other exceptions pass through and fail the test.
template <typename F>
QString wordOf(F&& action) {
    try {
        action();
    } catch (const UpdateFailure& failure) {
        return failure.code();
    }
    return QStringLiteral("ok");
}

// ASSERT_TRUE leaves only this helper, so after a failed open the calling test is marked as failed
// but goes on. The file is flushed and closed when the QFile goes out of scope, so callers can
// read it at once.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class EnvelopeCheck : public ::testing::Test {
protected:
    // Both are set outside the fixture object, so they have to be undone here for the tests that
    // follow.
    void TearDown() override {
        setClockForTesting(nullptr);
        resetUpdateKeysForTesting();
    }
    Json release(qint64 expires) const {
        Json artifacts = Json::array();
        artifacts.push_back(assetEntry("windows", "EXE", "0.7.0", QByteArray("installer")));
        return releaseObject("0.7.0", 40, artifacts, expires);
    }
    // The key table is turned into JSON anew for each call, so a key that a test adds between two
    // calls is seen by the next one.
    QString wordFor(const Json& envelope) const {
        return wordOf([&] { verify(envelope, updateKeyTableJson(), true); });
    }
    TestSigner signer;
};

TEST_F(EnvelopeCheck, ErrorWords) {
    // Static, so that the lambdas below can use it without a capture. Unlike in manifest_test.cpp,
    // the clock stands exactly on the full second.
    static constexpr qint64 now = 1767225600;
    setClockForTesting([] { return Timestamp::fromMillis(now * 1000); });
    const Json good = release(now + 3600);

    const Release accepted = verify(signer.envelope(good), updateKeyTableJson(), true);
    EXPECT_EQ(accepted.Version, "0.7.0");
    EXPECT_EQ(accepted.Build, 40);
    EXPECT_EQ(accepted.Expires, now + 3600);
    ASSERT_EQ(accepted.Artifacts.size(), 1);
    EXPECT_EQ(accepted.Artifacts[0].Name, "Quorvel-0.7.0-windows-x64.exe");
    EXPECT_EQ(accepted.Artifacts[0].Arch, "x64");

    // The updater keeps apart what the application joins under invalid_signature: an unknown key
    // id, an unusable key and a signature that doesn't match each have their own word.
    Json unknown = signer.envelope(good);
    unknown["key_id"] = "desktop-2099";
    EXPECT_EQ(wordFor(unknown), "unknown_key");

    // The key is valid base64 but decodes to 31 bytes, so the lookup succeeds and the key itself
    // is refused. It must be in the table before wordFor runs, or the word would be unknown_key.
    addUpdateKeyForTesting(QStringLiteral("broken-key"), QString::fromLatin1(QByteArray(31, 'k').toBase64()));
    Json brokenKey = signer.envelope(good);
    brokenKey["key_id"] = "broken-key";
    EXPECT_EQ(wordFor(brokenKey), "invalid_key");

    Json badPayload = signer.envelope(good);
    // Four characters, so the length is right for base64, but '@' is not in its alphabet.
    badPayload["payload"] = "@@@@";
    EXPECT_EQ(wordFor(badPayload), "invalid_manifest");
    Json big = good;
    big["padding"] = std::string(70000, 'x');
    EXPECT_EQ(wordFor(signer.envelope(big)), "invalid_manifest");

    QByteArray changed = compactJsonBytes(good);
    // The length and the format stay valid and the signature is the one of build 40, so only the
    // signature check can notice the change.
    changed.replace("\"build\":40", "\"build\":41");
    Json tampered = signer.envelope(good);
    tampered["payload"] = changed.toBase64().toStdString();
    EXPECT_EQ(wordFor(tampered), "invalid_signature");
    Json shortSignature = signer.envelope(good);
    shortSignature["signature"] = signer.sign(compactJsonBytes(good)).left(63).toBase64().toStdString();
    EXPECT_EQ(wordFor(shortSignature), "invalid_signature");

    // The words follow the place of the fault: rules of the release give invalid_manifest, and a
    // wrong value inside an artifact gives invalid_asset. A size of 1.5 is the exception and
    // counts as a malformed manifest. Some limits differ from the application's reader, which
    // refuses an expiry at the current second, an empty artifact list and a repeated entry.
    const std::vector<std::pair<std::function<void(Json&)>, const char*>> releaseCases = {
        {[](Json& r) { r["schema"] = 2; }, "invalid_manifest"},
        {[](Json& r) { r["channel"] = "beta"; }, "invalid_manifest"},
        {[](Json& r) { r["version"] = "0.7"; }, "invalid_manifest"},
        {[](Json& r) { r["version"] = "0.7.0\n"; }, "invalid_manifest"},
        {[](Json& r) { r["build"] = 0; }, "invalid_manifest"},
        {[](Json& r) { r["build"] = "40"; }, "invalid_manifest"},
        {[](Json& r) { r["expires_at"] = now; }, "ok"},  // the updater accepts the last second
        {[](Json& r) { r["expires_at"] = now - 1; }, "expired_manifest"},
        {[](Json& r) { r["expires_at"] = now + 31622400; }, "ok"},
        {[](Json& r) { r["expires_at"] = now + 31622401; }, "expired_manifest"},
        {[](Json& r) { r["artifacts"][0]["sha256"] = std::string(64, 'A'); }, "invalid_asset"},
        {[](Json& r) { r["artifacts"][0]["size_bytes"] = 0; }, "invalid_asset"},
        {[](Json& r) { r["artifacts"][0]["arch"] = "universal"; }, "invalid_asset"},
        {[](Json& r) { r["artifacts"][0]["size_bytes"] = 1.5; }, "invalid_manifest"},
        {[](Json& r) { r["artifacts"] = Json::array(); }, "ok"},  // the plan's choice fails later
        {[](Json& r) { r["artifacts"].push_back(r["artifacts"][0]); }, "ok"},
    };
    for (size_t i = 0; i < releaseCases.size(); ++i) {
        // A new copy for each case, signed after the change, so the cases stay independent and the
        // signature matches.
        Json changedRelease = good;
        releaseCases[i].first(changedRelease);
        EXPECT_EQ(wordFor(signer.envelope(changedRelease)), releaseCases[i].second) << "case " << i;
    }
}

TEST(VersionCompare, Pieces) {
    EXPECT_EQ(versionCompare("0.7.0", "0.6.26"), 1);
    EXPECT_EQ(versionCompare("0.6.26", "0.7.0"), -1);
    EXPECT_EQ(versionCompare("0.10.0", "0.9.9"), 1);
    EXPECT_EQ(versionCompare("1.02.3", "1.2.3"), 0);
    // These pieces have 20 digits and do not fit into 64 bits, yet must still be told apart by
    // their last digit. The application's ReleaseVersion refuses anything above 2147483647
    // instead.
    EXPECT_EQ(versionCompare("99999999999999999999.0.0", "99999999999999999998.0.0"), 1);
}

class PlanCheck : public ::testing::Test {
protected:
    // The bytes are kept because rewritePlan describes them in a new manifest, and tests that
    // damage the package file compare against them or write them back.
    void SetUp() override { package = scenario.writePackage(); }
    void TearDown() override { resetUpdateKeysForTesting(); }
    QString loadWord(const Options& options = {}) { return wordOf([&] { loadPlan(scenario.planPath(), options); }); }
    // Writes the whole plan again from a newly signed envelope. The change comes after signing, so
    // it can alter the plan's own fields without spoiling the signature, and a change inside the
    // envelope is not signed again.
    void rewritePlan(const std::function<void(Json&)>& change) {
        Json plan = scenario.planObject(scenario.signer().envelope(scenario.manifest(package)));
        change(plan);
        writeBytes(scenario.planPath(), compactJsonBytes(plan));
    }

    // The test framework creates a new fixture object for each test, so every test has its own
    // scenario and may damage its files.
    UpdateScenario scenario{QStringLiteral("TAR.GZ")};
    QByteArray package;
};

TEST_F(PlanCheck, AcceptsTheApplicationsPlan) {
    const LoadedPlan loaded = loadPlan(scenario.planPath(), {});
    EXPECT_EQ(loaded.plan.Format, "TAR.GZ");
    EXPECT_EQ(loaded.plan.Target, scenario.target());
    EXPECT_EQ(loaded.plan.Session, scenario.session());
    EXPECT_EQ(loaded.plan.OldBuild, 34);
    EXPECT_EQ(loaded.asset.OS, "linux");
    EXPECT_EQ(loaded.asset.Name, "Quorvel-0.7.0-linux-x64.tar.gz");
    EXPECT_EQ(loaded.release.Build, 40);
}

TEST_F(PlanCheck, RefusesBrokenPlans) {
    // The path cases separate form from existence: a relative target is invalid_plan, while an
    // absolute one that leads nowhere is invalid_target. The session folder's name is checked
    // strictly, so capitals or a newline at the end are refused. In the last case the signature is
    // replaced by the payload text, which is still valid base64 but signs nothing.
    const std::vector<std::tuple<const char*, std::function<void(Json&)>, const char*>> cases = {
        {"parent 0", [](Json& p) { p["parent_pid"] = 0; }, "invalid_plan"},
        {"relative target", [](Json& p) { p["target"] = "Quorvel"; }, "invalid_plan"},
        {"relative package", [](Json& p) { p["package"] = "package.tar.gz"; }, "invalid_plan"},
        {"misnamed session", [&](Json& p) { p["session"] = toStd(scenario.updates() + "/install-XYZ"); }, "invalid_plan"},
        {"session with newline", [&](Json& p) { p["session"] = toStd(scenario.session() + "\n"); }, "invalid_plan"},
        {"upper-case session", [&](Json& p) { p["session"] = toStd(scenario.updates() + "/install-" + QString(32, 'A')); }, "invalid_plan"},
        {"parent as text", [](Json& p) { p["parent_pid"] = "12"; }, "invalid_plan"},
        {"missing target", [&](Json& p) { p["target"] = toStd(scenario.root() + "/elsewhere"); }, "invalid_target"},
        {"no entry for the format", [](Json& p) { p["format"] = "ZIP"; }, "unsupported_platform"},
        {"Linux package elsewhere", [](Json& p) { p["format"] = "DEB"; }, "unsupported_platform"},
        {"unsigned envelope", [](Json& p) { p["envelope"]["signature"] = p["envelope"]["payload"]; }, "invalid_signature"},
    };
    for (const auto& [what, change, word] : cases) {
        // Each case replaces the complete plan file, so the change of the case before is gone.
        rewritePlan(change);
        EXPECT_EQ(loadWord(), word) << what;
    }
}

TEST_F(PlanCheck, LinuxPackageOnlyForItsFolder) {
    // The scenario of the fixture holds a TAR.GZ, so this test needs one of its own. Its target is
    // refused with the default options and accepted once debTarget names the same folder, which
    // shows that the folder is the only obstacle.
    UpdateScenario deb(QStringLiteral("DEB"));
    deb.writePackage();
    EXPECT_EQ(wordOf([&] { loadPlan(deb.planPath(), {}); }), "invalid_deb_target");
    Options options;
    options.debTarget = deb.target();
    EXPECT_EQ(wordOf([&] { loadPlan(deb.planPath(), options); }), "ok");
}

TEST_F(PlanCheck, TargetBehindALinkedFolder) {
    // The link leads to the real folder, so the target exists and holds the right files. It is
    // refused because a folder on the way to it is a link, even though the last part of the path
    // is not.
    ASSERT_TRUE(QFile::link(scenario.root(), scenario.root() + "-link"));
    rewritePlan([&](Json& p) { p["target"] = toStd(scenario.root() + "-link/Quorvel"); });
    EXPECT_EQ(loadWord(), "invalid_target");
    // The link lies beside the scenario's root and not inside it, so it is removed here.
    // QFile::remove deletes the link itself and leaves the folder behind it alone.
    QFile::remove(scenario.root() + "-link");
    // A slash at the end names the same folder and must not count as a different path.
    rewritePlan([&](Json& p) { p["target"] = toStd(scenario.target() + "/"); });
    EXPECT_EQ(loadWord(), "ok");
}

TEST_F(PlanCheck, PackageMustBeThePlainCheckedFile) {
    const QString real = scenario.root() + "/real-package";
    // The link leads to the unchanged package, so size and digest would match. Only the kind of
    // file can cause the refusal.
    ASSERT_TRUE(QFile::rename(scenario.packagePath(), real));
    ASSERT_TRUE(QFile::link(real, scenario.packagePath()));
    EXPECT_EQ(loadWord(), "not_regular");

    // The link must go first. Otherwise writeBytes would follow it and change the real file, and
    // the result would still be not_regular.
    QFile::remove(scenario.packagePath());
    writeBytes(scenario.packagePath(), package + "x");
    // The file is one byte too long, yet loadPlan reports hash_mismatch. verifiedCopy has
    // size_mismatch for the same situation.
    EXPECT_EQ(loadWord(), "hash_mismatch");
    QByteArray flipped = package;
    // Flips the lowest bit of the middle byte, so the size stays right and only the digest can
    // tell. The last step writes the good bytes back, which shows that the earlier refusals came
    // from the file's content.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 1);
    writeBytes(scenario.packagePath(), flipped);
    EXPECT_EQ(loadWord(), "hash_mismatch");
    writeBytes(scenario.packagePath(), package);
    EXPECT_EQ(loadWord(), "ok");
}

TEST_F(PlanCheck, PlanFileLimits) {
    // Above 131,072 bytes the plan is cut off and no longer decodes.
    rewritePlan([](Json& p) { p["rollback_package"] = std::string(140000, 'x'); });
    EXPECT_EQ(loadWord(), "invalid_plan");
    // 100000 characters leave room for the rest of the plan below the limit. The accepted plan
    // also shows that the long value itself is no reason for a refusal.
    rewritePlan([](Json& p) { p["rollback_package"] = std::string(100000, 'x'); });
    EXPECT_EQ(loadWord(), "ok");

    QFile::remove(scenario.planPath());
    // Opening a pipe for reading normally waits until a writer appears, and there is none here.
    // The updater has to recognise the kind of file without waiting, or this test would hang. A
    // missing plan gives the same word.
    ASSERT_EQ(::mkfifo(QFile::encodeName(scenario.planPath()).constData(), 0600), 0);
    EXPECT_EQ(loadWord(), "not_regular");
    QFile::remove(scenario.planPath());
    EXPECT_EQ(loadWord(), "not_regular");
}

TEST(UpdaterFiles, VerifiedCopyChecksWhatItCopies) {
    QTemporaryDir dir;
    const QByteArray content = "the package";
    // The copy is checked against the digest and the size, so the other fields of the asset can
    // stay unset.
    Asset asset;
    asset.SHA = sha256Hex(content);
    asset.Size = content.size();
    writeBytes(dir.filePath("source"), content);

    verifiedCopy(dir.filePath("source"), dir.filePath("copy"), asset);
    QFile copy(dir.filePath("copy"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), content);
    // In QFile's permission flags these hex digits hold the bits of the group and of others, so
    // zero means that neither has any access.
    EXPECT_EQ(copy.permissions() & 0x0077, 0) << "owner only";
    // The source is still correct and only the existing copy stands in the way. The exact word is
    // left open; it only must not be "ok".
    EXPECT_NE(wordOf([&] { verifiedCopy(dir.filePath("source"), dir.filePath("copy"), asset); }), "ok") << "never overwrites";

    // One byte more than the signed size. The unfinished copy must not stay behind, because a
    // later step could take it for a checked package.
    writeBytes(dir.filePath("source"), content + "!");
    EXPECT_EQ(wordOf([&] { verifiedCopy(dir.filePath("source"), dir.filePath("longer"), asset); }), "size_mismatch");
    EXPECT_FALSE(QFile::exists(dir.filePath("longer")));
    // The same length with other letters, so the size check passes and the digest decides.
    // replace() changes its object in place, so it works on a copy of the constant content.
    writeBytes(dir.filePath("source"), QByteArray(content).replace("the", "THE"));
    EXPECT_EQ(wordOf([&] { verifiedCopy(dir.filePath("source"), dir.filePath("changed"), asset); }), "hash_mismatch");
    EXPECT_FALSE(QFile::exists(dir.filePath("changed")));
}

TEST(UpdaterFiles, BuildDescriptions) {
    QTemporaryDir dir;
    const QString path = dir.filePath("update-build.json");
    // The folder is still empty here: a missing description gives not_regular, and a file with
    // wrong content gives invalid_installation.
    EXPECT_EQ(wordOf([&] { readBuild(dir.path()); }), "not_regular");
    // Each refused object differs from a valid description in one point. In the raw strings \n is
    // a JSON escape, so the version ends in a real newline only after decoding. The padded case
    // has valid values and more than 9000 bytes.
    const std::vector<std::pair<QByteArray, const char*>> cases = {
        {buildDescription("0.6.26", 34), "ok"},
        {R"({"app_id":"com.example.other","os":"linux","version":"0.6.26","build":34})", "invalid_installation"},
        {R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6","build":34})", "invalid_installation"},
        {R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26\n","build":34})", "invalid_installation"},
        {R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":0})", "invalid_installation"},
        {R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":"34"})", "invalid_installation"},
        {R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":34,"pad":")" + QByteArray(9000, 'x') + "\"}",
         "invalid_installation"},
        {"[]", "invalid_installation"},
    };
    for (const auto& [text, word] : cases) {
        writeBytes(path, text);
        // The message shows at most 80 bytes, which keeps the padded case readable.
        EXPECT_EQ(wordOf([&] { readBuild(dir.path()); }), word) << text.left(80).constData();
    }
    writeBytes(path, buildDescription("0.6.26", 34));
    const BuildInfo info = readBuild(dir.path());
    EXPECT_EQ(info.version, "0.6.26");
    EXPECT_EQ(info.build, 34);
    EXPECT_EQ(info.os, "linux");
}

TEST(UpdaterFiles, PutJsonReplacesWholeAndPrivately) {
    QTemporaryDir dir;
    const QString path = dir.filePath("result.json");
    // The old content is longer than the new one, so writing over it without truncating would
    // leave its end behind. The stale .new file must neither stop the write nor remain afterwards.
    writeBytes(path, "old content that is longer than the new one");
    writeBytes(path + ".new", "left over");
    putJSON(path, Json{{"state", "installed"}, {"code", ""}});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte: keys in the order given above, with no spaces and no
    // newline at the end.
    EXPECT_EQ(file.readAll(), R"({"state":"installed","code":""})");
    EXPECT_EQ(file.permissions() & 0x0077, 0);
    EXPECT_FALSE(QFile::exists(path + ".new"));
}

TEST(UpdaterCommandLine, Options) {
    const auto parsed = parseArguments({"--plan", "/a/plan.json"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->planPath, "/a/plan.json");
    EXPECT_FALSE(parsed->anyMode());
    // One dash works like two, and a value may follow as the next argument or after '='.
    const auto single = parseArguments({"-plan=/b/plan.json", "-verify-only"});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->planPath, "/b/plan.json");
    EXPECT_TRUE(single->verifyOnly);
    // The parser accepts several modes together and records them all. A switch may also carry an
    // explicit true, while "maybe" is refused below.
    const auto modes = parseArguments({"--apply", "-restore", "--deb-root=true", "--plan", "p"});
    ASSERT_TRUE(modes);
    EXPECT_TRUE(modes->apply && modes->restore && modes->debRoot);
    EXPECT_FALSE(parseArguments({"--plan"}));
    EXPECT_FALSE(parseArguments({"--unknown"}));
    EXPECT_FALSE(parseArguments({"--apply=maybe"}));
    // A request for help returns no options, just like a mistake. The flag is what lets the caller
    // tell them apart.
    bool help = false;
    EXPECT_FALSE(parseArguments({"-h"}, &help));
    EXPECT_TRUE(help);
}

TEST(InstallLockTest, OneUpdaterAtATime) {
    QTemporaryDir dir;
    const QString path = dir.filePath("install.lock");
    {
        // The inner scope sets the lifetime of the lock: the file must be gone once the destructor
        // has run. While the lock is held, the file contains the owner's process id as text, which
        // is how a second updater can tell whether the owner still runs.
        InstallLock lock(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toLongLong(), QCoreApplication::applicationPid());
        // This process holds it and runs.
        EXPECT_EQ(wordOf([&] { InstallLock second(path); }), "update_in_progress");
        EXPECT_TRUE(QFile::exists(path)) << "a refused updater leaves the owner's lock alone";
    }
    EXPECT_FALSE(QFile::exists(path)) << "released at the end";

    // A lock of an updater that no longer runs is taken over.
    writeBytes(path, QByteArray::number(endedProcessId()));
    {
        InstallLock lock(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toLongLong(), QCoreApplication::applicationPid());
    }
    // Content that is not a process id names no running owner. It is treated like a left-over
    // lock, so a damaged file can't block updates for good.
    writeBytes(path, "garbage");
    EXPECT_EQ(wordOf([&] { InstallLock lock(path); }), "ok");
}

TEST(ProcessCheck, RunningAndEnded) {
    EXPECT_TRUE(pidAlive(QCoreApplication::applicationPid()));
    EXPECT_FALSE(pidAlive(endedProcessId()));
    // Zero and negative numbers are not ids of single processes. The POSIX call kill() takes them
    // as process groups, so passing them on unchecked could report a group as a running process.
    EXPECT_FALSE(pidAlive(0));
    EXPECT_FALSE(pidAlive(-5));

    // A child that ended but was not collected yet does not run either.
    QProcess child;
    child.start("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(child.waitForStarted());
    // The id is read right after the start, because processId() returns 0 once QProcess has
    // noticed the end, and pidAlive(0) is false for any child.
    const qint64 pid = child.processId();
    // The shell needs a moment to exit, so the check is repeated for up to five seconds.
    // waitForFinished() comes afterwards because it would collect the child and so remove the
    // state under test.
    EXPECT_TRUE(waitUntil([&] { return !pidAlive(pid); }, std::chrono::seconds(5)));
    child.waitForFinished();
}

}  // namespace
