import QtQuick

// A rounded box in the panel colour with a thin border around its content.
Rectangle {
    id: panel
    default property alias content: inner.data
    property real padding: 20

    color: Theme.panel
    border.color: Theme.border
    border.width: 1
    radius: 15
    implicitWidth: inner.implicitWidth + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    Item {
        id: inner
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        height: childrenRect.height
    }
}
