#include "ui/view/keyboard_input.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace quorvel::ui {

KeyboardInput::KeyboardInput(QObject* parent) : QObject(parent) {}

KeyboardInput* KeyboardInput::instance() {
    // Lives as long as the application: every engine and window shares it.
    static KeyboardInput* input = [] {
        auto* made = new KeyboardInput(QCoreApplication::instance());
        QJSEngine::setObjectOwnership(made, QJSEngine::CppOwnership);
        return made;
    }();
    return input;
}

KeyboardInput* KeyboardInput::create(QQmlEngine*, QJSEngine*) { return instance(); }

int KeyboardInput::focusReason() const { return active_ ? Qt::TabFocusReason : Qt::OtherFocusReason; }

void KeyboardInput::watch(QObject* window) {
    auto* quickWindow = qobject_cast<QQuickWindow*>(window);
    if (!quickWindow) return;
    // Installing twice would handle each key twice.
    quickWindow->removeEventFilter(this);
    quickWindow->installEventFilter(this);
}

bool KeyboardInput::activatedByEnter(const QQuickItem* item) {
    if (!item || !item->isEnabled() || !item->isVisible()) return false;
    if (item->inherits("QQuickAbstractButton")) return true;
    if (item->inherits("QQuickComboBox")) {
        // With its list open the drop-down list takes Enter itself.
        const auto* popup = item->property("popup").value<QObject*>();
        return !popup || !popup->property("visible").toBool();
    }
    return false;
}

void KeyboardInput::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    emit activeChanged();
}

bool KeyboardInput::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        setActive(false);
        return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        break;
    default:
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (event->type() == QEvent::KeyPress) setActive(true);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* window = qobject_cast<QQuickWindow*>(watched);
    QQuickItem* item = window ? window->activeFocusItem() : nullptr;
    if (!activatedByEnter(item)) return false;
    // A held Enter activates once, like Space.
    if (key->isAutoRepeat()) return true;
    // Space is the controls' own activation key: press and release it, so
    // a button fires on release and a switch flips as with Space.
    QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(item, &space);
    return true;
}

}  // namespace quorvel::ui
