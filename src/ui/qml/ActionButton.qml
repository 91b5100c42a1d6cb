import QtQuick
import QtQuick.Controls.Basic

// The application's one button style: rounded like the panels, with hover,
// pressed and keyboard-focus states. `primary` fills it with the accent
// colour, `danger` marks a destructive action, otherwise it is a quiet
// outlined button; `flat` makes it a text button (accent text, red with
// `danger`) without a box until hovered. Disabled it keeps readable contrast
// instead of fading the whole button.
Button {
    id: control
    property bool primary: false
    property bool danger: false

    readonly property color fill: danger ? Theme.danger : Theme.accent
    readonly property color ink: !enabled ? Theme.secondary
                                 : flat ? (danger ? Theme.danger : Theme.accent)
                                 : primary || danger ? Theme.darkText
                                 : Theme.text

    leftPadding: flat ? 10 : 18
    rightPadding: flat ? 10 : 18
    topPadding: 10
    bottomPadding: 10
    font.pixelSize: 14
    font.weight: (primary || danger) && !flat ? Font.DemiBold : Font.Normal
    hoverEnabled: true
    // A screen reader's "press" acts as a click (Qt 6.4 does not do it for
    // a styled button by itself).
    Accessible.onPressAction: if (enabled) clicked()

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 96
        implicitHeight: 40
        radius: 10
        color: {
            if (control.flat)
                return control.down ? Qt.rgba(1, 1, 1, 0.08) : control.hovered ? Qt.rgba(1, 1, 1, 0.04) : "transparent"
            if (!control.enabled) return Qt.rgba(1, 1, 1, 0.06)
            if (control.primary || control.danger)
                return control.down ? Qt.darker(control.fill, 1.25)
                     : control.hovered ? Qt.lighter(control.fill, 1.08) : control.fill
            return control.down ? Qt.rgba(1, 1, 1, 0.10) : control.hovered ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
        }
        border.width: control.flat ? 0 : 1
        border.color: control.primary || control.danger ? (control.enabled ? control.fill : Theme.border)
                      : Theme.border
        Behavior on color { ColorAnimation { duration: 120 } }
        FocusRing { control: control }
    }
}
