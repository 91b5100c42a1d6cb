import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Quorvel.Ui

// Adds or replaces the subscription: the link field (masked at first), paste,
// and the import with its errors. Every opening starts from the stored link.
Dialog {
    id: dialog
    objectName: "subscriptionDialog"
    property var app
    property var strings

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    SubscriptionDialogState {
        id: dialogState
        app: dialog.app
        onSucceeded: if (dialog.opened) dialog.close()
    }

    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(420, parent.width - 24)
    modal: true
    // Takes the keyboard while open: Escape closes it, Tab stays inside.
    focus: true
    // The heading is drawn in the content; the title names the dialog for
    // assistive technology.
    title: dialog.tr("Ваша подписка")
    header: Item { visible: false }
    ModalGuard { popup: dialog }
    onOpened: link.forceActiveFocus(Qt.TabFocusReason)
    padding: 22
    closePolicy: dialogState.loading ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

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
            text: dialog.tr("Ваша подписка")
            color: Theme.text
            font.pixelSize: 18
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: dialog.tr("Скопируйте HTTPS-ссылку из личного кабинета. Мы загрузим список ваших серверов.")
            color: Theme.secondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        Field {
            id: link
            objectName: "linkField"
            Layout.fillWidth: true
            // A link reads left to right in every language.
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            horizontalAlignment: TextInput.AlignLeft
            text: dialogState.initialLink
            placeholderText: dialog.tr("Ссылка подписки")
            enabled: !dialogState.loading
            echoMode: dialogState.hidden ? TextInput.Password : TextInput.Normal
            passwordCharacter: "•"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                              | (dialogState.hidden ? Qt.ImhSensitiveData | Qt.ImhHiddenText : 0)
            color: Theme.text
            placeholderTextColor: Theme.secondary
            font.pixelSize: 14
            rightPadding: eye.width + 10
            selectByMouse: true
            Accessible.name: dialog.tr("Ссылка подписки")
            // Enter in the field adds the subscription, as the main button does.
            onAccepted: if (!dialogState.loading) dialogState.submit(link.text)
            background: Rectangle {
                implicitHeight: 44
                radius: 10
                color: Qt.rgba(1, 1, 1, 0.03)
                border.color: link.activeFocus ? Theme.accent : Theme.border
                border.width: link.activeFocus ? 2 : 1
            }

            ToolButton {
                id: eye
                objectName: "eyeButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.rightMargin: 4
                width: 36
                height: 36
                onClicked: dialogState.hidden = !dialogState.hidden
                Accessible.name: ToolTip.text
                ToolTip.visible: hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.text: dialogState.hidden ? dialog.tr("Показать ссылку") : dialog.tr("Скрыть ссылку")
                contentItem: Item {
                    Icon { anchors.centerIn: parent; name: dialogState.hidden ? "eye" : "eyeOff"; size: 18; color: Theme.secondary }
                }
                background: Item { FocusRing { control: eye; radiusBase: 8 } }
            }
        }

        ActionButton {
            id: paste
            objectName: "pasteButton"
            text: dialog.tr("Вставить")
            enabled: !dialogState.loading
            flat: true
            font.pixelSize: 12
            onClicked: {
                const text = dialogState.clipboardText()
                if (text.length > 0) link.text = text
            }
            contentItem: RowLayout {
                spacing: 6
                Icon { name: "paste"; size: 14; color: Theme.accent; opacity: paste.enabled ? 1 : 0.4 }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    text: paste.text
                    color: Theme.accent
                    opacity: paste.enabled ? 1 : 0.4
                    font: paste.font
                }
            }
        }

        Notice {
            Layout.fillWidth: true
            icon: "lock"
            text: dialog.tr("Ссылка содержит доступ к вашим серверам. Храните её как пароль.")
        }

        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            objectName: "dialogError"
            Layout.fillWidth: true
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            visible: dialogState.error.length > 0
            text: dialog.tr(dialogState.error)
            color: Theme.danger
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 10
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "cancelButton"
                text: dialog.tr("Отмена")
                enabled: !dialogState.loading
                onClicked: dialog.close()
            }
            ActionButton {
                objectName: "submitButton"
                text: dialogState.loading ? dialog.tr("Загружаем…") : dialog.tr("Добавить подписку")
                enabled: !dialogState.loading
                primary: true
                onClicked: dialogState.submit(link.text)
            }
        }
    }
}
