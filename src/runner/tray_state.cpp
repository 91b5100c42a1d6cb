/*
 * Turns the untyped status value from the application into bounded values for the tray, and
 * formats them as tooltip text, rate text and a colour. TrayState::apply is the way in: it reads
 * each key through helpers that check the type and limit the size. The formatting functions keep
 * no state and work on what apply has stored.
 */
#include "runner/tray_state.h"

#include <cmath>

namespace quorvel::runner {

namespace {

// Replaces a label only with a non-empty string.
void takeLabel(const QVariantMap& map, const char* key, QString* label) {
    const QVariant v = map.value(QLatin1String(key));
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) *label = v.toString();
}

QString readString(const QVariantMap& map, const char* key) {
    const QVariant v = map.value(QLatin1String(key));
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// Keeps the newest samples: with 75 entries, first is 15 and entries 15 to 74 remain. An entry of
// a wrong type becomes 0 through readRate instead of being skipped, so the others keep their place
// in time.
QList<double> readHistory(const QVariant& value) {
    QList<double> history;
    if (value.typeId() != QMetaType::QVariantList) return history;
    const QVariantList list = value.toList();
    const qsizetype first = std::max<qsizetype>(0, list.size() - kHistoryLimit);
    history.reserve(list.size() - first);
    for (qsizetype i = first; i < list.size(); ++i) history.append(readRate(list.at(i)));
    return history;
}

}  // namespace

double readRate(const QVariant& value) {
    double rate = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        rate = static_cast<double>(value.toLongLong());
        break;
    case QMetaType::Double:
        rate = value.toDouble();
        // This has to come before the clamp, because std::clamp passes NaN through and would turn
        // infinity into the upper limit.
        if (!std::isfinite(rate)) rate = 0;
        break;
    default:
        rate = 0;
    }
    return std::clamp(rate, 0.0, kRateLimit);
}

QString cutUtf8(const QString& text, int maxBytes) {
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char32_t c = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        // Counts the UTF-8 width without encoding. A surrogate pair is 4 bytes over two units, and
        // an unpaired surrogate counts as 3.
        const int width = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        // Stops before a character that does not fit whole: "aж" with a limit of 2 gives "a",
        // since 1 + 2 exceeds 2.
        if (bytes + width > maxBytes) break;
        bytes += width;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

QString cutUtf16(const QString& text, int maxUnits) {
    if (text.size() <= maxUnits) return text;
    qsizetype n = maxUnits;
    if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n);
}

void TrayState::apply(const QVariant& status) {
    // Anything but a map is read as an empty one: the labels stay, while the other fields are
    // cleared.
    const QVariantMap map = status.typeId() == QMetaType::QVariantMap ? status.toMap() : QVariantMap();
    takeLabel(map, "statusLabel", &statusLabel);
    takeLabel(map, "openLabel", &openLabel);
    takeLabel(map, "quitLabel", &quitLabel);
    takeLabel(map, "connectLabel", &connectLabel);
    takeLabel(map, "historyLabel", &historyLabel);
    takeLabel(map, "trafficLabel", &trafficLabel);
    takeLabel(map, "quitQuestion", &quitQuestion);
    takeLabel(map, "quitConfirmLabel", &quitConfirmLabel);
    takeLabel(map, "cancelLabel", &cancelLabel);
    phase = readString(map, "phase");
    server = cutUtf8(readString(map, "server"), kServerBytes);
    protocol = cutUtf8(readString(map, "protocol"), kProtocolBytes);
    download = readRate(map.value(QStringLiteral("download")));
    upload = readRate(map.value(QStringLiteral("upload")));
    downloadHistory = readHistory(map.value(QStringLiteral("downloadHistory")));
    uploadHistory = readHistory(map.value(QStringLiteral("uploadHistory")));
}

QString formatRate(double bytesPerSecond) {
    QString text;
    if (bytesPerSecond >= 1048576.0) text = QString::asprintf("%.1f MB/s", bytesPerSecond / 1048576.0);
    else if (bytesPerSecond >= 1024.0) text = QString::asprintf("%.1f KB/s", bytesPerSecond / 1024.0);
    else text = QString::asprintf("%.0f B/s", bytesPerSecond);
    // The largest rate readRate lets through gives "953674.3 MB/s", 13 characters, so the cut
    // matters only for larger arguments.
    return text.left(63);
}

QString tooltipText(const TrayState& state) {
    const QString text = QStringLiteral("Quorvel · ") + state.statusLabel + QLatin1Char('\n') + state.server +
                         QStringLiteral("\n↓ ") + formatRate(state.download) + QStringLiteral("  ↑ ") +
                         formatRate(state.upload);
    // The cut takes from the end, so a long server text pushes out the rates first.
    return cutUtf16(text, kTooltipLimit);
}

QColor statusColour(const QString& phase) {
    if (phase == QLatin1String("connected")) return QColor(100, 225, 160);
    if (phase == QLatin1String("failed")) return QColor(240, 115, 110);
    if (phase == QLatin1String("connecting") || phase == QLatin1String("disconnecting")) return QColor(240, 186, 110);
    // Covers "disconnected" and also the empty phase that apply stores when the key is missing.
    return QColor(155, 166, 173);
}

}  // namespace quorvel::runner
