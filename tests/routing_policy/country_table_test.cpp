#include "routing/policy/country_table.h"

#include "common/settings.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

const QStringList kLanguages = {"en", "ru", "ar", "tr", "id", "vi"};

QStringList namesOf(const QString& code) {
    QStringList names;
    for (const QString& language : kLanguages) names << routingCountryName(code, language);
    return names;
}

TEST(CountryTable, SampleRowsHaveTheCldrNamesInEveryLanguage) {
    EXPECT_EQ(namesOf("AD"), QStringList({"Andorra", "Андорра", "أندورا", "Andorra", "Andorra", "Andorra"}));
    EXPECT_EQ(namesOf("AE"), QStringList({"United Arab Emirates", "ОАЭ", "الإمارات العربية المتحدة", "Birleşik Arap Emirlikleri",
                                          "Uni Emirat Arab", "Các Tiểu Vương quốc Ả Rập Thống nhất"}));
    EXPECT_EQ(namesOf("AG"), QStringList({"Antigua & Barbuda", "Антигуа и Барбуда", "أنتيغوا وبربودا", "Antigua ve Barbuda",
                                          "Antigua dan Barbuda", "Antigua và Barbuda"}));
    EXPECT_EQ(namesOf("AQ"), QStringList({"Antarctica", "Антарктида", "أنتاركتيكا", "Antarktika", "Antarktika", "Nam Cực"}));
    EXPECT_EQ(namesOf("AT"), QStringList({"Austria", "Австрия", "النمسا", "Avusturya", "Austria", "Áo"}));
}

TEST(CountryTable, NamesAreTheStandardFormsNotShortOrVariantOnes) {
    const QList<std::tuple<QString, QString, QString>> cases = {
        {"BA", "en", "Bosnia & Herzegovina"}, {"CD", "en", "Congo - Kinshasa"},
        {"HK", "en", "Hong Kong SAR China"},  {"MM", "en", "Myanmar (Burma)"},
        {"TR", "en", "Türkiye"},              {"TR", "tr", "Türkiye"},
        {"HK", "ru", "Гонконг (САР)"},        {"MM", "ru", "Мьянма (Бирма)"},
        {"US", "ru", "Соединенные Штаты"},    {"CZ", "en", "Czechia"},
        {"CI", "en", "Côte d’Ivoire"},        {"GB", "en", "United Kingdom"},
    };
    for (const auto& [code, language, name] : cases) EXPECT_EQ(routingCountryName(code, language), name) << code.toStdString();
}

TEST(CountryTable, HasTheRoutingCountriesInTableOrder) {
    const QStringList& codes = routingCountryCodes();
    ASSERT_EQ(codes.size(), 238);
    EXPECT_EQ(codes.first(), "AD");
    EXPECT_EQ(codes.last(), "ZW");
    EXPECT_EQ(QSet<QString>(codes.begin(), codes.end()).size(), 238);
    QStringList sorted = codes;
    sorted.sort();
    EXPECT_EQ(sorted, codes);
    for (const QString& code : codes) {
        EXPECT_TRUE(validRoutingCountry(code));
        for (const QString& name : namesOf(code)) {
            EXPECT_FALSE(name.isEmpty()) << code.toStdString();
            EXPECT_NE(name, code);
        }
    }
    for (const char* left : {"BV", "CC", "CX", "EH", "GS", "HM", "PN", "SH", "SJ", "TF", "UM"}) {
        EXPECT_FALSE(validRoutingCountry(left)) << left;
    }
}

TEST(CountryTable, CodesMatchExactly) {
    for (const char* code : {"de", "De", " DE", "XK", "", "DEU", "EU", "ZZ"}) {
        EXPECT_FALSE(validRoutingCountry(code)) << code;
    }
}

TEST(CountryTable, NameFallsBackToEnglishThenToTheCode) {
    EXPECT_EQ(routingCountryName("DE", "fr"), "Germany");
    EXPECT_EQ(routingCountryName("DE", ""), "Germany");
    EXPECT_EQ(routingCountryName("XK", "en"), "XK");
    EXPECT_EQ(routingCountryName("de", "ru"), "de");
}

TEST(CountryTable, DomainSuffixesOfACountry) {
    const Settings saved = settings();
    settings().ruLookupDomain = "2ip.ru";
    EXPECT_EQ(countryDomains("DE"), QStringList({"de"}));
    EXPECT_EQ(countryDomains("GB"), QStringList({"uk"}));
    EXPECT_EQ(countryDomains("CN"), QStringList({"cn", "xn--fiqs8s", "xn--fiqz9s"}));
    EXPECT_EQ(countryDomains("IR"), QStringList({"ir", "xn--mgba3a4f16a"}));
    EXPECT_EQ(countryDomains("UA"), QStringList({"ua", "xn--j1amh"}));
    EXPECT_EQ(countryDomains("RU"), QStringList({"ru", "xn--p1ai", "su", "2ip.ru"}));
    settings().ruLookupDomain.clear();
    EXPECT_EQ(countryDomains("RU"), QStringList({"ru", "xn--p1ai", "su"}));
    settings() = saved;
}

}  // namespace
