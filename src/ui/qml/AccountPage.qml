import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorvel.Ui

// The account page: sign-in by an e-mail code, the access period, the plans
// with the checkout, the payment details of the shown order and the order
// history. Every action waits while the account controller works.
ColumnLayout {
    id: page
    objectName: "accountPage"
    property var account
    property var strings
    // The home screen's view object (for whether servers exist).
    property var view: null
    signal openConnection()

    // The page's own state: the chosen plan and network.
    property string planId: "monthly"
    property string networkId: ""
    // A verification was started from this page and has not ended yet.
    property bool verifying: false
    // How long the short message after copying stays.
    readonly property int toastDuration: 2500

    readonly property bool busy: !!account && account.busy
    readonly property bool signedIn: !!account && account.signedIn
    readonly property var accountState: account ? account.accountState : undefined
    readonly property var order: account ? account.currentOrder : undefined
    readonly property var facts: account ? {
        signedIn: account.signedIn, accessDisabled: account.accessDisabled, lifetime: account.lifetime,
        trialActive: account.trialActive, active: account.active, trialPending: account.trialPending,
        remaining: account.remaining
    } : ({})

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }
    function shown(text) {
        return text ? tr(String(text)) : ""
    }

    // Keeps the chosen plan and network among those offered.
    function reconcile() {
        if (!account) return
        const step = !account.initialized || account.signedIn ? "" : account.hasFlow ? "code" : "email"
        if (step !== signInStep) {
            signInStep = step
            if (step !== "") Qt.callLater(page.focusSignInField)
        }
        const plans = account.plans
        if (plans.length > 0 && !plans.some(plan => plan.id === planId)) planId = plans[0].id
        const networks = account.networks
        if (networks.length > 0 && !networks.some(network => network.id === networkId)) networkId = networks[0].id
        if (verifying && !account.busy) {
            verifying = false
            if (account.signedIn) {
                codeField.text = ""
                if (view && view.hasServers) openConnection()
            }
        }
    }

    function begin() {
        if (busy || !account) return
        account.doBegin(emailField.text)
    }
    function verify() {
        if (busy || !account) return
        verifying = true
        account.doVerify(codeField.text)
        reconcile()
    }
    function copy(text) {
        toast.show(rules.copy(text) ? tr("Скопировано") : tr("Не удалось скопировать. Выделите текст вручную."))
    }
    // Signing out while the VPN is up ends the access it runs on: asked first.
    function signOut() {
        if (!account) return
        if (!view || !(view.connected || view.inProgress)) {
            account.doLogout()
            return
        }
        const dialog = signOutConfirmation.createObject(page)
        dialog.confirmed.connect(function() { page.account.doLogout() })
        dialog.closed.connect(function() { dialog.destroy() })
        dialog.open()
    }
    Component {
        id: signOutConfirmation
        ConfirmDialog {
            objectName: "signOutDialog"
            strings: page.strings
            heading: page.tr("Выйти из аккаунта?")
            message: page.tr("VPN сейчас подключён. После выхода он может перестать работать, пока вы не войдёте снова.")
            confirmText: page.tr("Выйти")
        }
    }

    function showMobileConfiguration() {
        mobileDialog.open()
    }

    spacing: 16

    AccountTexts { id: rules }

    Connections {
        target: page.account
        function onChanged() { page.reconcile() }
    }
    Component.onCompleted: {
        if (account) emailField.text = account.email
        reconcile()
        Qt.callLater(page.focusSignInField)
    }

    // Signed out, the focus waits in the field the user types into next: the
    // address, or the code once it was sent (the address field is hidden
    // then and would swallow the typed code).
    function focusSignInField() {
        if (!account || signedIn || !account.initialized) return
        const field = account.hasFlow ? codeField : emailField
        if (field.visible && field.enabled && !field.activeFocus) field.forceActiveFocus(KeyboardInput.focusReason)
    }
    // A checkout was started here: the order it creates is brought into view
    // with the focus on its first control.
    property bool awaitingOrder: false
    onOrderChanged: if (awaitingOrder && !!order) {
        awaitingOrder = false
        Qt.callLater(page.focusOrder)
    }
    function focusOrder() {
        const first = [copyAmountButton, checkPaymentButton].find(b => b.visible && b.enabled)
        if (first) first.forceActiveFocus(KeyboardInput.focusReason)
        else paymentPanel.forceActiveFocus()
    }

    // The sign-in step last shown: a new step moves the focus.
    property string signInStep: ""

    MobileConfigurationDialog {
        id: mobileDialog
        account: page.account
        strings: page.strings
    }

    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        ActionButton {
            objectName: "connectionButton"
            text: page.tr("К подключению")
            flat: true
            onClicked: page.openConnection()
        }
    }

    Notice {
        objectName: "accountError"
        Layout.fillWidth: true
        visible: !!page.account && page.account.error.length > 0
        warning: true
        text: page.account ? page.shown(page.account.error) : ""
    }

    BusyIndicator {
        objectName: "accountStarting"
        Layout.alignment: Qt.AlignHCenter
        visible: !!page.account && !page.account.initialized
        running: visible
    }

    // ---- signed out: the sign-in panel ----
    Panel {
        objectName: "signInPanel"
        Layout.fillWidth: true
        visible: !!page.account && page.account.initialized && !page.signedIn

        ColumnLayout {
            width: parent.width
            spacing: 12

            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("Войти или зарегистрироваться")
                color: Theme.text
                font.pixelSize: 18
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("Один код на почту. Пароль не нужен.")
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }

            // Without a flow: the address.
            ColumnLayout {
                Layout.fillWidth: true
                visible: !!page.account && !page.account.hasFlow
                spacing: 10
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Электронная почта")
                    color: Theme.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Field {
                    id: emailField
                    objectName: "emailField"
                    Layout.fillWidth: true
                    // An address reads left to right in every language but
                    // lines up with the layout's side, placeholder alike.
                    LayoutMirroring.enabled: false
                    LayoutMirroring.childrenInherit: true
                    horizontalAlignment: page.LayoutMirroring.enabled ? TextInput.AlignRight : TextInput.AlignLeft
                    placeholderText: "name@example.com"
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    enabled: !page.busy
                    color: Theme.text
                    placeholderTextColor: Theme.secondary
                    selectByMouse: true
                    onAccepted: page.begin()
                    Accessible.name: page.tr("Электронная почта")
                    background: Rectangle {
                        implicitHeight: 44
                        radius: 10
                        color: Qt.rgba(1, 1, 1, 0.03)
                        border.color: emailField.activeFocus ? Theme.accent : Theme.border
                        border.width: emailField.activeFocus ? 2 : 1
                    }
                }
                ActionButton {
                    objectName: "beginButton"
                    text: page.tr("Получить код")
                    primary: true
                    enabled: !page.busy
                    onClicked: page.begin()
                }
            }

            // With a flow: the code.
            ColumnLayout {
                Layout.fillWidth: true
                visible: !!page.account && page.account.hasFlow
                spacing: 10
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "codeSentLine"
                    Layout.fillWidth: true
                    text: page.account ? page.tr("Код отправлен на") + " " + page.account.emailHint : ""
                    color: Theme.text
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Код из письма")
                    color: Theme.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Field {
                    id: codeField
                    objectName: "codeField"
                    Layout.fillWidth: true
                    LayoutMirroring.enabled: false
                    LayoutMirroring.childrenInherit: true
                    horizontalAlignment: page.LayoutMirroring.enabled ? TextInput.AlignRight : TextInput.AlignLeft
                    maximumLength: 6
                    validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                    enabled: !page.busy
                    color: Theme.text
                    placeholderTextColor: Theme.secondary
                    font.letterSpacing: 4
                    selectByMouse: true
                    onAccepted: page.verify()
                    Accessible.name: page.tr("Код из письма")
                    background: Rectangle {
                        implicitHeight: 44
                        radius: 10
                        color: Qt.rgba(1, 1, 1, 0.03)
                        border.color: codeField.activeFocus ? Theme.accent : Theme.border
                        border.width: codeField.activeFocus ? 2 : 1
                    }
                }
                ActionButton {
                    objectName: "verifyButton"
                    text: page.tr("Войти")
                    primary: true
                    enabled: !page.busy
                    onClicked: page.verify()
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    ActionButton {
                        objectName: "resendButton"
                        flat: true
                        enabled: !page.busy && !!page.account && page.account.resendSeconds === 0
                        text: page.account && page.account.resendSeconds > 0
                              ? page.tr("Повторный код через {0} с", [page.account.resendSeconds])
                              : page.tr("Отправить код ещё раз")
                        onClicked: page.account.doResend()
                    }
                    ActionButton {
                        objectName: "changeEmailButton"
                        flat: true
                        enabled: !page.busy
                        text: page.tr("Другая почта")
                        onClicked: {
                            codeField.text = ""
                            page.account.changeEmail()
                        }
                    }
                }
            }

            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("3 дня бесплатно. Триал активируется автоматически после входа.")
                color: Theme.accent
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }

    // The person, the address, refresh and sign-out.
    component IdentityLine: RowLayout {
        spacing: 10
        Icon { Layout.alignment: Qt.AlignVCenter; name: "account"; size: 20 }
        Text {
            textFormat: Text.PlainText
            objectName: "identityEmail"
            Layout.fillWidth: true
            // Explicit, so that a right-to-left layout moves the address to
            // the start of the line too (an implicit alignment follows the
            // text's own direction).
            horizontalAlignment: Text.AlignLeft
            text: (page.accountState && page.accountState.email) ? page.accountState.email : (page.account ? page.account.email : "")
            color: Theme.text
            font.pixelSize: 14
            elide: Text.ElideRight
        }
        ToolButton {
            objectName: "identityRefresh"
            width: 40
            height: 40
            enabled: !page.busy
            onClicked: page.account.doRefresh()
            Accessible.name: page.tr("Обновить")
            ToolTip.visible: hovered
            ToolTip.delay: Theme.tooltipDelay
            ToolTip.text: page.tr("Обновить")
            contentItem: Item {
                implicitWidth: 24
                implicitHeight: 24
                Icon { anchors.centerIn: parent; name: "refresh"; size: 18; color: Theme.secondary }
            }
        }
        ActionButton {
            objectName: "logoutButton"
            flat: true
            enabled: !page.busy
            text: page.tr("Выйти")
            onClicked: page.signOut()
        }
    }

    // ---- signed in, the account did not load ----
    Panel {
        objectName: "retryPanel"
        Layout.fillWidth: true
        visible: page.signedIn && !!page.account && page.account.initialized && !page.account.hasAccountState
        ColumnLayout {
            width: parent.width
            spacing: 12
            IdentityLine { Layout.fillWidth: true }
            ActionButton {
                objectName: "retryButton"
                text: page.tr("Повторить попытку")
                primary: true
                enabled: !page.busy
                onClicked: page.account.doRefresh()
            }
        }
    }

    readonly property bool loaded: page.signedIn && !!page.account && page.account.initialized && page.account.hasAccountState

    // ---- the access panel ----
    Panel {
        objectName: "accessPanel"
        Layout.fillWidth: true
        visible: page.loaded
        ColumnLayout {
            width: parent.width
            spacing: 12
            IdentityLine { Layout.fillWidth: true }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.border }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "accessLabel"
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
                text: page.tr(rules.accessLabel(page.facts))
                color: Theme.text
                font.pixelSize: 24
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: !!page.account && !page.account.lifetime && page.account.active
                spacing: 2
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    text: page.tr("Осталось")
                    color: Theme.secondary
                    font.pixelSize: 12
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "accessTime"
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: page.tr("Осталось") + " " + text
                    text: page.account ? page.tr("{0} дн. {1} ч. {2} мин.", rules.accessTimeArgs(page.account.remaining)) : ""
                    color: Theme.accent
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                visible: !!page.account && page.account.trialPending
                text: page.tr("Ожидаем доступный сервер. Триал включится сам, дополнительные действия не нужны.")
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            ActionButton {
                objectName: "phoneButton"
                visible: !!page.account && page.account.active && !page.account.accessDisabled
                enabled: !page.busy
                text: page.tr("Подключить телефон")
                onClicked: page.showMobileConfiguration()
            }
        }
    }

    // ---- the offers panel ----
    Panel {
        objectName: "offersPanel"
        Layout.fillWidth: true
        visible: page.loaded && !page.account.lifetime && !page.account.accessDisabled
        ColumnLayout {
            id: offers
            width: parent.width
            spacing: 12
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("Выберите подписку")
                color: Theme.text
                font.pixelSize: 18
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("При продлении оставшиеся дни сохраняются. Автоматических списаний нет.")
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            GridLayout {
                Layout.fillWidth: true
                columns: offers.width >= 520 ? 2 : 1
                columnSpacing: 12
                rowSpacing: 12
                Repeater {
                    model: page.account ? page.account.plans : []
                    AbstractButton {
                        id: card
                        required property var modelData
                        required property int index
                        readonly property bool chosen: page.planId === modelData.id
                        objectName: "planCard" + index
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        enabled: !page.busy
                        hoverEnabled: true
                        implicitHeight: cardRow.implicitHeight + 28
                        // One plan among the cards, named in the display
                        // language with its length and price.
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: page.shown(modelData.name)
                        Accessible.description: page.tr("{0} дней", [modelData.days === undefined ? "" : modelData.days])
                                                + ", " + page.account.priceText(modelData.price_units || 0)
                        Accessible.checkable: true
                        Accessible.checked: chosen
                        onClicked: page.planId = modelData.id
                        background: Rectangle {
                            radius: 12
                            color: card.chosen ? Theme.accentFaint : card.hovered ? Theme.hover : "transparent"
                            border.color: card.chosen ? Theme.accent : Theme.border
                            FocusRing { control: card; radiusBase: 12 }
                        }
                        contentItem: Item {
                            RowLayout {
                                id: cardRow
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                anchors.leftMargin: 14
                                anchors.rightMargin: 14
                                spacing: 12
                                Icon {
                                    objectName: "planMark"
                                    Layout.alignment: Qt.AlignVCenter
                                    name: card.chosen ? "checkCircle" : "circle"
                                    color: card.chosen ? Theme.accent : Theme.secondary
                                    size: 20
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Text {
                                        horizontalAlignment: Text.AlignLeft
                                        textFormat: Text.PlainText
                                        Layout.fillWidth: true
                                        text: page.shown(card.modelData.name)
                                        color: Theme.text
                                        font.pixelSize: 15
                                        font.weight: Font.DemiBold
                                        wrapMode: Text.Wrap
                                    }
                                    Text {
                                        horizontalAlignment: Text.AlignLeft
                                        textFormat: Text.PlainText
                                        Layout.fillWidth: true
                                        text: page.tr("{0} дней", [card.modelData.days === undefined ? "" : card.modelData.days])
                                        color: Theme.secondary
                                        font.pixelSize: 13
                                        wrapMode: Text.Wrap
                                    }
                                }
                                Text {
                                    horizontalAlignment: Text.AlignLeft
                                    textFormat: Text.PlainText
                                    objectName: "planPrice"
                                    Layout.alignment: Qt.AlignVCenter
                                    text: page.account.priceText(card.modelData.price_units || 0)
                                    color: Theme.text
                                    font.pixelSize: 16
                                    font.weight: Font.Bold
                                }
                            }
                        }
                    }
                }
            }
            Selector {
                id: networkSelector
                objectName: "networkSelector"
                Layout.fillWidth: true
                visible: !!page.account && page.account.networks.length > 0
                enabled: !page.busy
                label: page.tr("Сеть перевода")
                model: page.account ? page.account.networks : []
                textRole: "name"
                valueRole: "id"
                currentIndex: {
                    const networks = page.account ? page.account.networks : []
                    for (let i = 0; i < networks.length; ++i)
                        if (networks[i].id === page.networkId) return i
                    return -1
                }
                onActivated: function(index, value) { page.networkId = value }
            }
            Notice {
                objectName: "noNetworks"
                Layout.fillWidth: true
                visible: !!page.account && page.account.networks.length === 0
                text: page.tr("Сейчас нет доступных сетей оплаты. Повторите попытку позже.")
            }
            ActionButton {
                objectName: "checkoutButton"
                text: page.tr("Перейти к оплате")
                primary: true
                enabled: !page.busy && !!page.account && page.account.plans.length > 0
                         && page.networkId.length > 0 && page.account.vpnReady
                onClicked: {
                    page.awaitingOrder = true
                    page.account.doCheckout(page.planId, page.networkId)
                }
            }
        }
    }

    // ---- the payment panel ----
    Panel {
        id: paymentPanel
        objectName: "paymentPanel"
        Layout.fillWidth: true
        visible: page.loaded && !!page.order
        readonly property bool awaiting: !!page.order && page.order.state === "awaiting_payment"
        ColumnLayout {
            width: parent.width
            spacing: 10
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "orderState"
                Layout.fillWidth: true
                text: page.order ? page.tr(page.account.orderStateText(page.order.state || "")) : ""
                color: Theme.text
                font.pixelSize: 18
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "orderLine"
                Layout.fillWidth: true
                text: page.order ? page.shown(page.order.plan_name) + " · "
                                   + String(page.order.network_name || page.order.network || "") + " · USDT" : ""
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: paymentPanel.awaiting
                spacing: 10
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Переведите точную сумму в выбранной сети. Комиссия оплачивается отдельно.")
                    color: Theme.warning
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                QrCode {
                    objectName: "walletQr"
                    visible: !!page.order && String(page.order.wallet || "").length > 0
                    Layout.preferredWidth: 168
                    Layout.preferredHeight: 168
                    text: page.order ? String(page.order.wallet || "") : ""
                    level: "M"
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    text: page.tr("Сумма, USDT")
                    color: Theme.secondary
                    font.pixelSize: 12
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    TextEdit {
                        textFormat: TextEdit.PlainText
                        id: amount
                        objectName: "orderAmount"
                        Layout.fillWidth: true
                        horizontalAlignment: TextEdit.AlignLeft
                        readOnly: true
                        selectByMouse: true
                        text: page.order ? page.account.amountText(page.order.amount_units || 0) : ""
                        color: Theme.text
                        selectionColor: Theme.accent
                        selectedTextColor: Theme.darkText
                        font.pixelSize: 18
                        font.weight: Font.Bold
                    }
                    ActionButton {
                        id: copyAmountButton
                        objectName: "copyAmountButton"
                        flat: true
                        text: page.tr("Скопировать сумму")
                        enabled: !page.busy
                        onClicked: page.copy(amount.text)
                    }
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    text: page.tr("Адрес для оплаты")
                    color: Theme.secondary
                    font.pixelSize: 12
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    TextEdit {
                        textFormat: TextEdit.PlainText
                        id: wallet
                        objectName: "orderWallet"
                        Layout.fillWidth: true
                        horizontalAlignment: TextEdit.AlignLeft
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        text: page.order ? String(page.order.wallet || "") : ""
                        color: Theme.text
                        selectionColor: Theme.accent
                        selectedTextColor: Theme.darkText
                        font.pixelSize: 13
                    }
                    ActionButton {
                        objectName: "copyWalletButton"
                        flat: true
                        text: page.tr("Скопировать адрес")
                        enabled: !page.busy
                        onClicked: page.copy(wallet.text)
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: !!page.order && String(page.order.contract || "").length > 0
                    spacing: 4
                    Text {
                        horizontalAlignment: Text.AlignLeft
                        textFormat: Text.PlainText
                        text: page.tr("Контракт USDT")
                        color: Theme.secondary
                        font.pixelSize: 12
                    }
                    TextEdit {
                        textFormat: TextEdit.PlainText
                        objectName: "orderContract"
                        Layout.fillWidth: true
                        horizontalAlignment: TextEdit.AlignLeft
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        text: page.order ? String(page.order.contract || "") : ""
                        color: Theme.text
                        selectionColor: Theme.accent
                        selectedTextColor: Theme.darkText
                        font.pixelSize: 13
                    }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: !!page.account && page.account.paymentPending
                spacing: 8
                ActionButton {
                    id: checkPaymentButton
                    objectName: "checkPaymentButton"
                    text: page.tr("Проверить оплату")
                    primary: true
                    enabled: !page.busy
                    onClicked: page.account.doResumeOrder(String(page.order.id))
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: page.tr("Статус проверяется автоматически. После подтверждения подписка включится сама.")
                    color: Theme.secondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    // ---- the order history ----
    Panel {
        objectName: "orderHistory"
        Layout.fillWidth: true
        visible: page.loaded && page.account.orders.length > 0
        ColumnLayout {
            width: parent.width
            spacing: 8
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.tr("Покупки подписок")
                color: Theme.text
                font.pixelSize: 18
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Repeater {
                model: page.account ? page.account.orders.slice(0, 10) : []
                AbstractButton {
                    id: orderRow
                    required property var modelData
                    required property int index
                    objectName: "orderRow" + index
                    Layout.fillWidth: true
                    enabled: !page.busy
                    hoverEnabled: true
                    implicitHeight: orderContent.implicitHeight + 20
                    onClicked: page.account.doResumeOrder(String(modelData.id))
                    Accessible.name: page.shown(modelData.plan_name) + ", " + page.account.priceText(modelData.price_units || 0)
                    Accessible.description: page.tr(page.account.orderStateText(modelData.state || ""))
                    background: Rectangle {
                        radius: 10
                        color: orderRow.hovered ? Theme.hover : "transparent"
                        border.color: Theme.border
                        FocusRing { control: orderRow }
                    }
                    contentItem: Item {
                        RowLayout {
                            id: orderContent
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Text {
                                    horizontalAlignment: Text.AlignLeft
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: page.shown(orderRow.modelData.plan_name)
                                    color: Theme.text
                                    font.pixelSize: 14
                                    wrapMode: Text.Wrap
                                }
                                Text {
                                    horizontalAlignment: Text.AlignLeft
                                    textFormat: Text.PlainText
                                    objectName: "orderRowState"
                                    Layout.fillWidth: true
                                    text: page.tr(page.account.orderStateText(orderRow.modelData.state || ""))
                                    color: Theme.secondary
                                    font.pixelSize: 12
                                    wrapMode: Text.Wrap
                                }
                            }
                            Text {
                                horizontalAlignment: Text.AlignLeft
                                textFormat: Text.PlainText
                                text: page.account.priceText(orderRow.modelData.price_units || 0)
                                color: Theme.text
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }
        }
    }

    ProgressBar {
        objectName: "busyBar"
        Layout.fillWidth: true
        Layout.preferredHeight: 3
        visible: page.busy
        indeterminate: true
    }

    // The short message after copying.
    Rectangle {
        id: toast
        objectName: "toast"
        property string message
        function show(text) {
            message = text
            visible = true
            toastTimer.restart()
        }
        Layout.alignment: Qt.AlignHCenter
        visible: false
        radius: 10
        color: "#1A2429"
        border.color: Theme.border
        implicitWidth: toastText.implicitWidth + 28
        implicitHeight: toastText.implicitHeight + 18
        Text {
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            id: toastText
            objectName: "toastText"
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            anchors.centerIn: parent
            text: toast.message
            color: Theme.text
            font.pixelSize: 13
        }
        Timer {
            id: toastTimer
            interval: page.toastDuration
            onTriggered: toast.visible = false
        }
    }
}
