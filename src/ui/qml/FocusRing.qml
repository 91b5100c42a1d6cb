import QtQuick
import Quorvel.Ui

// The keyboard focus ring: a light outline just outside its parent, shown
// while `control` has the focus and the user works with the keyboard (the
// focus came by Tab, or the last input was a key: a flow that moves the focus
// after Enter shows where it went). Drawn outside the control so that it
// stays visible on the accent fill of a selected or active control.
Rectangle {
    id: ring
    property Item control: parent
    property real radiusBase: 10
    readonly property bool showing: !!control && control.activeFocus
                                    && (!!control.visualFocus || KeyboardInput.active)

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: radiusBase + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.focus
    visible: showing
    // Never part of the accessible tree: the control itself reports focus.
    Accessible.ignored: true
}
