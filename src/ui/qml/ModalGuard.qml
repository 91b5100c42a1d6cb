import QtQuick

// Counts its popup in Theme.openModals while the popup is shown, and stops
// counting it however the popup goes away (closed or destroyed while open),
// so that the screen behind never stays hidden.
QtObject {
    id: guard
    property var popup: null
    property bool counted: false
    readonly property bool open: !!popup && popup.visible

    function sync() {
        if (guard.open && !guard.counted) {
            guard.counted = true
            Theme.openModals += 1
        } else if (!guard.open && guard.counted) {
            guard.counted = false
            Theme.openModals -= 1
        }
    }
    onOpenChanged: sync()
    Component.onDestruction: {
        if (guard.counted) {
            guard.counted = false
            Theme.openModals -= 1
        }
    }
}
