/*
 * Connects a desktop tray with the application behind a channel. Status maps that reach handleCall
 * are applied to one TrayState, from which the icon, the menu texts and the popup are refreshed;
 * menu choices and window closing travel back over the channel, with the replies dropped. The
 * traffic popup opens after `initialize` has set attached_, either following the cursor or pinned
 * by a click, and pinned_ tells the two apart. Quitting sends a request first and starts a
 * fallback timer; the answer and the timer both lead to endLoop, which acts once.
 */
#include "runner/tray_controller.h"

#include "common/errors.h"
#include "common/timing.h"
#include "runner/tray_drawing.h"

#include <utility>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

namespace quorvel::runner {

namespace {
// This kind refuses the focus, so moving the mouse over the icon does not take the keyboard from
// the program in use.
constexpr Qt::WindowFlags kHoverPopupFlags =
    Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
// Qt::Popup receives mouse presses outside its own area, which mousePressEvent relies on to close.
constexpr Qt::WindowFlags kPinnedPopupFlags = Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
// A click on the icon within this time after the pinned popup closed on
// that click's press does not open it again.
constexpr qint64 kReopenGuardMs = 400;
}  // namespace

// The popup keeps the pointer and reads the state at each paint, so the state must outlive it. The
// controller passes its own member and deletes the popup in its destructor.
TrafficPopup::TrafficPopup(const TrayState* state) : QWidget(nullptr, kHoverPopupFlags), state_(state) {
    setObjectName(QStringLiteral("QuorvelTrafficPopup"));
    setWindowTitle(QStringLiteral("Quorvel — traffic"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt may skip clearing the background because paintTrafficPopup first fills its whole area
    // with an opaque colour. Painting that left gaps would show stale pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    resize(kPopupWidth, kPopupHeight);
}

void TrafficPopup::paintEvent(QPaintEvent*) {
    // Widgets paint off-screen and are copied to the screen in one step.
    QPainter p(this);
    // The painting code uses fixed logical coordinates. With a logical width of 330, a popup 495
    // wide scales by 1.5, so a text at x 16 appears at 24.
    p.scale(width() / double(kPopupWidth), height() / double(kPopupHeight));
    paintTrafficPopup(p, *state_);
}

// The two ways to close differ for the controller. A press inside emits clicked(), and hidePopup
// clears pinned_ before hiding; a press outside closes the widget directly, so pinned_ is still
// set when hidden() arrives.
void TrafficPopup::mousePressEvent(QMouseEvent* event) {
    // A pinned popup gets the presses outside it too (they close it).
    if (windowType() == Qt::Popup && !rect().contains(event->position().toPoint())) {
        event->accept();
        close();
        return;
    }
    event->accept();
    emit clicked();
}

// Escape takes the same path as a click inside, so it does not start the reopen guard.
void TrafficPopup::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        emit clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TrafficPopup::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}

// Leaves the popup hidden when the kind changes; the caller shows it again through placePopup.
// When the kind stays the same, a visible popup is left alone. The activation attribute and focus
// policy have to change together with the flags, or a pinned popup would not get the keyboard.
void TrafficPopup::setPinned(bool pinned) {
    const Qt::WindowFlags flags = pinned ? kPinnedPopupFlags : kHoverPopupFlags;
    if (windowFlags() == flags) return;
    if (isVisible()) hide();
    setWindowFlags(flags);
    setAttribute(Qt::WA_ShowWithoutActivating, !pinned);
    setFocusPolicy(pinned ? Qt::StrongFocus : Qt::NoFocus);
}

// The channel and both stores are borrowed and may be null. The popup is created here, not with
// the tray icon, so a status call can refresh it even when there is no tray.
TrayController::TrayController(DesktopChannel* channel, DesktopSettingsStore* settings, AutostartStore* autostart,
                               QObject* parent)
    : QObject(parent), channel_(channel), settings_(settings), autostart_(autostart) {
    popup_ = new TrafficPopup(&state_);
    connect(popup_, &TrafficPopup::clicked, this, &TrayController::hidePopup);
    // A pinned popup that closed itself (a click outside it) is no longer
    // pinned.
    connect(popup_, &TrafficPopup::hidden, this, [this] {
        // hidePopup clears pinned_ before it hides, so a flag still set here means the popup
        // closed by itself. That moment starts the guard read by togglePinnedPopup.
        if (!pinned_) return;
        pinned_ = false;
        pinnedClosed_.start();
    });
    hoverTimer_.setInterval(timing().popupHover);
    connect(&hoverTimer_, &QTimer::timeout, this, &TrayController::hoverCheck);
    quitTimer_.setSingleShot(true);
    connect(&quitTimer_, &QTimer::timeout, this, &TrayController::endLoop);
    if (channel_) {
        channel_->setMethodCallHandler(
            [this](QString method, QVariant argument) { return handleCall(std::move(method), std::move(argument)); });
    }
    // exit(), not quit(): quit() would first try to close the windows, which
    // this controller refuses.
    endLoop_ = []() { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); };
    // exec() runs an event loop of its own, so timers and queued events are still handled while
    // the question is open. Anything but the quit button, Escape included, counts as no.
    confirmQuit_ = [](const TrayState& state) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Quorvel"), state.quitQuestion);
        QPushButton* quit = box.addButton(state.quitConfirmLabel, QMessageBox::AcceptRole);
        box.addButton(state.cancelLabel, QMessageBox::RejectRole);
        box.setDefaultButton(quit);
        box.exec();
        return box.clickedButton() == quit;
    };
    openLoginSettings_ = []() {};

    // When the tray host of the X11 desktop goes away or comes back, Qt adds
    // its icon again by itself; the controller then checks the result.
    if (QObject* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface())) {
        // The signal is looked up by name at run time, since platforms without an X11 tray do not
        // offer it. The string form of connect needs no declaration of the sender's class, but its
        // target must be a declared slot.
        if (native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
            connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(trayHostChangedLater()));
        }
    }
}

// The channel handler and the event filter refer to this object, so they are detached before
// anything is deleted. The icon goes before the menu it uses, and the popup goes while state_,
// which it reads, still exists. The menu and popup have no parent and need the explicit delete.
TrayController::~TrayController() {
    hoverTimer_.stop();
    quitTimer_.stop();
    if (channel_) channel_->setMethodCallHandler({});
    if (mainWindow_) mainWindow_->removeEventFilter(this);
    delete trayIcon_;
    delete menu_;
    delete popup_;
}

// Moves the close filter from the old window to the new one; null just detaches it.
void TrayController::setMainWindow(QWindow* window) {
    if (mainWindow_) mainWindow_->removeEventFilter(this);
    mainWindow_ = window;
    if (mainWindow_) mainWindow_->installEventFilter(this);
}

// May be called again after the tray host changed: the menu, icon and connections are made once,
// and later calls show the existing icon again.
bool TrayController::addTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        trayPresent_ = false;
        return false;
    }
    if (!trayIcon_) {
        menu_ = new QMenu;
        openAction_ = menu_->addAction(state_.openLabel);
        connectAction_ = menu_->addAction(state_.connectLabel);
        trafficAction_ = menu_->addAction(state_.trafficLabel);
        // Before the application attaches, showPinnedPopup ignores the request, so the item is
        // disabled. `initialize` enables it if the menu was built earlier; together they cover
        // both orders.
        trafficAction_->setEnabled(attached_);
        menu_->addSeparator();
        quitAction_ = menu_->addAction(state_.quitLabel);
        connect(openAction_, &QAction::triggered, this, &TrayController::showMainWindow);
        connect(connectAction_, &QAction::triggered, this, &TrayController::sendToggle);
        connect(trafficAction_, &QAction::triggered, this, &TrayController::showPinnedPopup);
        connect(quitAction_, &QAction::triggered, this, &TrayController::quitAsked);
        connect(menu_, &QMenu::aboutToShow, this, &TrayController::hidePopup);

        trayIcon_ = new QSystemTrayIcon(this);
        trayIcon_->setIcon(QIcon(QPixmap::fromImage(drawStatusIcon(state_.phase))));
        trayIcon_->setToolTip(QStringLiteral("Quorvel — not connected"));
        trayIcon_->setContextMenu(menu_);
        connect(trayIcon_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
        connect(trayIcon_, &QSystemTrayIcon::messageClicked, this, &TrayController::noticeClicked);
    }
    trayIcon_->show();
    trayPresent_ = true;
    // Forgetting the drawn phase makes redrawIcon set the picture again although the phase may be
    // unchanged. trayPresent_ must already be true, or redrawIcon returns at once.
    iconPhase_.reset();
    redrawIcon();
    // Looked up after show(), when Qt has its icon widget in place, and again on later calls
    // because that widget may be a new one.
    watchTrayWidget();
    return true;
}

// The reason is passed as int because the header only forward-declares QSystemTrayIcon and cannot
// name its nested enum.
void TrayController::activated(int reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        // Without hover the click is the only way to the popup; the main
        // window stays a double click (or the middle button) away.
        if (hoverAvailable()) showMainWindow();
        else togglePinnedPopup();
        break;
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
        showMainWindow();
        break;
    default:
        break;
    }
}

void TrayController::watchTrayWidget() {
    // On X11 the icon is a small widget of its own; hovering it opens the
    // popup.
    if (trayWidget_) trayWidget_->removeEventFilter(this);
    // Cleared before the search so that hoverAvailable() answers false when no widget is found; a
    // click on the icon then opens the pinned popup.
    trayWidget_ = nullptr;
    // The widget's class is private to Qt, so it is recognised by its object name or class name.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("QSystemTrayIconSys") ||
            qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) {
            trayWidget_ = w;
            w->installEventFilter(this);
            break;
        }
    }
}

void TrayController::trayHostChanged() {
    trayPresent_ = false;
    // Without an icon, a window hidden into the tray could not be brought back by the user, so it
    // is shown here.
    if (!addTrayIcon()) {
        hidePopup();
        showMainWindow();
    }
    // Sent last, so that `trayAvailable` in the map holds the new result.
    sendIgnoringReply(this, channel_, QStringLiteral("settingsChanged"), settingsMap());
}

void TrayController::trayHostChangedLater() {
    // After Qt's own handling of the same notification.
    QTimer::singleShot(0, this, &TrayController::trayHostChanged);
}

// A missing settings store reports both window options as true, the same choice requestClose
// makes; a missing autostart store reports startup as false.
QVariantMap TrayController::settingsMap() const {
    return {
        {QStringLiteral("startup"), autostart_ && autostart_->enabled()},
        {QStringLiteral("startMinimized"), !settings_ || settings_->read(kStartMinimized, true)},
        {QStringLiteral("closeToTray"), !settings_ || settings_->read(kCloseToTray, true)},
        {QStringLiteral("trayAvailable"), trayPresent_},
        {QStringLiteral("pendingApproval"), false},
    };
}

// The parameters are taken by value because they must live in the coroutine's frame while it
// waits. A name that matches no branch ends in NotImplementedError.
QCoro::Task<QVariant> TrayController::handleCall(QString method, QVariant argument) {
    if (method == QLatin1String("initialize")) {
        attached_ = true;
        if (trafficAction_) trafficAction_->setEnabled(true);
        co_return settingsMap();
    }
    if (method == QLatin1String("status")) {
        // Must come first: the icon and the menu read the new phase and texts from state_ in the
        // next lines, and the popup reads them when it repaints.
        state_.apply(argument);
        redrawIcon();
        updateMenu();
        popup_->update();
        co_return QVariant();
    }
    if (method == QLatin1String("configure")) {
        const QVariant reply = co_await configure(argument);
        co_return reply;
    }
    if (method == QLatin1String("loginSettings")) {
        if (openLoginSettings_) openLoginSettings_();
        co_return QVariant();
    }
    if (method == QLatin1String("notice")) co_return showNotice(argument);
    if (method == QLatin1String("show")) {
        showMainWindow();
        co_return QVariant();
    }
    if (method == QLatin1String("quit")) {
        // Answered first; the loop ends from the event queue.
        QTimer::singleShot(0, this, &TrayController::endLoop);
        co_return QVariant();
    }
    // Every other name, the keychain methods included.
    throw NotImplementedError(method);
}

bool TrayController::showNotice(const QVariant& argument) {
    if (!trayPresent_ || !trayIcon_ || argument.typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap map = argument.toMap();
    const QString title = map.value(QStringLiteral("title")).toString();
    const QString text = map.value(QStringLiteral("text")).toString();
    // One of the two texts is enough. A refused notice returns before noticeAction_ is touched, so
    // the action of the message shown earlier stays; an accepted one without an action clears it.
    if (title.isEmpty() && text.isEmpty()) return false;
    // A click on the message belongs to the last one shown.
    noticeAction_ = map.value(QStringLiteral("action")).toString();
    trayIcon_->showMessage(title, text, QSystemTrayIcon::Information);
    return true;
}

void TrayController::noticeClicked() {
    showMainWindow();
    // Taking the action out means a second click brings the window forward but does not send the
    // action again.
    const QString action = std::exchange(noticeAction_, QString());
    if (!action.isEmpty())
        sendIgnoringReply(this, channel_, QStringLiteral("noticeClicked"), QVariantMap{{QStringLiteral("action"), action}});
}

// Autostart is changed first, and a failure there throws before either window option is written.
// On success the reply is the map read back from the stores.
QCoro::Task<QVariant> TrayController::configure(QVariant argument) {
    const QVariantMap map = argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap();
    const auto boolOr = [&map](const QString& key, bool fallback) {
        // The type is checked strictly: a number 1 or a text "true" counts as absent and yields
        // the fallback.
        const QVariant v = map.value(key);
        return v.typeId() == QMetaType::Bool ? v.toBool() : fallback;
    };
    const bool current = autostart_ && autostart_->enabled();
    const bool desired = boolOr(QStringLiteral("startup"), current);
    // The store is called just for a real change. Without a store the current value is false, so
    // asking for false passes and asking for true fails.
    if (desired != current && (!autostart_ || !autostart_->setEnabled(desired))) {
        throw PlatformError(QStringLiteral("startup"), QStringLiteral("Не удалось изменить автозапуск"));  // l10n-ignore: runner's error code text
    }
    // Both options are written even when the first write fails, and the results are judged
    // together afterwards. An absent key is written as true.
    const bool minimizedOk = settings_ && settings_->write(kStartMinimized, boolOr(kStartMinimized, true));
    const bool trayOk = settings_ && settings_->write(kCloseToTray, boolOr(kCloseToTray, true));
    if (!minimizedOk || !trayOk) {
        throw PlatformError(QStringLiteral("settings"), QStringLiteral("Не удалось сохранить настройки"));  // l10n-ignore: runner's error code text
    }
    co_return settingsMap();
}

void TrayController::redrawIcon() {
    if (!trayPresent_ || !trayIcon_) return;
    // Each change travels to the tray host (a StatusNotifierItem signal and
    // the host reading the picture again): a status a second while
    // connected changes the picture only with the phase and the text only
    // with the rates.
    if (!iconPhase_ || *iconPhase_ != state_.phase) {
        const QImage image = drawStatusIcon(state_.phase);
        if (!image.isNull()) {  // else the tray keeps its previous icon
            trayIcon_->setIcon(QIcon(QPixmap::fromImage(image)));
            // Recorded after a picture was really set, so a failed drawing is tried again on the
            // next status.
            iconPhase_ = state_.phase;
        }
    }
    const QString tooltip = tooltipText(state_);
    if (tooltip != trayIcon_->toolTip()) trayIcon_->setToolTip(tooltip);
}

void TrayController::updateMenu() {
    // No tray icon has been built yet; addTrayIcon will take the current texts from state_. The
    // four actions are created along with the menu, so this one check covers them.
    if (!menu_) return;
    openAction_->setText(state_.openLabel);
    connectAction_->setText(state_.connectLabel);
    quitAction_->setText(state_.quitLabel);
    trafficAction_->setText(state_.trafficLabel);
}

void TrayController::showMainWindow() {
    hidePopup();
    if (!mainWindow_) return;
    // The states are a set of flags, hence the mask. showNormal() is needed to take the window out
    // of the minimized state.
    if (mainWindow_->windowStates() & Qt::WindowMinimized) mainWindow_->showNormal();
    else mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

void TrayController::showPopup() {
    if (!popup_ || !attached_) return;
    // Cleared before setPinned, which hides a popup of the other kind: with the flag still set,
    // that hide would count as a click outside and start the reopen guard.
    pinned_ = false;
    popup_->setPinned(false);
    placePopup(false);
    hoverTimer_.setInterval(timing().popupHover);
    hoverTimer_.start();
}

void TrayController::showPinnedPopup() {
    if (!popup_ || !attached_) return;
    // A running hover check would hide the pinned popup as soon as the cursor left it.
    hoverTimer_.stop();
    popup_->setPinned(true);
    // Set after setPinned, whose hiding of a hover popup must not look like a pinned one closing.
    // Activation and focus follow placePopup because they need a shown window.
    pinned_ = true;
    placePopup(true);
    popup_->activateWindow();
    popup_->setFocus(Qt::PopupFocusReason);
}

// With the popup open, pressing the icon closes it as a press outside, and the click then arrives
// here with the popup hidden. After 120 ms the guard of 400 ms keeps it closed; a click 900 ms
// later opens it. The clock is invalid until a pinned popup first closes by itself.
void TrayController::togglePinnedPopup() {
    if (popup_ && popup_->isVisible()) hidePopup();
    else if (!pinnedClosed_.isValid() || pinnedClosed_.elapsed() > kReopenGuardMs) showPinnedPopup();
}

// Anchors the popup to the icon when the tray reports a usable rectangle, otherwise to the cursor.
// The work area comes from the screen under the cursor, the scaling from the main window's screen.
// The geometry is set before show(), so the popup appears in its place.
void TrayController::placePopup(bool keepInWorkArea) {
    const QPoint cursor = QCursor::pos();
    std::optional<QRect> icon;
    if (trayIcon_) {
        const QRect g = trayIcon_->geometry();
        if (g.isValid() && !g.isEmpty()) icon = g;
    }
    QScreen* screen = QGuiApplication::screenAt(cursor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QScreen* windowScreen = mainWindow_ && mainWindow_->screen() ? mainWindow_->screen() : screen;
    const QRect workArea = screen->availableGeometry();
    QRect geometry = popupGeometry(cursor, icon, workArea, windowScreen->logicalDotsPerInch());
    if (keepInWorkArea) geometry = keepInside(geometry, workArea);
    popup_->setGeometry(geometry);
    popup_->show();
    popup_->raise();
}

// pinned_ has to be cleared before hide(), because the popup's hidden() signal is handled during
// that call.
void TrayController::hidePopup() {
    hoverTimer_.stop();
    pinned_ = false;
    if (popup_) popup_->hide();
}

// Runs on the hover timer while the hover popup is open. The popup stays while the cursor is over
// it or the icon; a tick that finds it over neither hides the popup, which also stops the timer.
void TrayController::hoverCheck() {
    const QPoint cursor = QCursor::pos();
    bool inIcon = false;
    if (trayIcon_) {
        const QRect g = trayIcon_->geometry();
        inIcon = g.isValid() && g.contains(cursor);
    }
    const bool inPopup = popup_ && popup_->isVisible() && popup_->frameGeometry().contains(cursor);
    if (!inIcon && !inPopup) hidePopup();
}

// Hiding needs an attached application and a tray icon, since the icon is the way back to the
// window. Otherwise, or with close-to-tray switched off, closing means quitting.
void TrayController::requestClose() {
    if (attached_ && trayPresent_) {
        if (!settings_ || settings_->read(kCloseToTray, true)) {
            hidePopup();
            if (mainWindow_) mainWindow_->hide();
            return;
        }
    }
    quitAsked();
}

// Phases other than these two quit without a question, as does an empty confirm function. A no
// leaves everything as it was.
void TrayController::quitAsked() {
    const bool tunnel = state_.phase == QLatin1String("connected") || state_.phase == QLatin1String("connecting");
    if (tunnel && confirmQuit_ && !confirmQuit_(state_)) return;
    quitPath();
}

void TrayController::quitPath() {
    sendIgnoringReply(this, channel_, QStringLiteral("quit"), QVariant());
    // A repeated request is sent again but does not restart the timer, so the fallback time counts
    // from the first one.
    if (!quitTimer_.isActive()) {
        quitTimer_.setInterval(timing().quitFallback);
        quitTimer_.start();
    }
}

void TrayController::sendToggle() { sendIgnoringReply(this, channel_, QStringLiteral("toggle"), QVariant()); }

// The `quit` call and the fallback timer can both arrive here; ended_ lets the first one through.
// It also makes eventFilter stop holding back close events.
void TrayController::endLoop() {
    quitTimer_.stop();
    hoverTimer_.stop();
    if (ended_) return;
    ended_ = true;
    emit ending();
    if (endLoop_) endLoop_();
}

// Static, and touching no member after the wait, so the controller may be destroyed while a reply
// is pending. The guard is checked before sending.
QCoro::Task<void> TrayController::sendIgnoringReply(QPointer<QObject> guard, DesktopChannel* channel, QString method,
                                                    QVariant argument) {
    if (!guard || !channel) co_return;
    try {
        co_await channel->invokeMethod(method, argument);
    } catch (...) {
        // The runner ignores the replies to what it sends.
    }
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mainWindow_ && event->type() == QEvent::Close && !ended_) {
        // The window is never closed directly: hide into the tray or quit.
        event->ignore();
        requestClose();
        return true;
    }
    if (watched == trayWidget_) {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::MouseMove:
        case QEvent::HoverMove:
            // The visibility check matters for a pinned popup: without it, a mouse move over the
            // icon would turn it into the hover kind.
            if (attached_ && !popup_->isVisible()) showPopup();
            break;
        case QEvent::ToolTip:
            // Once attached the popup takes the tooltip's place.
            if (attached_) return true;
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace quorvel::runner
