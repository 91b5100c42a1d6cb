// The drawn tray icon per phase, the popup's placement against the work
// area, and the popup's painted layout.

#include "runner/tray_drawing.h"

#include <gtest/gtest.h>

namespace quorvel::runner {
namespace {

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Whether any pixel of the box has exactly that colour (antialiasing dims
// edge pixels, so lines are looked for near their points).
bool hasColourNear(const QImage& image, const QPoint& p, const QColor& colour, int radius = 1) {
    for (int y = p.y() - radius; y <= p.y() + radius; ++y)
        for (int x = p.x() - radius; x <= p.x() + radius; ++x)
            if (image.rect().contains(x, y) && at(image, x, y).rgb() == colour.rgb()) return true;
    return false;
}

// Whether some pixel of the box has exactly that colour.
bool textColourIn(const QImage& image, const QRect& box, const QColor& colour) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (image.rect().contains(x, y) && at(image, x, y).rgb() == colour.rgb()) return true;
    return false;
}

TEST(TrayIcon, ShieldAndMarkInTheStatusColourPerPhase) {
    const struct {
        const char* phase;
        QColor colour;
        QPoint markPoint;  // a point only the phase's mark covers
    } cases[] = {
        {"connected", QColor(100, 225, 160), QPoint(11, 15)},
        {"failed", QColor(240, 115, 110), QPoint(12, 12)},
        {"connecting", QColor(240, 186, 110), QPoint(10, 12)},
        {"disconnecting", QColor(240, 186, 110), QPoint(10, 12)},
        {"disconnected", QColor(155, 166, 173), QPoint(10, 12)},
        {"something else", QColor(155, 166, 173), QPoint(10, 12)},
    };
    for (const auto& c : cases) {
        const QImage icon = drawStatusIcon(QString::fromLatin1(c.phase));
        ASSERT_EQ(icon.size(), QSize(24, 24));
        // Every pixel is fully opaque or fully transparent.
        int opaque = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                const int alpha = at(icon, x, y).alpha();
                EXPECT_TRUE(alpha == 0 || alpha == 255) << c.phase << " " << x << "," << y;
                opaque += alpha == 255;
            }
        EXPECT_GT(opaque, 40) << c.phase;
        // The shield: its left and right sides and its tip.
        EXPECT_TRUE(hasColourNear(icon, QPoint(3, 9), c.colour)) << c.phase;
        EXPECT_TRUE(hasColourNear(icon, QPoint(20, 10), c.colour)) << c.phase;
        EXPECT_TRUE(hasColourNear(icon, QPoint(12, 21), c.colour)) << c.phase;
        // The mark.
        EXPECT_TRUE(hasColourNear(icon, c.markPoint, c.colour)) << c.phase;
        // Corners and the space between shield and mark stay clear.
        EXPECT_EQ(at(icon, 0, 0).alpha(), 0);
        EXPECT_EQ(at(icon, 23, 23).alpha(), 0);
    }
    // The check mark does not draw the circle, and the circle's centre stays
    // empty.
    const QImage connected = drawStatusIcon(QStringLiteral("connected"));
    const QImage idle = drawStatusIcon(QStringLiteral("disconnected"));
    const QImage failed = drawStatusIcon(QStringLiteral("failed"));
    EXPECT_EQ(at(idle, 17, 9).alpha(), 0);
    EXPECT_EQ(at(connected, 16, 9).alpha(), 255);  // the check's long stroke
    EXPECT_EQ(at(failed, 15, 15).alpha(), 255);    // a cross arm
    EXPECT_EQ(at(idle, 15, 15).alpha(), 0);
}

TEST(PopupGeometry, PlacedBesideTheIconWithinTheWorkArea) {
    const QRect work(0, 0, 1920, 1040);  // taskbar at the bottom
    // Icon near the right edge: the popup is right-aligned to the work area,
    // above the icon.
    EXPECT_EQ(popupGeometry({1800, 1050}, QRect(1790, 1044, 24, 32), work, 96), QRect(1590, 1044 - 225 - 8, 330, 225));
    // Icon in the middle: the popup starts at the icon's left edge.
    EXPECT_EQ(popupGeometry({900, 1050}, QRect(890, 1044, 24, 32), work, 96), QRect(890, 811, 330, 225));
    // Taskbar at the top: no room above, so 8 pixels below the icon.
    const QRect topWork(0, 40, 1920, 1040);
    EXPECT_EQ(popupGeometry({900, 10}, QRect(890, 4, 24, 32), topWork, 96), QRect(890, 4 + 32 + 8, 330, 225));
    // Taskbar on the left: never left of the work area.
    const QRect leftWork(60, 0, 1860, 1080);
    EXPECT_EQ(popupGeometry({20, 900}, QRect(18, 890, 24, 24), leftWork, 96).x(), 60);
    // No icon rectangle: a 16 x 16 square at the cursor.
    EXPECT_EQ(popupGeometry({500, 1030}, std::nullopt, work, 96), QRect(500, 1030 - 225 - 8, 330, 225));
    // Scaled by the DPI, rounded.
    EXPECT_EQ(popupGeometry({900, 1050}, QRect(890, 1044, 24, 32), work, 144).size(), QSize(495, 338));
    EXPECT_EQ(popupGeometry({900, 1050}, QRect(890, 1044, 24, 32), work, 120).size(), QSize(413, 281));
}

TEST(PopupGeometry, KeptInsideTheWorkAreaWhenOpenedByClick) {
    const QRect work(0, 32, 1280, 768);  // a panel at the top
    struct Case {
        QRect in, out;
    } cases[] = {
        {QRect(100, 200, 330, 225), QRect(100, 200, 330, 225)},   // already inside
        {QRect(1200, 5, 330, 225), QRect(950, 32, 330, 225)},     // off the right and above the panel
        {QRect(-40, 700, 330, 225), QRect(0, 575, 330, 225)},     // off the left and below the bottom
        {QRect(10, 40, 2000, 900), QRect(0, 32, 1280, 768)},      // larger than the work area
    };
    for (const Case& c : cases) EXPECT_EQ(keepInside(c.in, work), c.out) << c.in.x() << "," << c.in.y();
    // A click near a top-right tray without the icon's place: the popup
    // hangs below the cursor and stays on the screen.
    const QRect clicked = keepInside(popupGeometry({1270, 10}, std::nullopt, work, 96), work);
    EXPECT_TRUE(work.contains(clicked)) << clicked.x() << "," << clicked.y();
}

TEST(PopupHistory, PointsAndScale) {
    TrayState s;
    EXPECT_EQ(historyScale(s), 1024.0);
    // One sample draws nothing.
    EXPECT_TRUE(historyPoints({5.0}, 1024).isEmpty());
    // Sixty samples run from x 16 to x 314; zeros lie on the bottom line.
    const QList<QPoint> zeros = historyPoints(QList<double>(60, 0.0), 1024);
    ASSERT_EQ(zeros.size(), 60);
    EXPECT_EQ(zeros.first(), QPoint(16, 181));
    EXPECT_EQ(zeros.last(), QPoint(314, 181));
    EXPECT_EQ(zeros.at(1).x(), 16 + 298 / 59);
    // The scale is the largest sample of both histories.
    s.downloadHistory = {100, 4096};
    s.uploadHistory = {8192, 0};
    EXPECT_EQ(historyScale(s), 8192.0);
    const QList<QPoint> down = historyPoints(s.downloadHistory, 8192);
    EXPECT_EQ(down.at(0), QPoint(16, 181 - 0));  // 100/8192*80 = 0.97, truncated
    EXPECT_EQ(down.at(1), QPoint(314, 141));
    EXPECT_EQ(historyPoints(s.uploadHistory, 8192).at(0), QPoint(16, 101));
}

TEST(PopupPainting, BackgroundGridLinesHistoriesAndTexts) {
    TrayState s;
    s.phase = QStringLiteral("connected");
    s.statusLabel = QStringLiteral("Connected");
    s.server = QStringLiteral("Amsterdam");
    s.protocol = QStringLiteral("VLESS Reality");
    s.download = 1536;
    s.upload = 100;
    for (int i = 0; i < 60; ++i) {
        s.downloadHistory.append(i == 30 ? 2048 : 0);
        s.uploadHistory.append(0);
    }
    const QImage image = renderTrafficPopup(s);
    ASSERT_EQ(image.size(), QSize(330, 225));
    const QColor background(0x0B, 0x10, 0x13);
    EXPECT_EQ(at(image, 2, 2).rgb(), background.rgb());
    EXPECT_EQ(at(image, 327, 222).rgb(), background.rgb());
    // Grid lines at y 101 and 141 from x 16 to 314 (the bottom one lies
    // under the history lines).
    const QColor grid(0x26, 0x31, 0x37);
    for (int y : {101, 141}) {
        EXPECT_EQ(at(image, 16, y).rgb(), grid.rgb()) << y;
        EXPECT_EQ(at(image, 200, y).rgb(), grid.rgb()) << y;
        EXPECT_EQ(at(image, 314, y).rgb(), grid.rgb()) << y;
        EXPECT_EQ(at(image, 15, y).rgb(), background.rgb()) << y;
        EXPECT_EQ(at(image, 315, y).rgb(), background.rgb()) << y;
        EXPECT_EQ(at(image, 200, y + 1).rgb(), background.rgb()) << y;
    }
    // The download peak reaches y 181 - 80 = 101 at x = 16 + 30*298/59.
    const int peakX = 16 + 30 * 298 / 59;
    EXPECT_TRUE(hasColourNear(image, QPoint(peakX, 102), QColor(0xB7, 0xF5, 0xD0)));
    // The upload line lies on the bottom line and is drawn after the
    // download line.
    EXPECT_TRUE(hasColourNear(image, QPoint(100, 181), QColor(0x84, 0xBD, 0xFA)));
    // Texts: the heading in the status colour near (16, 12), the rates in
    // their colours, the history label in its grey.
    EXPECT_TRUE(textColourIn(image, QRect(16, 12, 120, 21), QColor(100, 225, 160)));
    EXPECT_TRUE(textColourIn(image, QRect(16, 39, 120, 18), QColor(0x96, 0xA6, 0xAD)));
    EXPECT_TRUE(textColourIn(image, QRect(16, 66, 150, 22), QColor(0xB7, 0xF5, 0xD0)));
    EXPECT_TRUE(textColourIn(image, QRect(180, 66, 130, 22), QColor(0x84, 0xBD, 0xFA)));
    EXPECT_TRUE(textColourIn(image, QRect(16, 197, 290, 18), QColor(0x8C, 0x9C, 0xA5)));
    // Nothing is drawn left of x 16 or in the gap between rates and grid.
    EXPECT_FALSE(textColourIn(image, QRect(0, 0, 15, 225), QColor(0x96, 0xA6, 0xAD)));

    // A long server name is cut with an ellipsis before x 314.
    s.server = QString(200, QLatin1Char('W'));
    const QImage cut = renderTrafficPopup(s);
    EXPECT_FALSE(textColourIn(cut, QRect(315, 39, 14, 18), QColor(0x96, 0xA6, 0xAD)));
    EXPECT_TRUE(textColourIn(cut, QRect(250, 39, 64, 18), QColor(0x96, 0xA6, 0xAD)));
}

TEST(PopupPainting, ScaledOntoALargerArea) {
    TrayState s;
    const QImage image = renderTrafficPopup(s, QSize(495, 338));  // 150 %
    const QColor grid(0x26, 0x31, 0x37);
    // y 101 * 1.5 = 151.5: the line covers rows 151 and 152 with some colour.
    bool found = false;
    for (int y = 150; y <= 153; ++y) found = found || image.pixelColor(240, y).rgb() != QColor(0x0B, 0x10, 0x13).rgb();
    EXPECT_TRUE(found);
    EXPECT_TRUE(textColourIn(image, QRect(220, 148, 40, 8), grid));
}

}  // namespace
}  // namespace quorvel::runner
