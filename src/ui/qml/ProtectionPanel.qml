import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The firewall block while the VPN is on: whether it also holds when the VPN
// could not connect (and after the application ends), and whether the local
// network stays reachable. Both can change at any time; a block that holds
// takes the change at once.
Panel {
    id: panel
    objectName: "protectionPanel"
    property var view
    property var strings

    function tr(source) { return strings.t(source) + strings.emptyString }

    ColumnLayout {
        width: parent.width
        spacing: 14

        Eyebrow {
            Layout.fillWidth: true
            text: panel.tr("ЗАЩИТА ОТ УТЕЧЕК")
        }
        SettingSwitch {
            objectName: "lockdownSwitch"
            title: panel.tr("Блокировать интернет без VPN")
            subtitle: panel.tr("Если VPN не подключился, интернет остаётся закрыт, пока вы не выключите VPN.")
            checked: panel.view.lockdown
            onToggled: function(on) { panel.view.setLockdown(on) }
        }
        SettingSwitch {
            objectName: "localNetworkSwitch"
            title: panel.tr("Доступ к локальной сети")
            subtitle: panel.tr("Принтеры, общие папки и роутер доступны, пока интернет идёт только через VPN.")
            checked: panel.view.allowLocalNetwork
            onToggled: function(on) { panel.view.setAllowLocalNetwork(on) }
        }
    }
}
