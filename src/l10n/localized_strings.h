#pragma once

#include "l10n/app_strings.h"

#include <QObject>
#include <QString>
#include <QVariantList>

namespace quorvel {

// The interface texts as a Qt object for the screens. It holds one language
// (bind it to the application controller's language) and translates with `t`.
//
// QML use, with the object given to the engine as `strings`:
//   text: strings.t("Доступно серверов: {0}", [count]) + strings.emptyString
// A call of `t` inside a binding does not by itself re-evaluate when the
// language changes; adding `emptyString` (always "", notified on every change
// of the language) makes it do so.
// `LayoutMirroring.enabled: strings.rightToLeft` with
// `LayoutMirroring.childrenInherit: true` on the root lays Arabic out right to
// left; texts that must stay left to right (links, domains, addresses) set
// their own direction.
class LocalizedStrings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString languageName READ languageName NOTIFY languageChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)
    Q_PROPERTY(Qt::LayoutDirection layoutDirection READ layoutDirection NOTIFY languageChanged)
    Q_PROPERTY(QString emptyString READ emptyString NOTIFY languageChanged)
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)

public:
    explicit LocalizedStrings(QObject* parent = nullptr);
    LocalizedStrings(const QString& language, QObject* parent = nullptr);

    QString language() const { return strings_.language(); }
    // Takes one of the six codes; any other code is refused and the language
    // stays as it was (the controller only ever holds supported codes).
    void setLanguage(const QString& code);

    QString languageName() const;
    bool rightToLeft() const { return strings_.isRightToLeft(); }
    Qt::LayoutDirection layoutDirection() const { return rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight; }
    QString emptyString() const { return {}; }
    // [{code, name}] in the order of the language selector.
    QVariantList languages() const;

    const AppStrings& strings() const { return strings_; }

    Q_INVOKABLE QString t(const QString& source, const QVariantList& args = {}) const;
    // Translates for a screen position: the strings attached nearest to it,
    // else English (see quorvel::tr).
    Q_INVOKABLE QString tr(QObject* position, const QString& source, const QVariantList& args = {}) const;
    Q_INVOKABLE bool isRightToLeft(const QString& code) const { return isRightToLeftLanguage(code); }
    Q_INVOKABLE QString nameOf(const QString& code) const { return quorvel::languageName(code); }
    Q_INVOKABLE QString russianPlural(qint64 count, const QString& one, const QString& few, const QString& many) const;
    Q_INVOKABLE QString systemLanguage() const { return quorvel::systemLanguage(); }

    // Makes `strings` the texts for `scope` and everything below it (found
    // through the object's parent, or the visual parent where the object has
    // a "parent" property, as Qt Quick items and popups do). Attaching to the
    // application object makes them the default everywhere.
    static void attach(QObject* scope, LocalizedStrings* strings);
    // The strings attached nearest to a position, else those attached to the
    // application object, else none.
    static const LocalizedStrings* find(const QObject* position);

signals:
    void languageChanged();

private:
    AppStrings strings_;
};

}  // namespace quorvel
