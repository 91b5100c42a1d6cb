// The routing asset store, the copies of a country's rule sets, and the
// routing inputs of one connection.
#include "common/crypto.h"
#include "common/json.h"
#include "routing/assets/routing_assets.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace quorvel;
using quorvel::test::runSync;

namespace {

// The build passes in the path of the generated routing files. Tests read this folder but do
// damage only to their own copies.
const QString kFolder = QStringLiteral(QUORVEL_TEST_ROUTING_FOLDER);

// A file that cannot be opened marks the test as failed and yields empty bytes, and the test goes
// on.
QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Creates missing parent folders and replaces an existing file. A failed ASSERT leaves just this
// helper, so the caller goes on with its next line. The file is closed on return, which makes the
// bytes visible to the code under test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Keeps the layout below the source: with from = "/a/routing", the file "/a/routing/geoip/de.srs"
// leaves "/geoip/de.srs" to append to the target. The source path must therefore have no slash at
// its end.
void copyFolder(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        // Plain reads and writes: QFile::copy syncs every file to disk.
        writeFile(target, readFile(path));
    }
}

// The message of the failure a task ends with, and whether it was a
// RoutingAssetsFailure ("asset") or another state error ("state").
template <typename T>
std::pair<QString, QString> failureOf(QCoro::Task<T>&& task) {
    // The handler for the asset failure stands first so that the general one cannot take it. Other
    // exception types pass through to the test.
    try {
        runSync(std::move(task));
    } catch (const RoutingAssetsFailure& e) {
        return {QStringLiteral("asset"), e.message()};
    } catch (const StateError& e) {
        return {QStringLiteral("state"), e.message()};
    }
    // A task that succeeds gives "none", which equals none of the expected pairs below, so a
    // missing failure shows up in the comparison.
    return {QStringLiteral("none"), QString()};
}

// The pairs hold the kind of failure and the exact text for the user, so a change of wording must
// be repeated here. Damaged means that contents do not match what is expected.
const std::pair<QString, QString> kDamaged{QStringLiteral("asset"), QStringLiteral("База маршрутизации повреждена. Обновите Quorvel.")};
// Used where a file is absent, as opposed to present with wrong contents.
const std::pair<QString, QString> kMissing{QStringLiteral("asset"), QStringLiteral("Файлы маршрутизации не найдены. Обновите Quorvel.")};
// Cancellation is a plain state error, so it stays distinct from trouble with the routing files.
const std::pair<QString, QString> kCancelled{QStringLiteral("state"), QStringLiteral("Подключение отменено.")};
const std::pair<QString, QString> kNoCountry{QStringLiteral("state"), QStringLiteral("Выберите страну для прямого доступа.")};
const std::pair<QString, QString> kWriteFailed{
    QStringLiteral("asset"),
    QStringLiteral("Не удалось сохранить файлы маршрутизации. Проверьте свободное место и повторите подключение.")};

class RoutingAssetsTest : public ::testing::Test {
protected:
    // A copy of the generated routing folder that a test may damage, and a
    // work folder whose path has spaces and non-Latin letters.
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running on a half-built folder.
        ASSERT_TRUE(temp.isValid());
        routing = temp.path() + QStringLiteral("/routing");
        copyFolder(kFolder, routing);
        work = temp.path() + QStringLiteral("/рабочая папка с пробелами");
        ASSERT_TRUE(QDir().mkpath(work));
    }
    // Builds a new store on each call, so a test can damage the folder and ask again without
    // earlier state in the way. No digest is passed, so the manifest is checked against the
    // default pin.
    RoutingAssetStore store() const { return RoutingAssetStore::fromFolder(routing); }

    // Deletes everything below it when the test ends, including the routing copy and the work
    // folder.
    QTemporaryDir temp;
    QString routing;
    QString work;
};

}  // namespace

TEST_F(RoutingAssetsTest, FindsTheFolderBesideTheExecutableThroughLinks) {
    // Lays out an installation: the program in bin with data/routing beside it.
    const QString bin = temp.path() + QStringLiteral("/install/bin");
    copyFolder(kFolder, bin + QStringLiteral("/data/routing"));
    writeFile(bin + QStringLiteral("/app"), "binary");
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/links")));
    const QString link = temp.path() + QStringLiteral("/links/app");
    // The link lies in a folder without routing data, so the store is found only if the link is
    // followed to the real program.
    ASSERT_TRUE(QFile::link(bin + QStringLiteral("/app"), link));

    const RoutingAssetStore found = RoutingAssetStore::forExecutable(link);
    EXPECT_EQ(found.source(), RoutingAssetStore::Source::Files);
    // The expected path is made canonical too, since the temporary folder itself may be reached
    // through a link.
    EXPECT_EQ(*found.folder(), QFileInfo(bin).canonicalFilePath() + QStringLiteral("/data/routing"));
    EXPECT_NO_THROW(runSync(found.manifest()));

    // A folder without its manifest does not count; the bundle is used.
    QFile::remove(bin + QStringLiteral("/data/routing/manifest.json"));
    // The same link now gives the bundle, so the choice depends on the manifest and not on the
    // folder alone.
    EXPECT_EQ(RoutingAssetStore::forExecutable(link).source(), RoutingAssetStore::Source::Bundle);
    // The test program has no routing folder beside it.
    EXPECT_EQ(runSync(RoutingAssetStore::installed()).source(), RoutingAssetStore::Source::Bundle);
}

TEST_F(RoutingAssetsTest, BundleHoldsThePackagedFiles) {
    const RoutingAssetStore bundle = RoutingAssetStore::bundle();
    const Json manifest = runSync(bundle.manifest());
    // The bundle and the folder must carry the same manifest, otherwise an installation would
    // behave differently depending on its source.
    EXPECT_EQ(manifest, runSync(store().manifest()));
    // The number of listed files is fixed here and has to be changed when the packaged set grows
    // or shrinks.
    EXPECT_EQ(manifest["files"].size(), 243u);
    EXPECT_EQ(runSync(bundle.verified(QStringLiteral("geosite/ru.srs"), manifest)),
              readFile(kFolder + QStringLiteral("/geosite/ru.srs")));

    // KG has a network rule set but no site rule set. That is a normal result, reported as an
    // empty geosite and not as a failure.
    const MaterializedRuleSets copies = runSync(bundle.materialize(QStringLiteral("KG"), work));
    EXPECT_EQ(readFile(copies.geoip), readFile(kFolder + QStringLiteral("/geoip/kg.srs")));
    EXPECT_FALSE(copies.geosite);
}

TEST_F(RoutingAssetsTest, CopiesTheCountrysRuleSets) {
    // The upper-case country code becomes a lower-case file name, and the subfolder becomes a
    // prefix: DE is read from geoip/de.srs and written as geoip-de.srs.
    const MaterializedRuleSets de = runSync(store().materialize(QStringLiteral("DE"), work));
    EXPECT_EQ(de.geoip, work + QStringLiteral("/geoip-de.srs"));
    EXPECT_FALSE(de.geosite);
    // The complete listing is compared, so a leftover partial or temporary file would fail the
    // test.
    EXPECT_EQ(QDir(work).entryList(QDir::Files), QStringList({"geoip-de.srs"}));

    const MaterializedRuleSets ru = runSync(store().materialize(QStringLiteral("RU"), work));
    EXPECT_EQ(ru.geoip, work + QStringLiteral("/geoip-ru.srs"));
    EXPECT_EQ(ru.geosite, work + QStringLiteral("/geosite-ru.srs"));
    EXPECT_EQ(readFile(*ru.geosite), readFile(routing + QStringLiteral("/geosite/ru.srs")));
    EXPECT_EQ(readFile(ru.geoip), readFile(routing + QStringLiteral("/geoip/ru.srs")));

    // RU is not a special case: these countries come with a site rule set as well.
    for (const QString& code : {QStringLiteral("IR"), QStringLiteral("PT"), QStringLiteral("TM"), QStringLiteral("CN")}) {
        EXPECT_TRUE(runSync(store().materialize(code, work)).geosite) << code.toStdString();
    }
    // Codes are matched exactly. An unlisted code, a lower-case one and an empty one are all
    // refused as if no country had been chosen.
    for (const QString& code : {QStringLiteral("XK"), QStringLiteral("ru"), QString()}) {
        EXPECT_EQ(failureOf(store().materialize(code, work)), kNoCountry) << code.toStdString();
    }
}

TEST_F(RoutingAssetsTest, DetectsDamagedAndMissingFiles) {
    const QString manifestPath = routing + QStringLiteral("/manifest.json");
    const QByteArray manifest = readFile(manifestPath);
    // Changes one bit and keeps the length, so the damage can be found from the contents but not
    // from the size. It works on a copy and needs at least one byte.
    auto flipLastByte = [](QByteArray bytes) {
        bytes[bytes.size() - 1] = char(bytes.back() ^ 0x01);
        return bytes;
    };

    writeFile(routing + QStringLiteral("/geoip/de.srs"), flipLastByte(readFile(routing + QStringLiteral("/geoip/de.srs"))));
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("DE"), work)), kDamaged);
    // The contents are checked before the copy appears, so a damaged rule set leaves no file
    // behind for the engine to load.
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("/geoip-de.srs")));

    // The network rule set of RU is still intact here, so the failure comes from the site rule
    // set, made one byte longer.
    writeFile(routing + QStringLiteral("/geosite/ru.srs"), readFile(routing + QStringLiteral("/geosite/ru.srs")) + "x");
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("RU"), work)), kDamaged);

    QFile::remove(routing + QStringLiteral("/geoip/kg.srs"));
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("KG"), work)), kMissing);

    // The manifest stays valid JSON of the same length, with one key spelled differently. The next
    // two checks expect damage from reading it alone and from copying AT, whose own files were not
    // touched.
    QByteArray changed = manifest;
    changed.replace("\"files\"", "\"Files\"");
    writeFile(manifestPath, changed);
    EXPECT_EQ(failureOf(store().manifest()), kDamaged);
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("AT"), work)), kDamaged);

    // With the manifest gone the answer changes from damaged to missing.
    QFile::remove(manifestPath);
    EXPECT_EQ(failureOf(store().manifest()), kMissing);
}

TEST_F(RoutingAssetsTest, RefusesFilesTheManifestDoesNotVouchFor) {
    // Manifests that carry the right pin but no usable digest for a file.
    const QByteArray de = readFile(routing + QStringLiteral("/geoip/de.srs"));
    // The rule set for DE is left intact in all three cases, so the refusal must come from its
    // manifest entry. The upper-case digest has the right value, which shows that the text must
    // match in lower case.
    const struct {
        const char* name;
        Json files;
    } cases[] = {
        {"no entry", Json::object()},
        {"digest is a number", Json{{"geoip/de.srs", 1}}},
        {"digest in upper case", Json{{"geoip/de.srs", toStd(sha256Hex(de).toUpper())}}},
    };
    for (const auto& c : cases) {
        Json manifest = Json::object();
        manifest["files"] = c.files;
        // The same bytes are written and hashed for the pin. The manifest therefore passes its own
        // check, and the test reaches the check of the file's entry.
        const QByteArray bytes = compactJsonBytes(manifest);
        writeFile(routing + QStringLiteral("/manifest.json"), bytes);
        const RoutingAssetStore pinned = RoutingAssetStore::fromFolder(routing, sha256Hex(bytes));
        EXPECT_EQ(failureOf(pinned.materialize(QStringLiteral("DE"), work)), kDamaged) << c.name;
    }
    // A manifest that is not a JSON object is damaged even with its pin.
    writeFile(routing + QStringLiteral("/manifest.json"), "[]");
    EXPECT_EQ(failureOf(RoutingAssetStore::fromFolder(routing, sha256Hex("[]")).manifest()), kDamaged);
}

TEST_F(RoutingAssetsTest, StopsWhenTheAttemptIsAbandoned) {
    // Abandoned before the first copy.
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("RU"), work, [] { return true; })), kCancelled);
    // Cancellation is noticed before anything is written.
    EXPECT_TRUE(QDir(work).isEmpty());

    // Abandoned after the network rule set was written.
    auto calls = std::make_shared<int>(0);
    // The first call makes the counter 1, and 1 > 1 is false, so geoip-ru.srs is written. The
    // second call makes it 2 and stops the work before the site rule set. The counter is shared so
    // that copies of the callback count together.
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("RU"), work, [calls] { return ++*calls > 1; })), kCancelled);
    // The copy finished before the cancellation stays in the work folder; materialize does not
    // remove it.
    EXPECT_EQ(QDir(work).entryList(QDir::Files), QStringList({"geoip-ru.srs"}));

    // The work folder was removed (the engine gave the attempt up).
    const QString gone = temp.path() + QStringLiteral("/gone");
    // No cancel callback is passed here: the missing work folder alone is reported as a
    // cancellation, not as a failed write.
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("DE"), gone)), kCancelled);

    // Abandoned while the file was being written: the write fails, and that
    // is a cancellation, not a full disk.
    ASSERT_TRUE(QDir().mkpath(work + QStringLiteral("/geoip-de.srs")));
    // A folder with the name of the target file makes the write fail. The first check lets the
    // write start, and the second, made after the failure, returns true and turns it into a
    // cancellation.
    auto checks = std::make_shared<int>(0);
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("DE"), work, [checks] { return ++*checks > 1; })), kCancelled);
    // The same failed write without cancellation.
    EXPECT_EQ(failureOf(store().materialize(QStringLiteral("DE"), work)), kWriteFailed);
}

// ---------- prepareDesktopRouting ----------

namespace {

// Tests set servers, answering and nativeIpv6 beforehand. The fakes record in asked and ipv6Probes
// what the code under test did, and the test reads both afterwards.
struct FakeNetwork {
    QStringList servers;
    QStringList answering;
    bool nativeIpv6 = false;
    QStringList asked;
    int ipv6Probes = 0;
};

// The fakes take the shared pointer by value, so each coroutine keeps the network alive for as
// long as it is suspended.
QCoro::Task<QStringList> fakeServers(std::shared_ptr<FakeNetwork> net) { co_return net->servers; }
QCoro::Task<bool> fakeDns(std::shared_ptr<FakeNetwork> net, QString address) {
    // Recorded before the answer is decided, so asked also shows the servers that stayed silent,
    // in the order they were tried.
    net->asked << address;
    co_return net->answering.contains(address);
}
QCoro::Task<bool> fakeIpv6(std::shared_ptr<FakeNetwork> net) {
    ++net->ipv6Probes;
    co_return net->nativeIpv6;
}

// The lambdas only call the coroutines above and are not coroutines themselves. A coroutine lambda
// would reach its captures through the lambda object, which may be gone by the time it resumes.
RoutingProbes probesFor(const std::shared_ptr<FakeNetwork>& net) {
    RoutingProbes probes;
    probes.dnsServers = [net] { return fakeServers(net); };
    probes.dnsResponds = [net](QString address) { return fakeDns(net, std::move(address)); };
    probes.nativeIpv6 = [net] { return fakeIpv6(net); };
    return probes;
}

}  // namespace

TEST_F(RoutingAssetsTest, FullModeWithoutSitesNeedsNoIpv6ProbeAndNoRuleSets) {
    auto net = std::make_shared<FakeNetwork>();
    net->servers = {"192.168.1.1"};
    net->answering = {"192.168.1.1"};
    const DesktopRouting routing =
        runSync(prepareDesktopRouting(std::nullopt, work, {}, {}, false, probesFor(net), store()));
    // With no country and no direct sites nothing depends on IPv6, so the probe is skipped.
    EXPECT_EQ(net->ipv6Probes, 0);
    EXPECT_EQ(net->asked, QStringList({"192.168.1.1"}));
    // The true is nativeIpv6: without a probe it is taken as present, although this fake network
    // would have said false. No rule sets are set, and DNS over HTTPS stays off because the server
    // answered.
    EXPECT_EQ(routing, (DesktopRouting{std::nullopt, std::nullopt, std::nullopt, "192.168.1.1", false, true, {}}));
    EXPECT_TRUE(QDir(work).isEmpty());

    // A direct site makes the IPv6 probe run even without a country.
    const DesktopRouting withSites =
        runSync(prepareDesktopRouting(std::nullopt, work, {}, {"example.com"}, false, probesFor(net), store()));
    // The counter carries over from the first call, where it stayed 0, so 1 means one probe in
    // this call.
    EXPECT_EQ(net->ipv6Probes, 1);
    EXPECT_FALSE(withSites.nativeIpv6);
    EXPECT_EQ(withSites.directSites, QStringList({"example.com"}));
}

TEST_F(RoutingAssetsTest, TakesTheFirstDnsServerThatAnswers) {
    const struct {
        const char* name;
        QStringList servers;
        QStringList answering;
        // Drops IPv6 servers before they are asked: in "only IPv4 allowed" 2001:db8::53 would
        // answer but does not appear in asked.
        bool ipv4Only;
        QStringList asked;
        QString chosen;
        bool overHttps;
    } cases[] = {
        {"second answers", {"192.168.1.1", "10.0.0.53"}, {"10.0.0.53", "1.1.1.1"}, false,
         {"192.168.1.1", "10.0.0.53"}, "10.0.0.53", false},
        {"only IPv4 allowed", {"2001:db8::53", "192.168.1.1"}, {"2001:db8::53", "192.168.1.1"}, true,
         {"192.168.1.1"}, "192.168.1.1", false},
        {"IPv6 allowed", {"2001:db8::53", "192.168.1.1"}, {"2001:db8::53"}, false, {"2001:db8::53"}, "2001:db8::53", false},
        {"public fallback", {"192.168.1.1"}, {"8.8.8.8"}, false, {"192.168.1.1", "1.1.1.1", "8.8.8.8"}, "8.8.8.8", false},
        {"nobody answers", {"8.8.8.8", "192.168.1.1"}, {}, false, {"8.8.8.8", "192.168.1.1", "1.1.1.1"}, "1.1.1.1", true},
        {"no servers known", {}, {}, true, {"1.1.1.1", "8.8.8.8"}, "1.1.1.1", true},
    };
    for (const auto& c : cases) {
        auto net = std::make_shared<FakeNetwork>();
        net->servers = c.servers;
        net->answering = c.answering;
        const DesktopRouting routing =
            runSync(prepareDesktopRouting(std::nullopt, work, {}, {}, c.ipv4Only, probesFor(net), store()));
        EXPECT_EQ(net->asked, c.asked) << c.name;
        EXPECT_EQ(routing.dnsServer, c.chosen) << c.name;
        EXPECT_EQ(routing.dnsOverHttps, c.overHttps) << c.name;
    }
}

TEST_F(RoutingAssetsTest, CopiesTheRuleSetsOfTheRoutingCountry) {
    // This network lists no DNS servers and none answer, which must not keep the rule sets from
    // being copied.
    auto net = std::make_shared<FakeNetwork>();
    net->nativeIpv6 = true;
    const DesktopRouting de =
        runSync(prepareDesktopRouting(QStringLiteral("DE"), work, {}, {}, false, probesFor(net), store()));
    // A routing country makes the IPv6 probe run even without direct sites.
    EXPECT_EQ(net->ipv6Probes, 1);
    EXPECT_EQ(de.country, QStringLiteral("DE"));
    EXPECT_EQ(de.networksRuleSet, work + QStringLiteral("/geoip-de.srs"));
    EXPECT_EQ(de.sitesRuleSet, std::nullopt);
    EXPECT_TRUE(de.nativeIpv6);
    EXPECT_EQ(de.domains(), QStringList({"de"}));

    // Here only IPv4 DNS servers are allowed, which has no effect on the rule sets: both files of
    // RU are copied.
    const DesktopRouting ru =
        runSync(prepareDesktopRouting(QStringLiteral("RU"), work, {}, {}, true, probesFor(net), store()));
    EXPECT_EQ(ru.networksRuleSet, work + QStringLiteral("/geoip-ru.srs"));
    EXPECT_EQ(ru.sitesRuleSet, work + QStringLiteral("/geosite-ru.srs"));

    // A refused country ends the whole preparation with the same failure that materialize gives.
    EXPECT_EQ(failureOf(prepareDesktopRouting(QStringLiteral("XK"), work, {}, {}, false, probesFor(net), store())),
              kNoCountry);
    EXPECT_EQ(failureOf(prepareDesktopRouting(QStringLiteral("DE"), work, [] { return true; }, {}, false,
                                              probesFor(net), store())),
              kCancelled);
    // Cancellation is checked after the probes even without a country.
    EXPECT_EQ(failureOf(prepareDesktopRouting(std::nullopt, work, [] { return true; }, {}, false, probesFor(net), store())),
              kCancelled);
}

TEST(DesktopRouting, SplitsDirectSitesIntoNetworksAndDomains) {
    DesktopRouting routing;
    // Entries that parse as addresses become networks of a single host, /32 for IPv4 and /128 for
    // IPv6. The rest are passed on as domains unchanged, including names in their xn-- form.
    routing.directSites = {"example.com", "10.0.0.1", "xn--d1acufc.xn--p1ai", "2001:db8::1"};
    EXPECT_EQ(routing.directCidrs(), QStringList({"10.0.0.1/32", "2001:db8::1/128"}));
    EXPECT_EQ(routing.directDomains(), QStringList({"example.com", "xn--d1acufc.xn--p1ai"}));
    // Direct sites do not show up in domains(), which depends on the country and is empty without
    // one.
    EXPECT_EQ(routing.domains(), QStringList());
    // The country domain is not simply the code in lower case: DE gives "de", but GB has to give
    // "uk".
    routing.country = QStringLiteral("GB");
    EXPECT_EQ(routing.domains(), QStringList({"uk"}));
}
