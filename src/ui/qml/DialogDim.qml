import QtQuick

// What lies behind a modal dialog: the window dimmed clearly enough that the
// dialog stands out.
Rectangle {
    color: Qt.rgba(0.02, 0.03, 0.04, 0.72)
    Behavior on opacity { NumberAnimation { duration: 150 } }
}
