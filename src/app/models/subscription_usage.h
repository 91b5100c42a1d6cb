#pragma once

#include "common/time.h"

#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <optional>

namespace quorvel {

// Traffic and end of a subscription as its service reports them in the
// "subscription-userinfo" header of a subscription answer
// ("upload=…; download=…; total=…; expire=…").
struct SubscriptionUsage {
    // Bytes. The three come together or not at all: a report with one broken
    // figure shows none rather than a wrong "used".
    std::optional<qint64> upload;
    std::optional<qint64> download;
    std::optional<qint64> total;  // 0: no limit
    // Seconds since 1970 UTC; none for "expire=0" (no end) and for a value
    // no time stamp can hold.
    std::optional<qint64> expire;

    friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;

    bool hasTraffic() const { return upload || download; }
    // upload + download; none without either.
    std::optional<qint64> used() const;
    // A total above zero.
    bool limited() const { return total && *total > 0; }
};

// Reads the header leniently: entries split by ';', spaces around keys and
// values ignored, keys in any case, unknown keys skipped. A value that is
// not a whole non-negative decimal number that fits, or a key given twice
// with different values, counts as missing; so does every traffic figure
// when any of them is broken. Never throws: a malformed header gives an
// empty result.
SubscriptionUsage parseSubscriptionUserinfo(QByteArrayView header);

// The conditions a tray notice is given for, once per subscription each.
enum class UsageNotice {
    ending,   // the end is at most timing().subscriptionEndNotice away
    traffic,  // at least 90 % of a limited total is used
};
QString usageNoticeName(UsageNotice notice);
std::optional<UsageNotice> usageNoticeFromName(const QString& name);

// Whether the condition holds: the end lies after `now` and no further away
// than `lead`; the used traffic is at least 90 % of a limited total.
bool endingSoon(const std::optional<Timestamp>& expiresAt, const Timestamp& now, std::chrono::milliseconds lead);
bool trafficNearlyUsed(const SubscriptionUsage& usage);
// Whether the figures show that the condition is over (a renewed end date,
// a new traffic period), so that it may be noticed again. Missing figures
// say nothing: a notice stays remembered.
bool endingOver(const std::optional<Timestamp>& expiresAt, const Timestamp& now, std::chrono::milliseconds lead);
bool trafficOver(const SubscriptionUsage& usage);

// Whole days until the end, counted up (a part of a day is a day); zero
// once it has passed.
qint64 daysLeft(const Timestamp& expiresAt, const Timestamp& now);

}  // namespace quorvel
