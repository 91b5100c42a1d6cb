/*
 * Keeps the desktop runner in step with the application controller over a method channel and
 * carries the runner's requests back. Nothing is reported until initialize() has succeeded and set
 * ready_; from then on both controller changes and the timer lead to sendStatus() and
 * sendNotices(), each with its own in-flight flag. Settings maps from the runner all pass through
 * storeSettings(), so the stored values are what the runner last reported. Coroutines that touch
 * members after an await hold a QPointer to this object and test it first, because the object may
 * be destroyed while they are suspended.
 */
#include "desktop/desktop_integration.h"

#include "app/controller/app_controller.h"
#include "common/errors.h"
#include "common/timing.h"
#include "l10n/app_strings.h"

namespace quorvel {

namespace {

const QString kUnavailable = QStringLiteral("Интеграция с системой недоступна в этой сборке.");
const QString kTrayFailed = QStringLiteral("Не удалось настроить значок в трее. Основное окно остаётся доступным.");
const QString kConfigureFailed =
    QStringLiteral("Система не разрешила изменить автозапуск. Проверьте разрешения и расположение приложения.");

// Boxes the samples as QVariants, the form that both the status map and the list properties carry.
QVariantList toVariantList(const QList<double>& values) {
    QVariantList list;
    list.reserve(values.size());
    for (double v : values) list.append(v);
    return list;
}

}  // namespace

DesktopIntegration::DesktopIntegration(AppController* controller, DesktopChannel* channel, QObject* parent)
    : QObject(parent), controller_(controller), channel_(channel) {
    // Only sets the interval; the timer starts in initialize(), which reads the setting again so
    // that a value changed in between counts.
    timer_.setInterval(timing().desktopStatus);
    connect(&timer_, &QTimer::timeout, this, &DesktopIntegration::tick);
    quitLinger_.setSingleShot(true);
    // The command is looked up when the timer fires, so commands set after construction are the
    // ones used.
    connect(&quitLinger_, &QTimer::timeout, this, [this] {
        if (commands_.afterQuit) commands_.afterQuit();
    });
}

// The installed handler captures a bare this, so it has to be removed before the object goes. The
// channel must therefore outlive this object.
DesktopIntegration::~DesktopIntegration() {
    if (channel_) channel_->setMethodCallHandler({});
}

bool DesktopIntegration::supported() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || defined(Q_OS_LINUX)
    return true;
#else
    return false;
#endif
}

QCoro::Task<void> DesktopIntegration::initialize() {
    // A second call during or after a successful run does nothing. After a failure ready_ is still
    // false and initializing_ is cleared again, so the call can be repeated.
    if (!supported() || initializing_ || ready_) co_return;
    initializing_ = true;
    QPointer<DesktopIntegration> self(this);
    // Installed before the first request, so that a call the runner makes while its reply is still
    // awaited already finds the handler.
    if (channel_) {
        channel_->setMethodCallHandler(
            [this](QString method, QVariant argument) { return handleCall(std::move(method), std::move(argument)); });
    }

    // The failure is only noted in a local here and moved to error_ after the check that this
    // object still exists.
    std::optional<QString> failure;
    QVariant reply;
    try {
        // A missing channel takes the same path as a runner without a handler and ends in
        // kUnavailable; other errors are reported as a tray failure.
        if (!channel_) throw NotImplementedError(QStringLiteral("initialize"));
        reply = co_await channel_->invokeMethod(QStringLiteral("initialize"));
    } catch (const NotImplementedError&) {
        failure = kUnavailable;
    } catch (...) {
        failure = kTrayFailed;
    }
    if (!self) co_return;
    initializing_ = false;

    if (failure) {
        error_ = failure;
        emit changed();
        co_return;
    }
    storeSettings(reply);
    // Must be set before the first sendStatus(), which drops its request while ready_ is false.
    ready_ = true;
    // Reached once at most, since ready_ blocks another run; otherwise each change would be
    // reported several times. The two tasks are not awaited and run on their own.
    if (controller_) {
        connect(controller_, &AppController::changed, this, [this]() {
            sendStatus();
            sendNotices();
        });
    }
    co_await sendStatus();
    if (!self) co_return;
    sendNotices();
    timer_.setInterval(timing().desktopStatus);
    timer_.start();
    emit changed();
}

// Treats a map as the complete settings: a key that is absent or not a bool falls back to its
// default instead of keeping the stored value. For example, a map with only "startup" = true gives
// startup true, trayAvailable and pendingApproval false, startMinimized and closeToTray true.
void DesktopIntegration::storeSettings(const QVariant& reply) {
    if (reply.typeId() != QMetaType::QVariantMap) return;  // a missing reply changes nothing
    const QVariantMap map = reply.toMap();
    // The type is checked because QVariant::toBool() would also accept values such as the number 1
    // or the text "true".
    const auto isTrue = [&map](const char* key) {
        const QVariant v = map.value(QLatin1String(key));
        return v.typeId() == QMetaType::Bool && v.toBool();
    };
    const auto isFalse = [&map](const char* key) {
        const QVariant v = map.value(QLatin1String(key));
        return v.typeId() == QMetaType::Bool && !v.toBool();
    };
    trayAvailable_ = isTrue("trayAvailable");
    startup_ = isTrue("startup");
    // These two are on by default, so only an explicit false turns them off.
    startMinimized_ = !isFalse("startMinimized");
    closeToTray_ = !isFalse("closeToTray");
    pendingApproval_ = isTrue("pendingApproval");
}

// Only busy can change the outcome for a disconnected phase: disconnected with busy set gives
// "connecting", while connected with busy set stays "connected".
QString DesktopIntegration::reportedPhase(VpnPhase phase, bool busy) {
    const bool inProgress = phase == VpnPhase::connecting || phase == VpnPhase::disconnecting || busy;
    if (inProgress && phase == VpnPhase::disconnected) return QStringLiteral("connecting");
    return vpnPhaseName(phase);
}

// Without a controller the defaults of StatusInput stand: disconnected, idle, no traffic, English
// and no server.
DesktopIntegration::StatusInput DesktopIntegration::statusInput() const {
    StatusInput input;
    if (!controller_) return input;
    input.phase = controller_->update().phase;
    input.busy = controller_->busy();
    input.download = controller_->update().download;
    input.upload = controller_->update().upload;
    input.language = controller_->language();
    if (const std::optional<ServerProfile> selected = controller_->selected()) {
        input.server = selected->name();
        input.protocol = selected->protocol();
    }
    return input;
}

QVariantMap DesktopIntegration::statusMap() const { return buildStatus(statusInput(), downloadHistory_, uploadHistory_); }

// Depends on its arguments alone. All labels are translated anew for each status, so a change of
// language reaches the runner with the next send.
QVariantMap DesktopIntegration::buildStatus(const StatusInput& input, const QList<double>& downloadHistory,
                                            const QList<double>& uploadHistory) {
    // Translated here with the controller's language, not a screen's.
    const AppStrings strings(input.language);
    const QString phase = reportedPhase(input.phase, input.busy);
    // Taken from the real phase, whereas the labels below mostly follow the reported one. With
    // disconnected and busy, phase is "connecting", connected is false, busy is true and the menu
    // offers to cancel the attempt.
    const bool connected = input.phase == VpnPhase::connected;
    const bool busy = input.phase == VpnPhase::connecting || input.phase == VpnPhase::disconnecting || input.busy;

    QString statusLabel;
    if (phase == QLatin1String("connected")) statusLabel = strings.t(QStringLiteral("Подключено"));
    else if (phase == QLatin1String("connecting")) statusLabel = strings.t(QStringLiteral("Подключаем…"));
    else if (phase == QLatin1String("disconnecting")) statusLabel = strings.t(QStringLiteral("Disconnecting…"));
    else if (phase == QLatin1String("failed")) statusLabel = strings.t(QStringLiteral("Connection error"));
    else statusLabel = strings.t(QStringLiteral("Не подключено"));

    // Disconnecting and failed both fall through to the offer to connect.
    QString connectLabel;
    if (connected) connectLabel = strings.t(QStringLiteral("Отключить VPN"));
    else if (phase == QLatin1String("connecting")) connectLabel = strings.t(QStringLiteral("Отменить подключение"));
    else connectLabel = strings.t(QStringLiteral("Подключить VPN"));

    // Rates are sent as 0 unless connected, so leftover numbers never show. Without a selected
    // server, a placeholder text takes the name's place and the protocol is empty.
    return {
        {QStringLiteral("statusLabel"), statusLabel},
        {QStringLiteral("openLabel"), strings.t(QStringLiteral("Open Quorvel"))},
        {QStringLiteral("quitLabel"), strings.t(QStringLiteral("Quit Quorvel"))},
        {QStringLiteral("connectLabel"), connectLabel},
        {QStringLiteral("historyLabel"), strings.t(QStringLiteral("Last minute · download / upload"))},
        {QStringLiteral("trafficLabel"), strings.t(QStringLiteral("Traffic…"))},
        // Asked before quitting ends a connection.
        {QStringLiteral("quitQuestion"), strings.t(QStringLiteral("VPN подключён. Выйти из Quorvel и отключить VPN?"))},
        {QStringLiteral("quitConfirmLabel"), strings.t(QStringLiteral("Выйти и отключить"))},
        {QStringLiteral("cancelLabel"), strings.t(QStringLiteral("Отмена"))},
        {QStringLiteral("phase"), phase},
        {QStringLiteral("busy"), busy},
        {QStringLiteral("server"), input.server ? *input.server : strings.t(QStringLiteral("Сервер не выбран"))},
        {QStringLiteral("protocol"), input.server ? input.protocol : QString()},
        {QStringLiteral("download"), static_cast<qlonglong>(connected ? input.download : 0)},
        {QStringLiteral("upload"), static_cast<qlonglong>(connected ? input.upload : 0)},
        {QStringLiteral("downloadHistory"), toVariantList(downloadHistory)},
        {QStringLiteral("uploadHistory"), toVariantList(uploadHistory)},
    };
}

// At most one status is on its way. A change that comes during a send is dropped, and the next
// tick, one second apart by default, carries the values of that moment.
QCoro::Task<void> DesktopIntegration::sendStatus() {
    if (sending_ || !ready_ || !channel_) co_return;
    const QVariantMap status = statusMap();
    sending_ = true;
    QPointer<DesktopIntegration> self(this);
    try {
        co_await channel_->invokeMethod(QStringLiteral("status"), status);
    } catch (...) {
        // The next change or tick sends fresh values.
    }
    // Reached after a failed send too; if the flag stayed set, later statuses would all be
    // dropped.
    if (self) sending_ = false;
}

// Removes the oldest sample and appends the newest, which keeps each history at kHistoryLength
// entries, oldest first. From 60 zeros, a rate of 500 leaves 59 zeros followed by 500. Seconds
// without a connection count as 0. The shift comes before the send, so the status already includes
// the new sample.
void DesktopIntegration::tick() {
    const bool connected = controller_ && controller_->update().phase == VpnPhase::connected;
    downloadHistory_.removeFirst();
    uploadHistory_.removeFirst();
    downloadHistory_.append(connected ? static_cast<double>(controller_->update().download) : 0.0);
    uploadHistory_.append(connected ? static_cast<double>(controller_->update().upload) : 0.0);
    emit historyChanged();
    sendStatus();
    // The end draws near with time alone, without any change.
    sendNotices();
}

QVariantMap DesktopIntegration::buildNotice(UsageNotice notice, const AppController& controller, bool offerPayment) {
    const AppStrings strings(controller.language());
    QString title;
    QString text;
    if (notice == UsageNotice::ending) {
        title = strings.t(QStringLiteral("Подписка скоро закончится"));
        // An unknown expiry is shown as 0 days.
        const qint64 days = controller.expiresAt() ? daysLeft(*controller.expiresAt(), now()) : 0;
        text = strings.t(QStringLiteral("Осталось дней: {0}"), {days});
    } else {
        title = strings.t(QStringLiteral("Трафик почти израсходован"));
        const SubscriptionUsage& usage = controller.usage();
        text = strings.t(QStringLiteral("Трафик: {0} из {1}"),
                         {strings.bytes(double(usage.used().value_or(0))), strings.bytes(double(usage.total.value_or(0)))});
    }
    // The hint in the text and the "payment" action hang on the same flag, so they appear
    // together. handleCall() looks for that action when a notice is clicked.
    if (offerPayment) text += QLatin1Char('\n') + strings.t(QStringLiteral("Нажмите, чтобы продлить доступ."));
    return {
        {QStringLiteral("title"), title},
        {QStringLiteral("text"), text},
        {QStringLiteral("action"), offerPayment ? QStringLiteral("payment") : QString()},
    };
}

QCoro::Task<void> DesktopIntegration::sendNotices() {
    if (sendingNotice_ || !ready_ || !trayAvailable_ || !channel_ || !controller_) co_return;
    sendingNotice_ = true;
    QPointer<DesktopIntegration> self(this);
    QPointer<AppController> controller(controller_);
    for (;;) {
        // Asked again in each round, since the list may change during the awaits. A notice must
        // leave this list once it is marked as shown, or it would be given again at once.
        const QList<UsageNotice> due = controller->dueNotices();
        if (due.isEmpty()) break;
        const UsageNotice notice = due.first();
        // Asked separately for each notice; without a check installed, no payment is offered.
        const bool payment = ownSubscription_ && ownSubscription_();
        bool shown = false;
        try {
            const QVariant reply = co_await channel_->invokeMethod(QStringLiteral("notice"), buildNotice(notice, *controller, payment));
            // Only a bool true counts as shown; an empty reply leaves the notice due.
            shown = reply.typeId() == QMetaType::Bool && reply.toBool();
        } catch (...) {
            // Tried again with the next tick.
        }
        if (!self || !controller) co_return;
        // Stops instead of trying again at once, which would loop without pause on a runner that
        // refuses the notice. The next tick or controller change retries.
        if (!shown) break;
        co_await controller->markNoticeShown(notice);
        if (!self || !controller) co_return;
    }
    sendingNotice_ = false;
}

// The runner gets all three settings each time, with omitted ones filled from the stored values.
// With startMinimized and closeToTray stored as true, configure(false) sends false, true, true.
// The members change only through the runner's reply, not through the request.
QCoro::Task<void> DesktopIntegration::configure(std::optional<bool> startup, std::optional<bool> startMinimized,
                                                std::optional<bool> closeToTray) {
    error_.reset();
    const QVariantMap argument{
        {QStringLiteral("startup"), startup.value_or(startup_)},
        {QStringLiteral("startMinimized"), startMinimized.value_or(startMinimized_)},
        {QStringLiteral("closeToTray"), closeToTray.value_or(closeToTray_)},
    };
    QPointer<DesktopIntegration> self(this);
    QVariant reply;
    bool failed = false;
    try {
        if (!channel_) throw NotImplementedError(QStringLiteral("configure"));
        reply = co_await channel_->invokeMethod(QStringLiteral("configure"), argument);
    } catch (...) {
        failed = true;
    }
    if (!self) co_return;
    // After a failure the stored settings stay as they were, and changed() makes the screens read
    // them again together with the error.
    if (failed) error_ = kConfigureFailed;
    else storeSettings(reply);
    emit changed();
}

QCoro::Task<void> DesktopIntegration::requestLoginSettings() {
    if (!channel_) co_return;
    try {
        co_await channel_->invokeMethod(QStringLiteral("loginSettings"));
    } catch (...) {
    }
}

// Errors reach the caller through the awaited task, the StateError included. This method itself
// runs neither disconnect nor beforeQuit; handleCall() does so when the runner sends "quit".
QCoro::Task<void> DesktopIntegration::requestQuit() {
    if (!ready_ || !channel_) throw StateError(QStringLiteral("Desktop shell unavailable"));
    co_await channel_->invokeMethod(QStringLiteral("quit"));
}

void DesktopIntegration::configure(const QVariantMap& changes) {
    const auto flag = [&changes](const char* key) -> std::optional<bool> {
        const QVariant v = changes.value(QLatin1String(key));
        if (v.typeId() == QMetaType::Bool) return v.toBool();
        return std::nullopt;
    };
    // The three optionals select the coroutine overload. Its task is not awaited, and the outcome
    // shows through changed().
    configure(flag("startup"), flag("startMinimized"), flag("closeToTray"));
}

void DesktopIntegration::openLoginSettings() { requestLoginSettings(); }

QVariantList DesktopIntegration::downloadHistoryList() const { return toVariantList(downloadHistory_); }
QVariantList DesktopIntegration::uploadHistoryList() const { return toVariantList(uploadHistory_); }

// The arguments are taken by value so that they live in the coroutine across its awaits. Each
// method, an unknown one included, is answered with an empty QVariant.
QCoro::Task<QVariant> DesktopIntegration::handleCall(QString method, QVariant argument) {
    QPointer<DesktopIntegration> self(this);
    if (method == QLatin1String("settingsChanged")) {
        storeSettings(argument);
        emit changed();
    } else if (method == QLatin1String("noticeClicked")) {
        const QVariantMap map = argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap();
        if (map.value(QStringLiteral("action")).toString() == QLatin1String("payment")) emit paymentRequested();
    } else if (method == QLatin1String("toggle")) {
        // An exception from toggle is passed on to whoever awaits this call, unlike those of the
        // quit steps below.
        if (commands_.toggle) co_await commands_.toggle();
    } else if (method == QLatin1String("quit")) {
        // Disconnect first, then let the runner end.
        const auto disconnect = commands_.disconnect;
        // Local copies keep the callables alive while their tasks are suspended, even if this
        // object is destroyed meanwhile.
        const auto beforeQuit = commands_.beforeQuit;
        // A failed disconnect must not hold up the quit, so its exception is swallowed and
        // beforeQuit still runs.
        if (disconnect) {
            try {
                co_await disconnect();
            } catch (...) {
            }
        }
        if (beforeQuit) {
            try {
                co_await beforeQuit();
            } catch (...) {
            }
        }
        // The steps above used only locals; from here on members are needed.
        if (!self) co_return QVariant();
        bool told = false;
        if (channel_) {
            try {
                co_await channel_->invokeMethod(QStringLiteral("quit"));
                told = true;
            } catch (...) {
            }
        }
        if (!self) co_return QVariant();
        // A runner that did not take the quit, or took it and still runs us,
        // leaves the application running: what was stopped for the quit (the
        // service client) must work again.
        if (told) {
            // By default the runner has 15 s to end the process before afterQuit runs. Another
            // "quit" within that time starts the count afresh.
            quitLinger_.start(timing().quitLinger);
        } else if (commands_.afterQuit) {
            // The runner was never told, so there is no end to wait for and the undo runs at once.
            commands_.afterQuit();
        }
    }
    co_return QVariant();
}

}  // namespace quorvel
