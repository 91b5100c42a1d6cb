/*
 * Holds the traffic samples and paints the cells that trafficLayout() computes for them at the
 * item's current size. New samples or colors only schedule a repaint; the layout is worked out
 * afresh in each paint().
 */
#include "ui/view/traffic_painter.h"

#include "ui/view/view_rules.h"

#include <QPainter>

namespace quorvel::ui {

TrafficPainter::TrafficPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The item takes no mouse buttons or hover, so it does not block the controls it is drawn
    // behind.
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
    connect(this, &TrafficPainter::colorsChanged, this, [this] { update(); });
}

QVariantList TrafficPainter::samples() const {
    QVariantList list;
    for (double s : samples_) list.append(s);
    return list;
}

void TrafficPainter::setSamples(const QVariantList& samples) {
    QList<double> next;
    next.reserve(samples.size());
    for (const QVariant& v : samples) next.append(v.toDouble());
    // Equal samples stop here, so neither the repaint counter nor the signal moves.
    if (next == samples_) return;
    samples_ = std::move(next);
    ++repaints_;
    emit samplesChanged();
    update();
}

void TrafficPainter::paint(QPainter* painter) {
    const TrafficLayout layout = trafficLayout(samples_, size());
    if (layout.cells.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    // The alpha is set on copies, leaving the accent and border properties as they were assigned.
    QColor lit = accent_;
    lit.setAlphaF(0.32f);
    QColor dark = border_;
    dark.setAlphaF(0.33f);
    for (const TrafficCell& cell : layout.cells) {
        if (cell.rect.width() <= 0 || cell.rect.height() <= 0) continue;
        painter->setBrush(cell.lit ? lit : dark);
        painter->drawRoundedRect(cell.rect, 2, 2);
    }
}

}  // namespace quorvel::ui
