// The unattended routing self-test: its report, its temporary folder and how
// it ends the process.
#include "common/crypto.h"
#include "routing/assets/routing_self_test.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {

const QString kFolder = QStringLiteral(QUORVEL_TEST_ROUTING_FOLDER);

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class FakeDesktopChannel : public MethodChannel {
public:
    bool fail = false;
    QStringList calls;
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant) override {
        calls << method;
        if (fail) throw PlatformError(QStringLiteral("channel-error"), QStringLiteral("no runner"));
        co_return QVariant();
    }
};

// Temporary folders of the self-test that are left in the system's
// temporary folder.
QStringList leftoverFolders() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("quorvel-routing-тест *")}, QDir::Dirs);
}

class RoutingSelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        routing = temp.path() + QStringLiteral("/routing");
        QDirIterator it(kFolder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            writeFile(routing + path.mid(kFolder.size()), readFile(path));
        }
        reportPath = temp.path() + QStringLiteral("/report.json");
        // A system temporary folder of this test's own, so that tests running
        // side by side do not see each other's folders.
        savedTmp = qgetenv("TMPDIR");
        ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/tmp")));
        qputenv("TMPDIR", (temp.path() + QStringLiteral("/tmp")).toUtf8());
        before = leftoverFolders();
        ASSERT_TRUE(before.isEmpty());
    }
    void TearDown() override {
        if (savedTmp.isEmpty()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", savedTmp);
        }
    }
    RoutingSelfTestSetup setup(std::optional<RoutingAssetStore> installed) {
        RoutingSelfTestSetup s;
        s.reportPath = reportPath;
        s.installed = std::move(installed);
        s.desktopChannel = &channel;
        s.endProcess = [this](int code) { exitCodes << code; };
        return s;
    }
    Json writtenReport() const { return tryParseJson(readFile(reportPath)).value_or(Json()); }

    QTemporaryDir temp;
    QString routing;
    QString reportPath;
    QStringList before;
    QByteArray savedTmp;
    FakeDesktopChannel channel;
    QList<int> exitCodes;
};

}  // namespace

TEST_F(RoutingSelfTest, ProvesAnIntactInstallationAndAsksTheRunnerToQuit) {
    const Json report = runSync(runRoutingSelfTest(setup(RoutingAssetStore::fromFolder(routing))));
    EXPECT_EQ(compactJsonText(report),
              QStringLiteral("{\"ok\":true,\"stage\":\"verified\",\"source\":\"files\",\"verified_count\":243,"
                             "\"asset_bundle\":\"ok\",\"materialized\":[\"RU\",\"DE\",\"KG\"]}"));
    EXPECT_EQ(writtenReport(), report);
    EXPECT_EQ(channel.calls, QStringList({"quit"}));
    EXPECT_TRUE(exitCodes.isEmpty());
    EXPECT_EQ(leftoverFolders(), before);
}

TEST_F(RoutingSelfTest, ReportsADamagedRuleSet) {
    QByteArray kg = readFile(routing + QStringLiteral("/geoip/kg.srs"));
    kg[10] = char(kg[10] ^ 0x40);
    writeFile(routing + QStringLiteral("/geoip/kg.srs"), kg);
    const Json report = runSync(runRoutingSelfTest(setup(RoutingAssetStore::fromFolder(routing))));
    EXPECT_EQ(compactJsonText(report),
              QStringLiteral("{\"ok\":false,\"stage\":\"installed\",\"source\":\"files\","
                             "\"error\":\"База маршрутизации повреждена. Обновите Quorvel.\"}"));
    EXPECT_EQ(writtenReport(), report);
    EXPECT_EQ(channel.calls, QStringList({"quit"}));
}

TEST_F(RoutingSelfTest, ReportsAnEmptyRuleSet) {
    // A manifest that vouches for an empty network rule set of DE.
    writeFile(routing + QStringLiteral("/geoip/de.srs"), QByteArray());
    Json manifest = *tryParseJson(readFile(routing + QStringLiteral("/manifest.json")));
    manifest["files"]["geoip/de.srs"] = toStd(sha256Hex(QByteArray()));
    const QByteArray bytes = compactJsonBytes(manifest);
    writeFile(routing + QStringLiteral("/manifest.json"), bytes);

    const Json report = runSync(runRoutingSelfTest(setup(RoutingAssetStore::fromFolder(routing, sha256Hex(bytes)))));
    EXPECT_FALSE(report["ok"].get<bool>());
    EXPECT_EQ(report["stage"], "verified");
    EXPECT_EQ(report["error"], "Empty GeoIP");
    EXPECT_FALSE(report.contains("materialized"));
    EXPECT_EQ(leftoverFolders(), before);
}

TEST_F(RoutingSelfTest, UsesTheBundleWithoutARoutingFolder) {
    // The test program has no routing folder beside it.
    const Json report = runSync(runRoutingSelfTest(setup(std::nullopt)));
    EXPECT_EQ(report["source"], "bundle");
    EXPECT_EQ(report["asset_bundle"], "ok");
    EXPECT_TRUE(report["ok"].get<bool>());
}

TEST_F(RoutingSelfTest, ReportsABrokenBundleWithoutFailing) {
    RoutingSelfTestSetup s = setup(RoutingAssetStore::fromFolder(routing));
    s.bundle = RoutingAssetStore::bundle(QString(64, u'0'));
    const Json report = runSync(runRoutingSelfTest(std::move(s)));
    EXPECT_TRUE(report["ok"].get<bool>());
    EXPECT_EQ(report["asset_bundle"], "База маршрутизации повреждена. Обновите Quorvel.");
}

TEST_F(RoutingSelfTest, EndsTheProcessWhenTheRunnerCannotBeAsked) {
    channel.fail = true;
    runSync(runRoutingSelfTest(setup(RoutingAssetStore::fromFolder(routing))));
    EXPECT_EQ(exitCodes, QList<int>({0}));

    QFile::remove(routing + QStringLiteral("/geosite/ru.srs"));
    RoutingSelfTestSetup noReport = setup(RoutingAssetStore::fromFolder(routing));
    noReport.reportPath.reset();
    QFile::remove(reportPath);
    const Json report = runSync(runRoutingSelfTest(std::move(noReport)));
    EXPECT_EQ(report["error"], "Файлы маршрутизации не найдены. Обновите Quorvel.");
    EXPECT_EQ(exitCodes, QList<int>({0, 1}));
    EXPECT_FALSE(QFile::exists(reportPath));
}

TEST(RoutingSelfTestMode, RunsOnlyForTheValueOne) {
    FakeDesktopChannel channel;
    for (const char* value : {"true", "11", "", "0"}) {
        qputenv("QUORVEL_ROUTING_SELF_TEST", value);
        EXPECT_FALSE(routingSelfTestRequested()) << value;
        EXPECT_FALSE(runSync(maybeRunRoutingSelfTest(&channel))) << value;
    }
    qunsetenv("QUORVEL_ROUTING_SELF_TEST");
    EXPECT_FALSE(runSync(maybeRunRoutingSelfTest(&channel)));
    EXPECT_TRUE(channel.calls.isEmpty());

    QTemporaryDir dir;
    const QString report = dir.path() + QStringLiteral("/report.json");
    qputenv("QUORVEL_ROUTING_SELF_TEST", "1");
    qputenv("QUORVEL_ROUTING_SELF_TEST_REPORT", report.toUtf8());
    EXPECT_TRUE(routingSelfTestRequested());
    EXPECT_TRUE(runSync(maybeRunRoutingSelfTest(&channel)));
    qunsetenv("QUORVEL_ROUTING_SELF_TEST");
    qunsetenv("QUORVEL_ROUTING_SELF_TEST_REPORT");
    EXPECT_EQ(channel.calls, QStringList({"quit"}));
    const auto written = tryParseJson(readFile(report));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["ok"], true);
    EXPECT_EQ((*written)["source"], "bundle");
}
