/*
 * Keeps the state behind two editing screens, one for a list of direct sites and one for a
 * subscription link, and runs their changes as coroutines on the application controller. Each run
 * passes a guard, raises its busy or loading flag, clears the old error and awaits the controller.
 * Afterwards it stores the outcome and signals the state change before the success signal. The
 * controller is held by a guarded pointer, which turns null when that object is destroyed.
 */
#include "ui/view/editor_states.h"

#include "app/controller/app_controller.h"
#include "common/errors.h"
#include "routing/policy/direct_sites.h"
#include "ui/view/controller_calls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>

namespace quorvel::ui {

// ---- direct sites editor ----------------------------------------------------

DirectSitesEditorState::DirectSitesEditorState(QObject* parent) : QObject(parent) {}

QObject* DirectSitesEditorState::app() const { return app_.data(); }

void DirectSitesEditorState::setApp(QObject* app) {
    auto* controller = qobject_cast<AppController*>(app);
    // An object of another type casts to null and so clears the controller. Setting the same one
    // again stays silent.
    if (controller == app_) return;
    app_ = controller;
    emit appChanged();
}

// Locking stops new changes only; one already running goes on to its end.
void DirectSitesEditorState::setLocked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    emit stateChanged();
}

QString DirectSitesEditorState::duplicateMessage() { return QStringLiteral("Этот адрес уже есть в списке."); }

// The returned task is dropped, but the coroutine runs on. It takes its text by value, so the
// caller's string need not outlive this call.
void DirectSitesEditorState::add(const QString& text) { run(Change::add, text); }

void DirectSitesEditorState::remove(const QString& site) { run(Change::remove, site); }

QString DirectSitesEditorState::displayName(const QString& site) {
    // Only names with an ACE label; addresses and plain names stay as they are.
    if (!site.contains(QLatin1String("xn--"), Qt::CaseInsensitive)) return site;
    const QString unicode = QUrl::fromAce(site.toLatin1());
    return unicode.isEmpty() ? site : unicode;
}

QCoro::Task<void> DirectSitesEditorState::addNow(QString text) { co_await run(Change::add, text); }

QCoro::Task<void> DirectSitesEditorState::removeNow(QString site) { co_await run(Change::remove, site); }

// The shared path of all adds and removes. When busy, locked or without a controller it ends at
// once, with no error and no signal, so a waiting caller can't tell this from a finished change.
QCoro::Task<void> DirectSitesEditorState::run(Change change, QString value) {
    QPointer<AppController> controller = app_;
    if (busy_ || locked_ || !controller) co_return;
    // This object may be destroyed while the controller works; only the guarded pointer can tell
    // after the await.
    QPointer<DirectSitesEditorState> self(this);
    // Set before the first await, so that a second call made meanwhile is turned away.
    busy_ = true;
    error_.clear();
    emit stateChanged();

    QString failure;
    bool wasAdded = false;
    try {
        if (change == Change::add) {
            wasAdded = co_await calls::addDirectSite(controller.data(), value);
            // A refused add raises nothing; the false answer is turned into an error text here.
            if (!wasAdded) failure = duplicateMessage();
        } else {
            co_await calls::removeDirectSite(controller.data(), value);
        }
    } catch (const FormatError& e) {
        failure = e.message();
    } catch (const StateError& e) {
        failure = e.message();
    } catch (...) {
        failure = directSitesSaveMessage();
    }
    // The editor may have left the screen meanwhile: then nothing changes.
    if (!self) co_return;
    busy_ = false;
    error_ = failure;
    emit stateChanged();
    // Sent last, so that its handlers already see the editor idle and the error cleared.
    if (wasAdded) emit added();
}

// ---- subscription dialog ----------------------------------------------------

SubscriptionDialogState::SubscriptionDialogState(QObject* parent) : QObject(parent) {}

QObject* SubscriptionDialogState::app() const { return app_.data(); }

void SubscriptionDialogState::setApp(QObject* app) {
    auto* controller = qobject_cast<AppController*>(app);
    if (controller == app_) return;
    app_ = controller;
    emit appChanged();
}

// Announced through appChanged alone, so a binding rereads the link when the controller is
// replaced.
QString SubscriptionDialogState::initialLink() const { return app_ ? app_->urlText() : QString(); }

void SubscriptionDialogState::setHidden(bool hidden) {
    if (hidden == hidden_) return;
    hidden_ = hidden;
    emit stateChanged();
}

QString SubscriptionDialogState::failureMessage() { return QStringLiteral("Не удалось добавить подписку."); }

QString SubscriptionDialogState::clipboardText() const {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

void SubscriptionDialogState::submit(const QString& link) { submitNow(link); }

// Follows the same guard and lifetime pattern as the sites editor, but shows only a FormatError's
// own message; any other exception gives the general failure text. The hidden flag plays no part
// here.
QCoro::Task<void> SubscriptionDialogState::submitNow(QString link) {
    QPointer<AppController> controller = app_;
    if (loading_ || !controller) co_return;
    QPointer<SubscriptionDialogState> self(this);
    loading_ = true;
    error_.clear();
    emit stateChanged();

    QString failure;
    try {
        co_await calls::importUrl(controller.data(), link);
    } catch (const FormatError& e) {
        failure = e.message();
    } catch (...) {
        failure = failureMessage();
    }
    if (!self) co_return;
    loading_ = false;
    error_ = failure;
    emit stateChanged();
    // The text stays empty when the import raises nothing, and that is what counts as success.
    if (failure.isEmpty()) emit succeeded();
}

}  // namespace quorvel::ui
