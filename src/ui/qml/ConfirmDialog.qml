import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Quorvel.Ui

// Asks before an action with a consequence the user may not expect (signing
// out while connected). Only the confirming button answers yes; Escape, a
// click outside and "Отмена" change nothing. Enter answers with the focused
// button, the confirming one at first.
Dialog {
    id: dialog
    objectName: "confirmDialog"
    property var strings
    property string heading
    property string message
    property string confirmText
    signal confirmed()

    function tr(source) { return strings.t(source) + strings.emptyString }

    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(400, parent.width - 32)
    modal: true
    focus: true
    title: dialog.heading
    header: Item { visible: false }
    ModalGuard { popup: dialog }
    onOpened: confirmButton.forceActiveFocus(KeyboardInput.focusReason)
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: DialogBackground { }
    T.Overlay.modal: DialogDim { }

    contentItem: ColumnLayout {
        LayoutMirroring.enabled: dialog.strings.rightToLeft
        LayoutMirroring.childrenInherit: true
        spacing: 12
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.heading
            color: Theme.text
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.message
            color: Theme.secondary
            font.pixelSize: 14
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 10
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "cancelButton"
                text: dialog.tr("Отмена")
                onClicked: dialog.close()
            }
            ActionButton {
                id: confirmButton
                objectName: "confirmButton"
                text: dialog.confirmText
                danger: true
                onClicked: {
                    dialog.confirmed()
                    dialog.close()
                }
            }
        }
    }
}
