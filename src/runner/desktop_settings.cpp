/*
 * Keeps the on/off settings in an INI file and the autostart state as a desktop entry file, and
 * holds the text rules behind them. A flag goes out as "1" or "0" and comes back through readFlag,
 * which falls back to the caller's default for unusable content. The autostart text is built in
 * two steps: autostartCommandLine accepts or refuses the path, then autostartDesktopEntry escapes
 * it for the file. The stores keep only paths, so each call looks at the disk again. Outside
 * Windows the two factories at the end place both files below the user's configuration folder.
 */
#include "runner/desktop_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <limits>

namespace quorvel::runner {

bool readFlag(const QVariant& stored, bool defaultValue) {
    switch (stored.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt: {
        // A registry DWORD comes back as an integer.
        return stored.toLongLong() != 0;
    }
    case QMetaType::QString: {
        // A settings file holds text: only a plain decimal number in the
        // 32-bit unsigned range counts as a DWORD.
        const QString text = stored.toString();
        // Ten digits are enough for 4294967295, and the length limit also keeps toULongLong from
        // overflowing. Signs, spaces and hex prefixes fail the digit test, while leading zeros
        // pass: "0007" reads as true and "4294967296" gives the default.
        if (text.isEmpty() || text.size() > 10) return defaultValue;
        for (QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return defaultValue;
        const qulonglong value = text.toULongLong();
        if (value > std::numeric_limits<quint32>::max()) return defaultValue;
        return value != 0;
    }
    default:
        return defaultValue;
    }
}

std::optional<QString> autostartCommandLine(const QString& executablePath) {
    if (executablePath.isEmpty()) return std::nullopt;
    // The quotes and the flag add 14 characters, so with a limit of 259 the longest accepted path
    // has 245.
    const QString line = QLatin1Char('"') + executablePath + QStringLiteral("\" --autostart");
    if (line.size() > kCommandLineLimit) return std::nullopt;
    return line;
}

std::optional<QString> autostartDesktopEntry(const QString& executablePath) {
    // Called only for its refusal rules; the length is therefore measured on the path before
    // escaping.
    const std::optional<QString> line = autostartCommandLine(executablePath);
    if (!line) return std::nullopt;
    for (QChar c : executablePath)
        if (c.category() == QChar::Other_Control) return std::nullopt;
    // Inside a quoted argument of Exec, '"', '`', '$' and '\' take a
    // backslash; the value's own escaping doubles every backslash; a
    // literal '%' is written "%%".
    QString quoted;
    // Each special character gets its prefix here and is then appended itself. A '$' becomes two
    // backslashes and '$', one backslash becomes four, and "100%" becomes "100%%".
    for (QChar c : executablePath) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')) quoted += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\\')) quoted += QStringLiteral("\\\\\\");
        else if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quorvel\n"
                          "Exec=\"%1\" --autostart\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

FileDesktopSettings::FileDesktopSettings(QString filePath) : filePath_(std::move(filePath)) {}

bool FileDesktopSettings::read(const QString& name, bool defaultValue) const {
    if (!QFileInfo(filePath_).isFile()) return defaultValue;
    const QSettings settings(filePath_, QSettings::IniFormat);
    return readFlag(settings.value(name), defaultValue);
}

bool FileDesktopSettings::write(const QString& name, bool on) {
    if (!QDir().mkpath(QFileInfo(filePath_).absolutePath())) return false;
    QSettings settings(filePath_, QSettings::IniFormat);
    settings.setValue(name, on ? QStringLiteral("1") : QStringLiteral("0"));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

XdgAutostart::XdgAutostart(QString entryPath, QString executablePath)
    : entryPath_(std::move(entryPath)), executablePath_(std::move(executablePath)) {}

bool XdgAutostart::enabled() const {
    const QFileInfo info(entryPath_);
    return info.isFile() && info.isReadable();
}

bool XdgAutostart::setEnabled(bool on) {
    if (!on) {
        // exists() follows links and is false for a dangling one, so isSymLink() is asked too;
        // otherwise a broken link would be reported as removed while still in place.
        if (!QFileInfo::exists(entryPath_) && !QFileInfo(entryPath_).isSymLink()) return true;
        return QFile::remove(entryPath_);
    }
    const std::optional<QString> entry = autostartDesktopEntry(executablePath_);
    if (!entry) return false;
    if (!QDir().mkpath(QFileInfo(entryPath_).absolutePath())) return false;
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
    // leaves an earlier entry intact. commit() also reports a failed write.
    QSaveFile file(entryPath_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(entry->toUtf8());
    return file.commit();
}

#ifndef Q_OS_WIN
namespace {
QString configFolder() { return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation); }
}  // namespace

std::unique_ptr<DesktopSettingsStore> createDesktopSettings() {
    return std::make_unique<FileDesktopSettings>(configFolder() + QStringLiteral("/Quorvel/desktop.conf"));
}

std::unique_ptr<AutostartStore> createAutostart() {
    return std::make_unique<XdgAutostart>(configFolder() + QStringLiteral("/autostart/Quorvel.desktop"),
                                          QCoreApplication::applicationFilePath());
}
#endif

}  // namespace quorvel::runner
