#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QVector>
#include <QtQml/qqmlregistration.h>

namespace quorvel::ui {

// The modules of one QR code, row by row (true = dark), and the
// error-correction level it was made with; empty when the text cannot be
// encoded.
struct QrMatrix {
    int size = 0;
    QString level;
    QVector<bool> modules;
    bool dark(int x, int y) const { return modules[y * size + x]; }
};

// Encodes UTF-8 text as a QR code with the error-correction level "L", "M",
// "Q" or "H". A text too long for that level is encoded with the strongest
// lower level that holds it (a 2400-character configuration does not fit
// level M, which ends at 2331 bytes); nothing fits above 2953 bytes.
QrMatrix encodeQr(const QString& text, const QString& level);

// A QR code drawn as dark modules on white with a quiet zone of four modules,
// scaled to the item's size.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QString level READ level WRITE setLevel NOTIFY changed)
    // Modules per side, 0 when nothing could be encoded.
    Q_PROPERTY(int modules READ modules NOTIFY changed)
    // The level the shown code was made with ("" without one).
    Q_PROPERTY(QString encodedLevel READ encodedLevel NOTIFY changed)

public:
    explicit QrCode(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QString level() const { return level_; }
    void setLevel(const QString& level);
    int modules() const { return matrix_.size; }
    QString encodedLevel() const { return matrix_.level; }

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    void rebuild();

    QString text_;
    QString level_ = QStringLiteral("M");
    QrMatrix matrix_;
};

}  // namespace quorvel::ui
