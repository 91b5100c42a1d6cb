/*
 * Serves country codes, their display names in six languages and their top-level domains. table()
 * converts the compiled-in rows into a code list and a hash once, on first use, and the code and
 * name lookups read that shared constant. countryDomains() does not consult the table; it works
 * from the code and, for RU, one setting.
 */
#include "routing/policy/country_table.h"

#include "common/settings.h"

#include <QHash>
#include <array>

namespace quorvel {

namespace {

struct CountryRow {
    const char* code;
    std::array<const char*, 6> names;  // en, ru, ar, tr, id, vi
};

constexpr CountryRow kRows[] = {
#include "routing/policy/country_table.inc"
};

// The order must match CountryRow::names, since a position here is used as the index there: "tr"
// gives 3 and selects names[3].
constexpr std::array<const char*, 6> kLanguages = {"en", "ru", "ar", "tr", "id", "vi"};

struct Table {
    QStringList codes;
    QHash<QString, std::array<QString, 6>> names;
};

const Table& table() {
    // A function-local static is initialised once even if several threads call at the same time,
    // and it is constant afterwards.
    static const Table value = [] {
        Table t;
        for (const CountryRow& row : kRows) {
            const QString code = QString::fromLatin1(row.code);
            std::array<QString, 6> names;
            for (size_t i = 0; i < names.size(); ++i) names[i] = QString::fromUtf8(row.names[i]);
            t.codes << code;
            t.names.insert(code, names);
        }
        return t;
    }();
    return value;
}

int languageIndex(const QString& language) {
    for (size_t i = 0; i < kLanguages.size(); ++i) {
        if (language == QLatin1String(kLanguages[i])) return int(i);
    }
    return -1;
}

}  // namespace

const QStringList& routingCountryCodes() { return table().codes; }

bool validRoutingCountry(const QString& code) { return table().names.contains(code); }

QString routingCountryName(const QString& code, const QString& language) {
    const auto it = table().names.constFind(code);
    // An unknown code is shown as itself. An unknown language, such as "de", gives index -1 and
    // falls back to column 0, English.
    if (it == table().names.constEnd()) return code;
    const int index = languageIndex(language);
    return (*it)[index >= 0 ? size_t(index) : 0];
}

QStringList countryDomains(const QString& code) {
    if (code == QLatin1String("RU")) {
        QStringList domains{QStringLiteral("ru"), QStringLiteral("xn--p1ai"), QStringLiteral("su")};
        // The setting is trimmed and lower-cased before the comparison, so " SU " adds no second
        // "su".
        const QString lookup = settings().ruLookupDomain.trimmed().toLower();
        if (!lookup.isEmpty() && !domains.contains(lookup)) domains << lookup;
        return domains;
    }
    if (code == QLatin1String("GB")) return {QStringLiteral("uk")};
    if (code == QLatin1String("CN")) return {QStringLiteral("cn"), QStringLiteral("xn--fiqs8s"), QStringLiteral("xn--fiqz9s")};
    if (code == QLatin1String("IR")) return {QStringLiteral("ir"), QStringLiteral("xn--mgba3a4f16a")};
    if (code == QLatin1String("UA")) return {QStringLiteral("ua"), QStringLiteral("xn--j1amh")};
    // Other codes equal their domain in lower case, as "DE" gives "de".
    return {code.toLower()};
}

}  // namespace quorvel
