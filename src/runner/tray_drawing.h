#pragma once

#include "runner/tray_state.h"

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

// The tray icon and the traffic popup, drawn with QPainter.
namespace quorvel::runner {

inline constexpr int kIconSize = 24;
inline constexpr int kPopupWidth = 330;   // logical
inline constexpr int kPopupHeight = 225;  // logical

// The status icon for a phase: a shield outline in the status colour with a
// check mark (connected), a cross (failed) or a small circle (any other
// phase), on a 24 by 24 image whose pixels are either fully opaque or fully
// transparent.
QImage drawStatusIcon(const QString& phase);

// Where the popup goes: sized 330 x 225 scaled by dpi / 96, beside the icon
// within the work area (right-aligned when it would overflow, never left of
// the work area), 8 pixels above the icon or, when that leaves the work area,
// 8 pixels below. Without the icon's rectangle, a 16 by 16 square at the
// cursor stands for it.
QRect popupGeometry(const QPoint& cursor, const std::optional<QRect>& icon, const QRect& workArea, double dpi);
// The rectangle moved (not resized, unless it is larger) so that it lies
// wholly within the work area. Used when the popup is opened by a click or
// from the menu, where the icon's place is often unknown and only the
// cursor stands for it.
QRect keepInside(const QRect& rect, const QRect& workArea);

// The points of a history line in the popup's logical area for a scale.
QList<QPoint> historyPoints(const QList<double>& samples, double scale);
// The largest of 1024 and every sample of both histories.
double historyScale(const TrayState& state);

// Paints the popup's logical 330 x 225 area with the painter's current
// transformation.
void paintTrafficPopup(QPainter& painter, const TrayState& state);
// The popup drawn off-screen at a size (the logical area scaled onto it).
QImage renderTrafficPopup(const TrayState& state, const QSize& size = {kPopupWidth, kPopupHeight});

}  // namespace quorvel::runner
