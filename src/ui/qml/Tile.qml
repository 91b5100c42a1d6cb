import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A tappable row of the connection card: an icon, a title with a second
// line, and an arrow.
AbstractButton {
    id: tile
    property string iconName: "servers"
    property string title
    property string subtitle
    property color subtitleColor: Theme.secondary
    property string note
    property color noteColor: Theme.warning

    hoverEnabled: true
    implicitHeight: row.implicitHeight + 28
    Accessible.name: title
    Accessible.onPressAction: if (enabled) clicked()
    Accessible.description: [subtitle, note].filter(function(part) { return part.length > 0 }).join(". ")

    background: Rectangle {
        radius: 12
        color: tile.hovered ? Qt.rgba(1, 1, 1, 0.035) : "transparent"
        border.color: Theme.border
        border.width: 1
        FocusRing { control: tile; radiusBase: 12 }
    }

    contentItem: Item {
        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignVCenter
                width: 36
                height: 36
                radius: 10
                color: Theme.accentFaint
                Icon { anchors.centerIn: parent; name: tile.iconName; size: 18 }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Text {
                    textFormat: Text.PlainText
                    objectName: "tileTitle"
                    // Explicit, so that it mirrors: a Latin name would otherwise keep
                    // its natural left alignment in a right-to-left layout.
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                    text: tile.title
                    color: Theme.text
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "tileSubtitle"
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: tile.subtitle
                    color: tile.subtitleColor
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "tileNote"
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: tile.note
                    color: tile.noteColor
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            Icon {
                Layout.alignment: Qt.AlignVCenter
                name: "chevronRight"
                color: Theme.secondary
                size: 18
                flipped: tile.mirrored
            }
        }
    }
}
