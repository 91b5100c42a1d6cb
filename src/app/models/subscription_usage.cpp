/*
 * Reads the traffic and expiry figures of a subscription header and answers questions about them.
 * The parser first gathers what each known key said, then decides on the traffic figures as a
 * group and on the expiry separately. The notice checks come in pairs, one for a condition that
 * holds and one for a condition that is over; both are false when the figures cannot tell.
 */
#include "app/models/subscription_usage.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <limits>

namespace quorvel {

namespace {

// The latest time a time stamp can hold, in seconds since 1970.
constexpr qint64 kLatestExpiry = 8640000000000LL;

// A whole non-negative decimal number of at most 19 digits (qint64 then
// decides whether it fits).
std::optional<qint64> wholeNumber(const QString& text) {
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,19}")));
    if (!digits.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    // Nineteen digits can still be too many: 9999999999999999999 passes the pattern but exceeds
    // the qint64 maximum, and `ok` turns false.
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<qint64> SubscriptionUsage::used() const {
    // With one figure present the missing one counts as 0. The sum is not checked here; the parser
    // drops a pair whose sum would not fit.
    if (!upload && !download) return std::nullopt;
    return upload.value_or(0) + download.value_or(0);
}

SubscriptionUsage parseSubscriptionUserinfo(QByteArrayView header) {
    // What each known key said: a value, or none when it was unusable.
    QHash<QString, std::optional<qint64>> seen;
    const QString text = QString::fromLatin1(header);
    for (const QString& part : text.split(QLatin1Char(';'))) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString key = part.left(equals).trimmed().toLower();
        if (key != QLatin1String("upload") && key != QLatin1String("download") && key != QLatin1String("total") &&
            key != QLatin1String("expire"))
            continue;
        const std::optional<qint64> value = wholeNumber(part.mid(equals + 1).trimmed());
        // "total=5; total=5" keeps 5, while "total=5; total=6" stores none. None differs from a
        // later number too, so a key once broken stays broken.
        const auto it = seen.constFind(key);
        // Twice with different values: no telling which one holds.
        if (it != seen.constEnd() && *it != value) {
            seen[key] = std::nullopt;
            continue;
        }
        seen.insert(key, value);
    }

    SubscriptionUsage usage;
    const auto figure = [&seen](const char* key) { return seen.value(QLatin1String(key)); };
    const QList<const char*> traffic = {"upload", "download", "total"};
    bool broken = false;
    // A key that is stored without a value was given but unusable. A key that is absent from
    // `seen` is merely missing and breaks nothing.
    for (const char* key : traffic)
        if (seen.contains(QLatin1String(key)) && !figure(key)) broken = true;
    const std::optional<qint64> up = figure("upload");
    const std::optional<qint64> down = figure("download");
    // Used must itself be a number that fits.
    if (up && down && *up > std::numeric_limits<qint64>::max() - *down) broken = true;
    if (!broken) {
        usage.upload = up;
        usage.download = down;
        usage.total = figure("total");
    }
    const std::optional<qint64> expire = figure("expire");
    if (expire && *expire > 0 && *expire <= kLatestExpiry) usage.expire = expire;
    return usage;
}

QString usageNoticeName(UsageNotice notice) {
    switch (notice) {
    case UsageNotice::ending:
        return QStringLiteral("ending");
    case UsageNotice::traffic:
        return QStringLiteral("traffic");
    }
    return QString();
}

std::optional<UsageNotice> usageNoticeFromName(const QString& name) {
    if (name == QLatin1String("ending")) return UsageNotice::ending;
    if (name == QLatin1String("traffic")) return UsageNotice::traffic;
    return std::nullopt;
}

bool endingSoon(const std::optional<Timestamp>& expiresAt, const Timestamp& now, std::chrono::milliseconds lead) {
    if (!expiresAt || *expiresAt <= now) return false;
    // An end exactly `lead` away counts as soon, and `endingOver` takes over just beyond it. For
    // an end already past, both return false.
    return millisBetween(now, *expiresAt) <= lead.count();
}

bool endingOver(const std::optional<Timestamp>& expiresAt, const Timestamp& now, std::chrono::milliseconds lead) {
    return expiresAt && *expiresAt > now && millisBetween(now, *expiresAt) > lead.count();
}

bool trafficNearlyUsed(const SubscriptionUsage& usage) {
    const auto used = usage.used();
    if (!used || !usage.limited()) return false;
    // 10 * used >= 9 * total, without overflowing.
    return static_cast<__int128>(*used) * 10 >= static_cast<__int128>(*usage.total) * 9;
}

bool trafficOver(const SubscriptionUsage& usage) {
    // `used()` is tested for presence, not for its value, so 0 bytes used in a new period does
    // count as over.
    return usage.used() && usage.limited() && !trafficNearlyUsed(usage);
}

qint64 daysLeft(const Timestamp& expiresAt, const Timestamp& now) {
    const qint64 millis = millisBetween(now, expiresAt);
    if (millis <= 0) return 0;
    constexpr qint64 day = 86400000;
    // Adding a day less one millisecond rounds up: 86400000 ms gives 1 and 86400001 ms gives 2.
    return (millis + day - 1) / day;
}

}  // namespace quorvel
