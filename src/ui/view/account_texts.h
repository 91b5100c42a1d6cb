#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quorvel::ui {

// The account's state as the screens read it.
struct AccessFacts {
    bool signedIn = false;
    bool accessDisabled = false;
    bool lifetime = false;
    bool trialActive = false;
    bool active = false;
    bool trialPending = false;
    qint64 remaining = 0;  // seconds
};

// The access label of the account page and the summary panel (source text).
QString accessLabel(const AccessFacts& facts);
// The remaining time as whole days, hours within the day and minutes within
// the hour, for the text "{0} дн. {1} ч. {2} мин.".
QVariantList accessTimeArgs(qint64 remainingSeconds);
// The summary panel's second line: a source text and its arguments (the
// remaining time, already translated, is the one argument of "Осталось: ").
struct Subtitle {
    QString source;
    bool withTime = false;
};
Subtitle summarySubtitle(const AccessFacts& facts);

// The account rules and the clipboard for QML. The facts are a map with the
// account controller's property names (signedIn, accessDisabled, lifetime,
// trialActive, active, trialPending, remaining); the screens build it in
// their bindings so that every change of those properties redraws them.
class AccountTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    using QObject::QObject;

    Q_INVOKABLE QString accessLabel(const QVariantMap& facts) const;
    Q_INVOKABLE QVariantList accessTimeArgs(double remainingSeconds) const;
    // The summary subtitle: "" for the remaining-time form (the caller joins
    // "Осталось", ": " and the time), else its source text.
    Q_INVOKABLE QString summarySubtitle(const QVariantMap& facts) const;
    // Puts the text on the clipboard; false when the clipboard refuses it.
    Q_INVOKABLE bool copy(const QString& text) const;

    static AccessFacts factsOf(const QVariantMap& facts);
};

}  // namespace quorvel::ui
