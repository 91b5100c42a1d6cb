import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Ui

// The account summary at the top of the connection page: the access label
// (or the invitation to sign in), one line about the remaining time, and the
// way to the account page.
Panel {
    id: panel
    objectName: "accountPanel"
    property var account
    property var strings
    signal openAccount()

    readonly property bool signedIn: !!account && account.signedIn
    readonly property var facts: account ? {
        signedIn: account.signedIn, accessDisabled: account.accessDisabled, lifetime: account.lifetime,
        trialActive: account.trialActive, active: account.active, trialPending: account.trialPending,
        remaining: account.remaining
    } : ({})
    readonly property bool wide: width >= 520
    readonly property string actionLabel: signedIn ? tr("Тариф и оплата") : tr("Войти или зарегистрироваться")

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }
    function subtitle() {
        const source = rules.summarySubtitle(facts)
        if (source.length > 0) return tr(source)
        return tr("Осталось") + ": " + tr("{0} дн. {1} ч. {2} мин.", rules.accessTimeArgs(account.remaining))
    }

    padding: 18

    AccountTexts { id: rules }

    RowLayout {
        width: parent.width
        spacing: 14

        Rectangle {
            Layout.alignment: Qt.AlignVCenter
            width: 40
            height: 40
            radius: 11
            color: Theme.accentFaint
            Icon { anchors.centerIn: parent; name: "account"; size: 20 }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "accountHeadline"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: panel.signedIn ? panel.tr(rules.accessLabel(panel.facts)) : panel.tr("Войдите и получите 3 дня бесплатно")
                color: Theme.text
                font.pixelSize: 16
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "accountSubtitle"
                // The time left of the access or trial.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: panel.subtitle()
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }

        ActionButton {
            objectName: "accountAction"
            visible: panel.wide
            Layout.alignment: Qt.AlignVCenter
            text: panel.actionLabel
            primary: true
            onClicked: panel.openAccount()
        }

        ToolButton {
            id: arrow
            objectName: "accountArrow"
            visible: !panel.wide
            Layout.alignment: Qt.AlignVCenter
            width: 40
            height: 40
            onClicked: panel.openAccount()
            Accessible.name: panel.actionLabel
            ToolTip.visible: hovered
            ToolTip.delay: Theme.tooltipDelay
            ToolTip.text: panel.actionLabel
            contentItem: Item {
                implicitWidth: 24
                implicitHeight: 24
                Icon { anchors.centerIn: parent; name: "chevronRight"; size: 20; flipped: arrow.mirrored }
            }
        }
    }
}
