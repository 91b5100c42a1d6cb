import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The desktop shell's settings: autostart, start minimised, close to tray.
// Shown only where the desktop integration is supported.
Panel {
    id: panel
    objectName: "systemTrayPanel"
    property var desktop: null
    property var strings

    function tr(source) { return strings.t(source) + strings.emptyString }
    function value(name) { return !!panel.desktop && !!panel.desktop[name] }
    function configure(name, on) {
        if (!panel.desktop || typeof panel.desktop.configure !== "function") return
        const settings = {}
        settings[name] = on
        panel.desktop.configure(settings)
    }

    readonly property bool ready: value("ready")
    readonly property bool trayAvailable: value("trayAvailable")
    readonly property string errorText: !!panel.desktop && panel.desktop.error ? String(panel.desktop.error) : ""

    ColumnLayout {
        width: parent.width
        spacing: 14

        Eyebrow {
            Layout.fillWidth: true
            text: panel.tr("СИСТЕМА И ТРЕЙ")
        }
        SettingSwitch {
            objectName: "startupSwitch"
            title: panel.tr("Автозагрузка при входе в систему")
            subtitle: panel.tr("Приложение запускается без автоматического VPN-подключения.")
            checked: panel.value("startup")
            toggleEnabled: panel.ready
            onToggled: function(on) { panel.configure("startup", on) }
        }
        SettingSwitch {
            objectName: "startMinimizedSwitch"
            title: panel.tr("Запускать свёрнутым в трей")
            checked: panel.value("startMinimized")
            toggleEnabled: panel.ready
            onToggled: function(on) { panel.configure("startMinimized", on) }
        }
        SettingSwitch {
            objectName: "closeToTraySwitch"
            title: panel.tr("При закрытии оставлять в трее")
            checked: panel.value("closeToTray")
            toggleEnabled: panel.trayAvailable
            onToggled: function(on) { panel.configure("closeToTray", on) }
        }
        Notice {
            Layout.fillWidth: true
            visible: panel.ready && !panel.trayAvailable
            text: panel.tr("Системный трей недоступен в этой среде. Окно остаётся доступным.")
        }
        ActionButton {
            visible: panel.value("pendingApproval")
            flat: true
            text: panel.tr("Разрешить автозапуск в настройках системы ↗")
            onClicked: if (panel.desktop && typeof panel.desktop.openLoginSettings === "function") panel.desktop.openLoginSettings()
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: panel.errorText.length > 0
            text: panel.tr(panel.errorText)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            color: Theme.danger
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
