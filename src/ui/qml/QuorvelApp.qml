import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: root
    width: 1280
    height: 720
    visible: true
    title: "Quorvel"
    color: "#0b0f14"

    Label {
        anchors.centerIn: parent
        text: "Quorvel"
        color: "#e6edf3"
        font.pixelSize: 28
    }
}
