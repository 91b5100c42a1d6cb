import QtQuick
import QtQuick.Layouts

// The title of a page, with optional controls at its end.
RowLayout {
    id: title
    property alias text: label.text
    default property alias trailing: end.data
    Layout.fillWidth: true
    spacing: 12

    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        id: label
        objectName: "pageTitle"
        Accessible.role: Accessible.Heading
        Accessible.name: text
        Layout.fillWidth: true
        color: Theme.text
        font.pixelSize: 26
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        // Level with the controls at its end, also when the item is taller
        // than its line.
        verticalAlignment: Text.AlignVCenter
    }
    Row {
        id: end
        spacing: 8
    }
}
