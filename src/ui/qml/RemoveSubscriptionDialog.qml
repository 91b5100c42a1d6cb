import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Quorvel.Ui

// Asks before the subscription is removed from the device. Only the "Удалить"
// answer confirms; any other way of closing changes nothing.
Dialog {
    id: dialog
    objectName: "removalDialog"
    property var strings
    signal confirmed()

    function tr(source) { return strings.t(source) + strings.emptyString }

    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(400, parent.width - 32)
    modal: true
    // Takes the keyboard while open: Escape closes it, Tab stays inside.
    focus: true
    // The heading is drawn in the content; the title names the dialog for
    // assistive technology.
    title: dialog.tr("Удалить подписку?")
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
            text: dialog.tr("Удалить подписку?")
            color: Theme.text
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.tr("Настройки удалятся с этого устройства. Ваш аккаунт и оплаченный доступ сохранятся.")
            color: Theme.secondary
            font.pixelSize: 14
            wrapMode: Text.Wrap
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
                text: dialog.tr("Удалить")
                danger: true
                onClicked: {
                    dialog.confirmed()
                    dialog.close()
                }
            }
        }
    }
}
