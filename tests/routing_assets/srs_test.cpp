// The .srs reader and writer against hand-checked byte vectors, round trips,
// and damaged files.
#include "rulesets/srs.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace quorvel::srs;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

std::vector<IpRange> cidrs(std::initializer_list<const char*> list) {
    std::vector<IpRange> out;
    for (const char* c : list) out.push_back(*IpRange::parseCidr(QString::fromLatin1(c)));
    return out;
}

QByteArray zlibFile(std::uint8_t version, const QByteArray& body) {
    uLongf size = compressBound(uLong(body.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.constData()),
              uLong(body.size()), 9);
    out.resize(qsizetype(size));
    return QByteArray("SRS") + char(version) + out;
}

}  // namespace

// Bodies worked out by hand from the format's description.
TEST(SrsWriter, EncodesKnownBodies) {
    Rule suffixAndCidr;
    suffixAndCidr.domainSuffix = {"ru"};
    suffixAndCidr.ipCidr = cidrs({"1.2.3.0/24"});
    EXPECT_EQ(encodeBody({suffixAndCidr}).toHex(' '),
              hex("01 00 02 00 01 00 00 00 00 00 00 00 08 01 00 00 00 00 00 00 00 6A 03 75 72 0A"
                  " 06 01 00 00 00 00 00 00 00 01 04 01 02 03 00 04 01 02 03 FF FF 00")
                  .toHex(' '));

    Rule twoSuffixes;
    twoSuffixes.domainSuffix = {"ru", "su"};
    EXPECT_EQ(encodeBody({twoSuffixes}),
              hex("01 00 02 00 01 00 00 00 00 00 00 00 30 01 00 00 00 00 00 00 07 52 05 75 72 73 0a 0a ff 00"));

    Rule exactAndDotted;
    exactAndDotted.domain = {"ya.ru"};
    exactAndDotted.domainSuffix = {".ru"};
    EXPECT_EQ(encodeBody({exactAndDotted}),
              hex("01 00 02 00 01 00 00 00 00 00 00 00 50 01 00 00 00 00 00 00 1b 2a 06 75 72 2e 0d 61 79 ff 00"));

    // IPv4 before IPv6; overlapping and adjacent ranges merged.
    Rule networks;
    networks.ipCidr = cidrs({"2001:db8::/32", "10.0.0.0/8", "10.1.0.0/16", "11.0.0.0/8"});
    EXPECT_EQ(encodeBody({networks}),
              hex("01 00 06 01 00 00 00 00 00 00 00 02 04 0a 00 00 00 04 0b ff ff ff 10 20 01 0d b8 00 00 00 00 00 00"
                  " 00 00 00 00 00 00 10 20 01 0d b8 ff ff ff ff ff ff ff ff ff ff ff ff ff 00"));

    Rule keyword;
    keyword.domainKeyword = {"ya"};
    Rule port;
    port.port = {443};
    Rule logical;
    logical.kind = Rule::Kind::Logical;
    logical.mode = Rule::Mode::Or;
    logical.rules = {keyword, port};
    logical.invert = true;
    EXPECT_EQ(encodeBody({logical}), hex("01 01 01 02 00 03 01 02 79 61 ff 00 00 09 01 01 bb ff 00 01"));

    // The older encoding writes a suffix as the pair "x" and ".x".
    EXPECT_EQ(encodeBody({suffixAndCidr}, 1).mid(2, 25),
              hex("02 00 01 00 00 00 00 00 00 00 14 01 00 00 00 00 00 00 01 AA 04 75 72 2E 0D"));
}

TEST(SrsWriter, WritesHeaderAndZlibStream) {
    Rule rule;
    rule.domainSuffix = {"ru"};
    rule.ipCidr = cidrs({"1.2.3.0/24"});
    const QByteArray file = writeRuleSet({kWriteVersion, {rule}});
    EXPECT_EQ(file.left(6), hex("53 52 53 02 78 da"));
    // The worked example's complete file, compressed at level 9 by zlib.
    EXPECT_EQ(file, hex("53 52 53 02 78 da 63 64 60 62 60 64 80 00 0e 18 23 8b b9 b4 88 8b 0d c6 63 64 61 64 62 66 00"
                        " 11 ff ff 33 00 00 2a ed 03 86"));
}

TEST(SrsWriter, RefusesRulesThatWouldMatchEverything) {
    EXPECT_THROW(encodeBody({Rule{}}), RuleSetError);
    Rule emptyLogical;
    emptyLogical.kind = Rule::Kind::Logical;
    EXPECT_THROW(encodeBody({emptyLogical}), RuleSetError);
    // No rules at all is a valid set that matches nothing.
    EXPECT_EQ(readRuleSet(writeRuleSet({})).rules.size(), 0u);
}

TEST(SrsReader, RoundTripsEveryWrittenItem) {
    Rule rule;
    rule.queryType = {1, 28};
    rule.network = {"tcp"};
    rule.domain = {"exact.example", "пример.рф"};
    rule.domainSuffix = {".dotted.example", "example.com", "ru"};
    rule.domainKeyword = {"key"};
    rule.domainRegex = {"^a+\\.b$"};
    rule.sourceIpCidr = cidrs({"192.168.0.0/16"});
    rule.ipCidr = cidrs({"10.0.0.0/8", "fd00::/8"});
    rule.sourcePort = {1000};
    rule.sourcePortRange = {"1000:2000"};
    rule.port = {80, 443};
    rule.portRange = {":3000"};
    rule.processName = {"curl"};
    rule.processPath = {"/usr/bin/curl"};
    rule.processPathRegex = {"^/usr/.*"};
    rule.packageName = {"org.example"};
    rule.wifiSsid = {"home"};
    rule.wifiBssid = {"00:11:22:33:44:55"};
    rule.invert = true;
    Rule other;
    other.domainSuffix = {"a.b"};
    Rule logical;
    logical.kind = Rule::Kind::Logical;
    logical.mode = Rule::Mode::And;
    logical.rules = {other, rule};

    const RuleSet written{kWriteVersion, {rule, logical}};
    RuleSet read = readRuleSet(writeRuleSet(written));
    // The trie gives names back in key order; compare as sets.
    auto sortDomains = [](Rule& r) {
        r.domain.sort();
        r.domainSuffix.sort();
    };
    RuleSet expected = written;
    sortDomains(expected.rules[0]);
    sortDomains(expected.rules[1].rules[1]);
    sortDomains(read.rules[0]);
    sortDomains(read.rules[1].rules[1]);
    EXPECT_EQ(read, expected);
}

TEST(SrsReader, ReadsTheOlderSuffixEncoding) {
    Rule rule;
    rule.domainSuffix = {"ru", ".su"};
    rule.domain = {"ya.ru"};
    const RuleSet read = readRuleSet(zlibFile(1, encodeBody({rule}, 1)));
    EXPECT_EQ(read.version, 1);
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(read.rules[0].domainSuffix, QStringList({".su", "ru"}));
    EXPECT_EQ(read.rules[0].domain, QStringList({"ya.ru"}));
}

TEST(SrsReader, ReadsLaterVersionItems) {
    // network_type, the network flags and an interface-address item, as a
    // version 4 file may carry them.
    const QByteArray body = hex("01 00 12 02 00 01 13 14 16 01 04 0a 00 00 00 08 ff 00");
    const RuleSet read = readRuleSet(zlibFile(4, body));
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(read.rules[0].networkType, QList<std::uint8_t>({0, 1}));
    EXPECT_TRUE(read.rules[0].networkIsExpensive);
    EXPECT_TRUE(read.rules[0].networkIsConstrained);
    EXPECT_EQ(read.rules[0].skippedItems, QList<std::uint8_t>({22}));
}

TEST(SrsReader, RejectsDamagedFiles) {
    Rule rule;
    rule.domainSuffix = {"ru"};
    rule.ipCidr = cidrs({"1.2.3.0/24"});
    const QByteArray body = encodeBody({rule});
    const QByteArray good = writeRuleSet({kWriteVersion, {rule}});

    QByteArray badChecksum = good;
    badChecksum[badChecksum.size() - 1] = char(badChecksum.back() ^ 1);
    QByteArray unknownItem = body;
    unknownItem[2] = char(23);
    QByteArray badSetVersion = body;
    badSetVersion[body.indexOf('\x06', 20) + 1] = 2;

    const struct {
        const char* name;
        QByteArray file;
    } cases[] = {
        {"empty", QByteArray()},
        {"wrong magic", QByteArray("SRT") + good.mid(3)},
        {"version 5", QByteArray("SRS\x05") + good.mid(4)},
        {"not zlib", QByteArray("SRS\x02not zlib at all")},
        {"cut zlib stream", good.left(good.size() - 6)},
        {"wrong checksum", badChecksum},
        {"truncated body", zlibFile(2, body.left(body.size() - 3))},
        {"unknown item", zlibFile(2, unknownItem)},
        {"ip set version 2", zlibFile(2, badSetVersion)},
        {"rule type 2", zlibFile(2, hex("01 02"))},
        {"huge count", zlibFile(2, hex("ff ff ff ff ff ff ff ff 7f"))},
        {"address of 5 bytes", zlibFile(2, hex("01 00 06 01 00 00 00 00 00 00 00 01 05 01 02 03 04 05 05 01 02 03 04 05 ff 00"))},
        {"range backwards", zlibFile(2, hex("01 00 06 01 00 00 00 00 00 00 00 01 04 0a 00 00 01 04 0a 00 00 00 ff 00"))},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(readRuleSet(c.file), RuleSetError) << c.name;
    }
}

TEST(SrsReader, RejectsMalformedTries) {
    // A child whose label list runs past the labels; a root list that is
    // never closed by a 1-bit.
    for (const char* body : {"01 00 02 00 01 00 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 02 01 61 ff 00",
                             "01 00 02 00 01 00 00 00 00 00 00 00 01 01 00 00 00 00 00 00 00 00 01 61 ff 00"}) {
        EXPECT_THROW(readRuleSet(zlibFile(2, hex(body))), RuleSetError) << body;
    }
}

TEST(IpSet, ParsesAndSummarisesNetworks) {
    EXPECT_EQ(rangesToCidrs(normalizeRanges(cidrs({"10.0.0.7/8"}))), QStringList({"10.0.0.0/8"}));
    EXPECT_EQ(rangesToCidrs(normalizeRanges(cidrs({"1.2.3.4"}))), QStringList({"1.2.3.4/32"}));
    EXPECT_EQ(rangesToCidrs({IpRange{*IpAddress::parse(u"1.0.0.1"), *IpAddress::parse(u"1.0.0.6")}}),
              QStringList({"1.0.0.1/32", "1.0.0.2/31", "1.0.0.4/31", "1.0.0.6/32"}));
    EXPECT_EQ(rangesToCidrs(normalizeRanges(cidrs({"0.0.0.0/0", "::/0"}))), QStringList({"0.0.0.0/0", "::/0"}));
    // The last address of a family does not wrap into the next range.
    EXPECT_EQ(normalizeRanges(cidrs({"255.255.255.255", "::/128"})).size(), 2u);
    for (const char* bad : {"", "1.2.3.4/33", "::/129", "1.2.3.4/", "1.2.3.4/-1", "host.example/8", "1.2.3.4/+8",
                            "1.2.3/24", "0x7f.0.0.1", "1.2.3.4.", "fe80::1%eth0"}) {
        EXPECT_FALSE(IpRange::parseCidr(QString::fromLatin1(bad))) << bad;
    }
}
