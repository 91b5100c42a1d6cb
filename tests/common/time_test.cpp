/*
 * Checks that ISO text survives parsing and writing: zone offsets are turned into UTC, text
 * without a zone stays local, and text that is no real point in time gives an empty result.
 */
#include "common/time.h"

#include <gtest/gtest.h>

using namespace quorvel;

// The fraction is written with three digits, even when the text had none, and with six when there
// are microseconds.
TEST(Timestamp, WritesMillisecondsAndMicrosecondsWhenPresent) {
    const auto t = Timestamp::parseIso(QStringLiteral("2026-03-04T05:06:07.123Z"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->toIso(), QStringLiteral("2026-03-04T05:06:07.123Z"));
    EXPECT_EQ(Timestamp::parseIso(QStringLiteral("2026-03-04T05:06:07.123456Z"))->toIso(),
              QStringLiteral("2026-03-04T05:06:07.123456Z"));
    EXPECT_EQ(Timestamp::parseIso(QStringLiteral("2026-03-04T05:06:07Z"))->toIso(), QStringLiteral("2026-03-04T05:06:07.000Z"));
}

// An offset is subtracted: 05:06:07 at +03:00 is 02:06:07 UTC, and at -0130 it is 06:36:07. A
// thirteenth month or 30 February is refused, not rolled over.
TEST(Timestamp, LenientReading) {
    struct Case { const char* text; const char* iso; };
    const Case cases[] = {
        {"2026-03-04 05:06:07+03:00", "2026-03-04T02:06:07.000Z"},
        {"2026-03-04T05:06:07.5-0130", "2026-03-04T06:36:07.500Z"},
        {"20260304T050607Z", "2026-03-04T05:06:07.000Z"},
    };
    for (const auto& c : cases) {
        const auto t = Timestamp::parseIso(QString::fromLatin1(c.text));
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->toIso(), QString::fromLatin1(c.iso)) << c.text;
    }
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30T00:00:00Z"})
        EXPECT_FALSE(Timestamp::parseIso(QString::fromLatin1(bad))) << bad;
}

TEST(Timestamp, LocalValuesHaveNoZone) {
    const auto t = Timestamp::parseIso(QStringLiteral("2026-03-04T05:06:07.250"));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->isUtc());
    EXPECT_EQ(t->toIso(), QStringLiteral("2026-03-04T05:06:07.250"));
}
