// The latency check on the Servers page: the action with its running and
// stopping states, the delay or "timeout" in each row and the sorting by
// delay, with the real controller and the core stand-in as the check's core
// (the tunnel is the harness's fake engine, which the check never calls).

#include "screen_harness.h"

#include "common/settings.h"
#include "core_standin/standin_support.h"
#include "support/testsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// Sets environment variables for the test and restores them after.
class Environment {
public:
    // Each call adds an entry, so setting one name twice keeps both earlier states. An unset
    // variable is kept as nullopt, apart from one set to an empty value. Only the name's pointer
    // is stored, so pass a string literal.
    void set(const char* name, const QByteArray& value) {
        saved_.append({name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt});
        qputenv(name, value);
    }
    // Goes backwards so that the oldest state of a name is written last: unset, then "1", then "2"
    // is undone to "1" and then to unset.
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) qputenv(it->first, *it->second);
            else qunsetenv(it->first);
        }
    }

private:
    QList<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

class LatencyScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(testPki().caFile.isEmpty());
        ASSERT_TRUE(root.isValid());
        faults = root.filePath(QStringLiteral("faults.txt"));
        // The delay keeps the first test's check running long enough to see the stop label and the
        // pending row.
        writeFaults({"QUORVEL_CORE_PROBE_DELAY_MS=300"});
        environment.set("QUORVEL_CORE", standinPath().toUtf8());
        environment.set("QUORVEL_CORE_FAULTS_FILE", faults.toUtf8());
        environment.set("QUORVEL_CORE_CA_FILE", testPki().caFile.toUtf8());
        // Must come before probeUrl is changed, as TearDown() writes this copy back into the
        // shared settings.
        saved = settings();
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target.port());
    }
    void TearDown() override { settings() = saved; }

    // Truncating replaces the earlier faults, so "hang" in the second test takes the place of the
    // delay from SetUp(). A failed assertion here leaves only this function, not the calling test.
    void writeFaults(const QStringList& lines) {
        QFile file(faults);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    // Berlin sits behind a closed HTTP proxy port; Amsterdam answers (the
    // stand-in carries VLESS straight to the target).
    static Json servers() {
        // The slow or dead server is listed first on purpose: sorting by delay then has to swap
        // the rows.
        Json berlin = outboundJson("http", "127.0.0.1", "Berlin");
        berlin["server_port"] = freePort();
        Json amsterdam = outboundJson("vless", "203.0.113.10", "Amsterdam");
        amsterdam["uuid"] = "bf000d23-0752-40b4-affe-68f7707a9661";
        amsterdam["tls"] = Json::object({{"enabled", true}, {"server_name", "www.example.com"}});
        return Json::array({berlin, amsterdam});
    }

    // Rows share the name "serverLatency", so the search is limited to one row. The row must
    // exist: a null parent makes the harness search the whole window.
    QString rowLatency(UiHarness& ui, int row) {
        return ui.text(QStringLiteral("serverLatency"), ui.find(QStringLiteral("serverRow%1").arg(row)));
    }
    QString rowName(UiHarness& ui, int row) {
        return ui.text(QStringLiteral("serverName"), ui.find(QStringLiteral("serverRow%1").arg(row)));
    }

    QTemporaryDir root;
    QString faults;
    // Declared after root and so destroyed before it: the variables are restored before the
    // directory with the faults file goes.
    Environment environment;
    TestTarget target{true};
    Settings saved;
};

}  // namespace

TEST_F(LatencyScreen, TestShowsEachDelayAndSortsByIt) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), servers()));
    ASSERT_NE(ui.show(1280, 1400), nullptr);
    ui.setPage(2);
    EXPECT_EQ(s(ui.text(QStringLiteral("latencyButton"))), "Test latency");
    // shown() is false for a null item too, so this holds whether the label is hidden or absent.
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("serverLatency"), ui.find(QStringLiteral("serverRow0")))));

    ui.click(QStringLiteral("latencyButton"));
    ASSERT_TRUE(waitUntil([&] { return ui.app->latencyTesting(); }, 5s));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("latencyButton"))), "Stop test");
    // Row 1 is Amsterdam, whose answer is delayed. Berlin's closed port may already have failed by
    // now, so its row is not checked.
    EXPECT_EQ(s(rowLatency(ui, 1)), "…");

    ASSERT_TRUE(waitUntil([&] { return !ui.app->latencyTesting(); }, 15s));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("latencyButton"))), "Test latency");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("latencyError"))));
    EXPECT_EQ(s(rowName(ui, 0)), "Berlin");
    EXPECT_EQ(s(rowLatency(ui, 0)), "timeout");
    // The anchors cover the whole text: "301 ms" matches, "timeout" or a text with anything after
    // the unit does not.
    static const QRegularExpression milliseconds(QStringLiteral("\\A[0-9]+ ms\\z"));
    EXPECT_TRUE(milliseconds.match(rowLatency(ui, 1)).hasMatch()) << s(rowLatency(ui, 1));

    // Sorted: the server that answered comes first; a tap still picks the
    // server shown in that row.
    ui.click(QStringLiteral("latencySortSwitch"));
    EXPECT_TRUE(ui.view()->property("sortByLatency").toBool());
    EXPECT_EQ(s(rowName(ui, 0)), "Amsterdam");
    EXPECT_TRUE(milliseconds.match(rowLatency(ui, 0)).hasMatch()) << s(rowLatency(ui, 0));
    EXPECT_EQ(s(rowLatency(ui, 1)), "timeout");
    // Row 0 now shows Amsterdam while entry 0 of the stored list is Berlin, so a tap that used the
    // row number as list index would select the wrong server.
    ui.click(QStringLiteral("serverRow0"));
    ASSERT_TRUE(waitUntil([&] { return ui.app->selected() && ui.app->selected()->name() == QStringLiteral("Amsterdam"); }));
    ui.setPage(2);

    // Back in list order; the numbers are in the display language.
    ui.click(QStringLiteral("latencySortSwitch"));
    EXPECT_EQ(s(rowName(ui, 0)), "Berlin");
    // No new check is started, so the results already held have to be shown again in the new
    // language.
    runSync(ui.app->setLanguage(QStringLiteral("ru")));
    ui.settle();
    EXPECT_EQ(s(rowLatency(ui, 0)), "тайм-аут");
    EXPECT_TRUE(rowLatency(ui, 1).endsWith(QStringLiteral(" мс"))) << s(rowLatency(ui, 1));
}

TEST_F(LatencyScreen, StopEndsTheCheckAndAFailedStartIsShown) {
    // Written before the check starts. With a hanging probe the check does not finish by itself in
    // time, so the button is what ends it.
    writeFaults({"QUORVEL_CORE_PROBE=hang"});
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), servers()));
    ASSERT_NE(ui.show(1280, 1400), nullptr);
    ui.setPage(2);
    ui.click(QStringLiteral("latencyButton"));
    ASSERT_TRUE(waitUntil([&] { return ui.app->latencyTesting(); }, 5s));
    ui.settle();
    ui.click(QStringLiteral("latencyButton"));  // "Stop test"
    // Read without waiting: stopping has to take effect by the time click() returns.
    EXPECT_FALSE(ui.app->latencyTesting());
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("latencyButton"))), "Test latency");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("serverLatency"), ui.find(QStringLiteral("serverRow0")))));

    // Set only now, so that the first check could start. It goes through the fixture's object and
    // is therefore undone after the test.
    environment.set("QUORVEL_CORE_START_FAIL", "bind: address already in use");
    ui.click(QStringLiteral("latencyButton"));
    // Testing is already false before the click takes effect, so that condition alone could pass
    // too early; the error shows that the start was tried and failed.
    ASSERT_TRUE(waitUntil([&] { return !ui.app->latencyTesting() && ui.app->latencyError(); }, 10s));
    ui.settle();
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("latencyError"))));
    // The page shows its own fixed sentence, not the bind error given above.
    EXPECT_EQ(s(ui.text(QStringLiteral("latencyError"))), "Could not test the latency.");
}
