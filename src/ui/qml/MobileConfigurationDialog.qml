import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import QtQuick.Shapes
import Quorvel.Ui

// The phone configurations: protocol, server and device key, the
// configuration as a QR code to scan, and the common link. The dialog has its
// own controller for as long as it is open.
Dialog {
    id: dialog
    objectName: "mobileConfigurationDialog"
    property var account
    property var strings
    // The controller of this opening; null while closed.
    property var controller: null

    // How long the short message after copying stays.
    readonly property int toastDuration: 2500
    readonly property bool working: !!controller && controller.busy
    readonly property var protocols: [
        { label: "AmneziaWG", value: "amneziawg" },
        { label: "Hysteria 2", value: "hysteria2" },
        { label: "VLESS / Xray", value: "vless" }
    ]

    function tr(source, args) {
        return strings.t(source, args === undefined ? [] : args) + strings.emptyString
    }
    function copy(text) {
        toast.show(rules.copy(text) ? tr("Скопировано") : tr("Не удалось скопировать. Выделите текст вручную."))
    }
    function instruction(protocol) {
        if (protocol === "amneziawg") return tr("В AmneziaWG нажмите «+» и выберите сканирование QR-кода.")
        if (protocol === "hysteria2") return tr("В клиенте с поддержкой Hysteria 2 выберите импорт QR-кода.")
        if (protocol === "vless") return tr("В Xray-совместимом клиенте выберите импорт QR-кода VLESS.")
        return ""
    }

    onAboutToShow: {
        if (!account) return
        controller = account.createMobileConfiguration()
        controller.doRefresh()
    }
    onClosed: {
        if (controller) {
            const finished = controller
            controller = null
            finished.dispose()
            finished.destroy()
        }
    }

    parent: T.Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(680, parent.width - 24)
    height: Math.min(implicitHeight, parent.height - 32)
    modal: true
    // Takes the keyboard while open: Escape closes it, Tab stays inside.
    focus: true
    // The heading is drawn in the content; the title names the dialog for
    // assistive technology.
    title: dialog.tr("Подключить телефон")
    header: Item { visible: false }
    ModalGuard { popup: dialog }
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    AccountTexts { id: rules }

    background: DialogBackground { }
    T.Overlay.modal: DialogDim { }

    contentItem: Flickable {
        id: scroll
        objectName: "mobileScroll"
        clip: true
        contentWidth: width
        contentHeight: body.implicitHeight
        implicitHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { }

        ColumnLayout {
            id: body
            width: scroll.width
            LayoutMirroring.enabled: dialog.strings.rightToLeft
            LayoutMirroring.childrenInherit: true
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: dialog.tr("Подключить телефон")
                    color: Theme.text
                    font.pixelSize: 18
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                ToolButton {
                    objectName: "mobileClose"
                    width: 36
                    height: 36
                    onClicked: dialog.close()
                    Accessible.name: dialog.tr("Закрыть")
                    ToolTip.visible: hovered
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.text: dialog.tr("Закрыть")
                    contentItem: Item {
                        implicitWidth: 24
                        implicitHeight: 24
                        Icon { anchors.centerIn: parent; name: "close"; size: 18; color: Theme.secondary }
                    }
                }
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: dialog.tr("Отсканируйте QR-код внутри VPN-приложения на телефоне.")
                color: Theme.secondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Notice {
                objectName: "mobileError"
                Layout.fillWidth: true
                visible: !!dialog.controller && dialog.controller.error.length > 0
                warning: true
                text: dialog.controller ? dialog.tr(dialog.controller.error) : ""
            }

            ColumnLayout {
                objectName: "mobileChoices"
                Layout.fillWidth: true
                visible: !!dialog.controller && dialog.controller.allowed
                spacing: 12

                Selector {
                    objectName: "protocolSelector"
                    Layout.fillWidth: true
                    enabled: !dialog.working
                    label: dialog.tr("Протокол")
                    model: dialog.protocols
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: dialog.controller ? dialog.protocols.findIndex(entry => entry.value === dialog.controller.protocol) : -1
                    onActivated: function(index, value) { dialog.controller.selectProtocol(value) }
                }
                Selector {
                    objectName: "nodeSelector"
                    Layout.fillWidth: true
                    visible: !!dialog.controller && dialog.controller.nodes.length > 0
                    enabled: !dialog.working
                    label: dialog.tr("Сервер")
                    model: dialog.controller ? dialog.controller.nodes.map(node => ({
                        label: String(node.name || "") + (node.ready === true ? "" : " · " + dialog.tr("Временно недоступен")),
                        value: String(node.id || "")
                    })) : []
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: dialog.controller ? dialog.controller.nodes.findIndex(node => String(node.id || "") === dialog.controller.node) : -1
                    onActivated: function(index, value) { dialog.controller.selectNode(value) }
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "noNodes"
                    Layout.fillWidth: true
                    visible: !!dialog.controller && dialog.controller.nodes.length === 0 && !dialog.working
                    text: dialog.tr("Нет доступных серверов для этого протокола.")
                    color: Theme.warning
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                Selector {
                    objectName: "slotSelector"
                    Layout.fillWidth: true
                    visible: !!dialog.controller && dialog.controller.protocol !== "hysteria2"
                    enabled: !dialog.working
                    label: dialog.tr("Ключ устройства")
                    model: {
                        const entries = []
                        const limit = dialog.controller ? dialog.controller.limit : 0
                        for (let slot = 1; slot <= limit; ++slot)
                            entries.push({ label: dialog.tr("Устройство {0}", [slot]), value: slot })
                        return entries
                    }
                    textRole: "label"
                    valueRole: "value"
                    currentIndex: dialog.controller ? dialog.controller.slot - 1 : -1
                    onActivated: function(index, value) { dialog.controller.selectSlot(value) }
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    visible: !!dialog.controller && dialog.controller.protocol !== "hysteria2"
                    text: dialog.tr("Для каждого телефона выберите отдельный ключ устройства.")
                    color: Theme.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    textFormat: Text.PlainText
                    objectName: "limitLine"
                    Layout.fillWidth: true
                    text: dialog.tr("До {0} одновременных подключений на аккаунт.", [dialog.controller ? dialog.controller.limit : 0])
                    color: Theme.secondary
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
                ActionButton {
                    id: generate
                    objectName: "generateButton"
                    primary: true
                    enabled: !dialog.working && !!dialog.controller && dialog.controller.ready
                    opacity: enabled || dialog.working ? 1 : 0.5
                    text: dialog.working ? dialog.tr("Please wait…") : dialog.tr("Получить конфигурацию")
                    onClicked: dialog.controller.doGenerate()
                    contentItem: RowLayout {
                        spacing: 8
                        BusyIndicator {
                            visible: dialog.working
                            running: visible
                            // Drawn in the button's text colour (the accent would vanish on it).
                            palette.dark: Theme.darkText
                            Layout.preferredWidth: 18
                            Layout.preferredHeight: 18
                        }
                        // A QR symbol: three finder squares and a few modules.
                        Shape {
                            objectName: "qrSymbol"
                            visible: !dialog.working
                            Layout.preferredWidth: 16
                            Layout.preferredHeight: 16
                            ShapePath {
                                strokeColor: Theme.darkText
                                strokeWidth: 1.6
                                fillColor: "transparent"
                                joinStyle: ShapePath.MiterJoin
                                PathSvg { path: "M1 1h5v5H1z M10 1h5v5h-5z M1 10h5v5H1z M10 10h2v2h-2z M13 13h2v2h-2z" }
                            }
                        }
                        Text {
                            horizontalAlignment: Text.AlignLeft
                            textFormat: Text.PlainText
                            text: generate.text
                            color: Theme.darkText
                            font.pixelSize: 14
                        }
                    }
                }

                ColumnLayout {
                    objectName: "configuration"
                    Layout.fillWidth: true
                    visible: !!dialog.controller && dialog.controller.hasConfiguration
                    spacing: 10
                    QrCode {
                        objectName: "configurationQr"
                        readonly property real side: Math.max(160, Math.min(330, body.width - 32))
                        visible: modules > 0
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: side
                        Layout.preferredHeight: side
                        text: dialog.controller ? dialog.controller.configurationText : ""
                        level: "M"
                        Accessible.role: Accessible.Graphic
                        Accessible.name: dialog.tr("QR-код конфигурации")
                    }
                    Text {
                        horizontalAlignment: Text.AlignLeft
                        textFormat: Text.PlainText
                        objectName: "configurationInstruction"
                        Layout.fillWidth: true
                        text: dialog.controller ? dialog.instruction(dialog.controller.configurationProtocol) : ""
                        color: Theme.text
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    ActionButton {
                        objectName: "copyConfigurationButton"
                        flat: true
                        text: dialog.tr("Скопировать конфигурацию")
                        onClicked: dialog.copy(dialog.controller.configurationText)
                    }
                }

                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    ActionButton {
                        objectName: "mobileRefresh"
                        flat: true
                        enabled: !dialog.working
                        text: dialog.tr("Обновить")
                        onClicked: dialog.controller.doRefresh()
                    }
                    ActionButton {
                        objectName: "copyCommonButton"
                        flat: true
                        visible: !!dialog.controller && dialog.controller.commonUrl.length > 0
                        text: dialog.tr("Скопировать общую ссылку")
                        onClicked: dialog.copy(dialog.controller.commonUrl)
                    }
                }
                Notice {
                    Layout.fillWidth: true
                    warning: true
                    text: dialog.tr("Ссылка и QR-код дают доступ к VPN вашего аккаунта. Не публикуйте их открыто.")
                }
            }

            Rectangle {
                id: toast
                objectName: "mobileToast"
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
                    anchors.centerIn: parent
                    text: toast.message
                    color: Theme.text
                    font.pixelSize: 13
                }
                Timer {
                    id: toastTimer
                    interval: dialog.toastDuration
                    onTriggered: toast.visible = false
                }
            }
        }
    }
}
