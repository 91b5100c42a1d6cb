import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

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
            page.subscriptionDialog = null
            dialog.destroy()
        })
        dialog.open()
    }

    function openRemovalDialog() {
        if (page.view.locked || page.removalDialog) return
        const dialog = removalDialogComponent.createObject(page)
        page.removalDialog = dialog
        dialog.confirmed.connect(function() { page.view.clearSubscription() })
        dialog.closed.connect(function() {
            page.removalDialog = null
            dialog.destroy()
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
                onClicked: page.advancedToggled()
                background: Rectangle {
                    radius: 10
                    color: advancedHeader.hovered ? Theme.hover : "transparent"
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
                Flow {
                    Layout.fillWidth: true
                    spacing: 10
                    ActionButton {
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
