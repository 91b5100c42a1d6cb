import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Ui

// The connection page: the account panel, then the connection card with the
// power button, the traffic of a running connection, the selected server with
// its protocol, and the routing shortcut.
ColumnLayout {
    id: page
    objectName: "connectionPage"
    property var view
    property var strings
    property bool signedIn: false
    property Component accountPanel: null
    signal openAccount()
    signal openServers()
    signal openRouting()
    readonly property alias powerButton: power.control

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    spacing: 16

    ColumnLayout {
        Layout.fillWidth: true
        Layout.maximumWidth: Theme.connectionMaxWidth
        Layout.alignment: Qt.AlignHCenter
        spacing: 16

        PageTitle { text: page.tr("Подключение") }

        Loader {
            id: accountPanelLoader
            Layout.fillWidth: true
            active: page.accountPanel !== null
            visible: active
            sourceComponent: page.accountPanel
            Connections {
                target: accountPanelLoader.item
                ignoreUnknownSignals: true
                function onOpenAccount() { page.openAccount() }
            }
        }

        Panel {
            objectName: "connectionCard"
            Layout.fillWidth: true
            padding: 22

            ColumnLayout {
                width: parent.width
                spacing: 14

                Text {
                    textFormat: Text.PlainText
                    objectName: "statusLine"
                    Layout.fillWidth: true
                    // Exposed as text; a change of it reaches a screen reader
                    // as a change of this name.
                    Accessible.role: page.view.phase === "failed" ? Accessible.AlertMessage : Accessible.StaticText
                    Accessible.name: text
                    horizontalAlignment: Text.AlignHCenter
                    text: page.tr(page.view.status)
                    color: page.view.phase === "failed" ? Theme.danger
                         : page.view.connected ? Theme.accent : Theme.secondary
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.6
                    wrapMode: Text.Wrap
                }

                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 250

                    // The graph exists only while connected: the software
                    // renderer keeps two pictures of its full size even for a
                    // hidden graph.
                    Loader {
                        anchors.fill: parent
                        anchors.topMargin: 10
                        anchors.bottomMargin: 10
                        active: page.view.connected
                        sourceComponent: TrafficPainter {
                            objectName: "trafficGraph"
                            samples: page.view.history
                            accent: Theme.accent
                            border: Theme.border
                        }
                    }

                    PowerButton {
                        id: power
                        anchors.centerIn: parent
                        label: page.tr(page.view.powerLabel)
                        description: page.view.powerAction === "toggle"
                                     ? page.tr("{0}. Сочетание клавиш: {1}", [page.tr(page.view.status), Theme.connectShortcut])
                                     : page.tr(page.view.status)
                        active: page.view.connected
                        busy: page.view.inProgress
                        action: page.view.powerAction === "toggle" ? function() { page.view.toggle() }
                              : page.view.powerAction === "account" ? function() { page.openAccount() }
                              : null
                    }
                }

                ColumnLayout {
                    objectName: "trafficBlock"
                    Layout.fillWidth: true
                    visible: page.view.connected
                    spacing: 12

                    Text {
                        horizontalAlignment: Text.AlignLeft
                        textFormat: Text.PlainText
                        objectName: "durationText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: page.tr("Время подключения: {0}", [text])
                        Layout.alignment: Qt.AlignHCenter
                        text: page.view.duration
                        color: Theme.text
                        font.pixelSize: 28
                        font.weight: Font.Bold
                        LayoutMirroring.enabled: false
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        // The rows are built once; each reads its rate, so a sample
                        // only changes the texts.
                        Repeater {
                            model: [
                                { label: "Загрузка", field: "downloadRate", icon: "download", tone: Theme.accent },
                                { label: "Отдача", field: "uploadRate", icon: "upload", tone: Theme.secondary }
                            ]
                            Rectangle {
                                required property var modelData
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                implicitHeight: speed.implicitHeight + 24
                                radius: 12
                                color: Qt.rgba(1, 1, 1, 0.025)
                                border.color: Theme.border
                                ColumnLayout {
                                    id: speed
                                    anchors.fill: parent
                                    anchors.margins: 12
                                    spacing: 4
                                    RowLayout {
                                        spacing: 6
                                        Icon { name: modelData.icon; color: modelData.tone; size: 14 }
                                        Text {
                                            horizontalAlignment: Text.AlignLeft
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            text: page.tr(modelData.label)
                                            color: Theme.secondary
                                            font.pixelSize: 12
                                            elide: Text.ElideRight
                                        }
                                    }
                                    Text {
                                        horizontalAlignment: Text.AlignLeft
                                        textFormat: Text.PlainText
                                        objectName: "rate"
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: page.tr(modelData.label) + ": " + text
                                        text: page.tr("{0}/с", [page.view[modelData.field]])
                                        color: modelData.tone
                                        font.pixelSize: 18
                                        font.weight: Font.DemiBold
                                    }
                                }
                            }
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "totalsText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.tr("Получено {0}  ·  Отправлено {1}", [page.view.downloadTotal, page.view.uploadTotal])
                        color: Theme.secondary
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                }

                Tile {
                    objectName: "serverTile"
                    Layout.fillWidth: true
                    iconName: "servers"
                    title: page.view.hasSelection ? page.view.selectedName : page.tr("Сервер не выбран")
                    subtitle: page.tr(page.view.serverSubtitle, page.view.serverSubtitleArgs)
                    onClicked: page.openServers()
                }

                Selector {
                    id: protocolSelector
                    objectName: "protocolSelector"
                    Layout.fillWidth: true
                    visible: page.view.hasGroup
                    label: page.tr("Протокол VPN")
                    strings: page.strings
                    translate: true
                    model: page.view.protocolItems
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: page.view.protocolIndex
                    combo.enabled: !page.view.locked
                    onActivated: function(index, value) { page.view.setProtocol(value) }
                    // Always show the controller's value.
                    Connections {
                        target: page.view
                        function onChanged() { protocolSelector.currentIndex = page.view.protocolIndex }
                    }
                }

                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "protocolHint"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Layout.fillWidth: true
                    visible: page.view.hasGroup
                    text: page.tr(page.view.hint, page.view.hintArgs)
                    color: Theme.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }

                Tile {
                    objectName: "routingTile"
                    Layout.fillWidth: true
                    iconName: "route"
                    title: page.tr(page.view.routingTile, page.view.routingTileArgs)
                    subtitle: page.tr("Маршрутизация")
                    note: page.view.routingMode === "automatic" && page.view.countryError.length > 0
                          ? page.tr(page.view.countryError) : ""
                    onClicked: page.openRouting()
                }
            }
        }
    }
}
