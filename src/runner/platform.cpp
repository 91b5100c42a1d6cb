/*
 * Connects the runner to the desktop system, with one set of functions for Windows and a smaller
 * one for other systems. On Windows a native event filter watches the messages Qt receives and
 * turns the relevant ones into calls on the tray controller or a new title-bar theme. Calls to the
 * controller are queued, so they run from the event loop and not inside message handling. The
 * filter needs an existing application object and is installed once for the life of the process.
 */
#include "runner/platform.h"

#include "runner/tray_controller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QSettings>
#include <cstdio>
#include <dwmapi.h>
#include <io.h>
#include <windows.h>
#endif

namespace quorvel::runner {

#ifdef Q_OS_WIN

void attachConsole() {
    // A new console is created only when attaching fails and a debugger is present. If neither
    // works, the standard streams stay as they were.
    if (AttachConsole(ATTACH_PARENT_PROCESS) || (IsDebuggerPresent() && AllocConsole())) {
        FILE* out = nullptr;
        FILE* err = nullptr;
        if (freopen_s(&out, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
        if (freopen_s(&err, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    }
}

void applyTitleBarTheme(QWindow* window) {
    if (!window) return;
    const QSettings personalize(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    const QVariant light = personalize.value(QStringLiteral("AppsUseLightTheme"));
    if (!light.isValid()) return;  // a missing value leaves the window unchanged
    // The stored value says "light", the window attribute says "dark", so 0 becomes TRUE. The
    // attribute is passed as a 4-byte BOOL, not a C++ bool.
    const BOOL dark = light.toInt() == 0 ? TRUE : FALSE;
    constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
    DwmSetWindowAttribute(reinterpret_cast<HWND>(window->winId()), kUseImmersiveDarkMode, &dark, sizeof dark);
}

void openStartupSettings() { QDesktopServices::openUrl(QUrl(QStringLiteral("ms-settings:startupapps"))); }

namespace {
// Qt's tray icon reports to its message window with this message; the low
// word of lParam is the notification.
constexpr UINT kQtTrayMessage = WM_APP + 101;
constexpr UINT kPopupOpen = 0x0406;  // NIN_POPUPOPEN

class TrayNotifications : public QAbstractNativeEventFilter {
public:
    explicit TrayNotifications(TrayController* controller)
        : controller_(controller), taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        // The type is tested before the untyped pointer is read as a MSG. controller_ turns null
        // by itself when the controller is destroyed, while this filter stays installed.
        if (type != "windows_generic_MSG" || !controller_) return false;
        const MSG* msg = static_cast<const MSG*>(message);
        // RegisterWindowMessageW gives 0 on failure; without the first test, message number 0
        // would then match.
        if (taskbarCreated_ && msg->message == taskbarCreated_) {
            // The method is looked up by name at run time, so renaming it in TrayController breaks
            // this call without a compile error.
            QMetaObject::invokeMethod(controller_, "trayHostChangedLater", Qt::QueuedConnection);
        } else if (msg->message == kQtTrayMessage) {
            const UINT code = LOWORD(msg->lParam);
            if (code == WM_MOUSEMOVE || code == kPopupOpen) {
                QMetaObject::invokeMethod(controller_, [c = controller_]() { if (c) c->showPopup(); }, Qt::QueuedConnection);
            }
        } else if (msg->message == WM_SETTINGCHANGE && controller_->mainWindow()) {
            applyTitleBarTheme(controller_->mainWindow());
        }
        // False lets Qt go on handling the message; the filter only observes.
        return false;
    }

private:
    QPointer<TrayController> controller_;
    UINT taskbarCreated_;
};
}  // namespace

void installTrayNotifications(TrayController* controller) {
    // Later calls do nothing, even with a different controller.
    static TrayNotifications* filter = nullptr;
    if (filter) return;
    filter = new TrayNotifications(controller);
    QCoreApplication::instance()->installNativeEventFilter(filter);
}

QString rawCommandLine() { return QString::fromWCharArray(GetCommandLineW()); }

#else

void attachConsole() {}
void applyTitleBarTheme(QWindow*) {}

void openStartupSettings() {
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(folder).exists() ? folder : QDir(folder).absoluteFilePath(QStringLiteral(".."))));
}

void installTrayNotifications(TrayController*) {}

QString rawCommandLine() { return QCoreApplication::arguments().join(QLatin1Char(' ')); }

#endif

}  // namespace quorvel::runner
