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
    // The part of the page inside the window, when the page scrolls in a
    // taller view: the top in the page's coordinates and the height
    // (negative: the whole page is shown).
    property real viewportTop: 0
    property real viewportHeight: -1
    readonly property int rowHeight: 72
    readonly property int rowSpacing: 14
    readonly property int rowPitch: rowHeight + rowSpacing
    signal openAccount()
    signal refreshRequested()

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    // Moves the list's focus to the row at that index (kept in range); the
    // page scrolls to it as to any focused control.
    function moveCurrentRow(index) {
        if (serverList.count === 0) return
        serverList.currentIndex = Math.max(0, Math.min(index, serverList.count - 1))
        if (serverList.currentItem) serverList.currentItem.forceActiveFocus(Qt.TabFocusReason)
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
                FocusRing { control: refreshButton }
            }
        }
    }

    Text {
        horizontalAlignment: Text.AlignLeft

        textFormat: Text.PlainText
        objectName: "serverCount"
        visible: page.view.hasServers
        Layout.fillWidth: true
        text: page.tr("Доступно серверов: {0}", [page.view.serverCount])
        color: Theme.secondary
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    SubscriptionUsage {
        objectName: "serversUsage"
        Layout.fillWidth: true
        // One block with the server count above it.
        Layout.topMargin: -8
        view: page.view
        strings: page.strings
    }

    // The latency check: its own core measures every server, whatever the
    // connection does; managed servers are measured only by connecting.
    RowLayout {
        id: latencyBar
        objectName: "latencyBar"
        visible: page.view.hasServers
        Layout.fillWidth: true
        spacing: 12

        ActionButton {
            id: latencyButton
            objectName: "latencyButton"
            text: page.view.latencyTesting ? page.tr("Остановить проверку") : page.tr("Проверить задержку")
            Accessible.name: text
            onClicked: page.view.latencyTesting ? page.view.cancelLatencyTest() : page.view.testLatency()
        }
        Item { Layout.fillWidth: true }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            text: page.tr("По задержке")
            color: Theme.secondary
            font.pixelSize: 13
        }
        Switch {
            id: sortSwitch
            objectName: "latencySortSwitch"
            checked: page.view.sortByLatency
            onToggled: page.view.sortByLatency = checked
            Accessible.name: page.tr("По задержке")
            indicator: Rectangle {
                implicitWidth: 44
                implicitHeight: 24
                x: sortSwitch.leftPadding
                y: (sortSwitch.height - height) / 2
                radius: 12
                color: sortSwitch.checked ? Theme.accent : "#1C252A"
                border.color: sortSwitch.checked ? Theme.accent : Theme.border
                Rectangle {
                    // On sits at the end of the line: on the left when mirrored.
                    x: sortSwitch.checked !== sortSwitch.mirrored ? parent.width - width - 3 : 3
                    y: 3
                    width: 18
                    height: 18
                    radius: 9
                    color: sortSwitch.checked ? Theme.darkText : Theme.secondary
                    Behavior on x { NumberAnimation { duration: 120 } }
                }
                FocusRing { control: sortSwitch; radiusBase: 12 }
            }
        }
    }

    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        objectName: "latencyError"
        visible: page.view.hasServers && page.view.latencyError !== ""
        Layout.fillWidth: true
        text: page.view.latencyError === "" ? "" : page.tr(page.view.latencyError)
        color: Theme.danger
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    // While a connection runs or is being made, the rows only show the
    // servers: this says why a tap does nothing.
    Notice {
        objectName: "serversLockedHint"
        visible: page.view.hasServers && page.view.locked
        Layout.fillWidth: true
        icon: "info"
        text: page.tr("Чтобы выбрать другой сервер, отключите VPN.")
    }

    // The rows. The list view is only as tall as the viewport and moves with
    // the page's scrolling, so only the rows on screen exist and are reused
    // as they scroll, however many servers there are.
    Item {
        id: listArea
        objectName: "serverListArea"
        visible: page.view.hasServers
        Layout.fillWidth: true
        Layout.preferredHeight: serverList.count > 0 ? serverList.count * page.rowPitch - page.rowSpacing : 0

        // The top of the visible part of the rows, in the area's coordinates.
        readonly property real visibleTop: Math.max(0, Math.min(page.viewportTop - y, height - serverList.height))
        function follow() {
            serverList.contentY = visibleTop
        }
        onVisibleTopChanged: follow()

        ListView {
            id: serverList
            objectName: "serverList"
            y: listArea.visibleTop
            width: parent.width
            height: page.viewportHeight < 0 ? listArea.height : Math.min(listArea.height, page.viewportHeight)
            interactive: false
            reuseItems: true
            spacing: page.rowSpacing
            model: page.view.servers
            onCountChanged: listArea.follow()
            onHeightChanged: listArea.follow()

            delegate: AbstractButton {
                id: row
                required property string name
                required property string protocols
                required property bool selected
                required property string latency
                required property var latencyArgs
                required property string latencyState
                required property int index
                objectName: "serverRow" + index
                width: ListView.view.width
                height: page.rowHeight
                // The list is one Tab stop, its current row; the arrow keys
                // move between rows (only the rows in view exist).
                focusPolicy: ListView.isCurrentItem ? Qt.StrongFocus : Qt.ClickFocus
                Keys.onUpPressed: page.moveCurrentRow(index - 1)
                Keys.onDownPressed: page.moveCurrentRow(index + 1)
                Keys.onPressed: function(event) {
                    if (event.key === Qt.Key_Home) { page.moveCurrentRow(0); event.accepted = true }
                    else if (event.key === Qt.Key_End) { page.moveCurrentRow(serverList.count - 1); event.accepted = true }
                }
                onActiveFocusChanged: if (activeFocus) serverList.currentIndex = index
                // One choice among the rows: read as a radio button, checked
                // on the selected server, with its protocols and delay.
                Accessible.role: Accessible.RadioButton
                Accessible.onPressAction: if (!page.view.locked) page.view.selectServer(index)
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.description: latency === "" ? protocols : protocols + ", " + page.tr(latency, latencyArgs)
                // Locked rows are dimmed and take no taps; the selected one
                // stays bright, it is the server in use.
                enabled: !page.view.locked
                opacity: enabled || selected ? 1 : 0.45
                hoverEnabled: true
                Accessible.name: name
                onClicked: if (!page.view.locked) page.view.selectServer(index)

                background: Rectangle {
                    radius: 12
                    color: row.selected ? Theme.accentFaint
                         : row.hovered ? Qt.rgba(1, 1, 1, 0.035) : Theme.panel
                    border.color: row.selected ? Qt.rgba(0.718, 0.961, 0.816, 0.35) : Theme.border
                    FocusRing { control: row; radiusBase: 12 }
                }
                contentItem: Item {
                    RowLayout {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        spacing: 12
                        Icon {
                            objectName: "mark"
                            Layout.alignment: Qt.AlignVCenter
                            name: row.selected ? "checkCircle" : "circle"
                            color: row.selected ? Theme.accent : Theme.secondary
                            size: 22
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            Text {
                                horizontalAlignment: Text.AlignLeft
                                objectName: "serverName"
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                color: row.selected ? Theme.accent : Theme.text
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                            }
                            Text {
                                horizontalAlignment: Text.AlignLeft
                                objectName: "serverProtocols"
                                Layout.fillWidth: true
                                text: row.protocols
                                textFormat: Text.PlainText
                                color: Theme.secondary
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }
                        }
                        Text {
                            id: latencyText
                            objectName: "serverLatency"
                            Layout.alignment: Qt.AlignVCenter
                            horizontalAlignment: Text.AlignRight
                            visible: row.latency !== ""
                            text: row.latency === "" ? "" : page.tr(row.latency, row.latencyArgs)
                            textFormat: Text.PlainText
                            color: row.latencyState === "measured" ? Theme.accent
                                 : row.latencyState === "timeout" ? Theme.danger : Theme.secondary
                            font.pixelSize: 13
                            font.weight: row.latencyState === "measured" ? Font.DemiBold : Font.Normal
                            HoverHandler { id: latencyHover }
                            ToolTip.visible: latencyHover.hovered && row.latencyState === "untestable"
                            ToolTip.delay: Theme.tooltipDelay
                            ToolTip.text: page.tr("Проверяется только при подключении")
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
            ActionButton {
                objectName: "accountButton"
                Layout.alignment: Qt.AlignHCenter
                text: page.tr("Мой аккаунт")
                primary: true
                onClicked: page.openAccount()
            }
        }
    }
}
