import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown while the application starts; asks how to recover saved data when
// the keychain needs the user's consent.
Item {
    id: view
    objectName: "startupView"
    property var recovery

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 18

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Quorvel"
            color: "#e6edf3"
            font.pixelSize: 32
            font.bold: true
        }

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: !(view.recovery && view.recovery.value)
            visible: running
        }

        ColumnLayout {
            visible: view.recovery && view.recovery.value
            Layout.maximumWidth: 420
            spacing: 12

            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                color: "#e6edf3"
                text: view.recovery && view.recovery.startOverAllowed
                      ? "macOS requires permission to restore saved Quorvel data. You can also start over and sign in again."
                      : "Unlock the login keychain to access saved Quorvel data."
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Button {
                    text: "Restore saved data"
                    onClicked: view.recovery.choose(true)
                }
                Button {
                    visible: view.recovery && view.recovery.startOverAllowed
                    text: "Start over"
                    onClicked: view.recovery.choose(false)
                }
            }
        }
    }
}
