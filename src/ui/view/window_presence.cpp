#include "ui/view/window_presence.h"

#include <QEvent>
#include <QQuickWindow>

namespace quorvel::ui {

WindowPresence::WindowPresence(QObject* parent) : QObject(parent) {}

QQuickWindow* WindowPresence::window() const { return qobject_cast<QQuickWindow*>(window_.data()); }

void WindowPresence::setWindow(QQuickWindow* window) {
    if (window == window_.data()) return;
    if (window_) {
        window_->removeEventFilter(this);
        disconnect(window_, nullptr, this, nullptr);
    }
    window_ = window;
    if (window_) {
        // Exposure has no signal of its own: it arrives as expose events
        // (also the empty one of a window that was fully covered).
        window_->installEventFilter(this);
        connect(window_, &QWindow::visibleChanged, this, &WindowPresence::update);
        connect(window_, &QWindow::visibilityChanged, this, &WindowPresence::update);
        connect(window_, &QWindow::activeChanged, this, &WindowPresence::update);
        connect(window_, &QObject::destroyed, this, &WindowPresence::update);
    }
    emit windowChanged();
    update();
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
    // The window's exposure is already updated when its expose event is
    // delivered; hiding may come without one.
    if (watched == window_ && (event->type() == QEvent::Expose || event->type() == QEvent::Hide ||
                               event->type() == QEvent::Show))
        update();
    return false;
}

void WindowPresence::update() {
    const QWindow* w = window_;
    const bool exposed = w && w->isVisible() && w->visibility() != QWindow::Minimized && w->isExposed();
    const bool attended = exposed && w->isActive();
    if (exposed == exposed_ && attended == attended_) return;
    exposed_ = exposed;
    attended_ = attended;
    emit changed();
}

}  // namespace quorvel::ui
