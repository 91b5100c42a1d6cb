/*
 * Converts between microseconds since the epoch, QDateTime and ISO 8601 text, and supplies the
 * current time. A Timestamp carries its count and a flag for UTC or local display; the flag
 * changes how the time is written, not which instant it is. Parsing and printing keep
 * microseconds, while the way through QDateTime keeps milliseconds. now() asks the test clock
 * first, if one is set.
 */
#include "common/time.h"

#include <QRegularExpression>
#include <chrono>

namespace quorvel {

namespace {
std::function<Timestamp()>& clockOverride() {
    static std::function<Timestamp()> clock;
    return clock;
}
}  // namespace

Timestamp Timestamp::fromMicros(qint64 microsSinceEpoch, bool utc) {
    Timestamp t;
    t.micros_ = microsSinceEpoch;
    t.utc_ = utc;
    return t;
}

Timestamp Timestamp::fromMillis(qint64 millisSinceEpoch, bool utc) { return fromMicros(millisSinceEpoch * 1000, utc); }

Timestamp Timestamp::fromDateTime(const QDateTime& time) {
    return fromMillis(time.toMSecsSinceEpoch(), time.timeSpec() == Qt::UTC || time.timeSpec() == Qt::OffsetFromUTC);
}

QDateTime Timestamp::toDateTime() const {
    // Rounds down also before 1970, where plain division would round towards zero: -1500 µs gives
    // -2 ms, not -1.
    const qint64 ms = micros_ >= 0 ? micros_ / 1000 : -((-micros_ + 999) / 1000);
    return QDateTime::fromMSecsSinceEpoch(ms, utc_ ? Qt::UTC : Qt::LocalTime);
}

QString Timestamp::toIso() const {
    const QDateTime dt = toDateTime();
    qint64 sub = micros_ % 1000000;
    // Brings the remainder into 0 to 999999 to match the rounding down in toDateTime: -1500 µs
    // becomes 998500 within the second before the epoch.
    if (sub < 0) sub += 1000000;
    QString text = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    text += QLatin1Char('.') + QString::number(sub / 1000).rightJustified(3, QLatin1Char('0'));
    // Three digits for whole milliseconds, six otherwise: 5000 µs prints .005 and 5020 µs prints
    // .005020.
    if (sub % 1000 != 0) text += QString::number(sub % 1000).rightJustified(3, QLatin1Char('0'));
    if (utc_) text += QLatin1Char('Z');
    return text;
}

std::optional<Timestamp> Timestamp::parseIso(const QString& text) {
    static const QRegularExpression re(QStringLiteral(
        R"(\A([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[Tt ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s?([Zz]|[+-]\d\d(?::?\d\d)?)?)?\z)"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    // Pads or cuts the fraction to six digits so that it reads as microseconds: "5" becomes
    // 500000, and digits past the sixth are dropped without rounding.
    QString fraction = m.captured(7).left(6);
    while (fraction.size() < 6) fraction += QLatin1Char('0');
    const qint64 micros = fraction.toLongLong();
    const QString zone = m.captured(8);

    const QDate date(year, month, day);
    // QDate refuses days such as 30 February, which the pattern lets through. Hour 24 is accepted
    // and becomes hour 0 of the next day.
    if (!date.isValid() || hour > 24 || minute > 59 || second > 59) return std::nullopt;
    const QTime time(hour == 24 ? 0 : hour, minute, second);
    // Text without a zone is local time. With one, the clock reading is first taken as UTC and the
    // offset is removed below.
    QDateTime dt(hour == 24 ? date.addDays(1) : date, time, zone.isEmpty() ? Qt::LocalTime : Qt::UTC);
    if (!dt.isValid()) return std::nullopt;
    qint64 base = dt.toMSecsSinceEpoch() * 1000 + micros;
    if (!zone.isEmpty() && zone.compare(QLatin1String("z"), Qt::CaseInsensitive) != 0) {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int offsetMinutes = digits.left(2).toInt() * 60 + (digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0);
        // A zone ahead of UTC means an earlier instant: 12:00+05:30 has 330 minutes taken off and
        // gives 06:30 UTC. The offset itself is not kept, only the UTC flag.
        base -= sign * qint64(offsetMinutes) * 60 * 1000000;
    }
    return fromMicros(base, !zone.isEmpty());
}

Timestamp now() {
    if (const auto& clock = clockOverride()) return clock();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Timestamp::fromMicros(us, true);
}

// An empty function brings the system clock back, since now() tests the override before calling
// it.
void setClockForTesting(std::function<Timestamp()> clock) { clockOverride() = std::move(clock); }

}  // namespace quorvel
