import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One destination of the sidebar (a row) or of the bottom bar (an icon over
// its label). The current one is drawn in the accent colour on a faint
// accent background; a dot badge can mark it.
AbstractButton {
    id: entry
    property string iconName
    property bool current: false
    property bool compact: false   // bottom bar
    property bool badge: false
    // What the badge means, read out and shown on hover.
    property string badgeText

    readonly property color tone: current ? Theme.accent : Theme.secondary

    hoverEnabled: true
    Accessible.name: text
    Accessible.onPressAction: clicked()
    // A page list: the current page reads as selected.
    Accessible.role: Accessible.PageTab
    Accessible.selectable: true
    Accessible.selected: current
    Accessible.description: badge ? badgeText : ""
    ToolTip.visible: badge && badgeText.length > 0 && hovered
    ToolTip.delay: Theme.tooltipDelay
    ToolTip.text: badgeText
    implicitHeight: compact ? 56 : 44

    background: Rectangle {
        radius: 10
        color: entry.current ? Theme.accentFaint : entry.hovered ? Theme.hover : "transparent"
        FocusRing { control: entry }
    }

    contentItem: Item {
        RowLayout {
            visible: !entry.compact
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 12
            Item {
                width: 20
                height: 20
                Icon { anchors.centerIn: parent; name: entry.iconName; color: entry.tone; size: 20 }
                Rectangle {
                    objectName: "badge"
                    visible: entry.badge
                    width: 8; height: 8; radius: 4
                    color: Theme.warning
                    x: entry.mirrored ? -2 : 14
                    y: -2
                }
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: entry.text
                color: entry.current ? Theme.accent : Theme.text
                font.pixelSize: 14
                font.weight: entry.current ? Font.DemiBold : Font.Normal
                elide: Text.ElideRight
            }
        }
        ColumnLayout {
            visible: entry.compact
            anchors.centerIn: parent
            width: parent.width - 4
            spacing: 4
            Item {
                Layout.alignment: Qt.AlignHCenter
                width: 22
                height: 22
                Icon { anchors.centerIn: parent; name: entry.iconName; color: entry.tone; size: 22 }
                Rectangle {
                    visible: entry.badge
                    width: 8; height: 8; radius: 4
                    color: Theme.warning
                    x: 16
                    y: -2
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: entry.text
                color: entry.tone
                font.pixelSize: 11
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
}
