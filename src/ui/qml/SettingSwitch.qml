import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One setting that is on or off: its title and explanation, and the switch,
// which a screen reader names by the title and describes by the explanation.
RowLayout {
    id: row
    property alias title: titleText.text
    property alias subtitle: subtitleText.text
    property alias checked: toggle.checked
    property alias toggleEnabled: toggle.enabled
    signal toggled(bool on)
    Layout.fillWidth: true
    spacing: 12
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            id: titleText
            Layout.fillWidth: true
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            id: subtitleText
            Layout.fillWidth: true
            visible: text.length > 0
            color: Theme.secondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    Switch {
        id: toggle
        objectName: "settingSwitch"
        onToggled: row.toggled(checked)
        // Named by the setting it switches, with its explanation.
        Accessible.name: titleText.text
        Accessible.description: subtitleText.text
        indicator: Rectangle {
            implicitWidth: 44
            implicitHeight: 24
            x: toggle.leftPadding
            y: (toggle.height - height) / 2
            radius: 12
            color: toggle.checked ? Theme.accent : "#1C252A"
            border.color: toggle.checked ? Theme.accent : Theme.border
            opacity: toggle.enabled ? 1 : 0.45
            Rectangle {
                // On sits at the end of the line: on the left when mirrored.
                x: toggle.checked !== toggle.mirrored ? parent.width - width - 3 : 3
                y: 3
                width: 18
                height: 18
                radius: 9
                color: toggle.checked ? Theme.darkText : Theme.secondary
                Behavior on x { NumberAnimation { duration: 120 } }
            }
            FocusRing { control: toggle; radiusBase: 12 }
        }
    }
}
