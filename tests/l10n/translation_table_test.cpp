// Checks every row of the built-in translation table: all six languages
// present and non-empty, the source language's text equal to the key, the
// same placeholders as the key, product and protocol names and numbers kept,
// each language written in its own script, and the closing punctuation kept.

#include "common/json.h"
#include "l10n/app_strings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

Json loadTableFile() {
    QFile file(TranslationTable::resourcePath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return tryParseJson(file.readAll()).value_or(Json());
}

QStringList placeholders(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\\{[0-9]+\\}"));
    QStringList found;
    for (const auto& match : pattern.globalMatch(text)) found.append(match.captured());
    found.sort();
    return found;
}

QString withoutPlaceholders(QString text) {
    static const QRegularExpression pattern(QStringLiteral("\\{[0-9]+\\}"));
    return text.remove(pattern);
}

// Runs of Latin letters and digits: names (Quorvel, VPN, USDT, sing-box ...),
// error codes and numbers that every translation must keep as they are.
QSet<QString> latinWords(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("[A-Za-z0-9]+"));
    QSet<QString> words;
    for (const auto& match : pattern.globalMatch(withoutPlaceholders(text))) words.insert(match.captured());
    return words;
}

bool hasCyrillic(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
    }
    return false;
}

bool hasArabic(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0600 && c.unicode() <= 0x06FF) return true;
    }
    return false;
}

// A closing dot that belongs to an abbreviation ("{2} мин.") ends no sentence.
bool endsWithAbbreviation(const QString& text) {
    static const QStringList abbreviations{QStringLiteral(" мин."), QStringLiteral(" дн."), QStringLiteral(" ч.")};
    for (const QString& abbreviation : abbreviations) {
        if (text.endsWith(abbreviation)) return true;
    }
    return false;
}

struct Problems {
    QStringList list;
    void add(const QString& source, const QString& message) { list.append(QStringLiteral("\"%1\": %2").arg(source, message)); }
};

TEST(TranslationTableFile, IsLoadedIntoTheProgram) {
    const Json document = loadTableFile();
    ASSERT_TRUE(document.is_object()) << "the table resource is missing or is not JSON";
    ASSERT_TRUE(document.contains("strings") && document["strings"].is_array());
    EXPECT_EQ(qsizetype(document["strings"].size()), TranslationTable::instance().rows().size())
        << "rows of the table file were dropped while loading";
    EXPECT_GT(TranslationTable::instance().rows().size(), 200);
}

TEST(TranslationTableFile, EveryRowIsCompleteAndConsistent) {
    const Json document = loadTableFile();
    ASSERT_TRUE(document.is_object() && document.contains("strings"));
    const QStringList columns = TranslationTable::columnOrder();
    const QSet<QString> keptInEnglishKeys{"Quorvel", "macOS", "VPN"};

    Problems problems;
    QSet<QString> sources;
    for (const Json& row : document["strings"]) {
        if (!row.is_object() || !row.contains("source") || !row["source"].is_string()) {
            problems.add(QString::fromStdString(row.dump()), "not a row with a source text");
            continue;
        }
        const QString source = jsonText(row["source"]);
        if (sources.contains(source)) problems.add(source, "the source text appears twice");
        sources.insert(source);
        if (source.trimmed() != source) problems.add(source, "the source text has surrounding white space");

        // Keys: the source first, then ru, en, ar, tr, id, vi in this order.
        QStringList keys;
        for (auto it = row.begin(); it != row.end(); ++it) keys.append(QString::fromStdString(it.key()));
        if (keys != QStringList{"source"} + columns) {
            problems.add(source, "keys must be source, " + columns.join(", ") + "; found " + keys.join(", "));
        }

        const bool russianKey = hasCyrillic(source);
        const QString sourceLanguage = russianKey ? "ru" : "en";
        const QStringList expectedPlaceholders = placeholders(source);
        const QSet<QString> kept = russianKey ? latinWords(source) : latinWords(source) & keptInEnglishKeys;

        for (const QString& code : columns) {
            const std::string key = code.toStdString();
            if (!row.contains(key) || !row[key].is_string() || jsonText(row[key]).trimmed().isEmpty()) {
                problems.add(source, code + " text missing or empty");
                continue;
            }
            const QString text = jsonText(row[key]);
            if (code == sourceLanguage) {
                if (text != source) problems.add(source, code + " text must equal the source text");
                continue;
            }
            if (text == source) problems.add(source, code + " text is a copy of the source text");
            if (text.trimmed() != text) problems.add(source, code + " text has surrounding white space");
            if (placeholders(text) != expectedPlaceholders) {
                problems.add(source, code + " placeholders differ: \"" + text + "\"");
            }
            const QSet<QString> missing = kept - latinWords(text);
            if (!missing.isEmpty()) {
                problems.add(source, code + " text lost " + QStringList(missing.values()).join(", ") + ": \"" + text + "\"");
            }
            // Each language in its own script.
            if (code == "ar" && !hasArabic(text)) problems.add(source, "ar text has no Arabic letters");
            if (code == "ru" && !hasCyrillic(text)) problems.add(source, "ru text has no Cyrillic letters");
            if (code != "ru" && hasCyrillic(text)) problems.add(source, code + " text has Cyrillic letters");
            if (code != "ar" && hasArabic(text)) problems.add(source, code + " text has Arabic letters");
            // The closing mark of a sentence, an ellipsis, a question or a link arrow is kept.
            for (const QString& mark : {QStringLiteral("…"), QStringLiteral("."), QStringLiteral("?"), QStringLiteral("↗")}) {
                if (!source.endsWith(mark) || endsWithAbbreviation(source)) continue;
                const bool ok = text.endsWith(mark) || (code == "ar" && mark == "?" && text.endsWith(u'؟'));
                if (!ok) problems.add(source, code + " text does not end with " + mark + ": \"" + text + "\"");
                break;
            }
        }
    }
    EXPECT_TRUE(problems.list.isEmpty()) << problems.list.join("\n").toStdString();
}

// The loaded table answers every row in every language with the file's text.
TEST(TranslationTableFile, LookupReturnsTheRowTexts) {
    const Json document = loadTableFile();
    ASSERT_TRUE(document.is_object() && document.contains("strings"));
    for (const Json& row : document["strings"]) {
        const QString source = jsonText(row["source"]);
        for (const QString& code : supportedLanguageCodes()) {
            // Placeholders stay as written when no arguments are given.
            EXPECT_EQ(AppStrings(code).t(source), jsonText(row[code.toStdString()]))
                << source.toStdString() << " in " << code.toStdString();
        }
    }
}

}  // namespace
}  // namespace quorvel
