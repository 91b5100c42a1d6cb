/*
 * Draws the tray icon and the traffic popup and works out where the popup goes, keeping no state
 * between calls. Popup painting uses fixed logical coordinates and leaves scaling to the caller,
 * so the widget and renderTrafficPopup share paintTrafficPopup. The two history curves pass
 * through historyScale first and then historyPoints, which gives them one common height.
 * popupGeometry finds a place beside the icon, and keepInside can then move the result into the
 * work area.
 */
#include "runner/tray_drawing.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainterPath>
#include <QPolygon>
#include <algorithm>
#include <cmath>

namespace quorvel::runner {

QImage drawStatusIcon(const QString& phase) {
    // Drawn on transparent black; every pixel the pen coloured becomes fully
    // opaque, the rest stays fully transparent.
    QImage image(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // Aliased, like the system's own pen drawing: antialiased edge
        // pixels would turn into dark opaque fringes.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, false);
        QPen pen(statusColour(phase), 2);
        pen.setJoinStyle(Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The last point repeats the first because drawPolyline does not close the outline.
        const QPolygon shield({QPoint(12, 2), QPoint(21, 6), QPoint(20, 15), QPoint(17, 19), QPoint(12, 22),
                               QPoint(7, 19), QPoint(4, 15), QPoint(3, 6), QPoint(12, 2)});
        p.drawPolyline(shield);
        if (phase == QLatin1String("connected")) {
            p.drawPolyline(QPolygon({QPoint(7, 12), QPoint(11, 16), QPoint(17, 8)}));
        } else if (phase == QLatin1String("failed")) {
            p.drawLine(QPoint(9, 9), QPoint(15, 16));
            p.drawLine(QPoint(15, 9), QPoint(9, 16));
        } else {
            // Phases other than "connected" and "failed", unknown ones included, get the circle.
            p.drawEllipse(QRect(QPoint(10, 10), QPoint(15, 15)).adjusted(0, 0, -1, -1));
        }
    }
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            // A pixel of 0, 0, 0 counts as untouched, so a pure black pen would vanish here. With
            // alpha 0 or 255 the plain and premultiplied values agree, as the image format
            // requires.
            line[x] = (qRed(px) | qGreen(px) | qBlue(px)) ? qRgba(qRed(px), qGreen(px), qBlue(px), 255) : qRgba(0, 0, 0, 0);
        }
    }
    return image;
}

// Places the popup above the anchor with a gap of 8, or below it when there is no room. For a size
// of 330 x 225 and a work area of 1920 x 1040 at 0, 0, an icon at 1880, 1050 gives x 1590 and y
// 817. An icon 24 high at y 2 would give -231, so y becomes 34.
QRect popupGeometry(const QPoint& cursor, const std::optional<QRect>& icon, const QRect& workArea, double dpi) {
    const QRect anchor = icon && icon->isValid() ? *icon : QRect(cursor, QSize(16, 16));
    // At 144 dpi a logical 330 x 225 becomes 495 x 338, as 337.5 rounds up.
    const int width = static_cast<int>(std::lround(kPopupWidth * dpi / 96.0));
    const int height = static_cast<int>(std::lround(kPopupHeight * dpi / 96.0));
    // Edges as exclusive right/bottom, like the work area's own.
    const int workRight = workArea.x() + workArea.width();
    const int anchorBottom = anchor.y() + anchor.height();

    int x;
    if (workRight - width < anchor.x()) x = workRight - width;
    else x = std::max(anchor.x(), workArea.x());
    int y = anchor.y() - height - 8;
    if (y < workArea.y()) y = anchorBottom + 8;
    return QRect(x, y, width, height);
}

QRect keepInside(const QRect& rect, const QRect& workArea) {
    if (!workArea.isValid()) return rect;
    // Cutting the size first keeps the upper bound of each clamp from falling below the lower one,
    // which std::clamp does not allow. A height of 225 at y 1000 in an area ending at 1040 moves
    // to 815.
    const int width = std::min(rect.width(), workArea.width());
    const int height = std::min(rect.height(), workArea.height());
    const int x = std::clamp(rect.x(), workArea.x(), workArea.x() + workArea.width() - width);
    const int y = std::clamp(rect.y(), workArea.y(), workArea.y() + workArea.height() - height);
    return QRect(x, y, width, height);
}

double historyScale(const TrayState& state) {
    // The floor avoids a division by zero and keeps tiny rates low: a lone sample of 512 reaches
    // half the height.
    double scale = 1024.0;
    for (double v : state.downloadHistory) scale = std::max(scale, v);
    for (double v : state.uploadHistory) scale = std::max(scale, v);
    return scale;
}

// Spreads the samples from x 16 to 314, with y 181 for zero and 101 for the full scale, matching
// the outer guide lines. Three samples land at 16, 165 and 314, and one of half the scale at y
// 141. Fewer than two give no points, which also avoids dividing by n - 1 = 0.
QList<QPoint> historyPoints(const QList<double>& samples, double scale) {
    QList<QPoint> points;
    const qsizetype n = samples.size();
    if (n < 2) return points;
    points.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const int x = 16 + static_cast<int>((i * 298) / (n - 1));
        const int y = 181 - static_cast<int>(samples.at(i) / scale * 80.0);
        points.append(QPoint(x, y));
    }
    return points;
}

namespace {

QFont popupFont(int height) {
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    font.setWeight(QFont::Normal);
    // A size in pixels, not points, keeps the text in proportion to the logical layout, whatever
    // the screen's dpi.
    font.setPixelSize(height);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// One line of text from x to 314, from y to y + height + 7, cut with an
// ellipsis at the end.
void drawText(QPainter& p, int x, int y, int height, const QColor& colour, const QString& text) {
    const QFont font = popupFont(height);
    p.setFont(font);
    p.setPen(colour);
    // A QRect made from two points includes both corners, hence the - 1. From x 16 the width is
    // 298.
    const QRect box(QPoint(x, y), QPoint(314 - 1, y + height + 7 - 1));
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width());
    p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
}

void drawHistory(QPainter& p, const QList<double>& samples, double scale, const QColor& colour) {
    const QList<QPoint> points = historyPoints(samples, scale);
    if (points.size() < 2) return;
    QPen pen(colour, 2);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygon(points));
}

}  // namespace

// Saves and restores the painter, so the caller's pen, brush and render hints survive.
void paintTrafficPopup(QPainter& p, const TrayState& state) {
    p.save();
    p.fillRect(QRect(0, 0, kPopupWidth, kPopupHeight), QColor(0x0B, 0x10, 0x13));
    p.setRenderHint(QPainter::TextAntialiasing, true);
    drawText(p, 16, 12, 14, statusColour(state.phase), QStringLiteral("Quorvel · ") + state.statusLabel);
    drawText(p, 16, 39, 11, QColor(0x96, 0xA6, 0xAD), state.server + QStringLiteral(" · ") + state.protocol);
    drawText(p, 16, 66, 15, QColor(0xB7, 0xF5, 0xD0), QStringLiteral("↓ ") + formatRate(state.download));
    drawText(p, 180, 66, 15, QColor(0x84, 0xBD, 0xFA), QStringLiteral("↑ ") + formatRate(state.upload));

    // Off for the guide lines so they stay sharp, on again below for the slanted curves.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(0x26, 0x31, 0x37), 1));
    for (int y : {101, 141, 181}) p.drawLine(QPoint(16, y), QPoint(314, y));

    p.setRenderHint(QPainter::Antialiasing, true);
    const double scale = historyScale(state);
    drawHistory(p, state.downloadHistory, scale, QColor(0xB7, 0xF5, 0xD0));
    drawHistory(p, state.uploadHistory, scale, QColor(0x84, 0xBD, 0xFA));

    drawText(p, 16, 197, 11, QColor(0x8C, 0x9C, 0xA5), state.historyLabel);
    p.restore();
}

// Applies the same scaling as the widget's paintEvent, giving the popup's picture without a
// window.
QImage renderTrafficPopup(const TrayState& state, const QSize& size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter p(&image);
    p.scale(size.width() / double(kPopupWidth), size.height() / double(kPopupHeight));
    paintTrafficPopup(p, state);
    return image;
}

}  // namespace quorvel::runner
