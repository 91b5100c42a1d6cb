import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Quorvel.Ui

// Asks before an update is installed. Only "Установить и перезапустить"
// gives consent (accepted); any other way of closing changes nothing.
Dialog {
    id: dialog
    objectName: "updateDialog"
    property var strings

    function tr(source) { return strings.t(source) + strings.emptyString }

    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(440, parent.width - 32)
    modal: true
    // Takes the keyboard while open: Escape closes it, Tab stays inside.
    focus: true
    // The heading is drawn in the content; the title names the dialog for
    // assistive technology.
    title: dialog.tr("Установить обновление?")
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
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.tr("Установить обновление?")
            color: Theme.text
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.tr("VPN будет отключён, приложение перезапустится. Аккаунт и настройки сохранятся. Система может запросить разрешение на установку.")
            color: Theme.secondary
            font.pixelSize: 14
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 10
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "cancelButton"
                text: dialog.tr("Отмена")
                flat: true
                onClicked: dialog.reject()
            }
            ActionButton {
                id: confirmButton
                objectName: "confirmButton"
                text: dialog.tr("Установить и перезапустить")
                primary: true
                onClicked: dialog.accept()
            }
        }
    }
}
