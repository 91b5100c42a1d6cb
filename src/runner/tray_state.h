#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariant>

// What the runner's tray icon, tooltip, menu and traffic popup show: the
// values of the application's last `status` call, with the runner's own
// defaults until the first one.
namespace quorvel::runner {

inline constexpr int kHistoryLimit = 60;
inline constexpr double kRateLimit = 1e12;  // bytes per second
inline constexpr int kServerBytes = 200;    // UTF-8 bytes kept of the server text
inline constexpr int kProtocolBytes = 160;  // UTF-8 bytes kept of the protocol text
inline constexpr int kTooltipLimit = 127;   // UTF-16 units of the tooltip

struct TrayState {
    QString phase = QStringLiteral("disconnected");
    QString server = QStringLiteral("No server selected");
    QString protocol;
    QString statusLabel = QStringLiteral("Not connected");
    QString openLabel = QStringLiteral("Open Quorvel");
    QString quitLabel = QStringLiteral("Quit Quorvel");
    QString connectLabel = QStringLiteral("Connect VPN");
    QString historyLabel = QStringLiteral("Last minute · download / upload");
    QString trafficLabel = QStringLiteral("Traffic…");
    QString quitQuestion = QStringLiteral("The VPN is connected. Quit Quorvel and disconnect the VPN?");
    QString quitConfirmLabel = QStringLiteral("Quit and disconnect");
    QString cancelLabel = QStringLiteral("Cancel");
    double download = 0;
    double upload = 0;
    QList<double> downloadHistory;  // oldest first, at most 60
    QList<double> uploadHistory;

    // Takes the values of one `status` argument. Labels change only to a
    // non-empty text; phase, server, protocol, rates and histories always
    // take the new value (a missing or wrong value gives empty or 0).
    void apply(const QVariant& status);
};

// A rate from the channel: an integer or a finite double, clamped to
// 0 .. 10^12; anything else gives 0.
double readRate(const QVariant& value);
// The text cut to at most that many bytes of UTF-8, never inside a character.
QString cutUtf8(const QString& text, int maxBytes);
// The text cut to at most that many UTF-16 units, never inside a
// surrogate pair.
QString cutUtf16(const QString& text, int maxUnits);

// "1023 B/s", "1.0 KB/s", "1.0 MB/s": at most 63 characters.
QString formatRate(double bytesPerSecond);

// "Quorvel · <status>\n<server>\n↓ <down>  ↑ <up>", cut to 127 units.
QString tooltipText(const TrayState& state);

// The colour of the icon and the popup's heading for a phase text.
QColor statusColour(const QString& phase);

}  // namespace quorvel::runner
