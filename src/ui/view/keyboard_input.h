#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQuickItem;
class QQuickWindow;
class QQmlEngine;
class QJSEngine;

namespace quorvel::ui {

// What the keyboard does beyond the controls' own handling, for one window:
// Enter (Return or the keypad's Enter) activates the focused button, switch
// or closed drop-down list as Space does, and the screens learn whether the
// user is working with the keyboard, so that a flow that moves the focus
// shows the focus ring only to keyboard users.
class KeyboardInput : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The last input in a watched window was a key (not a pointer).
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    // The reason a flow passes to forceActiveFocus: Qt.TabFocusReason while
    // the keyboard is in use (the ring shows), Qt.OtherFocusReason otherwise.
    Q_PROPERTY(int focusReason READ focusReason NOTIFY activeChanged)

public:
    static KeyboardInput* instance();
    static KeyboardInput* create(QQmlEngine*, QJSEngine*);

    bool active() const { return active_; }
    int focusReason() const;

    // Starts handling the window's keys; watching it again changes nothing.
    Q_INVOKABLE void watch(QObject* window);
    // Whether Enter activates this item (a focused, enabled button, switch
    // or drop-down list whose list is closed).
    static bool activatedByEnter(const QQuickItem* item);

signals:
    void activeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit KeyboardInput(QObject* parent = nullptr);
    void setActive(bool active);
    bool active_ = false;
};

}  // namespace quorvel::ui
