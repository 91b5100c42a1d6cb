import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Routing: the mode, the country for manual mode or the detected country for
// automatic mode, what the mode means, and the sites without VPN. Everything
// is locked while a connection is up or in progress.
Panel {
    id: panel
    objectName: "routingPanel"
    property var view
    property var strings
    property var app: null

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }

    // A detection the user started ("Определить заново") runs, or has ended:
    // the line then says that it is the result of that check.
    property bool redetecting: false
    property bool redetected: false
    Connections {
        target: panel.view
        function onChanged() {
            if (panel.redetecting && !panel.view.detectingCountry) {
                panel.redetecting = false
                panel.redetected = true
            }
        }
    }
    readonly property bool automatic: view.routingMode === "automatic"
    readonly property bool manual: view.routingMode === "manual"
    readonly property var modes: [
        { value: "automatic", label: "Автоматически по стране сети" },
        { value: "manual", label: "Выбрать страну вручную" },
        { value: "full", label: "Весь трафик через VPN" }
    ]

    ColumnLayout {
        width: parent.width
        spacing: 14

        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: panel.tr("Маршрутизация")
            color: Theme.text
            font.pixelSize: 17
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }

        Selector {
            id: modeSelector
            objectName: "routingModeSelector"
            Layout.fillWidth: true
            label: panel.tr("Режим маршрутизации")
            strings: panel.strings
            translate: true
            model: panel.modes
            textRole: "label"
            valueRole: "value"
            currentIndex: panel.view.routingModeIndex
            combo.enabled: !panel.view.locked
            onActivated: function(index, value) { panel.view.setRoutingMode(value) }
            Connections {
                target: panel.view
                function onChanged() { modeSelector.currentIndex = panel.view.routingModeIndex }
            }
        }

        Selector {
            id: countrySelector
            objectName: "countrySelector"
            Layout.fillWidth: true
            visible: panel.manual
            label: panel.tr("Страна для прямого доступа")
            model: panel.manual ? panel.view.countryItems : []
            textRole: "label"
            valueRole: "code"
            popupMaxHeight: 360
            currentIndex: panel.view.countryIndex
            combo.enabled: !panel.view.locked
            onActivated: function(index, value) { panel.view.setRoutingCountry(value) }
            Connections {
                target: panel.view
                function onChanged() { countrySelector.currentIndex = panel.view.countryIndex }
            }
        }

        RowLayout {
            objectName: "detectionLine"
            Layout.fillWidth: true
            visible: panel.automatic
            spacing: 10
            BusyIndicator {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                running: panel.view.detectingCountry
                visible: running
                palette.dark: Theme.accent
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "detectionText"
                Layout.fillWidth: true
                // Announced when a detection the user asked for ends.
                Accessible.role: panel.redetected ? Accessible.AlertMessage : Accessible.StaticText
                Accessible.name: text
                text: panel.view.detectingCountry ? panel.tr("Определяем страну сети…")
                    : panel.view.detectedCountry.length === 0 ? panel.tr("Страна не определена")
                    : panel.redetected ? panel.tr("Страна сети: {0} · проверено только что", [panel.view.detectedCountryName])
                    : panel.tr("Страна сети: {0}", [panel.view.detectedCountryName])
                color: Theme.text
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            ActionButton {
                objectName: "detectButton"
                // Says that it works while it does, and what it found after.
                text: panel.view.detectingCountry ? panel.tr("Определяем…") : panel.tr("Определить заново")
                enabled: !panel.view.locked && !panel.view.detectingCountry
                flat: true
                onClicked: {
                    panel.redetecting = true
                    panel.view.detectRoutingCountry()
                }
            }
        }

        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            objectName: "routingExplanation"
            Layout.fillWidth: true
            text: panel.view.routingMode === "full"
                  ? panel.tr("Интернет через VPN, кроме локальной сети и списка «Сайты без VPN».")
                  : panel.tr("Домены и IP-сети выбранной страны открываются напрямую. Остальной интернет — через VPN.")
            color: Theme.secondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: panel.automatic
            text: panel.tr("Страна определяется по вашему обычному интернет-подключению до включения VPN.")
            color: Theme.secondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }

        Notice {
            objectName: "countryErrorNotice"
            Layout.fillWidth: true
            visible: panel.automatic && panel.view.countryError.length > 0
            warning: true
            text: panel.tr(panel.view.countryError)
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            height: 1
            color: Theme.border
        }

        DirectSitesEditor {
            Layout.fillWidth: true
            app: panel.app
            strings: panel.strings
            sites: panel.view.directSites
            locked: panel.view.locked
        }

        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            objectName: "routingLockedText"
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: panel.view.locked
            text: panel.tr("Отключите VPN, чтобы изменить маршрутизацию.")
            color: Theme.warning
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
