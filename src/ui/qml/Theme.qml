pragma Singleton
import QtQuick

// The colours and measures of the interface.
QtObject {
    // Colours that carry meaning.
    readonly property color accent: "#B7F5D0"      // active, selected, connected
    readonly property color secondary: "#8C9CA5"   // secondary text
    readonly property color warning: "#E5B88A"     // warnings
    readonly property color danger: "#E7A8A0"      // errors and destructive actions

    readonly property color background: "#0B1013"
    readonly property color panel: "#12191D"
    readonly property color border: "#263137"
    readonly property color text: "#E8EEF0"
    readonly property color darkText: "#0B1013"
    readonly property color powerIdle: "#1D2F28"
    readonly property color warningBox: "#29211C"
    readonly property color warningBorder: "#624B36"
    readonly property color accentFaint: Qt.rgba(0.718, 0.961, 0.816, 0.08)
    readonly property color hover: Qt.rgba(1, 1, 1, 0.04)
    // The keyboard focus ring: a light blue that no state colour uses, so
    // the focus never reads as "selected" or "connected".
    readonly property color focus: "#8FD3FF"

    readonly property string fontFamily: "QuorvelSans"

    readonly property int wideBreakpoint: 900
    readonly property int sidebarWidth: 215
    readonly property int bottomBarHeight: 72
    readonly property int contentMaxWidth: 1120
    readonly property int connectionMaxWidth: 760

    readonly property int tooltipDelay: 500
    readonly property int themeAnimation: 200
    readonly property int scrollAnimation: 250
    readonly property int pulseHalfPeriod: 3000

    // Connects and disconnects from anywhere in the window.
    readonly property string connectShortcut: "Ctrl+Shift+C"

    // Modal dialogs open now (ModalGuard counts them): while one is, the
    // screen behind it is shown as a picture and is hidden from assistive
    // technology, as a sighted user cannot reach it either.
    property int openModals: 0
}
