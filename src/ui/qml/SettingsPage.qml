import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Ui

// The settings page: updates, language, routing, the desktop shell's
// settings and the subscription on this device.
ColumnLayout {
    id: page
    objectName: "settingsPage"
    property var view
    property var strings
    property var app: null
    property var desktop: null
    property Component updatePanel: null
    property bool advancedOpen: false
    // Open dialogs, for whoever needs to reach them.
    property var subscriptionDialog: null
    property var removalDialog: null
    readonly property alias routingPanel: routing
    // The outcome of the last "Copy diagnostics": 1 copied, -1 failed, 0 none.
    property int diagnosticsCopied: 0
    signal advancedToggled()

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    // How many servers the subscription left out, then one line per reason.
    function skippedText() {
        const lines = [page.tr("Пропущено серверов: {0}", [page.view.skippedCount])]
        const reasons = page.view.skippedReasons
        for (let i = 0; i < reasons.length; ++i) lines.push(page.tr(reasons[i].reason, [reasons[i].count]))
        return lines.join("\n")
    }

    function openSubscriptionDialog() {
        if (page.view.locked || page.subscriptionDialog) return
        const dialog = subscriptionDialogComponent.createObject(page)
        page.subscriptionDialog = dialog
        dialog.closed.connect(function() {
            dialog.destroy()
            // The page may be gone already (the window closed over the dialog).
            if (!page) return
            page.subscriptionDialog = null
            page.restoreFocus(subscriptionButton)
        })
        dialog.open()
    }

    // Back from a dialog the focus returns where the user left it (once the
    // screen shows again), or to the subscription button when that control
    // went away with the dialog's action.
    function restoreFocus(control) {
        const reason = KeyboardInput.focusReason
        Qt.callLater(function() {
            // The page may be gone by then (another page was opened).
            if (!subscriptionButton) return
            const target = control && control.visible && control.enabled ? control : subscriptionButton
            target.forceActiveFocus(reason)
        })
    }

    function openRemovalDialog() {
        if (page.view.locked || page.removalDialog) return
        const dialog = removalDialogComponent.createObject(page)
        page.removalDialog = dialog
        dialog.confirmed.connect(function() { page.view.clearSubscription() })
        dialog.closed.connect(function() {
            dialog.destroy()
            // The page may be gone already (the window closed over the dialog).
            if (!page) return
            page.removalDialog = null
            page.restoreFocus(removeButton)
        })
        dialog.open()
    }

    spacing: 16

    PageTitle { text: page.tr("Настройки") }

    Loader {
        objectName: "updatePanelSlot"
        Layout.fillWidth: true
        active: page.updatePanel !== null
        visible: active
        sourceComponent: page.updatePanel
    }

    Panel {
        Layout.fillWidth: true
        Selector {
            id: languageSelector
            objectName: "languageSelector"
            width: parent.width
            label: page.tr("Language")
            model: page.strings.languages
            textRole: "name"
            valueRole: "code"
            currentIndex: page.view.languageIndex
            onActivated: function(index, value) { page.view.setLanguage(value) }
            Connections {
                target: page.view
                function onChanged() { languageSelector.currentIndex = page.view.languageIndex }
            }
        }
    }

    RoutingPanel {
        id: routing
        Layout.fillWidth: true
        view: page.view
        strings: page.strings
        app: page.app
    }

    ProtectionPanel {
        Layout.fillWidth: true
        view: page.view
        strings: page.strings
    }

    SystemTrayPanel {
        Layout.fillWidth: true
        visible: !!page.desktop && !!page.desktop.supported
        desktop: page.desktop
        strings: page.strings
    }

    Panel {
        objectName: "advancedSection"
        Layout.fillWidth: true
        padding: 6

        ColumnLayout {
            width: parent.width
            spacing: 0

            AbstractButton {
                id: advancedHeader
                objectName: "advancedHeader"
                Layout.fillWidth: true
                implicitHeight: 48
                hoverEnabled: true
                Accessible.name: page.tr("Дополнительно")
                // A section that opens: a toggle, pressed while it is open.
                Accessible.role: Accessible.Button
                Accessible.checkable: true
                Accessible.checked: page.advancedOpen
                onClicked: page.advancedToggled()
                background: Rectangle {
                    radius: 10
                    color: advancedHeader.hovered ? Theme.hover : "transparent"
                    FocusRing { control: advancedHeader }
                }
                contentItem: RowLayout {
                    spacing: 8
                    Text {
                        horizontalAlignment: Text.AlignLeft
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        Layout.leftMargin: 14
                        text: page.tr("Дополнительно")
                        color: Theme.text
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Icon {
                        Layout.rightMargin: 14
                        name: page.advancedOpen ? "chevronUp" : "chevronDown"
                        color: Theme.secondary
                        size: 18
                    }
                }
            }

            ColumnLayout {
                objectName: "advancedContent"
                visible: page.advancedOpen
                Layout.fillWidth: true
                Layout.margins: 14
                Layout.topMargin: 4
                spacing: 12

                Eyebrow {
                    Layout.fillWidth: true
                    text: page.tr("ПЕРСОНАЛЬНАЯ ПОДПИСКА")
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Ссылка и настройки серверов хранятся в защищённом хранилище устройства. Обновление — при открытии приложения и каждый час.")
                    color: Theme.secondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                SubscriptionUsage {
                    objectName: "settingsUsage"
                    Layout.fillWidth: true
                    view: page.view
                    strings: page.strings
                    color: Theme.text
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 10
                    ActionButton {
                        id: subscriptionButton
                        objectName: "subscriptionButton"
                        text: page.view.hasUrl ? page.tr("Заменить подписку") : page.tr("Добавить подписку")
                        enabled: !page.view.locked
                        primary: true
                        onClicked: page.openSubscriptionDialog()
                    }
                    ActionButton {
                        id: removeButton
                        objectName: "removeButton"
                        visible: page.view.hasUrl
                        enabled: !page.view.locked
                        flat: true
                        danger: true
                        text: page.tr("Удалить с устройства")
                        onClicked: page.openRemovalDialog()
                    }
                }
                Eyebrow {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    visible: page.view.hasServers
                    text: page.tr("ПРОТОКОЛЫ")
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "protocolList"
                    Layout.fillWidth: true
                    visible: page.view.hasServers
                    text: page.view.allProtocols
                    color: Theme.text
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "skippedServers"
                    Layout.fillWidth: true
                    visible: page.view.skippedCount > 0
                    text: visible ? page.skippedText() : ""
                    Accessible.name: text
                    color: Theme.secondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }

                Eyebrow {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    text: page.tr("ДИАГНОСТИКА")
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Отчёт для поддержки: код последней ошибки, версии, протокол, режим маршрутизации и журнал подключений. Адресов, ссылок и ключей в нём нет.")
                    color: Theme.secondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ActionButton {
                        objectName: "copyDiagnosticsButton"
                        text: page.tr("Скопировать диагностику")
                        onClicked: page.diagnosticsCopied = page.view.copyDiagnostics() ? 1 : -1
                    }
                    Text {
                        horizontalAlignment: Text.AlignLeft
                        textFormat: Text.PlainText
                        objectName: "diagnosticsCopied"
                        Layout.fillWidth: true
                        visible: page.diagnosticsCopied !== 0
                        text: page.diagnosticsCopied > 0 ? page.tr("Скопировано")
                                                         : page.tr("Не удалось скопировать диагностику.")
                        color: page.diagnosticsCopied > 0 ? Theme.accent : Theme.danger
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                }
            }
        }
    }

    Component {
        id: subscriptionDialogComponent
        SubscriptionDialog {
            app: page.app
            strings: page.strings
        }
    }

    Component {
        id: removalDialogComponent
        RemoveSubscriptionDialog {
            strings: page.strings
        }
    }
}
