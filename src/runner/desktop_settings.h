#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

// The runner's per-user state: whether the program starts at logon
// (autostart) and the two desktop settings "startMinimized" and
// "closeToTray". On Windows they live in the current user's registry; on
// Linux the autostart entry is an XDG autostart file and the settings sit in
// the user's configuration folder.
namespace quorvel::runner {

inline const QString kStartMinimized = QStringLiteral("startMinimized");
inline const QString kCloseToTray = QStringLiteral("closeToTray");
inline constexpr int kCommandLineLimit = 259;

// The desktop settings store.
class DesktopSettingsStore {
public:
    virtual ~DesktopSettingsStore() = default;
    // The stored flag, or the default when it is missing or not a DWORD.
    virtual bool read(const QString& name, bool defaultValue) const = 0;
    // Stores 1 or 0; false when it could not be written.
    virtual bool write(const QString& name, bool on) = 0;
};

// The autostart entry of this program.
class AutostartStore {
public:
    virtual ~AutostartStore() = default;
    // An entry exists; its content is not checked.
    virtual bool enabled() const = 0;
    // Creates or removes the entry; false on failure. Removing a missing
    // entry succeeds.
    virtual bool setEnabled(bool on) = 0;
};

// The reading rule of a stored flag: a DWORD (a 32-bit unsigned integer; in
// a settings file, a plain decimal number of that range) reads as whether it
// is not 0; anything else gives the default.
bool readFlag(const QVariant& stored, bool defaultValue);

// The autostart command line: the executable path in double quotes and
// " --autostart"; none when the path is empty or the line would be longer
// than 259 characters.
std::optional<QString> autostartCommandLine(const QString& executablePath);

// The text of the XDG autostart entry that runs the program with
// "--autostart"; none when autostartCommandLine gives none or the path holds
// characters a desktop entry cannot carry (control characters).
std::optional<QString> autostartDesktopEntry(const QString& executablePath);

// Windows registry locations (current user).
inline const QString kRunKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
inline const QString kRunValue = QStringLiteral("Quorvel");
inline const QString kDesktopKey = QStringLiteral("Software\\Quorvel\\Desktop");

// Linux: the two settings in an INI file ("<config>/Quorvel/desktop.conf").
class FileDesktopSettings : public DesktopSettingsStore {
public:
    explicit FileDesktopSettings(QString filePath);
    bool read(const QString& name, bool defaultValue) const override;
    bool write(const QString& name, bool on) override;
    const QString& filePath() const { return filePath_; }

private:
    QString filePath_;
};

// Linux: the XDG autostart entry "<config>/autostart/Quorvel.desktop".
class XdgAutostart : public AutostartStore {
public:
    XdgAutostart(QString entryPath, QString executablePath);
    bool enabled() const override;
    bool setEnabled(bool on) override;
    const QString& entryPath() const { return entryPath_; }

private:
    QString entryPath_;
    QString executablePath_;
};

// This platform's stores for the running program (the user's configuration
// folder follows XDG_CONFIG_HOME on Linux).
std::unique_ptr<DesktopSettingsStore> createDesktopSettings();
std::unique_ptr<AutostartStore> createAutostart();

}  // namespace quorvel::runner
