// The Windows registry stores of the desktop settings and the autostart
// entry (current user).
#include "runner/desktop_settings.h"

#ifdef Q_OS_WIN
#include <QCoreApplication>
#include <QDir>
#include <windows.h>

namespace quorvel::runner {

namespace {

// The result is a temporary that lives until the end of the full expression, so wide(x).c_str() is
// valid during the API call it is passed to but must not be stored.
std::wstring wide(const QString& s) { return s.toStdWString(); }

class RegistryDesktopSettings : public DesktopSettingsStore {
public:
    bool read(const QString& name, bool defaultValue) const override {
        // On input, size gives the buffer's capacity in bytes. The type filter makes a value of
        // another type fail instead of filling the buffer.
        DWORD value = 0;
        DWORD size = sizeof value;
        const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, wide(kDesktopKey).c_str(), wide(name).c_str(),
                                            RRF_RT_REG_DWORD, nullptr, &value, &size);
        if (status != ERROR_SUCCESS) return defaultValue;  // missing or not a DWORD
        return value != 0;
    }
    bool write(const QString& name, bool on) override {
        HKEY key = nullptr;
        // Opens the key or creates it when absent, so the first write needs no preparation. Only
        // the right to set values is requested.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(kDesktopKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const DWORD value = on ? 1 : 0;
        const LSTATUS status =
            RegSetValueExW(key, wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
};

class RegistryAutostart : public AutostartStore {
public:
    bool enabled() const override {
        // With no data buffer the call only tests for the value and asks its size, so the command
        // line may differ from the one setEnabled would write.
        DWORD size = 0;
        return RegGetValueW(HKEY_CURRENT_USER, wide(kRunKey).c_str(), wide(kRunValue).c_str(), RRF_RT_REG_SZ, nullptr,
                            nullptr, &size) == ERROR_SUCCESS;
    }
    bool setEnabled(bool on) override {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(kRunKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        LSTATUS status;
        if (on) {
            wchar_t path[32768];
            // The result is 0 on failure and the buffer size when the path was cut off. Both
            // become an empty path, which autostartCommandLine refuses, so a truncated path is
            // never registered.
            const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
            const QString exe = length > 0 && length < 32768 ? QString::fromWCharArray(path, int(length)) : QString();
            const std::optional<QString> line = autostartCommandLine(exe);
            if (!line) {
                // This early return must close the key itself, as it skips the shared RegCloseKey
                // below. An entry already stored stays unchanged.
                RegCloseKey(key);
                return false;
            }
            const std::wstring data = wide(*line);
            // The size is in bytes and includes the terminating null: the 10-character path
            // C:\Q\q.exe gives a line of 24 characters, hence 25 * 2 = 50 bytes.
            status = RegSetValueExW(key, wide(kRunValue).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                    DWORD((data.size() + 1) * sizeof(wchar_t)));
        } else {
            status = RegDeleteValueW(key, wide(kRunValue).c_str());
            // A value that is already absent counts as removed, so switching off twice succeeds.
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        }
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
};

}  // namespace

// These definitions are compiled only on Windows, those in desktop_settings.cpp only elsewhere, so
// each build has one pair of factories.
std::unique_ptr<DesktopSettingsStore> createDesktopSettings() { return std::make_unique<RegistryDesktopSettings>(); }
std::unique_ptr<AutostartStore> createAutostart() { return std::make_unique<RegistryAutostart>(); }

}  // namespace quorvel::runner
#endif
