/*
 * Prepares text for PowerShell, either as a quoted literal inside a script or as a whole script
 * encoded for the command line.
 */
#include "powershell.h"

#include <QByteArray>

namespace quorvel {

QString powerShellLiteral(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar c : text) {
        out += c;
        const char16_t u = c.unicode();
        // The same character is added a second time, so O'Brien becomes 'O''Brien' and a
        // typographic quote is paired with itself.
        if (u == u'\'' || u == 0x2018 || u == 0x2019 || u == 0x201A || u == 0x201B) out += c;
    }
    out += QLatin1Char('\'');
    return out;
}

QString powerShellEncodedCommand(const QString& script) {
    QByteArray utf16le;
    utf16le.reserve(script.size() * 2);
    for (const QChar c : script) {
        const char16_t u = c.unicode();
        // Low byte first, independent of the machine: "A" (U+0041) gives 41 00.
        utf16le.append(char(u & 0xFF));
        utf16le.append(char(u >> 8));
    }
    return QString::fromLatin1(utf16le.toBase64());
}

}  // namespace quorvel
