// The generated routing folder against the pinned inputs it is built from.
#include "common/crypto.h"
#include "common/json.h"
#include "quorvel/routing_manifest_pin.h"
#include "routing/policy/country_table.h"
#include "rulesets/asset_sources.h"
#include "rulesets/srs.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::rulesets;

namespace {

const QString kFolder = QStringLiteral(QUORVEL_TEST_ROUTING_FOLDER);

QString dataDir() { return test::sourceDir() + QStringLiteral("/data"); }

QByteArray readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// An address range as a family and two 128-bit numbers, worked out without
// the rule-set code.
struct Span {
    int family;
    unsigned __int128 first, last;
    friend bool operator==(const Span&, const Span&) = default;
};

unsigned __int128 number(const srs::IpAddress& a) {
    unsigned __int128 v = 0;
    for (int i = 0; i < a.size; ++i) v = v << 8 | a.bytes[size_t(i)];
    return v;
}

std::vector<Span> merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.family != b.family ? a.family < b.family : a.first < b.first;
    });
    std::vector<Span> out;
    for (const Span& s : spans) {
        const unsigned __int128 familyMax = s.family == 4 ? 0xFFFFFFFFu : ~static_cast<unsigned __int128>(0);
        if (!out.empty() && out.back().family == s.family && (out.back().last == familyMax || s.first <= out.back().last + 1)) {
            out.back().last = std::max(out.back().last, s.last);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

const std::vector<CountryRange>& dataSet() {
    static const std::vector<CountryRange> rows = loadPinnedCountryData(dataDir());
    return rows;
}

}  // namespace

TEST(GeneratedRuleSets, CountryNetworksMatchTheDataSet) {
    for (const QString& code : {QStringLiteral("RU"), QStringLiteral("DE"), QStringLiteral("KG")}) {
        std::vector<Span> expected;
        for (const CountryRange& row : dataSet()) {
            if (row.country == code) expected.push_back({row.range.first.size == 4 ? 4 : 6, number(row.range.first), number(row.range.last)});
        }
        expected = merged(expected);

        const srs::RuleSet set = srs::readRuleSet(readFile(kFolder + QStringLiteral("/geoip/%1.srs").arg(code.toLower())));
        ASSERT_EQ(set.rules.size(), 1u) << code.toStdString();
        const srs::Rule& rule = set.rules[0];
        EXPECT_FALSE(rule.invert);
        EXPECT_TRUE(rule.domainSuffix.isEmpty() && rule.domain.isEmpty());
        std::vector<Span> actual;
        for (const srs::IpRange& r : rule.ipCidr) actual.push_back({r.first.size == 4 ? 4 : 6, number(r.first), number(r.last)});
        EXPECT_GT(actual.size(), 100u) << code.toStdString();
        EXPECT_TRUE(actual == expected) << code.toStdString() << ": " << actual.size() << " ranges read, "
                                        << expected.size() << " in the data set";
        EXPECT_EQ(set.version, 2);
        EXPECT_EQ(set.trailingBytes, 0);
    }
}

TEST(GeneratedRuleSets, SiteRuleSetsHoldTheCuratedLists) {
    for (const QString& code : siteListCountries()) {
        const QString base = dataDir() + QStringLiteral("/geosite/") + code.toLower();
        const QByteArray other = QFile::exists(base + QStringLiteral(".nonsuffix.txt"))
                                     ? readFile(base + QStringLiteral(".nonsuffix.txt")) : QByteArray();
        const SiteList list = parseSiteList(readFile(base + QStringLiteral(".txt")), other);
        const srs::RuleSet set = srs::readRuleSet(readFile(kFolder + QStringLiteral("/geosite/%1.srs").arg(code.toLower())));
        ASSERT_EQ(set.rules.size(), 1u);
        auto sorted = [](QStringList l) {
            l.sort();
            return l;
        };
        EXPECT_EQ(sorted(set.rules[0].domainSuffix), sorted(list.suffixes)) << code.toStdString();
        EXPECT_EQ(sorted(set.rules[0].domain), sorted(list.exact)) << code.toStdString();
        EXPECT_EQ(set.rules[0].domainRegex, list.regexes) << code.toStdString();
        EXPECT_EQ(set.rules[0].domainKeyword, list.keywords) << code.toStdString();
    }
    const SiteList ru = parseSiteList(readFile(dataDir() + QStringLiteral("/geosite/ru.txt")), {});
    EXPECT_TRUE(ru.suffixes.contains(QStringLiteral("yandex.ru")) || ru.suffixes.contains(QStringLiteral("yandex")));
    const SiteList pt = parseSiteList(readFile(dataDir() + QStringLiteral("/geosite/pt.txt")), {});
    EXPECT_TRUE(pt.suffixes.contains(QStringLiteral("pt")));
}

TEST(GeneratedRuleSets, ManifestPinsEveryFile) {
    const QByteArray bytes = readFile(kFolder + QStringLiteral("/manifest.json"));
    EXPECT_EQ(sha256Hex(bytes), QString::fromLatin1(kRoutingManifestPin));
    const auto manifest = tryParseJson(bytes);
    ASSERT_TRUE(manifest && (*manifest)["files"].is_object());

    QStringList expectedNames;
    for (const QString& code : routingCountryCodes()) expectedNames << QStringLiteral("geoip/%1.srs").arg(code.toLower());
    for (const QString& code : siteListCountries()) expectedNames << QStringLiteral("geosite/%1.srs").arg(code.toLower());
    QStringList names;
    for (const auto& [name, digest] : (*manifest)["files"].items()) {
        names << toQ(name);
        EXPECT_EQ(jsonText(digest), sha256Hex(readFile(kFolder + u'/' + toQ(name)))) << name;
    }
    EXPECT_EQ(names, expectedNames);
}

TEST(GeneratedRuleSets, CountryListIsTheCountryTable) {
    EXPECT_EQ(parseCountryList(readFile(dataDir() + QStringLiteral("/countries.txt"))), routingCountryCodes());
}

TEST(RuleSetSources, RefusesDataThatDiffersFromItsPin) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/geoip")));
    QByteArray source = readFile(dataDir() + QStringLiteral("/geoip/source.json"));
    const auto parsed = tryParseJson(source);
    ASSERT_TRUE(parsed);
    for (const auto& [name, entry] : (*parsed)["files"].items()) {
        const QString stored = jsonText(entry["stored_as"]);
        ASSERT_TRUE(QFile::copy(dataDir() + QStringLiteral("/geoip/") + stored, dir.path() + QStringLiteral("/geoip/") + stored));
    }
    const QByteArray pinned = QByteArray::fromStdString(jsonText((*parsed)["files"].begin().value()["sha256"]).toStdString());
    QByteArray changed = pinned;
    changed[0] = changed[0] == '0' ? '1' : '0';
    source.replace(pinned, changed);
    QFile out(dir.path() + QStringLiteral("/geoip/source.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(source);
    out.close();
    try {
        loadPinnedCountryData(dir.path());
        FAIL() << "data with a changed digest was accepted";
    } catch (const SourceError& e) {
        EXPECT_NE(std::string(e.what()).find("does not match its pinned digest"), std::string::npos) << e.what();
    }
}

TEST(RuleSetSources, ParsesCountryRowsStrictly) {
    const auto rows = parseCountryCsv("1.0.0.0,1.0.0.255,AU\r\n2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].country, QStringLiteral("AU"));
    EXPECT_EQ(srs::rangesToCidrs({rows[0].range}), QStringList({"1.0.0.0/24"}));
    EXPECT_EQ(srs::rangesToCidrs({rows[1].range}), QStringList({"2001:200::/32"}));
    for (const char* bad : {"1.0.0.0,1.0.0.255", "1.0.0.0,1.0.0.255,au", "1.0.0.9,1.0.0.1,AU", "1.0.0.0,::1,AU",
                            "x,1.0.0.1,AU", "1.0.0.0,1.0.0.1,AU,extra"}) {
        EXPECT_THROW(parseCountryCsv(bad), SourceError) << bad;
    }
    EXPECT_THROW(parseCountryList("RU\nru\n"), SourceError);
    EXPECT_THROW(parseCountryList("RU\nRU\n"), SourceError);
    EXPECT_THROW(parseSiteList("full:x.ru\n", {}), SourceError);
}
