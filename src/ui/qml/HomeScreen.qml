import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Quorvel.Ui

// The one window of the application with its four pages (Connection, My
// account, Servers, Settings): a sidebar from 900 pixels of width on, a top
// row and a bottom bar below that.
Item {
    id: screen
    objectName: "homeScreen"

    required property var view
    property var app: null
    property var account: null
    property var updates: null
    property var desktop: null
    property var recovery: null
    // Screens of other parts of the application, shown in their places when
    // given: the account page, the account panel of the connection page and
    // the update panel of the settings page.
    property Component accountPage: null
    property Component accountPanel: null
    property Component updatePanel: null

    // 0 Connection, 1 My account, 2 Servers, 3 Settings (any other value
    // shows Settings).
    property int page: 0
    // The "Дополнительно" section of Settings stays open or closed across
    // rebuilds and page changes.
    property bool advancedOpen: false
    property bool revealRoutingPending: false
    property bool wasInBackground: false

    readonly property var strings: view.strings
    readonly property bool wide: width >= Theme.wideBreakpoint
    readonly property int pageIndex: page >= 0 && page <= 2 ? page : 3
    readonly property bool settingsBadge: !!updates && ((!!updates.release && !!updates.asset) || !!updates.failure)
    readonly property bool signedIn: !!account && !!account.signedIn
    // Why the Settings entry carries its dot.
    readonly property string settingsBadgeText: !settingsBadge ? ""
        : !!updates.failure ? tr("Не удалось проверить обновления. Подробности — в настройках.")
        : tr("Доступно обновление")

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    function showPage(index) {
        scrollAnimation.stop()
        flick.contentY = 0
        page = index
    }

    // Whether the item lies in the scrolled page content.
    function inPage(item) {
        for (let node = item; node; node = node.parent)
            if (node === flick.contentItem) return true
        return false
    }

    // Scrolls the page so that the focused control is in view with a margin,
    // whichever way the focus came (Tab, a flow, a click).
    function revealFocus() {
        const item = screen.Window.activeFocusItem
        if (!item || !inPage(item) || flick.height <= 0) return
        const margin = 24
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        const limit = Math.max(0, flick.contentHeight - flick.height)
        let target = flick.contentY
        if (bottom + margin > flick.contentY + flick.height) target = bottom + margin - flick.height
        if (top - margin < target) target = top - margin
        target = Math.max(0, Math.min(target, limit))
        if (target !== flick.contentY) {
            scrollAnimation.stop()
            flick.contentY = target
        }
    }

    // After a server is chosen the next step is to connect: the focus goes
    // to the power button of the connection page.
    function focusPowerButton() {
        const connection = screen.pageIndex === 0 ? pageLoader.item : null
        if (connection && connection.powerButton) connection.powerButton.forceActiveFocus(KeyboardInput.focusReason)
    }

    function openRouting() {
        showPage(3)
        revealRoutingPending = true
    }

    function revealRouting() {
        // The settings page sits in the loader of its own (see settingsPage).
        const settings = pageLoader.item ? pageLoader.item.item : null
        const panel = settings ? settings.routingPanel : null
        if (!panel) return
        const top = panel.mapToItem(flick.contentItem, 0, 0).y - 16
        scrollAnimation.to = Math.max(0, Math.min(top, flick.contentHeight - flick.height))
        scrollAnimation.restart()
    }

    function refreshAccount() {
        if (account) account.doRefresh()
    }

    readonly property var destinations: [
        { icon: "power", label: "Подключение" },
        { icon: "account", label: "Мой аккаунт" },
        { icon: "servers", label: "Серверы" },
        { icon: "settings", label: "Настройки" }
    ]

    // The one-second rebuild while connected: the duration and rates advance.
    // Only while the window is on screen: hidden in the tray nothing shows
    // them, and coming back rebuilds at once.
    Timer {
        objectName: "refreshTimer"
        interval: screen.view.refreshInterval
        running: screen.Window.window !== null && screen.Window.window.visible
        repeat: true
        onTriggered: screen.view.tick()
        onRunningChanged: if (running) screen.view.tick()
    }

    // Back in the foreground: refresh the subscription and the account.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state !== Qt.ApplicationActive) {
                screen.wasInBackground = true
            } else if (screen.wasInBackground) {
                screen.wasInBackground = false
                screen.view.refreshSubscription()
                screen.refreshAccount()
            }
        }
    }

    // A tray notice about the account's subscription was clicked: the
    // account page holds its plans and payment.
    Connections {
        target: screen.desktop
        ignoreUnknownSignals: true
        function onPaymentRequested() { screen.showPage(1) }
    }

    Connections {
        target: screen.view
        function onServerSelected() {
            screen.showPage(0)
            Qt.callLater(screen.focusPowerButton)
        }
    }

    Connections {
        target: screen.Window.window
        function onActiveFocusItemChanged() { screen.revealFocus() }
    }

    // Connects and disconnects from anywhere in the window, as the power
    // button does when it offers that (not behind a modal dialog).
    Shortcut {
        objectName: "connectShortcut"
        sequence: Theme.connectShortcut
        context: Qt.WindowShortcut
        enabled: screen.view.initialized && screen.view.powerAction === "toggle" && Theme.openModals === 0
        onActivated: screen.view.toggle()
    }

    // After the frame that shows the settings page, scroll its routing panel
    // into view.
    Connections {
        target: screen.Window.window
        enabled: screen.revealRoutingPending
        function onFrameSwapped() {
            screen.revealRoutingPending = false
            screen.revealRouting()
        }
    }

    // Wide layout: the sidebar.
    Rectangle {
        id: sidebar
        objectName: "sidebar"
        visible: screen.wide
        width: Theme.sidebarWidth
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        color: "#0E1417"

        Rectangle {
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            width: 1
            color: Theme.border
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 18
            anchors.topMargin: 24
            spacing: 6

            Brand { Layout.bottomMargin: 24 }

            Repeater {
                model: screen.destinations
                NavigationEntry {
                    required property var modelData
                    required property int index
                    objectName: "sidebarEntry" + index
                    Layout.fillWidth: true
                    iconName: modelData.icon
                    text: screen.tr(modelData.label)
                    current: screen.pageIndex === index
                    badge: index === 3 && screen.settingsBadge
                    badgeText: screen.settingsBadgeText
                    onClicked: screen.showPage(index)
                }
            }

            Item { Layout.fillHeight: true }

            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                text: "Quorvel"
                color: Theme.text
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "versionText"
                text: screen.view.version
                color: Theme.secondary
                font.pixelSize: 12
            }
        }
    }

    // Narrow layout: the top row with the mark.
    Item {
        id: topRow
        visible: !screen.wide
        height: screen.wide ? 0 : 64
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        Brand {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 18
        }
    }

    Flickable {
        id: flick
        objectName: "pageScroll"
        anchors.top: topRow.bottom
        anchors.bottom: bottomBar.top
        anchors.left: screen.wide ? sidebar.right : parent.left
        anchors.right: parent.right
        clip: true
        contentWidth: width
        contentHeight: content.height + 2 * content.y
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        NumberAnimation {
            id: scrollAnimation
            target: flick
            property: "contentY"
            duration: Theme.scrollAnimation
            easing.type: Easing.OutCubic
        }

        ColumnLayout {
            id: content
            readonly property real margin: screen.wide ? 32 : 16
            width: Math.min(Theme.contentMaxWidth, flick.width - 2 * margin)
            x: (flick.width - width) / 2
            y: screen.wide ? 28 : 8
            spacing: 16

            Notice {
                objectName: "errorNotice"
                Layout.fillWidth: true
                // As wide as the page's column: the connection page is
                // narrower than the others.
                Layout.maximumWidth: screen.pageIndex === 0 ? Theme.connectionMaxWidth : Number.POSITIVE_INFINITY
                Layout.alignment: Qt.AlignHCenter
                visible: screen.view.error.length > 0
                warning: true
                text: screen.tr(screen.view.error)
            }

            // What the firewall block means right now: the traffic goes
            // without the VPN, or the internet stays blocked until the user
            // connects or lifts the block.
            ColumnLayout {
                objectName: "protectionNotice"
                Layout.fillWidth: true
                Layout.maximumWidth: screen.pageIndex === 0 ? Theme.connectionMaxWidth : Number.POSITIVE_INFINITY
                Layout.alignment: Qt.AlignHCenter
                visible: screen.view.protectionNotice.length > 0
                spacing: 8
                Notice {
                    Layout.fillWidth: true
                    warning: true
                    text: screen.tr(screen.view.protectionNotice)
                }
                ActionButton {
                    objectName: "liftBlockButton"
                    visible: screen.view.blockLeft
                    flat: true
                    text: screen.tr("Снять блокировку")
                    onClicked: screen.view.liftBlock()
                }
            }

            StartupView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(360, flick.height - 80)
                visible: !screen.view.initialized
                recovery: screen.recovery
                strings: screen.strings
            }

            Loader {
                id: pageLoader
                objectName: "pageLoader"
                Layout.fillWidth: true
                active: screen.view.initialized
                visible: active
                sourceComponent: [connectionPage, accountPageSlot, serversPage, settingsPage][screen.pageIndex]
            }
        }
    }

    // Narrow layout: the bottom navigation bar.
    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        visible: !screen.wide
        height: screen.wide ? 0 : Theme.bottomBarHeight
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        color: "#0E1417"
        Rectangle { width: parent.width; height: 1; color: Theme.border }
        RowLayout {
            anchors.fill: parent
            anchors.margins: 6
            anchors.topMargin: 8
            spacing: 4
            Repeater {
                model: screen.destinations
                NavigationEntry {
                    required property var modelData
                    required property int index
                    objectName: "bottomEntry" + index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    compact: true
                    iconName: modelData.icon
                    text: screen.tr(modelData.label)
                    current: screen.pageIndex === index
                    badge: index === 3 && screen.settingsBadge
                    badgeText: screen.settingsBadgeText
                    onClicked: screen.showPage(index)
                }
            }
        }
    }

    Component {
        id: connectionPage
        ConnectionPage {
            view: screen.view
            strings: screen.strings
            signedIn: screen.signedIn
            accountPanel: screen.accountPanel
            onOpenAccount: screen.showPage(1)
            onOpenServers: screen.showPage(2)
            onOpenRouting: screen.openRouting()
        }
    }

    Component {
        id: accountPageSlot
        ColumnLayout {
            spacing: 16
            PageTitle { text: screen.tr("Мой аккаунт") }
            Loader {
                id: accountPageLoader
                Layout.fillWidth: true
                active: screen.accountPage !== null
                sourceComponent: screen.accountPage
                // The account page leads back to the connection page.
                Connections {
                    target: accountPageLoader.item
                    ignoreUnknownSignals: true
                    function onOpenConnection() { screen.showPage(0) }
                }
            }
        }
    }

    // The Servers and Settings pages (with their dialogs and panels) are
    // loaded by address on their first visit: the start-up reads and builds
    // none of their types.
    Component {
        id: serversPage
        Loader {
            id: serversLoader
            Component.onCompleted: setSource("ServersPage.qml", {
                view: screen.view,
                strings: Qt.binding(() => screen.strings),
                viewportTop: Qt.binding(() => flick.contentY - content.y - pageLoader.y),
                viewportHeight: Qt.binding(() => flick.height),
                signedIn: Qt.binding(() => screen.signedIn),
                accountBusy: Qt.binding(() => !!screen.account && !!screen.account.busy)
            })
            Connections {
                target: serversLoader.item
                function onOpenAccount() { screen.showPage(1) }
                function onRefreshRequested() {
                    if (screen.signedIn) screen.refreshAccount()
                    else screen.view.refreshSubscription()
                }
            }
        }
    }

    Component {
        id: settingsPage
        Loader {
            id: settingsLoader
            Component.onCompleted: setSource("SettingsPage.qml", {
                view: screen.view,
                strings: Qt.binding(() => screen.strings),
                app: Qt.binding(() => screen.app),
                desktop: Qt.binding(() => screen.desktop),
                updatePanel: Qt.binding(() => screen.updatePanel),
                advancedOpen: Qt.binding(() => screen.advancedOpen)
            })
            Connections {
                target: settingsLoader.item
                function onAdvancedToggled() { screen.advancedOpen = !screen.advancedOpen }
            }
        }
    }
}
