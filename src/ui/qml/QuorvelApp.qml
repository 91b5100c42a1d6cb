import QtQuick
import QtQuick.Controls.Basic
import Quorvel.Ui

// The root of the interface: the dark theme, the language of the application
// controller (right to left for Arabic) and the home screen.
ApplicationWindow {
    id: root
    required property var app
    required property var recovery
    // Collaborators of other parts of the application; the screens work
    // without them and use them once they are given.
    property var account: null
    property var updates: null
    property var desktop: null
    property Component accountPage: null
    property Component accountPanel: null
    property Component updatePanel: null

    readonly property alias view: homeView
    readonly property var strings: homeView.strings

    width: 1280
    height: 800
    minimumWidth: 360
    minimumHeight: 560
    visible: true
    title: "Quorvel"
    color: Theme.background
    locale: Qt.locale(homeView.language)

    font.family: Theme.fontFamily
    font.pixelSize: 14

    palette.window: Theme.background
    palette.windowText: Theme.text
    palette.base: "#161F24"
    palette.alternateBase: Theme.panel
    palette.text: Theme.text
    palette.button: "#1A2429"
    palette.buttonText: Theme.text
    // Text on the accent (highlighted buttons) is dark.
    palette.brightText: Theme.darkText
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.darkText
    palette.light: "#2B373D"
    palette.midlight: "#223036"
    palette.mid: Theme.border
    palette.dark: Theme.accent
    palette.shadow: "#000000"
    palette.placeholderText: Theme.secondary
    palette.toolTipBase: "#1A2429"
    palette.toolTipText: Theme.text
    palette.link: Theme.accent

    HomeView {
        id: homeView
        app: root.app
        signedIn: !!root.account && !!root.account.signedIn
        onScreen: root.visible
    }

    Component.onCompleted: {
        homeView.attachStrings(root)
        KeyboardInput.watch(root)
        // Every control's tool tip is one shared item that the style makes,
        // and its text item reads markup; tool tips show sites the user
        // typed, so that item shows its text as it is.
        ToolTip.toolTip.contentItem.textFormat = Text.PlainText
    }

    // The account page and the update panel are loaded by address when first
    // shown (My account, Settings): the start-up does without their types.
    Component {
        id: defaultAccountPage
        Loader {
            id: accountPageLoader
            Component.onCompleted: setSource("AccountPage.qml", {
                account: Qt.binding(() => root.account),
                strings: Qt.binding(() => root.strings),
                view: homeView
            })
            Connections {
                target: accountPageLoader.item
                function onOpenConnection() { home.showPage(0) }
            }
        }
    }
    Component {
        id: defaultAccountPanel
        AccountPanel {
            account: root.account
            strings: root.strings
            onOpenAccount: home.showPage(1)
        }
    }

    Component {
        id: defaultUpdatePanel
        Loader {
            Component.onCompleted: setSource("UpdatePanel.qml", {
                updates: Qt.binding(() => root.updates),
                strings: Qt.binding(() => root.strings)
            })
        }
    }

    Item {
        id: mirrored
        objectName: "screenContent"
        anchors.fill: parent
        // Behind a modal dialog the screen is drawn by the picture below
        // instead: hidden, its controls are neither reachable nor reported
        // as showing to a screen reader.
        visible: Theme.openModals === 0
        LayoutMirroring.enabled: homeView.strings.rightToLeft
        LayoutMirroring.childrenInherit: true

        HomeScreen {
            id: home
            anchors.fill: parent
            view: homeView
            app: root.app
            account: root.account
            updates: root.updates
            desktop: root.desktop
            recovery: root.recovery
            // The account screens appear once the account controller is given.
            accountPage: root.accountPage !== null ? root.accountPage : root.account ? defaultAccountPage : null
            accountPanel: root.accountPanel !== null ? root.accountPanel : root.account ? defaultAccountPanel : null
            // The update panel appears once the update controller is given.
            updatePanel: root.updatePanel !== null ? root.updatePanel : root.updates ? defaultUpdatePanel : null
        }
    }

    // The live picture of the screen while a modal dialog covers it.
    ShaderEffectSource {
        objectName: "screenBehindDialog"
        anchors.fill: parent
        visible: Theme.openModals > 0
        sourceItem: visible ? mirrored : null
        Accessible.ignored: true
    }

    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }
}
