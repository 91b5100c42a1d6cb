// The runner's reading of `status` calls, the rate format and the tooltip.

#include "runner/tray_state.h"

#include <gtest/gtest.h>
#include <limits>

namespace quorvel::runner {
namespace {

// Checks the state before the first `apply`, when the texts come from the members' own defaults.
// The label rule in the next test builds on this: an empty label in a call leaves the earlier text
// standing, so a default has to be there for a first call that brings none.
TEST(TrayState, StartsWithTheRunnersOwnTexts) {
    const TrayState s;
    EXPECT_EQ(s.phase, QStringLiteral("disconnected"));
    EXPECT_EQ(s.server, QStringLiteral("No server selected"));
    EXPECT_EQ(s.statusLabel, QStringLiteral("Not connected"));
    EXPECT_EQ(s.connectLabel, QStringLiteral("Connect VPN"));
    EXPECT_EQ(s.historyLabel, QStringLiteral("Last minute · download / upload"));
    EXPECT_TRUE(s.downloadHistory.isEmpty());
}

TEST(TrayState, LabelsChangeOnlyToNonEmptyTextsWhileOtherFieldsAlwaysChange) {
    TrayState s;
    // The two rates arrive as different variant types, 1500 as an integer and 2.5 as a double, and
    // both must end up as doubles.
    s.apply(QVariantMap{{QStringLiteral("statusLabel"), QStringLiteral("Подключено")},
                        {QStringLiteral("connectLabel"), QStringLiteral("Отключить VPN")},
                        {QStringLiteral("phase"), QStringLiteral("connected")},
                        {QStringLiteral("server"), QStringLiteral("Amsterdam")},
                        {QStringLiteral("protocol"), QStringLiteral("VLESS Reality")},
                        {QStringLiteral("download"), 1500},
                        {QStringLiteral("upload"), 2.5}});
    EXPECT_EQ(s.statusLabel, QStringLiteral("Подключено"));
    EXPECT_EQ(s.server, QStringLiteral("Amsterdam"));
    EXPECT_EQ(s.download, 1500.0);
    EXPECT_EQ(s.upload, 2.5);

    // The labels come empty and as a number, so both are kept. Protocol, phase and the rates are
    // missing and fall back to empty or 0: a call replaces these fields rather than merging into
    // the earlier state.
    s.apply(QVariantMap{{QStringLiteral("statusLabel"), QString()},
                        {QStringLiteral("connectLabel"), 5},
                        {QStringLiteral("server"), QString()}});
    EXPECT_EQ(s.statusLabel, QStringLiteral("Подключено"));  // kept
    EXPECT_EQ(s.connectLabel, QStringLiteral("Отключить VPN"));
    EXPECT_EQ(s.server, QString());  // cleared
    EXPECT_EQ(s.protocol, QString());
    EXPECT_EQ(s.phase, QString());  // a missing phase is empty
    EXPECT_EQ(s.download, 0.0);

    // Not a map: as an empty map.
    s.apply(QVariantList{1, 2});
    EXPECT_EQ(s.statusLabel, QStringLiteral("Подключено"));
    EXPECT_EQ(s.phase, QString());
}

TEST(TrayState, RatesAreClampedAndHistoriesKeepTheLastSixty) {
    // Numbers are clamped to 0..1e12, so 1e13 gives 1e12 and -0.5 gives 0. Infinity gives 0, not
    // the upper limit. Strings and booleans also give 0, although QVariant itself could convert
    // "100" to 100.
    const struct {
        QVariant value;
        double expected;
    } rates[] = {
        {QVariant(42), 42},
        {QVariant(qlonglong(10'000'000'000'000LL)), 1e12},
        {QVariant(1e13), 1e12},
        {QVariant(-5), 0},
        {QVariant(-0.5), 0},
        {QVariant(std::numeric_limits<double>::infinity()), 0},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), 0},
        {QVariant(QStringLiteral("100")), 0},
        {QVariant(true), 0},
        {QVariant(), 0},
    };
    for (const auto& r : rates) EXPECT_EQ(readRate(r.value), r.expected) << r.value.toString().toStdString();

    // Of 75 samples the last 60 stay, so old index 15 becomes the first and 72, 73 and 74 land on
    // 57, 58 and 59. Bad samples turn into 0 in place; dropping them would shift the later ones
    // along the time axis.
    QVariantList history;
    for (int i = 0; i < 75; ++i) history.append(double(i));
    history[74] = QStringLiteral("x");
    history[73] = 1e13;
    history[72] = -1;
    TrayState s;
    // The upload history is a number instead of a list and must read as an empty history, without
    // disturbing the download history of the same call.
    s.apply(QVariantMap{{QStringLiteral("downloadHistory"), history}, {QStringLiteral("uploadHistory"), 7}});
    ASSERT_EQ(s.downloadHistory.size(), 60);
    EXPECT_EQ(s.downloadHistory.first(), 15.0);
    EXPECT_EQ(s.downloadHistory.at(57), 0.0);
    EXPECT_EQ(s.downloadHistory.at(58), 1e12);
    EXPECT_EQ(s.downloadHistory.at(59), 0.0);
    EXPECT_TRUE(s.uploadHistory.isEmpty());
}

TEST(TrayState, ServerAndProtocolAreCutByUtf8Bytes) {
    TrayState s;
    const QString cyrillic(150, QChar(0x0416));  // two bytes each
    const QString emoji = QString(70, QLatin1Char('a')) + QString::fromUtf8("🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀🚀");
    s.apply(QVariantMap{{QStringLiteral("server"), cyrillic}, {QStringLiteral("protocol"), emoji}});
    // 200 bytes hold 100 of these two-byte letters.
    EXPECT_EQ(s.server, QString(100, QChar(0x0416)));
    EXPECT_EQ(s.protocol.toUtf8().size(), 158);  // 70 + 22 whole emoji, never half of one
    EXPECT_EQ(cutUtf8(QStringLiteral("abc"), 200), QStringLiteral("abc"));
}

TEST(TrayState, RateFormat) {
    // The unit is chosen before rounding: 1023.6 is below 1024 and rounds to "1024 B/s", and
    // 1048575 stays in KB as "1024.0". MB is the largest unit, so 1e12 / 1048576 prints as
    // 953674.3 MB/s.
    const struct {
        double rate;
        const char* text;
    } cases[] = {
        {0, "0 B/s"},           {1023, "1023 B/s"},           {1023.6, "1024 B/s"},
        {1024, "1.0 KB/s"},     {1048575, "1024.0 KB/s"},     {1048576, "1.0 MB/s"},
        {1536, "1.5 KB/s"},     {1e12, "953674.3 MB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRate(c.rate), QString::fromLatin1(c.text)) << c.rate;
}

TEST(TrayState, TooltipIsCutTo127Units) {
    TrayState s;
    s.statusLabel = QStringLiteral("Connected");
    s.server = QStringLiteral("Amsterdam");
    s.download = 2048;
    s.upload = 10;
    EXPECT_EQ(tooltipText(s), QStringLiteral("Quorvel · Connected\nAmsterdam\n↓ 2.0 KB/s  ↑ 10 B/s"));

    // The first line takes 20 units with its line break, which leaves 107 for the server before
    // the limit of 127.
    s.server = QString(150, QLatin1Char('s'));
    const QString cut = tooltipText(s);
    EXPECT_EQ(cut.size(), 127);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("Quorvel · Connected\nsss")));

    // A surrogate pair on the limit is left out whole.
    s.server = QString(107 - 1, QLatin1Char('s')) + QString::fromUtf8("🚀");
    // 20 units plus 106 letters make 126, so the rocket's two halves would be units 127 and 128. A
    // plain cut at 127 would keep a lone high surrogate; the text ends at 126 instead.
    const QString withPair = tooltipText(s);
    EXPECT_EQ(withPair.size(), 126);
    EXPECT_FALSE(withPair.back().isHighSurrogate());
}

TEST(TrayState, StatusColours) {
    EXPECT_EQ(statusColour(QStringLiteral("connected")), QColor(100, 225, 160));
    EXPECT_EQ(statusColour(QStringLiteral("failed")), QColor(240, 115, 110));
    EXPECT_EQ(statusColour(QStringLiteral("connecting")), QColor(240, 186, 110));
    EXPECT_EQ(statusColour(QStringLiteral("disconnecting")), QColor(240, 186, 110));
    EXPECT_EQ(statusColour(QStringLiteral("disconnected")), QColor(155, 166, 173));
    // The comparison is case-sensitive: a capital letter already makes the phase unknown, and
    // unknown or empty phases get the grey of "disconnected".
    EXPECT_EQ(statusColour(QStringLiteral("Connected")), QColor(155, 166, 173));
    EXPECT_EQ(statusColour(QString()), QColor(155, 166, 173));
}

}  // namespace
}  // namespace quorvel::runner
