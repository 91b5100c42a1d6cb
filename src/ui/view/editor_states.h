#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace quorvel {
class AppController;
}

namespace quorvel::ui {

// The state of the direct-sites editor while it is on screen: a busy flag
// while an add or remove runs, and the error text of the last change (a
// source text). Every change runs through one guard: nothing happens while
// busy or locked.
class DirectSitesEditorState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool locked READ locked WRITE setLocked NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)

public:
    explicit DirectSitesEditorState(QObject* parent = nullptr);

    QObject* app() const;
    void setApp(QObject* app);
    bool locked() const { return locked_; }
    void setLocked(bool locked);
    bool busy() const { return busy_; }
    const QString& error() const { return error_; }
    bool enabled() const { return !locked_ && !busy_; }

    // Adds what the user typed; added() follows when the site was added (the
    // field is then cleared).
    Q_INVOKABLE void add(const QString& text);
    Q_INVOKABLE void remove(const QString& site);
    // How a stored site is shown: an internationalised domain in its
    // Unicode form ("пример.рф" for "xn--e1afmkfd.xn--p1ai"); anything else,
    // and a name that does not decode, as stored. The stored form stays
    // what add and remove work with.
    Q_INVOKABLE static QString displayName(const QString& site);

    // The same operations for callers that wait for the end.
    QCoro::Task<void> addNow(QString text);
    QCoro::Task<void> removeNow(QString site);

    static QString duplicateMessage();

signals:
    void appChanged();
    void stateChanged();
    void added();

private:
    enum class Change { add, remove };
    QCoro::Task<void> run(Change change, QString value);

    QPointer<AppController> app_;
    bool locked_ = false;
    bool busy_ = false;
    QString error_;
};

// The state of the subscription dialog while it is open: the link it starts
// with (the stored one), the loading and hidden flags and the error text (a
// source text).
class SubscriptionDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QString initialLink READ initialLink NOTIFY appChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool hidden READ hidden WRITE setHidden NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)

public:
    explicit SubscriptionDialogState(QObject* parent = nullptr);

    QObject* app() const;
    void setApp(QObject* app);
    QString initialLink() const;
    bool loading() const { return loading_; }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden);
    const QString& error() const { return error_; }

    // The clipboard's text; empty when it holds none.
    Q_INVOKABLE QString clipboardText() const;
    // Imports the link; succeeded() follows on success.
    Q_INVOKABLE void submit(const QString& link);
    QCoro::Task<void> submitNow(QString link);

    static QString failureMessage();

signals:
    void appChanged();
    void stateChanged();
    void succeeded();

private:
    QPointer<AppController> app_;
    bool loading_ = false;
    bool hidden_ = true;
    QString error_;
};

}  // namespace quorvel::ui
