#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace quorvel::ui {

// Whether the user is looking at a window: it is shown, not minimised, the
// window system has it exposed (not fully covered, where it says so) and it
// is the active window. A decoration that moves only for the user's eye runs
// while this holds: every frame costs the battery, and a window in the
// background has nothing changing that needs it.
class WindowPresence : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(bool exposed READ exposed NOTIFY changed)
    Q_PROPERTY(bool attended READ attended NOTIFY changed)

public:
    explicit WindowPresence(QObject* parent = nullptr);

    QQuickWindow* window() const;
    void setWindow(QQuickWindow* window);
    // Shown, not minimised and exposed.
    bool exposed() const { return exposed_; }
    // Exposed and active.
    bool attended() const { return attended_; }

signals:
    void windowChanged();
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    // As a plain window: it still signals from its base's destructor, when it
    // is no longer a Qt Quick window.
    QPointer<QWindow> window_;
    bool exposed_ = false;
    bool attended_ = false;
};

}  // namespace quorvel::ui
