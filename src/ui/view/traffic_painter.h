#pragma once

#include <QColor>
#include <QList>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quorvel::ui {

// The traffic bar graph behind the power button: columns of 12 cells whose
// lit height follows the peak download rate of the samples in the column.
// Redrawn only when the samples differ from the previous ones.
class TrafficPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY samplesChanged)
    Q_PROPERTY(QColor accent MEMBER accent_ NOTIFY colorsChanged)
    Q_PROPERTY(QColor border MEMBER border_ NOTIFY colorsChanged)
    // How many times the graph was asked to redraw because of new samples.
    Q_PROPERTY(int repaints READ repaints NOTIFY samplesChanged)

public:
    explicit TrafficPainter(QQuickItem* parent = nullptr);

    QVariantList samples() const;
    void setSamples(const QVariantList& samples);
    int repaints() const { return repaints_; }

    void paint(QPainter* painter) override;

signals:
    void samplesChanged();
    void colorsChanged();

private:
    QList<double> samples_;
    QColor accent_{0xB7, 0xF5, 0xD0};
    QColor border_{0x26, 0x31, 0x37};
    int repaints_ = 0;
};

}  // namespace quorvel::ui
