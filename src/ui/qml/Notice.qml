import QtQuick
import QtQuick.Layouts

// An icon and a text side by side in a rounded box: amber on brown for a
// warning, grey on the panel colour otherwise.
Rectangle {
    id: notice
    property string text
    property bool warning: false
    property string icon: warning ? "warning" : "info"

    readonly property color tone: warning ? Theme.warning : Theme.secondary

    radius: 10
    color: warning ? Theme.warningBox : Theme.panel
    border.color: warning ? Theme.warningBorder : Theme.border
    border.width: 1
    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 24

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignTop
            name: notice.icon
            color: notice.tone
            size: 18
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            objectName: "noticeText"
            // A warning is announced when it appears or changes; a neutral
            // notice is read as plain text.
            Accessible.role: notice.warning ? Accessible.AlertMessage : Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: notice.text
            color: notice.tone
            font.pixelSize: 13
            wrapMode: Text.Wrap
            lineHeight: 1.15
        }
    }
}
