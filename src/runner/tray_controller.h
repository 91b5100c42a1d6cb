#pragma once

#include "desktop/local_channel.h"
#include "runner/desktop_settings.h"
#include "runner/tray_state.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <optional>

class QMenu;
class QAction;
class QSystemTrayIcon;


namespace quorvel::runner {

// The small always-on-top traffic popup beside the tray icon; it paints the
// logical 330 x 225 area scaled onto its size. Beside the hovered icon it
// never takes the focus. Opened by a click (pinned) it is a popup window of
// its own: it takes the keyboard, so Escape closes it, and a click anywhere
// outside it closes it too.
class TrafficPopup : public QWidget {
    Q_OBJECT
public:
    explicit TrafficPopup(const TrayState* state);
    // Switches between the two kinds; takes effect on the next show.
    void setPinned(bool pinned);

signals:
    // A click on the popup, or Escape: it closes.
    void clicked();
    // It was hidden, by the controller or by itself (a click outside).
    void hidden();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const TrayState* state_;
};

// The runner's tray controller: owns the tray icon, its menu, the traffic
// popup and the runner's end of the desktop channel, and decides what
// closing the main window means.
class TrayController : public QObject {
    Q_OBJECT
public:
    TrayController(DesktopChannel* channel, DesktopSettingsStore* settings, AutostartStore* autostart,
                   QObject* parent = nullptr);
    ~TrayController() override;

    // The main window: its close requests come here first.
    void setMainWindow(QWindow* window);
    QWindow* mainWindow() const { return mainWindow_; }

    // Adds the tray icon when the desktop has a tray; returns whether it is
    // present.
    bool addTrayIcon();
    // The tray host went away or came back (the shell restarted): add the
    // icon again; when that fails, bring the main window back. In both cases
    // the application gets `settingsChanged`.
    void trayHostChanged();

    bool trayPresent() const { return trayPresent_; }
    bool attached() const { return attached_; }
    const TrayState& state() const { return state_; }
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    TrafficPopup* popup() const { return popup_; }
    QMenu* menu() const { return menu_; }
    bool quitPending() const { return quitTimer_.isActive(); }

    // The settings map of the desktop channel, read afresh.
    QVariantMap settingsMap() const;

    // The runner's side of every channel method.
    QCoro::Task<QVariant> handleCall(QString method, QVariant argument);

    // The application's tray notice ("title", "text", "action"): shown as
    // the tray icon's message; answers whether it was shown (false without
    // a tray or without a text).
    bool showNotice(const QVariant& argument);
    // A click on the notice: the main window comes forward and, when the
    // notice carried an action, the application is told it.
    void noticeClicked();
    const QString& noticeAction() const { return noticeAction_; }

    // Hides the popup and restores the main window in front.
    void showMainWindow();
    // Shows the popup beside the icon (only once the application attached);
    // the hover check hides it again.
    void showPopup();
    // Where the tray host reports no hover (StatusNotifierItem hosts,
    // Wayland): a click on the icon or the menu's traffic item opens the
    // popup near the tray, kept within the screen's work area. It stays
    // until clicked, until the icon is clicked again, the menu opens or the
    // main window is shown.
    void showPinnedPopup();
    // A click on the icon where hover is unavailable.
    void togglePinnedPopup();
    bool popupPinned() const { return pinned_; }
    void hidePopup();
    // Whether hovering the icon reaches the runner (an XEmbed tray icon).
    bool hoverAvailable() const { return !trayWidget_.isNull(); }
    // A close request of the main window: hide into the tray or quit.
    void requestClose();
    // Asks the application to quit and ends the runner after the fallback
    // time when it does not answer.
    void quitPath();
    // Sends `toggle` to the application (the menu's connect item).
    void sendToggle();
    // The menu's quit item, and closing the window without a tray: while
    // the VPN is connected or connecting, asks first; quits on yes.
    void quitAsked();
    // How the question is asked (default: a message box with the
    // application's texts); answers whether to quit.
    void setConfirmQuit(std::function<bool(const TrayState&)> confirm) { confirmQuit_ = std::move(confirm); }

    // How the runner's message loop is ended (default: quit the application
    // through the event loop) and how the start-up applications page opens.
    void setEndLoop(std::function<void()> end) { endLoop_ = std::move(end); }
    void setOpenLoginSettings(std::function<void()> open) { openLoginSettings_ = std::move(open); }

public slots:
    // The X11 tray host changed; handled after Qt's own re-adding.
    void trayHostChangedLater();

signals:
    // The loop is being ended (by the application's quit or the fallback).
    void ending();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redrawIcon();
    void updateMenu();
    void hoverCheck();
    void activated(int reason);
    void placePopup(bool keepInWorkArea);
    void watchTrayWidget();
    void endLoop();
    QCoro::Task<QVariant> configure(QVariant argument);
    static QCoro::Task<void> sendIgnoringReply(QPointer<QObject> guard, DesktopChannel* channel, QString method,
                                               QVariant argument);

    DesktopChannel* channel_;
    DesktopSettingsStore* settings_;
    AutostartStore* autostart_;
    QPointer<QWindow> mainWindow_;
    std::function<bool(const TrayState&)> confirmQuit_;
    TrayState state_;
    // The phase whose picture the tray icon shows (none before the first).
    std::optional<QString> iconPhase_;
    // When the pinned popup last closed by itself (a click outside it): the
    // click on the icon that closed it must not open it again at once.
    QElapsedTimer pinnedClosed_;
    TrafficPopup* popup_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* openAction_ = nullptr;
    QAction* connectAction_ = nullptr;
    QAction* trafficAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QPointer<QWidget> trayWidget_;
    bool trayPresent_ = false;
    bool attached_ = false;
    bool ended_ = false;
    bool pinned_ = false;
    QString noticeAction_;
    QTimer hoverTimer_;
    QTimer quitTimer_;
    std::function<void()> endLoop_;
    std::function<void()> openLoginSettings_;
};

}  // namespace quorvel::runner
