#pragma once

#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <array>

class QObject;

namespace quorvel {

// One interface language: its code and its name written in that language.
struct Language {
    QString code;
    QString name;
};

// The interface languages in the order of the language selector and of the
// supported locales: en, ru, ar, tr, id, vi.
const QList<Language>& supportedLanguages();
QStringList supportedLanguageCodes();
// One locale per supported language code, in the same order.
QList<QLocale> supportedLocales();
bool isSupportedLanguage(const QString& code);
// The name of a supported language in that language; empty for other codes.
QString languageName(const QString& code);
// Arabic lays the screens out right to left.
bool isRightToLeftLanguage(const QString& code);
// The supported language code of a locale (deprecated codes such as "in"
// count as their current ones), or empty when the language is not supported.
QString languageCodeOf(const QLocale& locale);
// The language of the system locale when it is supported, else "en". The
// start-up view uses it before the user's preference is loaded.
QString systemLanguage();

// The interface texts in one language. The screens pass their source text
// (Russian, a few English); `t` returns the text in this language with the
// numbered placeholders "{0}", "{1}", ... filled in.
class TranslationTable;

class AppStrings {
public:
    // An unsupported code gives English. Without a table, the built-in one.
    explicit AppStrings(const QString& language = QStringLiteral("en"), const TranslationTable* table = nullptr);

    const QString& language() const { return language_; }
    bool isRightToLeft() const { return isRightToLeftLanguage(language_); }

    // The text to show for a source text. A source with a row in the table
    // gives that row's text for this language (its English text when the row
    // has none for this language); a source without a row is kept as it is.
    // Placeholders are then filled in one pass (see fillPlaceholders).
    QString t(const QString& source, const QVariantList& args = {}) const;

    // A byte amount in this language: the number in the language's own
    // format ("1.8", "1,8", "١٫٨") and its unit name ("MB", "МБ", "م.ب"), in
    // steps of 1024 up to terabytes; whole bytes without a fraction.
    QString bytes(double count) const;

private:
    QString language_;
    int index_ = 0;  // position of language_ in supportedLanguages()
    const TranslationTable* table_ = nullptr;
};

// Replaces each "{N}" (N one or more decimal digits) by the text form of
// args[N] when N is less than the number of arguments; other placeholders stay
// as written. Text brought in by an argument is not searched again.
// Integers are written as plain decimal digits, texts as they are.
QString fillPlaceholders(const QString& text, const QVariantList& args);

// The text form of one argument: integers (also whole numbers held as
// doubles, as QML passes them) as plain decimal digits, texts as they are.
QString argumentText(const QVariant& value);

// Translates for a screen position: uses the strings attached to the nearest
// enclosing object (see LocalizedStrings::attach), else English.
QString tr(const QObject* position, const QString& source, const QVariantList& args = {});

// The strings delegate the root hands to the UI toolkit: it supports exactly
// the six language codes, loads at once and never asks to be reloaded.
struct AppStringsDelegate {
    static bool isSupported(const QLocale& locale);
    static AppStrings load(const QLocale& locale);
    static bool shouldReload() { return false; }
};

// Picks the Russian plural form for a count: `one` for 1, 21, 31 ... (not 11),
// `few` for 2-4, 22-24 ... (not 12-14), `many` otherwise ("день", "дня",
// "дней"). The screens pass the chosen form to `t`.
QString russianPlural(qint64 count, const QString& one, const QString& few, const QString& many);

// The built-in translation table (a resource compiled into the program).
class TranslationTable {
public:
    // Language codes in the column order of the table file.
    static const QStringList& columnOrder();

    struct Row {
        QString source;
        // Texts indexed like supportedLanguages(); empty where missing.
        std::array<QString, 6> texts;
    };

    // The table loaded from the program's resources (once, on first use).
    static const TranslationTable& instance();
    // Path of the table inside the resources.
    static QString resourcePath();

    // Builds a table from the bytes of a table file; malformed rows are
    // skipped, a malformed file gives an empty table. `error` receives the
    // first problem found, if any.
    static TranslationTable fromJson(const QByteArray& bytes, QString* error = nullptr);

    const Row* find(const QString& source) const;
    const QList<Row>& rows() const { return rows_; }

private:
    QList<Row> rows_;
    QHash<QString, qsizetype> index_;
};

}  // namespace quorvel
