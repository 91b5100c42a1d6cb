import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The root of the interface: the start-up view until the application
// controller has finished initialising, then the home screen.
ApplicationWindow {
    id: root
    required property var app
    required property var recovery

    width: 1280
    height: 720
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    title: "Quorvel"
    color: "#0b0f14"

    Loader {
        anchors.fill: parent
        sourceComponent: root.app && root.app.initialized ? home : startup
    }

    Component {
        id: startup
        StartupView {
            recovery: root.recovery
        }
    }

    Component {
        id: home
        Item {
            objectName: "homeScreen"
            Label {
                anchors.centerIn: parent
                text: "Quorvel"
                color: "#e6edf3"
                font.pixelSize: 28
            }
        }
    }
}
