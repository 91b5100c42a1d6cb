#pragma once

#include <QDateTime>
#include <QString>
#include <compare>
#include <functional>
#include <optional>

namespace quorvel {

// A point in time with microsecond precision that remembers whether it is a
// UTC value or a local one (which decides how it is written).
class Timestamp {
public:
    Timestamp() = default;
    static Timestamp fromMicros(qint64 microsSinceEpoch, bool utc = true);
    static Timestamp fromMillis(qint64 millisSinceEpoch, bool utc = true);
    static Timestamp fromDateTime(const QDateTime& time);

    qint64 micros() const { return micros_; }
    qint64 millis() const { return micros_ / 1000; }
    bool isUtc() const { return utc_; }
    Timestamp toUtc() const { return fromMicros(micros_, true); }
    Timestamp addMillis(qint64 ms) const { return fromMicros(micros_ + ms * 1000, utc_); }
    Timestamp addSecs(qint64 s) const { return fromMicros(micros_ + s * 1000000, utc_); }
    QDateTime toDateTime() const;

    // ISO-8601 extended form with milliseconds, plus microseconds when they
    // are not zero; "Z" for UTC values and no zone for local ones.
    QString toIso() const;
    // Lenient reading: date alone, 'T' or space, optional seconds and
    // fraction, "Z" or a numeric offset (which makes the value UTC).
    static std::optional<Timestamp> parseIso(const QString& text);

    friend auto operator<=>(const Timestamp& a, const Timestamp& b) { return a.micros_ <=> b.micros_; }
    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.micros_ == b.micros_; }

private:
    qint64 micros_ = 0;
    bool utc_ = true;
};

// Milliseconds between two instants (b - a).
inline qint64 millisBetween(const Timestamp& a, const Timestamp& b) { return (b.micros() - a.micros()) / 1000; }

// The current time as a UTC value. Tests may install their own clock.
Timestamp now();
void setClockForTesting(std::function<Timestamp()> clock);

}  // namespace quorvel
