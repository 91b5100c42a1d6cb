// Writes the application icon in the freedesktop "hicolor" layout:
//   <out>/hicolor/<n>x<n>/apps/quorvel.png  for n in 16 24 32 48 64 128 256 512
//   <out>/hicolor/scalable/apps/quorvel.svg
// The mark is the brand's: a mint rounded square with a dark arrow pointing
// up and right. Both forms are drawn from the same geometry below.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>

namespace {

// Geometry in units of the icon's side.
constexpr double kRadius = 0.30;
constexpr double kStroke = 0.085;
constexpr double kInset = 0.02;  // keeps the antialiased edge inside the canvas
const QColor kAccent(0xB7, 0xF5, 0xD0);
const QColor kDark(0x0B, 0x10, 0x13);
const QPointF kArrow[] = {{0.34, 0.66}, {0.66, 0.34}};
// The middle point is also the end of kArrow, so the head and the shaft meet exactly at the tip.
const QPointF kHead[] = {{0.43, 0.34}, {0.66, 0.34}, {0.66, 0.57}};

// Each size is drawn afresh from the geometry instead of being scaled down from a larger bitmap.
// The image starts transparent, so the area outside the rounded corners stays see-through.
QImage render(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    // After this one unit is the whole side, so positions, radius and pen width are all fractions:
    // at 256 pixels the stroke is 0.085 * 256, about 21.8 pixels.
    p.scale(size, size);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(kInset, kInset, 1 - 2 * kInset, 1 - 2 * kInset), kRadius, kRadius);
    QPen pen(kDark, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawLine(kArrow[0], kArrow[1]);
    p.drawPolyline(kHead, 3);
    return image;
}

QByteArray svg() {
    // Converts a fraction to the 512-unit view box with one decimal: 0.34 * 512 = 174.08 is
    // written as 174.1. QByteArray::number uses a point whatever the locale, which SVG needs.
    const auto n = [](double v) { return QByteArray::number(v * 512, 'f', 1); };
    QByteArray out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" height=\"512\" viewBox=\"0 0 512 512\">\n";
    out += "  <rect x=\"" + n(kInset) + "\" y=\"" + n(kInset) + "\" width=\"" + n(1 - 2 * kInset) + "\" height=\"" +
           n(1 - 2 * kInset) + "\" rx=\"" + n(kRadius) + "\" fill=\"" + kAccent.name().toLatin1() + "\"/>\n";
    out += "  <g fill=\"none\" stroke=\"" + kDark.name().toLatin1() + "\" stroke-width=\"" + n(kStroke) +
           "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n";
    out += "    <line x1=\"" + n(kArrow[0].x()) + "\" y1=\"" + n(kArrow[0].y()) + "\" x2=\"" + n(kArrow[1].x()) + "\" y2=\"" +
           n(kArrow[1].y()) + "\"/>\n";
    out += "    <polyline points=\"";
    for (const QPointF& point : kHead) out += n(point.x()) + ',' + n(point.y()) + ' ';
    // Drops the space the loop leaves after the last point.
    out.chop(1);
    out += "\"/>\n  </g>\n</svg>\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel-icons OUTPUT_FOLDER\n");
        // Exit code 2 means wrong usage; 1 means that an output could not be written.
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor");
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const QString folder = root + QStringLiteral("/%1x%1/apps").arg(size);
        // The folder must exist before save, which does not create it; the short circuit skips
        // drawing when mkpath fails. The image format follows from the .png ending.
        if (!QDir().mkpath(folder) || !render(size).save(folder + QStringLiteral("/quorvel.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    const QString scalable = root + QStringLiteral("/scalable/apps");
    QFile file(scalable + QStringLiteral("/quorvel.svg"));
    // Constructing the QFile above only stores the name, so creating the folder here is still in
    // time for open. Truncate keeps the tail of a longer old file from surviving.
    if (!QDir().mkpath(scalable) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(svg()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(scalable));
        return 1;
    }
    return 0;
}
