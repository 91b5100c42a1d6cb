import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A labelled drop-down list in the dark theme. `model` is a list of objects;
// `textRole` names the shown text, `valueRole` the value; entries whose
// `enabled` is false cannot be chosen. `translate` passes the shown texts
// through the translation lookup.
// A plain column rather than a nested layout: its height is always that of
// the label and the list together, whatever the width.
Item {
    id: selector
    property string label
    property alias model: combo.model
    property alias currentIndex: combo.currentIndex
    property alias textRole: combo.textRole
    property alias valueRole: combo.valueRole
    property alias combo: combo
    property var strings: null
    property bool translate: false
    property real popupMaxHeight: 360
    signal activated(int index, var value)

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    function shown(text) {
        return selector.translate && selector.strings ? selector.strings.t(text) + selector.strings.emptyString : text
    }
    function entryText(index) {
        const entries = combo.model
        if (!entries || index < 0 || index >= entries.length) return ""
        return labelOf(entries[index])
    }
    // The shown text of an entry, with its note (why it cannot be chosen)
    // after a dash.
    function labelOf(entry) {
        const text = selector.shown(combo.textRole ? entry[combo.textRole] : entry)
        const note = entry && entry.note ? String(entry.note) : ""
        return note.length > 0 && selector.strings ? text + " — " + selector.strings.t(note) + selector.strings.emptyString : text
    }

    Column {
        id: column
        width: selector.width
        spacing: 6

        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            visible: selector.label.length > 0
            width: column.width
            text: selector.label
            color: Theme.secondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }

        ComboBox {
            id: combo
            width: column.width
            implicitHeight: 42
            font.pixelSize: 14
            displayText: selector.entryText(currentIndex)
            // Named by its label and its value, as a sighted user reads it.
            Accessible.name: selector.label.length > 0 ? selector.label + ": " + displayText : displayText
            onActivated: function(index) { selector.activated(index, combo.valueAt(index)) }

            background: Rectangle {
                radius: 10
                color: Qt.rgba(1, 1, 1, combo.enabled ? 0.03 : 0.015)
                border.color: Theme.border
                border.width: 1
                FocusRing { control: combo }
            }
            contentItem: Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                // The chevron sits at the end of the line, on the left when
                // the layout is mirrored.
                leftPadding: combo.mirrored ? combo.indicator.width + 20 : 12
                rightPadding: combo.mirrored ? 12 : combo.indicator.width + 20
                text: combo.displayText
                color: combo.enabled ? Theme.text : Theme.secondary
                font: combo.font
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            indicator: Icon {
                x: combo.mirrored ? 10 : combo.width - width - 10
                y: (combo.height - height) / 2
                name: "chevronDown"
                size: 16
                color: Theme.secondary
            }
            delegate: ItemDelegate {
                id: entry
                required property int index
                required property var modelData
                width: combo.width
                enabled: modelData.enabled === undefined || modelData.enabled
                highlighted: combo.highlightedIndex === index
                contentItem: Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    text: selector.labelOf(entry.modelData)
                    color: !entry.enabled ? Qt.rgba(0.55, 0.61, 0.65, 0.5)
                         : index === combo.currentIndex ? Theme.accent : Theme.text
                    font.pixelSize: 14
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: entry.highlighted ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                }
            }
            popup: Popup {
                y: combo.height + 4
                width: combo.width
                implicitHeight: Math.min(contentItem.implicitHeight + 8, selector.popupMaxHeight)
                padding: 4
                contentItem: ListView {
                    clip: true
                    implicitHeight: contentHeight
                    model: combo.popup.visible ? combo.delegateModel : null
                    currentIndex: combo.highlightedIndex
                    ScrollIndicator.vertical: ScrollIndicator { }
                }
                background: Rectangle {
                    radius: 10
                    color: "#161F24"
                    border.color: Theme.border
                }
            }
        }
    }
}
