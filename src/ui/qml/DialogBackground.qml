import QtQuick

// The frame of a dialog: the panel with a soft shadow around it, drawn as a
// few widening translucent outlines.
Rectangle {
    radius: 15
    color: Theme.panel
    border.color: Theme.border

    Repeater {
        model: 6
        Rectangle {
            required property int index
            z: -1
            anchors.fill: parent
            anchors.margins: -(index + 1) * 3
            anchors.topMargin: -(index + 1) * 3 + 4
            radius: 15 + (index + 1) * 3
            color: "transparent"
            border.width: 3
            border.color: Qt.rgba(0, 0, 0, 0.16 - index * 0.024)
        }
    }
}
