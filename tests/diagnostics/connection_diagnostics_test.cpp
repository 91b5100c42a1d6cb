/*
 * Checks the path of a VPN event into the log file: safeConnectionDiagnostic reduces it to known
 * words and bounded numbers, recordVpnDiagnostic queues the write, and the file is cut to its last
 * lines once it has grown too large. The fixture points the log at a fresh temporary home and
 * fixes the clock, so whole lines can be compared byte for byte. Writing happens after recording
 * returns, so a test records, drains until nothing is pending, and only then reads the file. A
 * path already worked out may be kept, so a change of environment is followed by
 * forgetVpnDiagnosticsPath.
 */
#include "runtime/diagnostics/connection_diagnostics.h"

#include "common/time.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Saves the variables that pick the log folder and restores them afterwards.
class DiagnosticsLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Saving comes before the first assertion and the first change: TearDown runs even when
        // SetUp fails, and it needs the full list to restore from.
        for (const char* name : kNames) saved_.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        ASSERT_TRUE(home_.isValid());
        // Both variables take precedence over the default under HOME, so either one left set would
        // send the log outside the temporary folder.
        qunsetenv("LOCALAPPDATA");
        qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", home_.path().toUtf8());
        forgetVpnDiagnosticsPath();
        setClockForTesting([] { return Timestamp::fromMicros(1767262830123000); });  // 2026-01-01T10:20:30.123Z
    }
    void TearDown() override {
        // Writes still pending must finish while the temporary environment is in place, otherwise
        // a late one could work out its path from the restored variables.
        ASSERT_TRUE(test::waitUntil([] { return pendingVpnDiagnostics() == 0; }));
        setClockForTesting(nullptr);
        for (const auto& v : saved_) {
            if (v.set) qputenv(v.name, v.value);
            else qunsetenv(v.name);
        }
        forgetVpnDiagnosticsPath();
    }

    QString logPath() const { return home_.path() + "/.local/state/quorvel/vpn-diagnostics.jsonl"; }
    // A missing file reads as empty, so a test that expects no output need not tell the two apart.
    QByteArray readLog() const {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void drain() { ASSERT_TRUE(test::waitUntil([] { return pendingVpnDiagnostics() == 0; })); }

    QTemporaryDir home_;

private:
    static constexpr const char* kNames[] = {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};
    struct Saved {
        const char* name;
        // Kept apart from the value because qgetenv returns an empty array both for an unset
        // variable and for one set to nothing, and the two are restored differently.
        bool set;
        QByteArray value;
    };
    QList<Saved> saved_;
};

}  // namespace

TEST(SafeConnectionDiagnostic, KeepsOnlyListedWordsAndBoundedNumbers) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Both ranges include their ends: 0 to 3600000 for elapsed_ms and 100 to 599 for status. A
    // value outside is dropped with its key, not clamped, and so is a whole-numbered float such as
    // 12.0. Words must match exactly, so the trailing space in "timeout " is enough to lose the
    // field.
    const Case cases[] = {
        {R"({"event":"stage","stage":"prepare","protocol":null,"host":"x"})", R"({"event":"stage","stage":"prepare"})"},
        // Output follows the log's key order, not the caller's.
        {R"({"status":200,"failure":"http","result":"failure","action":"access","protocol":"submarine-h2","event":"request"})",
         R"({"event":"request","protocol":"submarine-h2","action":"access","result":"failure","failure":"http","status":200})"},
        {R"({"elapsed_ms":0,"status":100})", R"({"elapsed_ms":0,"status":100})"},
        {R"({"elapsed_ms":3600000,"status":599})", R"({"elapsed_ms":3600000,"status":599})"},
        {R"({"elapsed_ms":-1,"status":99})", R"({})"},
        {R"({"elapsed_ms":3600001,"status":600})", R"({})"},
        {R"({"elapsed_ms":12.0,"status":"200"})", R"({})"},
        {R"({"elapsed_ms":true,"status":18446744073709551615})", R"({})"},
        // Words outside the lists, other spellings and other kinds of value.
        {R"({"event":"Stage","stage":"connect","protocol":"naive","action":["access"],"result":{"a":1},"failure":"timeout "})",
         R"({})"},
        {R"({"event":"channel","failure":"gateway_dns"})", R"({"event":"channel","failure":"gateway_dns"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compactJson(safeConnectionDiagnostic(*tryParseJson(std::string_view(c.in)))), c.out) << c.in;
    }
    // Input that is not an object gives an empty object, not an error.
    EXPECT_EQ(compactJson(safeConnectionDiagnostic(Json::array({"event"}))), "{}");
}

TEST_F(DiagnosticsLog, RecordHoldsNoAddressKeyNameOrMessage) {
    // The failure key is a listed one, but its value here is free text, so the whole field goes.
    // Only event, stage, protocol and elapsed_ms pass the filter; the time, version and build in
    // the expected line are added when recording.
    const Json event = {
        {"event", "failed"},
        {"stage", "start_transport"},
        {"protocol", "vless"},
        {"failure", "connect 203.0.113.7:443: connection refused"},
        {"server", "203.0.113.7"},
        {"host", "node-7.example.net"},
        {"private_key", "c2McuiN9OSinqJ4iESFmvbyyeC0hQlF8IRV1HUkgWVI="},
        {"token", "0123456789abcdef0123456789abcdef.feedface"},
        {"name", "Amsterdam Premium"},
        {"message", "VPN-04: Не удалось создать сетевой туннель."},
        {"detail", {{"address", "198.51.100.9"}}},
        {"elapsed_ms", 1520},
    };
    recordVpnDiagnostic(event);
    drain();
    const QByteArray log = readLog();
    EXPECT_EQ(log,
              R"({"at":"2026-01-01T10:20:30.123Z","version":"0.6.26","build":34,"event":"failed","stage":"start_transport","protocol":"vless","elapsed_ms":1520})"
              "\n");
    // Fragments are searched for, not whole values, so a partly copied value would be found too,
    // and the message names which one leaked.
    for (const char* secret : {"203.0.113", "node-7", "c2VjcmV0", "0123456789abcdef", "Amsterdam", "VPN-04",
                               "198.51.100", "refused", "example"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST_F(DiagnosticsLog, WritesInRecordingOrderAfterReturning) {
    // The fixture's clock falls on a whole millisecond and prints three decimals (.123Z); the
    // extra 456 microseconds here make it print six (.123456Z).
    setClockForTesting([] { return Timestamp::fromMicros(1767262830123456); });
    for (int i = 0; i < 40; ++i) recordVpnDiagnostic({{"event", "probe"}, {"elapsed_ms", i}});
    // Recording returns before anything is written.
    EXPECT_EQ(pendingVpnDiagnostics(), 40);
    drain();
    const QList<QByteArray> lines = readLog().split('\n');
    // Forty lines, each ending in a line feed, split into 41 pieces, the last of them empty.
    ASSERT_EQ(lines.size(), 41);
    EXPECT_TRUE(lines.last().isEmpty());
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(lines[i], QByteArray(R"({"at":"2026-01-01T10:20:30.123456Z","version":"0.6.26","build":34,"event":"probe","elapsed_ms":)") +
                                QByteArray::number(i) + "}");
    }
}

TEST_F(DiagnosticsLog, CutsToLastLinesOnlyOnceOverTheLimit) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(logPath()).path()));
    // 1024 lines of 128 bytes: exactly the limit, which is not yet over it.
    QByteArray content;
    for (int i = 0; i < 1024; ++i) content += QByteArray::number(i).rightJustified(127, 'x') + '\n';
    // 1024 × 128 = 131072 bytes. If the limit is changed, the test stops here, as the exact
    // boundary below would no longer be hit.
    ASSERT_EQ(content.size(), kDiagnosticsLogLimit);
    {
        QFile f(logPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    recordVpnDiagnostic({{"event", "connected"}});
    drain();
    QByteArray log = readLog();
    // The size is judged before the new line is added, so this append may take the file past the
    // limit and the cut waits for the next record.
    EXPECT_EQ(log, content + R"({"at":"2026-01-01T10:20:30.123Z","version":"0.6.26","build":34,"event":"connected"})" "\n");

    // Now over the limit: the next record keeps the last 96 lines and is
    // appended as the 97th.
    recordVpnDiagnostic({{"event", "failed"}});
    drain();
    log = readLog();
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_EQ(lines.size(), 98);
    EXPECT_TRUE(lines.last().isEmpty());
    // The 96 kept lines are the "connected" record and the 95 numbered lines before it, so the
    // first is 1024 - 95 = 929 and the last numbered one, at index 94, is 1023.
    EXPECT_EQ(lines[0], QByteArray::number(929).rightJustified(127, 'x'));
    EXPECT_EQ(lines[94], QByteArray::number(1023).rightJustified(127, 'x'));
    EXPECT_TRUE(lines[95].endsWith(R"("event":"connected"})"));
    EXPECT_TRUE(lines[96].endsWith(R"("event":"failed"})"));
}

TEST_F(DiagnosticsLog, CutKeepsTheLastLinesOfAFileWithoutFinalLineFeed) {
    const QString path = home_.path() + "/cut.jsonl";
    QByteArray content;
    for (int i = 0; i < 300; ++i) content += QByteArray::number(i).rightJustified(499, 'y') + "\r\n";
    // Each line takes 499 + 2 bytes, so 300 of them less the final line ending make 150298 bytes,
    // which is over the limit and forces a cut.
    content.chop(2);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    ASSERT_TRUE(appendVpnDiagnosticLine(path, "{}\n"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), 98);
    EXPECT_EQ(lines[0], QByteArray::number(204).rightJustified(499, 'y'));
    EXPECT_EQ(lines[95], QByteArray::number(299).rightJustified(499, 'y'));
    EXPECT_EQ(lines[96], "{}");
}

TEST_F(DiagnosticsLog, FolderFollowsTheEnvironment) {
    EXPECT_EQ(vpnDiagnosticsFolder(), home_.path() + "/.local/state/quorvel");
    qputenv("XDG_STATE_HOME", "/var/state-x");
    EXPECT_EQ(vpnDiagnosticsFolder(), QStringLiteral("/var/state-x/quorvel"));
    // XDG_STATE_HOME is still set at this point, so this also shows that LOCALAPPDATA wins over
    // it.
    qputenv("LOCALAPPDATA", "C:/Users/u/AppData/Local");
    EXPECT_EQ(vpnDiagnosticsFolder(), QStringLiteral("C:/Users/u/AppData/Local/Quorvel/Logs"));
    qunsetenv("LOCALAPPDATA");
    qunsetenv("HOME");
    // Without HOME the state folder alone is not enough.
    EXPECT_EQ(vpnDiagnosticsFolder(), std::nullopt);
}

TEST_F(DiagnosticsLog, FailedWriteIsDroppedAndLaterWritesGoOn) {
    // A file where the state folder should be: no folder can be made.
    {
        QFile blocker(home_.path() + "/.local");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // A write that fails must still leave the pending count, or drain would time out. The record
    // is not tried again: the log later holds one line, the "save" one.
    recordVpnDiagnostic({{"event", "stage"}, {"stage", "prepare"}});
    drain();
    // The path is worked out again for the next record.
    ASSERT_TRUE(QFile::remove(home_.path() + "/.local"));
    recordVpnDiagnostic({{"event", "stage"}, {"stage", "save"}});
    drain();
    const QByteArray log = readLog();
    EXPECT_EQ(log.count('\n'), 1);
    EXPECT_TRUE(log.endsWith(R"("event":"stage","stage":"save"})" "\n"));

    // LOCALAPPDATA wins over HOME once the path is worked out again.
    QTemporaryDir local;
    qputenv("LOCALAPPDATA", local.path().toUtf8());
    forgetVpnDiagnosticsPath();
    recordVpnDiagnostic({{"event", "connected"}});
    drain();
    EXPECT_TRUE(QFile::exists(local.path() + "/Quorvel/Logs/vpn-diagnostics.jsonl"));
}
