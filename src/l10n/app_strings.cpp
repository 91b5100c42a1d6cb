/*
 * Turns source texts into the text of a chosen interface language and fills in their numbered
 * arguments. The table is parsed from a JSON resource into rows, with a hash from source text to
 * row position; AppStrings keeps one language index and reads that slot of the row it finds. The
 * order of supportedLanguages() ties the two together, since it decides both where a text is
 * stored and where it is read. Locales are first reduced to a supported code, and unsupported ones
 * end up as English.
 */
#include "l10n/app_strings.h"

#include "common/json.h"
#include "l10n/localized_strings.h"

#include <QFile>
#include <QtGlobal>
#include <cmath>
#include <iterator>

namespace quorvel {

namespace {

// The match is exact and case-sensitive; -1 stands for an unsupported code, and callers test for
// it before indexing.
int languageIndex(const QString& code) {
    const auto& languages = supportedLanguages();
    for (qsizetype i = 0; i < languages.size(); ++i) {
        if (languages[i].code == code) return int(i);
    }
    return -1;
}

// Must stay the position of "en" in supportedLanguages(), because both the constructor and the
// fallback in t index with it.
constexpr int kEnglish = 0;

}  // namespace

const QList<Language>& supportedLanguages() {
    // The order is the index into Row::texts, which has six slots. Adding a language means
    // widening that array, and moving "en" means changing kEnglish.
    static const QList<Language> languages{
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
        {QStringLiteral("tr"), QStringLiteral("Türkçe")},
        {QStringLiteral("id"), QStringLiteral("Bahasa Indonesia")},
        {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
    };
    return languages;
}

QStringList supportedLanguageCodes() {
    QStringList codes;
    for (const auto& language : supportedLanguages()) codes.append(language.code);
    return codes;
}

QList<QLocale> supportedLocales() {
    QList<QLocale> locales;
    for (const auto& language : supportedLanguages()) locales.append(QLocale(language.code));
    return locales;
}

bool isSupportedLanguage(const QString& code) { return languageIndex(code) >= 0; }

QString languageName(const QString& code) {
    const int i = languageIndex(code);
    return i < 0 ? QString() : supportedLanguages()[i].name;
}

bool isRightToLeftLanguage(const QString& code) { return code == QLatin1String("ar"); }

QString languageCodeOf(const QLocale& locale) {
    // These two values name no actual language, so they count as unsupported.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return {};
    // languageToCode gives the current ISO 639 code, so a locale made from a
    // deprecated code ("in" for Indonesian) already reads as "id" here.
    const QString code = QLocale::languageToCode(locale.language());
    return isSupportedLanguage(code) ? code : QString();
}

QString systemLanguage() {
    const QString code = languageCodeOf(QLocale::system());
    return code.isEmpty() ? QStringLiteral("en") : code;
}

// The code is read back from the list, so language_ and index_ agree even when the argument was
// unsupported. A table passed in is not copied or owned and must outlive this object and its
// copies.
AppStrings::AppStrings(const QString& language, const TranslationTable* table)
    : table_(table ? table : &TranslationTable::instance()) {
    const int i = languageIndex(language);
    index_ = i < 0 ? kEnglish : i;
    language_ = supportedLanguages()[index_].code;
}

QString AppStrings::bytes(double count) const {
    static const QString units[] = {QStringLiteral("Б"), QStringLiteral("КБ"), QStringLiteral("МБ"),
                                    QStringLiteral("ГБ"), QStringLiteral("ТБ")};
    constexpr int last = int(std::size(units)) - 1;
    int unit = 0;
    // NaN, infinite and negative amounts are shown as zero.
    double value = std::isfinite(count) && count > 0 ? count : 0.0;
    // 1536 is divided once, giving 1.5 and unit 1. The bound on unit keeps larger amounts in the
    // last unit instead of running past the array.
    while (value >= 1024 && unit < last) {
        value /= 1024;
        ++unit;
    }
    QLocale locale(language_);
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const QString number = locale.toString(value, 'f', unit == 0 ? 0 : 1);
    // The pattern and the unit name are both looked up, so a translation can also change their
    // order or spacing. The number is passed as text already formatted for the locale, which
    // argumentText leaves alone.
    return t(QStringLiteral("{0} {1}"), {number, t(units[unit])});
}

QString AppStrings::t(const QString& source, const QVariantList& args) const {
    QString text = source;
    if (const auto* row = table_->find(source)) {
        // An empty slot means a missing translation: English is tried next, and if that is empty
        // too the source text stays.
        if (!row->texts[size_t(index_)].isEmpty()) {
            text = row->texts[size_t(index_)];
        } else if (!row->texts[kEnglish].isEmpty()) {
            text = row->texts[kEnglish];
        }
    }
    return fillPlaceholders(text, args);
}

QString argumentText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        // Unsigned types have their own branch because values above the signed 64-bit maximum
        // would not survive toLongLong.
        return QString::number(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // QML hands whole numbers over as doubles; they still read as integers.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
            return QString::number(qint64(d));
        }
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return value.toString();
    }
}

QString fillPlaceholders(const QString& text, const QVariantList& args) {
    if (!text.contains(u'{')) return text;
    QString out;
    out.reserve(text.size() + 16);
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == u'{') {
            qsizetype j = i + 1;
            while (j < n && text[j] >= u'0' && text[j] <= u'9') ++j;
            // At least one digit and a closing brace are required, so "{}" or "{a}" falls through
            // and is copied character by character.
            if (j > i + 1 && j < n && text[j] == u'}') {
                bool ok = false;
                const qulonglong number = QStringView(text).mid(i + 1, j - i - 1).toULongLong(&ok);
                // ok is false when the digits overflow. With one argument, "{0}" is replaced, but
                // "{1}" fails 1 < 1 and is copied unchanged.
                if (ok && number < qulonglong(args.size())) {
                    out += argumentText(args[qsizetype(number)]);
                } else {
                    out += QStringView(text).mid(i, j - i + 1);
                }
                i = j + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

QString tr(const QObject* position, const QString& source, const QVariantList& args) {
    if (const LocalizedStrings* strings = LocalizedStrings::find(position)) {
        return strings->strings().t(source, args);
    }
    return AppStrings(QStringLiteral("en")).t(source, args);
}

bool AppStringsDelegate::isSupported(const QLocale& locale) { return !languageCodeOf(locale).isEmpty(); }

// An unsupported locale gives an empty code, which the constructor turns into English.
AppStrings AppStringsDelegate::load(const QLocale& locale) { return AppStrings(languageCodeOf(locale)); }

QString russianPlural(qint64 count, const QString& one, const QString& few, const QString& many) {
    // Adding 1 before negating keeps the lowest qint64 value from overflowing; for -5 this is 4 +
    // 1 = 5.
    const quint64 n = count < 0 ? quint64(-(count + 1)) + 1 : quint64(count);
    const quint64 lastTwo = n % 100;
    const quint64 last = n % 10;
    // The last two digits are tested first: 112 ends in 2 but has 12 here, so it takes many, while
    // 22 goes on to few.
    if (lastTwo >= 11 && lastTwo <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

// This order differs from supportedLanguages(), so its positions must not be used to index
// Row::texts.
const QStringList& TranslationTable::columnOrder() {
    static const QStringList order{QStringLiteral("ru"), QStringLiteral("en"), QStringLiteral("ar"),
                                   QStringLiteral("tr"), QStringLiteral("id"), QStringLiteral("vi")};
    return order;
}

QString TranslationTable::resourcePath() { return QStringLiteral(":/quorvel/l10n/translations.json"); }

const TranslationTable& TranslationTable::instance() {
    // The initializer runs once, on the first call. If the resource cannot be opened the table
    // stays empty, and t then returns source texts with their placeholders filled.
    static const TranslationTable table = [] {
        QFile file(resourcePath());
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical("Interface texts: the translation table is missing from the resources");
            return TranslationTable();
        }
        QString error;
        TranslationTable loaded = fromJson(file.readAll(), &error);
        if (!error.isEmpty()) qCritical("Interface texts: %s", qUtf8Printable(error));
        return loaded;
    }();
    return table;
}

TranslationTable TranslationTable::fromJson(const QByteArray& bytes, QString* error) {
    TranslationTable table;
    auto fail = [error](const QString& message) {
        // Only the first message is kept, so the caller's string must be empty on entry or nothing
        // is recorded.
        if (error && error->isEmpty()) *error = message;
    };
    const auto document = tryParseJson(bytes);
    if (!document || !document->is_object() || !document->contains("strings") ||
        !(*document)["strings"].is_array()) {
        fail(QStringLiteral("the table is not an object with a \"strings\" list"));
        return table;
    }
    const auto& languages = supportedLanguages();
    qsizetype position = 0;
    for (const auto& entry : (*document)["strings"]) {
        // Counted before the checks, so reported row numbers start at 1 and include skipped rows.
        ++position;
        const QString source = entry.is_object() && entry.contains("source") ? jsonText(entry["source"]) : QString();
        if (source.isEmpty()) {
            fail(QStringLiteral("row %1 has no source text").arg(position));
            continue;
        }
        // The first row with a given source wins; later ones are reported and dropped.
        if (table.index_.contains(source)) {
            fail(QStringLiteral("row %1 repeats the source text \"%2\"").arg(position).arg(source));
            continue;
        }
        Row row;
        row.source = source;
        for (qsizetype i = 0; i < languages.size(); ++i) {
            const std::string code = toStd(languages[i].code);
            // Texts are matched by language code, not by column position. A missing key leaves the
            // slot empty, which t treats as untranslated.
            if (entry.contains(code)) row.texts[size_t(i)] = jsonText(entry[code]);
        }
        // The size before the append is the position the new row will get, so the insert has to
        // come first.
        table.index_.insert(source, table.rows_.size());
        table.rows_.append(std::move(row));
    }
    return table;
}

// The pointer refers into rows_, so it is valid only while the table lives and its rows are
// unchanged; null means there is no such row.
const TranslationTable::Row* TranslationTable::find(const QString& source) const {
    const auto it = index_.constFind(source);
    return it == index_.constEnd() ? nullptr : &rows_[*it];
}

}  // namespace quorvel
