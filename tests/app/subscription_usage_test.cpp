// The "subscription-userinfo" header and the tray notice conditions built on
// it: what a header of any shape gives, and when a notice is due.
#include "app/models/subscription_usage.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// 1024 cubed, typed as 64-bit so that products such as 120 * kGiB do not overflow an int.
constexpr qint64 kGiB = 1073741824LL;
using Figure = std::optional<qint64>;

// An empty figure means the header gave no usable value, which differs from a figure of 0. The
// header is a byte array because a row may hold a NUL or non-ASCII bytes.
struct HeaderCase {
    const char* what;
    QByteArray header;
    Figure upload, download, total, expire;
};

}  // namespace

// Parsing has no error result: whatever is unusable simply ends up as a missing figure. Upload,
// download and total stand or fall together, while the end date is judged separately.
TEST(SubscriptionUserinfo, HeadersOfEveryShape) {
    const Figure none;
    // Figures are plain decimal digits that fit a signed 64-bit integer. Two valid figures can
    // still fail together: an upload of 9223372036854775807 plus a download of 1 overflows the
    // sum, so the total of 3 is dropped too. Repeating a key with the same value is harmless, but
    // a conflicting repeat, in any letter case, voids it. The NUL row gives its length, 21,
    // because the text would otherwise stop after "upload=1" and parse well.
    const HeaderCase cases[] = {
        {"complete", "upload=1; download=2; total=3; expire=1700000000", 1, 2, 3, 1700000000},
        {"missing", "", none, none, none, none},
        {"no entries at all", ";;; ; ", none, none, none, none},
        {"not key=value", "garbage", none, none, none, none},
        {"partial: download only", "download=5", none, 5, none, none},
        {"partial: traffic without total", "upload=1; download=2", 1, 2, none, none},
        {"partial: end only", "expire=1700000000", none, none, none, 1700000000},
        {"no spaces", "upload=1;download=2;total=3;expire=4", 1, 2, 3, 4},
        {"spaces around keys, '=' and values", "  upload = 1 ;\tdownload=2 ; total= 3;expire =4 ", 1, 2, 3, 4},
        {"trailing separator", "upload=1; download=2; total=3;", 1, 2, 3, none},
        {"keys in any case", "Upload=1; DOWNLOAD=2; Total=3; eXpire=4", 1, 2, 3, 4},
        {"unknown keys are skipped", "foo=bar; upload=1; download=2; total=0; plan=x=y", 1, 2, 0, none},
        {"zero total means no limit", "upload=0; download=0; total=0", 0, 0, 0, none},
        {"zero end means no end", "upload=1; download=2; total=3; expire=0", 1, 2, 3, none},
        // A broken traffic figure takes the other traffic figures with it;
        // the end date stands on its own.
        {"negative", "upload=-1; download=2; total=3; expire=4", none, none, none, 4},
        {"plus sign", "upload=+1; download=2; total=3", none, none, none, none},
        {"fraction", "upload=1.5; download=2; total=3", none, none, none, none},
        {"exponent", "upload=1; download=2; total=1e10", none, none, none, none},
        {"empty value", "upload=; download=2; total=3; expire=4", none, none, none, 4},
        {"inner space", "upload=1 000; download=2; total=3", none, none, none, none},
        {"hex", "upload=0x10; download=2; total=3", none, none, none, none},
        {"broken end keeps the traffic", "upload=1; download=2; total=3; expire=soon", 1, 2, 3, none},
        {"largest figure", "total=9223372036854775807", none, none, 9223372036854775807LL, none},
        {"figure overflows", "upload=1; download=2; total=9223372036854775808", none, none, none, none},
        {"twenty digits", "upload=1; download=2; total=99999999999999999999", none, none, none, none},
        {"used overflows", "upload=9223372036854775807; download=1; total=3", none, none, none, none},
        {"end beyond any time stamp", "upload=1; expire=99999999999999999999", 1, none, none, none},
        {"end just beyond a time stamp", "expire=8640000000001", none, none, none, none},
        {"latest end", "expire=8640000000000", none, none, none, 8640000000000LL},
        {"duplicate with the same value", "upload=1; upload=1; download=2; total=3", 1, 2, 3, none},
        {"duplicate with another value", "upload=1; upload=7; download=2; total=3; expire=4", none, none, none, 4},
        {"duplicate end with another value", "expire=4; expire=5; total=3", none, none, 3, none},
        {"duplicate in another case", "total=3; TOTAL=4; upload=1", none, none, none, none},
        {"non-ASCII bytes", "upload=\xd9\xa1; download=2; total=3; expire=4", none, none, none, 4},
        {"NUL inside", QByteArray("upload=1\0; download=2", 21), none, none, none, none},
    };
    // All four figures are compared in each row, so a value that leaks out of a broken header
    // fails just as a lost one does.
    for (const HeaderCase& c : cases) {
        const SubscriptionUsage usage = parseSubscriptionUserinfo(c.header);
        EXPECT_EQ(usage.upload, c.upload) << c.what;
        EXPECT_EQ(usage.download, c.download) << c.what;
        EXPECT_EQ(usage.total, c.total) << c.what;
        EXPECT_EQ(usage.expire, c.expire) << c.what;
    }
}

// The object is filled step by step, so each check shows what one more known figure changes.
TEST(SubscriptionUserinfo, UsedAndLimit) {
    SubscriptionUsage usage;
    // With neither upload nor download there is no used amount, which is not the same as having
    // used 0.
    EXPECT_FALSE(usage.used());
    EXPECT_FALSE(usage.hasTraffic());
    usage.download = 5;
    // One known direction is enough; the missing upload counts as nothing. Adding an upload of 2
    // then gives 7.
    EXPECT_EQ(usage.used(), 5);
    usage.upload = 2;
    EXPECT_EQ(usage.used(), 7);
    EXPECT_FALSE(usage.limited());
    usage.total = 0;
    // A total of 0 is the header's way of saying unlimited, so it must not be taken for a limit
    // already reached.
    EXPECT_FALSE(usage.limited());
    usage.total = 10;
    EXPECT_TRUE(usage.limited());
}

// The threshold is inclusive and exact to the byte: 1 GiB up and 89 GiB down is 90 of 100 and
// triggers, one byte less does not.
TEST(SubscriptionNotices, TrafficAtNinetyPercentOfALimitedTotal) {
    const struct {
        Figure upload, download, total;
        // The two results are not opposites. Both are false when the total is 0 or unknown or the
        // used amount is unknown, so missing data neither raises a notice nor counts as being
        // below the threshold.
        bool nearlyUsed, over;
    } cases[] = {
        {0, 89 * kGiB, 100 * kGiB, false, true},
        {kGiB, 88 * kGiB + kGiB - 1, 100 * kGiB, false, true},  // one byte short of 90 %
        {kGiB, 89 * kGiB, 100 * kGiB, true, false},             // exactly 90 %
        {0, 120 * kGiB, 100 * kGiB, true, false},               // beyond the total
        {0, 120 * kGiB, 0, false, false},                       // no limit
        {0, 120 * kGiB, std::nullopt, false, false},            // total unknown
        {std::nullopt, std::nullopt, 100 * kGiB, false, false}, // used unknown
        // Near the largest figures the comparison must not overflow.
        {0, 9223372036854775807LL, 9223372036854775807LL, true, false},
        {0, 8301034833169298227LL, 9223372036854775807LL, true, false},
        {0, 8301034833169298226LL, 9223372036854775807LL, false, true},
    };
    // In the last rows 90 % of 9223372036854775807 is 8301034833169298226.3, so a used amount
    // ending in 227 reaches it and 226 does not. Multiplying used by 10 would overflow 64 bits
    // here, and a double could not tell the two amounts apart.
    for (const auto& c : cases) {
        SubscriptionUsage usage;
        usage.upload = c.upload;
        usage.download = c.download;
        usage.total = c.total;
        // Unknown figures print as -1 in a failure message, which no row uses as a real amount.
        EXPECT_EQ(trafficNearlyUsed(usage), c.nearlyUsed) << usage.used().value_or(-1) << " of " << usage.total.value_or(-1);
        EXPECT_EQ(trafficOver(usage), c.over) << usage.used().value_or(-1) << " of " << usage.total.value_or(-1);
    }
}

// The lead is inclusive: an end 72 hours away is soon, one a millisecond further is not.
TEST(SubscriptionNotices, EndingWithinTheLead) {
    // A fixed moment instead of the clock keeps the edge cases exact to the millisecond.
    const Timestamp now = Timestamp::fromMillis(1700000000000LL);
    const auto in = [&](std::chrono::milliseconds d) { return std::optional<Timestamp>(now.addMillis(d.count())); };
    const struct {
        const char* what;
        std::optional<Timestamp> end;
        // Over means that the end is further away than the lead, not that it has passed. At the
        // end and after it both results are false, as they are with no end.
        bool soon, over;
        // Days round up, so 25 hours count as 2, one minute as 1 and 72 hours plus a millisecond
        // as 4. An end that is now or past gives 0, not a negative number.
        qint64 days;
    } cases[] = {
        {"no end", std::nullopt, false, false, -1},
        {"a month ahead", in(720h), false, true, 30},
        {"just beyond the lead", in(72h + 1ms), false, true, 4},
        {"exactly the lead", in(72h), true, false, 3},
        {"a day and a bit", in(25h), true, false, 2},
        {"a minute", in(1min), true, false, 1},
        {"now", in(0ms), false, false, 0},
        {"passed", in(-1h), false, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endingSoon(c.end, now, 72h), c.soon) << c.what;
        EXPECT_EQ(endingOver(c.end, now, 72h), c.over) << c.what;
        // Counting days needs an end, so the -1 in the row without one is a placeholder that is
        // not compared.
        if (c.end) EXPECT_EQ(daysLeft(*c.end, now), c.days) << c.what;
    }
}

// A name must lead back to the same notice, so a new kind of notice needs both directions and a
// place in this list.
TEST(SubscriptionNotices, NamesRoundTrip) {
    for (const UsageNotice notice : {UsageNotice::ending, UsageNotice::traffic})
        EXPECT_EQ(usageNoticeFromName(usageNoticeName(notice)), notice);
    // Names match by exact case, unlike the header's keys, and an unknown or empty name gives no
    // notice instead of a default one.
    EXPECT_FALSE(usageNoticeFromName(QStringLiteral("Ending")));
    EXPECT_FALSE(usageNoticeFromName(QString()));
}
