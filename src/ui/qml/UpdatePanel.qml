import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The update panel at the top of the settings page: what the update
// controller does, the offered version with its notes, the download progress,
// the last failure, and the actions check, download, pause and install.
Panel {
    id: panel
    objectName: "updatePanel"
    property var updates: null
    property var strings
    property var confirmDialog: null

    function tr(source, args) { return strings.t(source, args || []) + strings.emptyString }
    function flag(name) { return !!panel.updates && !!panel.updates[name] }

    // The text of a failure code.
    function updateError(code) {
        switch (code) {
        case "invalid_signature": return tr("Подпись обновления недействительна. Установка заблокирована.")
        case "invalid_manifest": return tr("Не удалось проверить сведения об обновлении.")
        case "expired_manifest": return tr("Список обновлений устарел. Повторите проверку позже.")
        case "downgrade_rejected": return tr("Устаревшее обновление заблокировано.")
        case "hash_mismatch": return tr("Пакет повреждён. Скачайте обновление ещё раз.")
        case "invalid_download": return tr("Сервер вернул некорректный пакет обновления.")
        case "download_failed": return tr("Загрузка прервана. Повторная попытка продолжит скачивание.")
        case "storage_failed": return tr("Не удалось сохранить обновление. Проверьте свободное место.")
        case "install_failed": return tr("Не удалось завершить обновление. Повторите попытку установки.")
        case "rollback_failed": return tr("Восстановление не завершено. Откройте сохранённый установщик и переустановите Quorvel.")
        case "install_rolled_back": return tr("Новая версия не запустилась. Предыдущая версия восстановлена.")
        case "unsupported": return tr("Автообновление недоступно для этой установки. Установите новую версию с сайта.")
        default: return tr("Сервис обновлений временно недоступен. Повторите попытку.")
        }
    }

    // Bytes as mebibytes with one decimal.
    function mebibytes(bytes) { return (Number(bytes) / 1048576).toFixed(1) }

    // Shows the confirmation; `install` runs only after consent.
    function confirmUpdate() {
        if (panel.confirmDialog) return
        const dialog = confirmComponent.createObject(panel, { strings: panel.strings })
        panel.confirmDialog = dialog
        dialog.accepted.connect(function() { if (panel.updates) panel.updates.requestInstall() })
        dialog.closed.connect(function() {
            panel.confirmDialog = null
            dialog.destroy()
        })
        dialog.open()
    }

    readonly property bool checking: flag("checking")
    readonly property bool downloading: flag("downloading")
    readonly property bool installing: flag("installing")
    readonly property bool downloaded: flag("downloaded")
    readonly property bool offered: !!panel.updates && !!panel.updates.release && !!panel.updates.asset
    readonly property bool busy: downloading || installing
    readonly property bool buttonsBusy: busy || checking
    readonly property string failure: !!panel.updates && panel.updates.failure ? String(panel.updates.failure) : ""
    readonly property string offeredVersion: offered ? String(panel.updates.release.version) : ""
    readonly property string notes: {
        if (!offered) return ""
        const all = panel.updates.release.notes || {}
        const language = panel.strings ? panel.strings.language : "en"
        if (all[language] !== undefined) return String(all[language])
        if (all["en"] !== undefined) return String(all["en"])
        return ""
    }
    readonly property real received: panel.updates ? Number(panel.updates.received) : 0
    readonly property real total: panel.updates ? Number(panel.updates.total) : 0

    readonly property string headline: installing ? tr("Подготавливаем установку…")
        : downloading ? tr("Скачиваем обновление…")
        : !offered ? (checking ? tr("Проверяем обновления…") : tr("Обновление приложения"))
        : tr("Доступно обновление {0}", [offeredVersion])
    readonly property string progressText: mebibytes(received) + " / " + mebibytes(total) + " MB"

    Component {
        id: confirmComponent
        UpdateDialog {}
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        LayoutMirroring.enabled: !!panel.strings && panel.strings.rightToLeft
        LayoutMirroring.childrenInherit: true

        Text {
            textFormat: Text.PlainText
            objectName: "updateHeadline"
            Layout.fillWidth: true
            text: panel.headline
            color: panel.offered ? Theme.accent : Theme.text
            font.pixelSize: 17
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        Text {
            textFormat: Text.PlainText
            objectName: "installedVersion"
            Layout.fillWidth: true
            text: panel.tr("Установлена версия {0}", [panel.updates ? String(panel.updates.currentVersion) : ""])
            color: Theme.secondary
            font.pixelSize: 13
            horizontalAlignment: Text.AlignLeft
        }
        Text {
            objectName: "releaseNotes"
            Layout.fillWidth: true
            visible: text.length > 0
            text: panel.notes
            color: Theme.text
            font.pixelSize: 13
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
        }

        ColumnLayout {
            objectName: "updateProgress"
            Layout.fillWidth: true
            visible: panel.busy
            spacing: 6
            ProgressBar {
                id: bar
                objectName: "updateProgressBar"
                Layout.fillWidth: true
                indeterminate: panel.installing
                from: 0
                to: 1
                value: panel.total > 0 ? panel.received / panel.total : 0
                background: Rectangle {
                    implicitHeight: 6
                    radius: 3
                    color: "#1C252A"
                }
                contentItem: Item {
                    implicitHeight: 6
                    Rectangle {
                        visible: !bar.indeterminate
                        width: bar.visualPosition * parent.width
                        height: parent.height
                        radius: 3
                        color: Theme.accent
                    }
                    Rectangle {
                        id: runner
                        visible: bar.indeterminate
                        width: parent.width / 4
                        height: parent.height
                        radius: 3
                        color: Theme.accent
                        NumberAnimation on x {
                            running: bar.indeterminate && bar.visible
                            from: 0
                            to: bar.width - runner.width
                            duration: 1200
                            loops: Animation.Infinite
                        }
                    }
                }
            }
            Text {
                horizontalAlignment: Text.AlignLeft
                textFormat: Text.PlainText
                objectName: "updateProgressText"
                visible: panel.downloading
                text: panel.progressText
                color: Theme.secondary
                font.pixelSize: 12
            }
        }

        Notice {
            objectName: "unsupportedNotice"
            Layout.fillWidth: true
            visible: panel.flag("initialized") && !panel.flag("supported")
            text: panel.updateError("unsupported")
        }
        Text {
            textFormat: Text.PlainText
            objectName: "upToDate"
            Layout.fillWidth: true
            visible: panel.flag("checked") && !panel.offered && panel.failure.length === 0
            text: panel.tr("У вас последняя версия.")
            color: Theme.accent
            font.pixelSize: 13
            horizontalAlignment: Text.AlignLeft
        }
        Notice {
            objectName: "updateFailure"
            Layout.fillWidth: true
            visible: panel.failure.length > 0
            warning: true
            text: panel.failure.length > 0 ? panel.updateError(panel.failure) : ""
        }

        Flow {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 10
            ActionButton {
                objectName: "installButton"
                visible: panel.offered && panel.downloaded
                enabled: !panel.buttonsBusy
                primary: true
                text: panel.tr("Установить и перезапустить")
                onClicked: panel.confirmUpdate()
            }
            ActionButton {
                objectName: "downloadButton"
                visible: panel.offered && !panel.downloaded
                enabled: !panel.buttonsBusy
                primary: true
                text: panel.tr("Скачать обновление")
                onClicked: panel.updates.requestDownload()
            }
            ActionButton {
                objectName: "pauseButton"
                visible: panel.downloading
                text: panel.tr("Приостановить загрузку")
                onClicked: panel.updates.requestCancel()
            }
            ActionButton {
                objectName: "checkButton"
                enabled: !panel.buttonsBusy
                text: panel.tr("Проверить обновления")
                onClicked: panel.updates.requestCheck()
            }
        }
    }
}
