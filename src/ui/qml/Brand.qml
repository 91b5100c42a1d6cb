import QtQuick

// The mark: an accent square with an arrow pointing up and right, then the
// name in heavy type with an accent-coloured full stop. The mark and the name
// keep their order in every language, while the brand itself is placed by
// mirrored anchors and layouts like everything else.
Item {
    implicitWidth: mark.implicitWidth
    implicitHeight: mark.implicitHeight

    Row {
        id: mark
        spacing: 10
        LayoutMirroring.enabled: false
        LayoutMirroring.childrenInherit: true

        Rectangle {
            width: 33
            height: 33
            radius: 10
            color: Theme.accent
            anchors.verticalCenter: parent.verticalCenter
            Icon {
                anchors.centerIn: parent
                name: "arrowUpRight"
                color: Theme.darkText
                size: 20
                strokeWidth: 2.6
            }
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.StyledText
            text: "Quorvel<font color=\"" + Theme.accent + "\">.</font>"
            color: Theme.text
            font.pixelSize: 20
            font.weight: Font.Black
        }
    }
}
