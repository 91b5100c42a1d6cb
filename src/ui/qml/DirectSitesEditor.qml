import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Ui

// The user's sites without VPN: a field to add a domain, link or address, and
// one row per site with a remove button. Disabled while locked or while a
// change runs.
ColumnLayout {
    id: editor
    objectName: "directSitesEditor"
    property var app
    property var strings
    property var sites: []
    property bool locked: false

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    DirectSitesEditorState {
        id: editorState
        objectName: "directSitesState"
        app: editor.app
        locked: editor.locked
        onAdded: field.text = ""
    }

    enabled: editorState.enabled
    spacing: 10

    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        Layout.fillWidth: true
        text: editor.tr("Сайты без VPN")
        color: Theme.text
        font.pixelSize: 15
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        Layout.fillWidth: true
        text: editor.tr("Домены и их поддомены, а также IP-адреса из списка открываются напрямую в любом режиме.")
        color: Theme.secondary
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        Layout.fillWidth: true
        text: editor.tr("Домен, ссылка или IP-адрес")
        color: Theme.secondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Field {
            id: field
            objectName: "siteField"
            Layout.fillWidth: true
            // Domains and addresses read left to right in every language but
            // line up with the layout's side, typed text and placeholder alike
            // (the placeholder is a child: it must not mirror the alignment
            // back).
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            horizontalAlignment: editor.LayoutMirroring.enabled ? TextInput.AlignRight : TextInput.AlignLeft
            placeholderText: "example.com"
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            color: Theme.text
            placeholderTextColor: Theme.secondary
            font.pixelSize: 14
            selectByMouse: true
            onAccepted: editorState.add(text)
            Accessible.name: editor.tr("Домен, ссылка или IP-адрес")
            Accessible.description: editorState.error.length > 0 ? editor.tr(editorState.error) : ""
            background: Rectangle {
                implicitHeight: 42
                radius: 10
                color: Qt.rgba(1, 1, 1, field.enabled ? 0.03 : 0.015)
                border.color: field.activeFocus ? Theme.accent : Theme.border
                border.width: field.activeFocus ? 2 : 1
            }
        }
        ToolButton {
            id: addButton
            objectName: "addSiteButton"
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            onClicked: editorState.add(field.text)
            Accessible.name: editor.tr("Добавить")
            ToolTip.visible: hovered
            ToolTip.delay: Theme.tooltipDelay
            ToolTip.text: editor.tr("Добавить")
            contentItem: Item {
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 22
                    height: 22
                    running: editorState.busy
                    visible: running
                    palette.dark: Theme.accent
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !editorState.busy
                    name: "plus"
                    size: 20
                    color: Theme.accent
                    opacity: addButton.enabled ? 1 : 0.4
                }
            }
            background: Rectangle {
                radius: 10
                color: addButton.hovered ? Theme.accentFaint : "transparent"
                border.color: Theme.border
                FocusRing { control: addButton }
            }
        }
    }
    Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        objectName: "siteError"
        Layout.fillWidth: true
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        visible: editorState.error.length > 0
        text: editor.tr(editorState.error)
        color: Theme.danger
        font.pixelSize: 13
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
    }

    Repeater {
        model: editor.sites
        RowLayout {
            id: siteRow
            required property string modelData
            required property int index
            // Shown in Unicode; removed by the stored form.
            readonly property string shown: editorState.displayName(modelData)
            objectName: "siteRow" + index
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "siteText"
                Layout.fillWidth: true
                // A domain or address reads left to right in every language.
                LayoutMirroring.enabled: false
                horizontalAlignment: editor.LayoutMirroring.enabled ? Text.AlignRight : Text.AlignLeft
                text: siteRow.shown
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 14
                // Level with the remove button: the item can be taller than
                // its one line.
                Layout.alignment: Qt.AlignVCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            ToolButton {
                id: removeSite
                objectName: "removeSiteButton"
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                onClicked: editorState.remove(siteRow.modelData)
                Accessible.name: editor.tr("Удалить {0}", [siteRow.shown])
                ToolTip.visible: hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.text: editor.tr("Удалить {0}", [siteRow.shown])
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        name: "close"
                        size: 16
                        color: Theme.danger
                        opacity: removeSite.enabled ? 1 : 0.4
                    }
                }
                background: Rectangle {
                    radius: 8
                    color: removeSite.hovered ? Theme.hover : "transparent"
                    FocusRing { control: removeSite; radiusBase: 8 }
                }
            }
        }
    }
}
