import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Stands in for the pages until the application controller has started. It
// asks how to recover saved data when the keychain needs the user's consent;
// its texts are in the system's language since the user's choice is not
// loaded yet.
Item {
    id: view
    objectName: "startupView"
    property var recovery
    property var strings

    readonly property bool asking: !!(recovery && recovery.value)
    readonly property bool startOverAllowed: !!(recovery && recovery.startOverAllowed)

    implicitHeight: 360

    BusyIndicator {
        objectName: "startupProgress"
        anchors.centerIn: parent
        running: !view.asking
        visible: running
        palette.dark: Theme.accent
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(460, view.width - 40)
        visible: view.asking
        spacing: 16

        Notice {
            objectName: "recoveryNotice"
            Layout.fillWidth: true
            warning: true
            text: view.startOverAllowed
                  ? view.strings.t("macOS requires permission to restore saved Quorvel data. You can also start over and sign in again.") + view.strings.emptyString
                  : view.strings.t("Unlock the login keychain to access saved Quorvel data.") + view.strings.emptyString
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 10
            ActionButton {
                objectName: "restoreButton"
                text: view.strings.t("Restore saved data") + view.strings.emptyString
                primary: true
                onClicked: view.recovery.choose(true)
            }
            ActionButton {
                objectName: "startOverButton"
                visible: view.startOverAllowed
                text: view.strings.t("Start over") + view.strings.emptyString
                onClicked: view.recovery.choose(false)
            }
        }
    }
}
