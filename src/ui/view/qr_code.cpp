/*
 * Turns text into a grid of QR modules with libqrencode and paints it. Setting a different text or
 * level on the item goes through rebuild(), which encodes at once, emits changed() and schedules a
 * repaint. paint() only scales the stored matrix and never encodes.
 */
#include "qr_code.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <qrencode.h>

namespace quorvel::ui {

namespace {

constexpr int kQuietZone = 4;

// From the weakest to the strongest level.
constexpr struct {
    const char* name;
    QRecLevel level;
} kLevels[] = {{"L", QR_ECLEVEL_L}, {"M", QR_ECLEVEL_M}, {"Q", QR_ECLEVEL_Q}, {"H", QR_ECLEVEL_H}};

int levelIndex(const QString& level) {
    // Returns an index into kLevels, whose weakest-first order encodeQr relies on to step down. An
    // unknown name gives M.
    for (int i = 0; i < int(std::size(kLevels)); ++i)
        if (level == QLatin1String(kLevels[i].name)) return i;
    return 1;  // M
}

}  // namespace

QrMatrix encodeQr(const QString& text, const QString& level) {
    QrMatrix matrix;
    if (text.isEmpty()) return matrix;
    const QByteArray data = text.toUtf8();
    // A null code means the data was not encoded at this level, so the next weaker one is tried.
    // If none works, the matrix keeps size 0.
    for (int i = levelIndex(level); i >= 0; --i) {
        // Version 0: the smallest version that holds the data.
        std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
            QRcode_encodeData(int(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                              kLevels[i].level),
            &QRcode_free);
        if (!code) continue;
        matrix.size = code->width;
        matrix.level = QLatin1String(kLevels[i].name);
        matrix.modules.resize(code->width * code->width);
        // Only the lowest bit of each libqrencode byte says whether the module is dark.
        for (int m = 0; m < code->width * code->width; ++m) matrix.modules[m] = (code->data[m] & 1) != 0;
        return matrix;
    }
    return matrix;
}

QrCode::QrCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
}

void QrCode::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    rebuild();
}

void QrCode::setLevel(const QString& level) {
    if (level == level_) return;
    level_ = level;
    rebuild();
}

void QrCode::rebuild() {
    matrix_ = encodeQr(text_, level_);
    emit changed();
    update();
}

void QrCode::paint(QPainter* painter) {
    const QRectF area = boundingRect();
    painter->fillRect(area, Qt::white);
    if (matrix_.size == 0) return;
    const int side = matrix_.size + 2 * kQuietZone;
    // Whole device pixels per module keep the edges sharp for scanners.
    const qreal extent = std::min(area.width(), area.height());
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // For an extent of 200 at ratio 1.5 and a side of 29, 300 / 29 floors to 10 device pixels, or
    // 6.67 logical units.
    qreal module = std::floor(extent * ratio / side) / ratio;
    // Below one device pixel per module the floor gives 0, so the code is drawn with fractional
    // modules instead of vanishing.
    if (module <= 0) module = extent / side;
    const qreal origin = (extent - module * side) / 2;
    const qreal left = area.left() + (area.width() - extent) / 2 + origin + kQuietZone * module;
    const qreal top = area.top() + (area.height() - extent) / 2 + origin + kQuietZone * module;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < matrix_.size; ++y) {
        for (int x = 0; x < matrix_.size; ++x) {
            if (matrix_.dark(x, y)) painter->drawRect(QRectF(left + x * module, top + y * module, module, module));
        }
    }
}

}  // namespace quorvel::ui
