#include "routing/policy/direct_sites.h"

#include "common/errors.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

const QString kFormat = "Введите домен сайта, ссылку HTTP/HTTPS или IP-адрес.";

TEST(NormalizeDirectSite, AcceptedEntries) {
    const QList<std::pair<QString, QString>> cases = {
        {"Example.COM", "example.com"},
        {"  example.com  ", "example.com"},
        {"https://shop.example.com:8443/catalog/item?id=7#reviews", "shop.example.com"},
        {"http://example.com", "example.com"},
        {"HTTPS://Example.com/", "example.com"},
        {"*.example.com", "example.com"},
        {"example.com.", "example.com"},
        {"example.com:8080/path", "example.com"},
        {"localhost", "localhost"},
        {"http://localhost:3000", "localhost"},
        {"sub-domain.a1.example.co.uk", "sub-domain.a1.example.co.uk"},
        {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
        {"bücher.de", "xn--bcher-kva.de"},
        {"例え。テスト", "xn--r8jz45g.xn--zckzah"},
        {"例え．テスト", "xn--r8jz45g.xn--zckzah"},
        {"例え｡テスト", "xn--r8jz45g.xn--zckzah"},
        {"straße.de", "xn--strae-oqa.de"},
        {"https://ex%41mple.com", "example.com"},
        {"10.0.0.1", "10.0.0.1"},
        {"010.000.000.001", "10.0.0.1"},
        {"https://10.0.0.0/8", "10.0.0.0"},
        {"10.0.0.1/path", "10.0.0.1"},
        {"10.0.0.1:443", "10.0.0.1"},
        {"http://192.168.1.1:8080/admin", "192.168.1.1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"[2001:0DB8:0000:0000:0000:0000:0000:0001]", "2001:db8::1"},
        {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"::ffff:192.0.2.1", "::ffff:c000:201"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"0x7f.1", "0x7f.1"},
        {QString(63, 'a') + ".com", QString(63, 'a') + ".com"},
    };
    for (const auto& [input, expected] : cases) {
        try {
            EXPECT_EQ(normalizeDirectSite(input), expected) << input.toStdString();
        } catch (const Error& e) {
            ADD_FAILURE() << input.toStdString() << " refused: " << e.what();
        }
    }
}

TEST(NormalizeDirectSite, RefusedEntries) {
    const QStringList cases = {
        "",
        "   ",
        "intranet",
        "a..b",
        ".example.com",
        "-bad.example.com",
        "bad-.example.com",
        "under_score.example.com",
        "300.1.1.1",
        "1.2.3",
        "1.2.3.4.5",
        QString(64, 'a') + ".com",
        "fe80::1%eth0",
        "[fe80::1%25eth0]",
        "https://[fe80::1%25eth0]/",
        "http://user@example.com",
        "http://user:password@example.com",
        "https://@example.com",
        "ftp://example.com",
        "file:///etc/hosts",
        "javascript://example.com",
        "https://example.com:0",
        "https://example.com:65536",
        "https://",
        "https:///path",
        "https://:443",
        "example .com",
        "example.com\tx",
        QStringLiteral("exa") + QChar(0) + QStringLiteral("mple.com"),
        QStringLiteral("exa") + QChar(0x7f) + QStringLiteral("mple.com"),
        QStringLiteral("example.com") + QChar(0x1f),
        "example\\.com",
        "exam\u00a0ple.com",
        "*.*.example.com",
        "☃.com",
        "mailto:user@example.com",
        "https://[a.b]/",
        "1::2::3",
        QString(2049, 'a'),
        QString(250, 'a').replace(QRegularExpression("(.{50})"), "\\1.") + "com",
    };
    for (const QString& input : cases) {
        try {
            const QString result = normalizeDirectSite(input);
            ADD_FAILURE() << input.toStdString() << " accepted as " << result.toStdString();
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), kFormat);
        }
    }
}

TEST(NormalizeDirectSite, NetworksAreRefusedWithTheirOwnReason) {
    // The list holds single addresses: a network says why it is refused
    // instead of calling a valid address unusable.
    for (const QString input : {"192.168.1.0/24", "10.0.0.0/8", "10.0.0.0/08", "2001:db8::/32", " 203.0.113.0/24 "}) {
        try {
            normalizeDirectSite(input);
            ADD_FAILURE() << input.toStdString() << " accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), directSiteNetworkMessage()) << input.toStdString();
        }
    }
    // What is no address before the slash keeps the general reason.
    for (const QString input : {"300.1.1.1/24", "example.com/24x", "10.0.0.0/", "10.0.0.0/1234"}) {
        try {
            normalizeDirectSite(input);
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), kFormat) << input.toStdString();
        }
    }
}

TEST(NormalizeDirectSite, LongNamesAreCheckedAfterPunycode) {
    // 25 ideographs fit in a label, but their Punycode form (74 characters)
    // does not: the limit applies to the encoded label.
    QString ideographs;
    for (int i = 0; i < 25; ++i) ideographs += QChar(0x4e00 + (i * 997) % 20000);
    EXPECT_THROW(normalizeDirectSite(ideographs + ".com"), FormatError);
    // A whole name of 253 characters is the longest accepted.
    const QString label(60, QLatin1Char('a'));
    const QString name = label + "." + label + "." + label + "." + label + ".abcdefghi";
    ASSERT_EQ(name.size(), 253);
    EXPECT_EQ(normalizeDirectSite(name), name);
    EXPECT_THROW(normalizeDirectSite(name + "j"), FormatError);
}

TEST(CanonicalAddress, StandardNotationsOnly) {
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"10.0.0.1", "10.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1234.0.0.1", std::nullopt},
        {"::", "::"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"fe80::1%eth0", std::nullopt},
        {" ::1", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"12345::", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(detail::canonicalAddress(input), expected) << input.toStdString();
}

TEST(Punycode, EncodesRfc3492Samples) {
    const QList<std::pair<QString, QString>> cases = {
        // Samples of RFC 3492, section 7.1.
        {QString::fromUtf8("ليهمابتكلموشعربي؟"), "egbpdaj6bu4bxfgehfvwxn"},
        {QString::fromUtf8("他们为什么不说中文"), "ihqwcrb4cv8a8dqg056pqjye"},
        {QString::fromUtf8("почемужеонинеговорятпорусски"), "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {QString::fromUtf8("3年b組金八先生"), "3b-ww4c5e180e575a65lsy2b"},
        {QString::fromUtf8("そのスピードで"), "d9juau41awczczp"},
        {QString::fromUtf8("bücher"), "bcher-kva"},
        {QString::fromUtf8("😀"), "e28h"},
        {"abc", "abc-"},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(detail::punycode(label), expected) << expected.toStdString();
}

TEST(DirectSiteCidr, AddressesOnly) {
    EXPECT_EQ(directSiteCidr("10.0.0.1"), QStringLiteral("10.0.0.1/32"));
    EXPECT_EQ(directSiteCidr("2001:db8::1"), QStringLiteral("2001:db8::1/128"));
    EXPECT_EQ(directSiteCidr("example.com"), std::nullopt);
    EXPECT_EQ(directSiteCidr("localhost"), std::nullopt);
}

TEST(RestoreDirectSites, KeepsTheFirstHundredUsableDistinctEntries) {
    Json stored = Json::array();
    stored.push_back("Example.com");
    stored.push_back("example.com");  // duplicate after normalising
    stored.push_back(42);
    stored.push_back(nullptr);
    stored.push_back("not a site");
    stored.push_back("https://EXAMPLE.com/path");
    stored.push_back("10.0.0.1");
    for (int i = 0; i < 143; ++i) stored.push_back(QStringLiteral("host%1.example.net").arg(i).toStdString());
    ASSERT_EQ(stored.size(), 150u);

    const QStringList sites = restoreDirectSites(stored);
    // Of the first 100 elements, 5 are unusable or duplicates.
    ASSERT_EQ(sites.size(), 95);
    EXPECT_EQ(sites[0], "example.com");
    EXPECT_EQ(sites[1], "10.0.0.1");
    EXPECT_EQ(sites[2], "host0.example.net");
    EXPECT_EQ(sites.last(), "host92.example.net");
    EXPECT_EQ(QSet<QString>(sites.begin(), sites.end()).size(), sites.size());
}

TEST(RestoreDirectSites, AnythingButAListIsEmpty) {
    for (const Json& stored : {Json(), Json("example.com"), Json::object({{"a", "example.com"}}), Json(5)}) {
        EXPECT_TRUE(restoreDirectSites(stored).isEmpty()) << stored.dump();
    }
}

TEST(DirectSiteList, AddingNormalisesAndKeepsTheListDistinct) {
    const QStringList list = {"example.com"};
    EXPECT_EQ(addDirectSiteTo(list, "https://Example.com/path"), std::nullopt);
    EXPECT_EQ(addDirectSiteTo(list, "10.0.0.1"), QStringList({"example.com", "10.0.0.1"}));
    EXPECT_EQ(list, QStringList({"example.com"}));
    try {
        addDirectSiteTo(list, "not a site");
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), kFormat);
    }
}

TEST(DirectSiteList, AHundredEntriesIsTheLimit) {
    QStringList list;
    for (int i = 0; i < 99; ++i) list << QStringLiteral("site%1.example").arg(i);
    const auto full = addDirectSiteTo(list, "last.example");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 100);
    // An entry already there is reported as such even in a full list.
    EXPECT_EQ(addDirectSiteTo(*full, "SITE5.example"), std::nullopt);
    try {
        addDirectSiteTo(*full, "one-more.example");
        ADD_FAILURE() << "101st entry accepted";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "Можно добавить не более 100 адресов.");
    }
}

TEST(DirectSiteList, RemovingTakesTheExactEntry) {
    const QStringList list = {"example.com", "10.0.0.1"};
    EXPECT_EQ(removeDirectSiteFrom(list, "example.com"), QStringList({"10.0.0.1"}));
    EXPECT_EQ(removeDirectSiteFrom(list, "EXAMPLE.com"), std::nullopt);
    EXPECT_EQ(removeDirectSiteFrom(list, "other.com"), std::nullopt);
}

TEST(DirectSiteMessages, AreTheEditorTexts) {
    EXPECT_EQ(directSiteFormatMessage(), kFormat);
    EXPECT_EQ(routingLockedMessage(), "Отключите VPN, чтобы изменить маршрутизацию.");
    EXPECT_EQ(directSitesLimitMessage(), "Можно добавить не более 100 адресов.");
    EXPECT_EQ(directSitesSaveMessage(), "Не удалось сохранить список. Повторите попытку.");
}

}  // namespace
