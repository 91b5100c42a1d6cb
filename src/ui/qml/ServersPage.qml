import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The servers of the subscription, one row per server; a tap selects the
// server and goes back to the connection page.
ColumnLayout {
    id: page
    objectName: "serversPage"
    property var view
    property var strings
    property bool signedIn: false
    property bool accountBusy: false
    signal openAccount()
    signal refreshRequested()

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    spacing: 14

    PageTitle {
        text: page.tr("Серверы")
        ToolButton {
            id: refreshButton
            objectName: "refreshButton"
            width: 40
            height: 40
            enabled: !page.view.importing && !page.accountBusy && page.view.hasUrl
            onClicked: page.refreshRequested()
            Accessible.name: page.tr("Обновить подписку")
            ToolTip.visible: hovered
            ToolTip.delay: Theme.tooltipDelay
            ToolTip.text: page.tr("Обновить подписку")
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    name: "refresh"
                    size: 20
                    color: Theme.accent
                    opacity: refreshButton.enabled ? 1 : 0.35
                }
            }
            background: Rectangle {
                radius: 10
                color: refreshButton.hovered ? Theme.hover : "transparent"
                border.color: Theme.border
            }
        }
    }

    Text {
        textFormat: Text.PlainText
        objectName: "serverCount"
        visible: page.view.hasServers
        Layout.fillWidth: true
        text: page.tr("Доступно серверов: {0}", [page.view.groups.length])
        color: Theme.secondary
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Repeater {
        model: page.view.hasServers ? page.view.groups : []
        AbstractButton {
            id: row
            required property var modelData
            required property int index
            objectName: "serverRow" + index
            Layout.fillWidth: true
            hoverEnabled: true
            implicitHeight: rowContent.implicitHeight + 28
            Accessible.name: modelData.name
            onClicked: if (!page.view.locked) page.view.selectServer(index)

            background: Rectangle {
                radius: 12
                color: row.modelData.selected ? Theme.accentFaint
                     : row.hovered && !page.view.locked ? Qt.rgba(1, 1, 1, 0.035) : Theme.panel
                border.color: row.modelData.selected ? Qt.rgba(0.718, 0.961, 0.816, 0.35) : Theme.border
            }
            contentItem: Item {
                RowLayout {
                    id: rowContent
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 12
                    Icon {
                        objectName: "mark"
                        Layout.alignment: Qt.AlignVCenter
                        name: row.modelData.selected ? "checkCircle" : "circle"
                        color: row.modelData.selected ? Theme.accent : Theme.secondary
                        size: 22
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        Text {
                            textFormat: Text.PlainText
                            objectName: "serverName"
                            Layout.fillWidth: true
                            text: row.modelData.name
                            color: row.modelData.selected ? Theme.accent : Theme.text
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "serverProtocols"
                            Layout.fillWidth: true
                            text: row.modelData.protocols
                            color: Theme.secondary
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }

    Panel {
        objectName: "emptyServers"
        visible: !page.view.hasServers
        Layout.fillWidth: true
        padding: 28
        ColumnLayout {
            width: parent.width
            spacing: 14
            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "servers"
                size: 40
                color: Theme.secondary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "emptyText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.signedIn ? page.tr("Список серверов пока пуст. Попробуйте обновить.")
                                    : page.tr("Серверы появятся автоматически после входа.")
                color: Theme.secondary
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            Button {
                objectName: "accountButton"
                Layout.alignment: Qt.AlignHCenter
                text: page.tr("Мой аккаунт")
                highlighted: true
                opacity: enabled ? 1 : 0.4
                onClicked: page.openAccount()
            }
        }
    }
}
