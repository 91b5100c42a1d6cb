/*
 * Checks the building blocks that turn a share link into sing-box JSON: address validators,
 * splitting of links, hosts and ports, percent and Base64 decoding, and the builders for TLS,
 * transport and smaller values. Many tests walk a table of inputs and expected outputs. Small
 * helpers flatten an optional JSON block to text and a FormatError to its message, so that
 * results, absent values and failures can all be compared as plain strings. The expectations also
 * fix which bad inputs are quietly dropped and which ones raise an error.
 */
#include "common/errors.h"
#include "singbox/link_blocks.h"
#include "singbox/validators.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::singbox_internal;

namespace {

const QString kLink = QStringLiteral("test://link");

// The FormatError text of a call, or "" when it did not fail.
template <typename F>
QString failure(F&& f) {
    try {
        f();
    } catch (const FormatError& e) {
        return e.message();
    }
    // An empty string stands for success, so a test that expects a message also fails when the
    // call unexpectedly goes through.
    return {};
}

// The word "none" cannot be mistaken for a block, because a JSON string would be written with its
// quotes.
std::string text(const std::optional<Json>& block) { return block ? compactJson(*block) : std::string("none"); }

// A null pointer becomes an absent parameter, while "" becomes a present but empty one; the tables
// below rely on that difference.
std::optional<QString> opt(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

}  // namespace

TEST(Validators, Addresses) {
    struct Case {
        const char* text;
        bool ipv4, ipv6, domain;
    };
    const Case cases[] = {
        {"1.2.3.4", true, false, false},
        {"255.255.255.255", true, false, false},
        // Not addresses, but digit labels are valid host names.
        {"256.1.1.1", false, false, true},
        {"01.2.3.4", false, false, true},
        {"1.2.3", false, false, true},
        {"::1", false, true, false},
        {"2001:db8::1", false, true, false},
        {"fe80::1%eth0", false, true, false},
        {"::ffff:1.2.3.4", false, true, false},
        {"1:2:3:4:5:6:7:8:9", false, false, false},
        {"1::2::3", false, false, false},
        {"::1.2.3.04", false, false, false},
        {" ::1", false, false, false},
        {"example.com", false, false, true},
        {"example.com.", false, false, true},
        {"*.example.com", false, false, true},
        {"_acme.example_host", false, false, true},
        {"-bad.example.com", false, false, false},
        {"bad-.example.com", false, false, false},
        {"a..b", false, false, false},
        {"exa mple.com", false, false, false},
        {"example.com\n", false, false, false},
        {"пример.рф", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        const QString t = QString::fromUtf8(c.text);
        EXPECT_EQ(SingBoxValidators::isIpv4(t), c.ipv4) << c.text;
        EXPECT_EQ(SingBoxValidators::isIpv6(t), c.ipv6) << c.text;
        EXPECT_EQ(SingBoxValidators::isDomain(t), c.domain) << c.text;
    }
    // A DNS label holds at most 63 characters, so 63 passes and 64 does not.
    EXPECT_TRUE(SingBoxValidators::isDomain(QString(63, u'a') + QStringLiteral(".com")));
    EXPECT_FALSE(SingBoxValidators::isDomain(QString(64, u'a') + QStringLiteral(".com")));
    // The loop adds ten characters at a time and stops at 260, which leaves enough to cut from.
    // The cuts below end in short labels, "abx" and "abcx", so only the total length decides: 252
    // + 1 = 253 is accepted, 253 + 1 = 254 is refused.
    QString long253;
    while (long253.size() < 253) long253 += QStringLiteral("abcdefghi.");
    EXPECT_TRUE(SingBoxValidators::isDomain(long253.left(252) + u'x'));
    EXPECT_FALSE(SingBoxValidators::isDomain(long253.left(253) + u'x'));
}

TEST(Validators, Cidr) {
    struct Case {
        const char* text;
        std::optional<QString> normalized;
    };
    // A bare address gets the prefix of a single host, /32 for IPv4 and /128 for IPv6, and
    // surrounding spaces go. A prefix above those limits, one that is not a number, or a host name
    // before the slash gives no value instead of an error.
    const Case cases[] = {
        {"10.0.0.2/32", QStringLiteral("10.0.0.2/32")}, {" 10.0.0.2 ", QStringLiteral("10.0.0.2/32")},
        {"fd00::2", QStringLiteral("fd00::2/128")},     {"fd00::/8", QStringLiteral("fd00::/8")},
        {"10.0.0.0/33", std::nullopt},                  {"fd00::/129", std::nullopt},
        {"10.0.0.0/x", std::nullopt},                   {"word", std::nullopt},
        {"example.com/24", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SingBoxValidators::normalizeCidr(QString::fromUtf8(c.text)), c.normalized) << c.text;
}

TEST(LinkBlocks, SplitHostPort) {
    struct Case {
        const char* text;
        const char* host;
        std::optional<int> port;
        const char* portText;
    };
    // Without brackets, more than one colon means a bare IPv6 address, so "2001:db8::1" is all
    // host and has no port; brackets are needed to add one. The host is percent-decoded (%61 is
    // "a") and loses one trailing dot, except when the dot is all there is.
    const Case cases[] = {
        {"example.com:443", "example.com", 443, "443"},
        {" example.com. : 8443 ", "example.com", 8443, "8443"},
        {"[2001:db8::1]:8443", "2001:db8::1", 8443, "8443"},
        {"[2001:db8::1]", "2001:db8::1", std::nullopt, ""},
        {"2001:db8::1", "2001:db8::1", std::nullopt, ""},
        {"ex%61mple.com", "example.com", std::nullopt, ""},
        {".", ".", std::nullopt, ""},
        {"host:65535", "host", 65535, "65535"},
    };
    for (const Case& c : cases) {
        const HostPort hp = splitHostPort(QString::fromUtf8(c.text));
        EXPECT_EQ(hp.host, QString::fromUtf8(c.host)) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
        EXPECT_EQ(hp.portText, QString::fromUtf8(c.portText)) << c.text;
    }
    // With the second argument set, a port list is let through: the text is handed on as it stands
    // for later range parsing, and the numeric port stays empty because there is no single value.
    const HostPort list = splitHostPort(QStringLiteral("example.com:443,20000-30000"), true);
    EXPECT_EQ(list.port, std::nullopt);
    EXPECT_EQ(list.portText, "443,20000-30000");

    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("[::1")); }), "Unclosed \"[\" in host");
    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("[::1]x")); }), "Unexpected text after IPv6 address");
    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("h:0")); }), "Invalid port \"0\"");
    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("h:65536")); }), "Invalid port \"65536\"");
    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("h: abc ")); }), "Invalid port \"abc\"");
    // A number too large for an int must end in the same error as 65536 and not wrap round into a
    // valid port.
    EXPECT_EQ(failure([] { splitHostPort(QStringLiteral("[::1]:99999999999999999999")); }),
              "Invalid port \"99999999999999999999\"");
}

TEST(LinkBlocks, SplitLink) {
    const LinkParts p = splitLink(QStringLiteral(" trojan://p@ss@example.com:443/some/path?sni=a&x=b@c#Caf%C3%A9%20One "));
    EXPECT_EQ(p.userInfo, QStringLiteral("p@ss"));
    EXPECT_EQ(p.hostPort.host, "example.com");
    EXPECT_EQ(p.hostPort.port, 443);
    EXPECT_EQ(p.path, "/some/path");
    EXPECT_EQ(p.query.value(QStringLiteral("x")), "b@c");
    EXPECT_EQ(p.name, QStringLiteral("Café One"));

    // The only "@" here is in the query, so there is no user info. The name decodes to a single
    // space, and a blank name counts as absent.
    const LinkParts bare = splitLink(QStringLiteral("vless://example.com?@x#%20"));
    EXPECT_EQ(bare.userInfo, std::nullopt);
    EXPECT_EQ(bare.hostPort.host, "example.com");
    EXPECT_EQ(bare.path, "");
    EXPECT_EQ(bare.name, std::nullopt);

    EXPECT_EQ(failure([] { splitLink(QStringLiteral("://x")); }), "Missing \"://\" in link");
    EXPECT_EQ(failure([] { splitLink(QStringLiteral("example.com")); }), "Missing \"://\" in link");
}

TEST(LinkBlocks, ParamsIgnoreCaseFirstWinsAndSkipBlankValues) {
    const LinkParts p = splitLink(QStringLiteral("x://h?allowInsecure=1&SNI=%20&sni=late&peer=%20p%20&&=v&flag"));
    // The link writes "allowInsecure" while the lookup uses lower case: parameter names are
    // matched without regard to case.
    EXPECT_TRUE(p.flag({u"allowinsecure"}));
    // A name without "=" is stored, as the last check shows, but has no value and therefore does
    // not count as a flag that is set.
    EXPECT_FALSE(p.flag({u"flag"}));
    EXPECT_FALSE(p.flag({u"missing"}));
    // "SNI" came first with a blank value: it wins the name but counts as absent.
    EXPECT_EQ(p.param({u"sni", u"peer"}), QStringLiteral("p"));
    // The piece "=v" has an empty name and is kept under the empty key; it neither fails nor
    // disturbs its neighbours.
    EXPECT_EQ(p.query.value(QString()), "v");
    EXPECT_TRUE(p.query.contains(QStringLiteral("flag")));
}

TEST(LinkBlocks, PercentDecode) {
    struct Case {
        const char* in;
        const char* out;
    };
    // This is not form decoding: "+" stays a plus sign. A "%" without two hex digits after it
    // stays as written, so "%41%" gives "A%". The decoded bytes are read as UTF-8, and a broken
    // sequence becomes U+FFFD (bytes EF BF BD): in "%C3x%A9" the "x" parts the lead byte from its
    // continuation byte, so each of them is replaced on its own.
    const Case cases[] = {
        {"plain+text", "plain+text"}, {"a%20b", "a b"},     {"%E4%BD%A0%E5%A5%BD", "你好"}, {"%zz%4", "%zz%4"},
        {"100%", "100%"},             {"%41%", "A%"},       {"%C3", "\xEF\xBF\xBD"},        {"%C3x%A9", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"é%C3%A9", "éé"},
    };
    for (const Case& c : cases) EXPECT_EQ(percentDecode(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(LinkBlocks, TryDecodeBase64) {
    struct Case {
        const char* in;
        std::optional<QString> out;
    };
    // Both alphabets are accepted, the standard one with "+" and "/" and the URL form with "-" and
    // "_"; white space is skipped, and padding may be missing or too long. Four characters carry
    // three bytes, so a fifth one alone adds only 6 bits, less than a byte, and the text is
    // refused. Since an encoded U+FFFD is valid, a replacement character in the result cannot
    // serve as the sign of a decoding error.
    const Case cases[] = {
        {"aGVsbG8=", QStringLiteral("hello")},
        {"aGVsbG8", QStringLiteral("hello")},
        {" aGVs\nbG8= ", QStringLiteral("hello")},
        {"fn5-Pz8_", QStringLiteral("~~~???")},
        {"fn5+Pz8/", QStringLiteral("~~~???")},
        {"aGVsbG8===", QStringLiteral("hello")},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"aGVsbG8*", std::nullopt},
        {"aGVsb", std::nullopt},   // 5 characters: one too many
        {"/w==", std::nullopt},    // byte 0xFF is no UTF-8
        {"7aCA", std::nullopt},    // an encoded surrogate is no UTF-8 either
        {"77u/aGk", QStringLiteral("\uFEFFhi")},  // a byte-order mark stays
        {"77+9", QStringLiteral("\uFFFD")},       // an encoded U+FFFD is valid text
    };
    for (const Case& c : cases) EXPECT_EQ(tryDecodeBase64(QString::fromUtf8(c.in)), c.out) << c.in;
}

// Long texts are decoded piece by piece; characters cut by a piece's end,
// a cut-off last character and blocks run together must come out exactly as
// a decoding of the whole text would.
TEST(LinkBlocks, TryDecodeBase64LongText) {
    const auto encode = [](const QByteArray& bytes) {
        QString text = QString::fromLatin1(bytes.toBase64());
        // Lines break after 76 characters. The step is 78 because each inserted "\r\n" moves the
        // rest by two: the first break sits at 76, the next line starts at 78 and ends at 78 + 76
        // = 154.
        for (qsizetype i = 76; i < text.size(); i += 78) text.insert(i, QStringLiteral("\r\n"));
        return text;
    };
    // "ab" first, so the 4-byte characters straddle every piece boundary.
    QString original = QStringLiteral("\uFEFFab");
    while (original.size() < 60000) original += QStringLiteral("\U0001F1E9\U0001F1EA Франкфурт 你好 ");
    const QByteArray utf8 = original.toUtf8();
    EXPECT_EQ(tryDecodeBase64(encode(utf8)), original);
    // One more byte changes the length modulo 3, so this run ends with a different amount of
    // padding than the one before.
    EXPECT_EQ(tryDecodeBase64(encode(utf8 + "x")), original + u'x');

    // The last character cut off, or a bad byte deep inside: no text.
    EXPECT_EQ(tryDecodeBase64(encode(utf8 + "\xE4\xBD")), std::nullopt);  // "你" without its last byte
    QByteArray broken = utf8;
    // The byte 0xFF cannot occur in UTF-8. Index 40000 is within range, as 60000 UTF-16 units take
    // at least as many bytes in UTF-8.
    broken[40000] = char(0xFF);
    EXPECT_EQ(tryDecodeBase64(encode(broken)), std::nullopt);

    // Padded blocks run together: the padding is dropped and the bits of the
    // later blocks shift, which is no UTF-8.
    QString joined;
    for (int i = 0; i < 20; ++i) joined += QString::fromLatin1(QByteArray("vless://id@h" + QByteArray::number(i) + ".example:443").toBase64()) + u'\n';
    EXPECT_EQ(tryDecodeBase64(joined), std::nullopt);

    // The buffers of one reader serve texts of every size in turn.
    Base64Buffers buffers;
    ASSERT_TRUE(decodeBase64Into(encode(utf8), buffers));
    EXPECT_EQ(buffers.text, original);
    // A short text after a long one: the result must be exactly "hello", with nothing of the
    // earlier text left behind it.
    ASSERT_TRUE(decodeBase64Into(u"aGVsbG8", buffers));
    EXPECT_EQ(buffers.text, u"hello");
    // A refused text in between must not spoil the buffers for the next call.
    EXPECT_FALSE(decodeBase64Into(u"aGVsb", buffers));
    ASSERT_TRUE(decodeBase64Into(encode(utf8), buffers));
    EXPECT_EQ(buffers.text, original);
}

TEST(LinkBlocks, Fingerprints) {
    struct Case {
        const char* in;
        std::optional<QString> out;
    };
    // A known browser name is kept and whatever follows it is dropped, so "chrome_120" gives
    // "chrome". "randomizedalpn" also starts with "random", so the longer name has to win. An
    // unknown name falls back to "chrome", while "none", "disable", a blank or a missing value
    // means no fingerprint at all.
    const Case cases[] = {
        {"chrome_120", QStringLiteral("chrome")}, {"randomizedalpn", QStringLiteral("randomized")},
        {"RandomX", QStringLiteral("random")},    {"qq", QStringLiteral("qq")},
        {" Firefox ", QStringLiteral("firefox")}, {"firefox_99", QStringLiteral("firefox")},
        {"safari16", QStringLiteral("safari")},   {"edge_106", QStringLiteral("edge")},
        {"opera", QStringLiteral("chrome")},      {"360", QStringLiteral("360")},
        {"none", std::nullopt},                   {"disable", std::nullopt},
        {" ", std::nullopt},                      {nullptr, std::nullopt},
    };
    // The label is chosen with a test for null because streaming a null character pointer is
    // undefined behaviour.
    for (const Case& c : cases) EXPECT_EQ(normalizeFingerprint(opt(c.in)), c.out) << (c.in ? c.in : "(none)");
}

TEST(LinkBlocks, BuildTls) {
    // Empty security or "none" gives no TLS block, even though the insecure flag and a server name
    // are passed.
    EXPECT_EQ(text(buildTls(true, kLink, QString(), QStringLiteral("a"))), "none");
    EXPECT_EQ(text(buildTls(true, kLink, QStringLiteral("none"), QStringLiteral("a"))), "none");

    TlsOptions full;
    full.alpn = {QStringLiteral("h2"), QStringLiteral("http/1.1")};
    full.disableSni = true;
    full.fingerprint = QStringLiteral("chrome_120");
    // "xtls" yields an ordinary TLS block. The first argument becomes "insecure", the server name
    // is trimmed, and the fingerprint goes through the same shortening as above.
    EXPECT_EQ(text(buildTls(true, kLink, QStringLiteral("xtls"), QStringLiteral(" s.example.com "), full)),
              R"({"enabled":true,"server_name":"s.example.com","disable_sni":true,"insecure":true,"alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"}})");

    TlsOptions fallback;
    // The fallback name is used when the link's own server name is blank.
    fallback.fallbackSni = QStringLiteral("cdn.example.com");
    EXPECT_EQ(text(buildTls(false, kLink, QStringLiteral("tls"), QStringLiteral("  "), fallback)),
              R"({"enabled":true,"server_name":"cdn.example.com"})");
    // An IP address is no use as a fallback server name, so the field is left out while TLS itself
    // stays enabled.
    fallback.fallbackSni = QStringLiteral("1.2.3.4");
    EXPECT_EQ(text(buildTls(false, kLink, QStringLiteral("tls"), std::nullopt, fallback)), R"({"enabled":true})");

    TlsOptions reality;
    reality.publicKey = QStringLiteral(" jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0 ");
    reality.shortId = QStringLiteral(" ");
    // The REALITY block differs from plain TLS: "insecure" is not written although true is passed,
    // and uTLS is switched on with "chrome" although no fingerprint was set. The key is trimmed,
    // and a blank short id is left out.
    EXPECT_EQ(text(buildTls(true, kLink, QStringLiteral("reality"), QStringLiteral("www.example.com"), reality)),
              R"({"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}})");

    // REALITY cannot work without the server's public key, so its absence is an error and not a
    // dropped field.
    EXPECT_EQ(failure([] { buildTls(false, kLink, QStringLiteral("reality"), std::nullopt); }),
              "REALITY link has no public key (pbk)");
    EXPECT_EQ(failure([] { buildTls(false, kLink, QStringLiteral("ssl"), std::nullopt); }), "Unsupported security \"ssl\"");
}

TEST(LinkBlocks, BuildTransport) {
    struct Case {
        const char* headerType;
        // What becomes of the host depends on the transport: the "http" type splits it at commas
        // into an array, "httpupgrade" keeps the whole text, and "ws" puts it, trimmed, into a
        // Host header. The "quic" block and plain "tcp" do not use it.
        const char* host;
        const char* network;
        // For WebSocket the path may still be percent-encoded and may carry the early data size:
        // "%2Fws%3Fed%3D2048" decodes to "/ws?ed=2048" and ends as path "/ws" with size 2048. The
        // "ed" name is matched in any case, and the other parameters stay: "/ray?a=1&&ED=99&b=2"
        // becomes "/ray?a=1&b=2".
        const char* path;
        // For gRPC this name wins over the path. Without it the path serves, less its leading
        // slash: "/svc" gives "svc", and "/" leaves nothing, so no name is written.
        const char* serviceName;
        // An explicit size wins over the one in the path: "4096" beats "ed=2048", which is still
        // removed from the path. "ed=0" is removed and sets nothing, whereas "ed=x" is not a
        // number and stays in the path.
        const char* earlyData;
        const char* expected;
    };
    // Plain "tcp" needs no transport block; only the header type "http" turns "tcp" or "raw" into
    // an HTTP transport, with method GET and "/" as the default path. Network and header type are
    // matched without regard to case, and spaces round the network are ignored.
    const Case cases[] = {
        {nullptr, "h", "tcp", "/p", nullptr, nullptr, "none"},
        {"HTTP", "a.com, b.com", " TCP ", nullptr, nullptr, nullptr,
         R"({"type":"http","host":["a.com","b.com"],"path":"/","method":"GET"})"},
        {"http", nullptr, "raw", "/x", nullptr, nullptr, R"({"type":"http","path":"/x","method":"GET"})"},
        {nullptr, nullptr, "ws", nullptr, nullptr, nullptr, R"({"type":"ws"})"},
        // A path encoded twice by the subscription.
        {nullptr, nullptr, "ws", "%2Fws%3Fed%3D2048", nullptr, nullptr,
         R"({"type":"ws","path":"/ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {nullptr, " cdn.com ", "websocket", "/ray?ed=2048", nullptr, nullptr,
         R"({"type":"ws","path":"/ray","headers":{"Host":"cdn.com"},"max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {nullptr, nullptr, "ws", "/ray?ed=2048", nullptr, "4096",
         R"({"type":"ws","path":"/ray","max_early_data":4096,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {nullptr, nullptr, "ws", "/ray?a=1&&ED=99&b=2", nullptr, nullptr,
         R"({"type":"ws","path":"/ray?a=1&b=2","max_early_data":99,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {nullptr, nullptr, "ws", "?ed=0", nullptr, nullptr, R"({"type":"ws"})"},
        {nullptr, nullptr, "ws", "/ray?ed=x", nullptr, "12", R"({"type":"ws","path":"/ray?ed=x","max_early_data":12,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        {nullptr, nullptr, "grpc", "/svc", nullptr, nullptr, R"({"type":"grpc","service_name":"svc"})"},
        {nullptr, nullptr, "gun", "/p", " /named ", nullptr, R"({"type":"grpc","service_name":"named"})"},
        {nullptr, nullptr, "grpc", "/", nullptr, nullptr, R"({"type":"grpc"})"},
        {nullptr, "a.com,b.com", "h2", "/h", nullptr, nullptr, R"({"type":"http","host":["a.com","b.com"],"path":"/h"})"},
        {nullptr, "a.com,b.com", "httpupgrade", "/u", nullptr, nullptr, R"({"type":"httpupgrade","host":"a.com,b.com","path":"/u"})"},
        {nullptr, "h", "quic", "/q", nullptr, nullptr, R"({"type":"quic"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(buildTransport(opt(c.headerType), opt(c.host), kLink, QString::fromUtf8(c.network), opt(c.path),
                                      opt(c.serviceName), opt(c.earlyData))),
                  c.expected)
            << c.network << " " << (c.path ? c.path : "");
    }
    // Only the network matters for these failures, so everything optional is left out.
    const auto network = [](const char* net) {
        return failure([net] {
            buildTransport(std::nullopt, std::nullopt, kLink, QString::fromUtf8(net), std::nullopt, std::nullopt);
        });
    };
    EXPECT_EQ(network("xhttp"), "XHTTP transport is not supported by sing-box");
    EXPECT_EQ(network("SplitHTTP"), "XHTTP transport is not supported by sing-box");
    EXPECT_EQ(network("mkcp"), "mKCP transport is not supported by sing-box");
    // The message quotes the network as it was given, spaces included, unlike the port errors,
    // which quote the trimmed text.
    EXPECT_EQ(network(" Foo "), "Unsupported transport \" Foo \"");
}

TEST(LinkBlocks, PortRanges) {
    // Commas and slashes separate the entries, and "-" or ":" joins the two ends of a range. A
    // single port becomes a range of one, "443:443", so later code has one form to handle; empty
    // entries are skipped.
    EXPECT_EQ(parsePortRanges(u" 443, 20000-30000 /1000:2000,,", kLink),
              (QStringList{QStringLiteral("443:443"), QStringLiteral("20000:30000"), QStringLiteral("1000:2000")}));
    EXPECT_EQ(parsePortRanges(u",", kLink), QStringList{});
    // Both ends must lie within 1 to 65535 and the start must not exceed the end. One bad entry
    // raises an error; it is not skipped the way an empty one is.
    for (const char* bad : {"0-5", "30000-20000", "1-2-3", "abc", "1-65536", "-5"}) {
        EXPECT_EQ(failure([bad] { parsePortRanges(QString::fromUtf8(bad), kLink); }),
                  QStringLiteral("Invalid port range \"%1\"").arg(QString::fromUtf8(bad)));
    }
    const QStringList ranges{QStringLiteral("20000:30000"), QStringLiteral("443:443")};
    // Ranges include both ends, so 30000 is covered by "20000:30000".
    EXPECT_TRUE(portCovered(443, ranges));
    EXPECT_TRUE(portCovered(30000, ranges));
    EXPECT_FALSE(portCovered(444, ranges));
}

TEST(LinkBlocks, SmallValueRules) {
    // The leading number counts and the unit after it is ignored. Zero is treated as no value, so
    // it does not become a limit of 0.
    EXPECT_EQ(mbps(opt("100 Mbps")), 100);
    EXPECT_EQ(mbps(opt("  50")), 50);
    EXPECT_EQ(mbps(opt("0")), std::nullopt);
    EXPECT_EQ(mbps(opt("fast")), std::nullopt);
    EXPECT_EQ(mbps(std::nullopt), std::nullopt);

    // A bare number is taken as seconds. Fractions and the unit "d" give no value.
    EXPECT_EQ(durationParam(opt("30")), QStringLiteral("30s"));
    EXPECT_EQ(durationParam(opt(" 500ms ")), QStringLiteral("500ms"));
    EXPECT_EQ(durationParam(opt("5m")), QStringLiteral("5m"));
    EXPECT_EQ(durationParam(opt("1.5h")), std::nullopt);
    EXPECT_EQ(durationParam(opt("10d")), std::nullopt);

    EXPECT_EQ(vmessSecurity(opt(" AES-128-GCM ")), "aes-128-gcm");
    EXPECT_EQ(vmessSecurity(opt("rc4")), "auto");
    EXPECT_EQ(vmessSecurity(std::nullopt), "auto");

    // Three outcomes are kept apart: a known encoding, an empty string for an explicit "none", and
    // no value for an unknown word.
    EXPECT_EQ(packetEncoding(opt("XUDP")), QStringLiteral("xudp"));
    EXPECT_EQ(packetEncoding(opt("none")), QString(""));
    EXPECT_EQ(packetEncoding(opt("other")), std::nullopt);

    // The "-udp443" ending is dropped, which leaves the plain vision flow in lower case.
    EXPECT_EQ(flow(opt("XTLS-RPRX-VISION-UDP443"), std::nullopt), QStringLiteral("xtls-rprx-vision"));
    // A flow is not combined with a transport block: with "ws" present it is left out without an
    // error, whereas an unknown flow raises one.
    EXPECT_EQ(flow(opt("xtls-rprx-vision"), Json::object({{"type", "ws"}})), std::nullopt);
    EXPECT_EQ(flow(opt("none"), std::nullopt), std::nullopt);
    EXPECT_EQ(failure([] { flow(opt("xtls-rprx-direct"), std::nullopt); }), "Unsupported VLESS flow \"xtls-rprx-direct\"");

    EXPECT_EQ(splitList(opt(" a, ,b ,")), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(nonEmpty(opt("  ")), std::nullopt);
}

TEST(LinkBlocks, WireGuardReserved) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The result is exactly three bytes or nothing, given as three decimal numbers from 0 to 255
    // or as Base64 in either alphabet. "_-_-" holds the 6-bit values 63, 62, 63, 62, which regroup
    // into 255, 239, 254. "123" is read as Base64 too, but three characters carry only two bytes,
    // so it is refused.
    const Case cases[] = {
        {"1,2,3", "[1,2,3]"}, {" 0 , 255 ,7", "[0,255,7]"}, {"1,2", "none"}, {"1,2,256", "none"}, {"1,2,x", "none"},
        {"AQID", "[1,2,3]"},  {"AQI", "none"},               {"_-_-", "[255,239,254]"}, {"/+/+", "[255,239,254]"},
        {"123", "none"},      {"AQ*D", "none"},              {"  ", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(reserved(opt(c.in))), c.out) << c.in;
}

TEST(LinkBlocks, Credentials) {
    using Pair = std::pair<std::optional<QString>, std::optional<QString>>;
    // The colon that splits the pair is a literal one; the encoded "%3A" ends up inside the
    // password.
    EXPECT_EQ(credentials(opt("user:pa%3Ass")), (Pair{QStringLiteral("user"), QStringLiteral("pa:ss")}));
    EXPECT_EQ(credentials(opt("dXNlcjpwYXNz")), (Pair{QStringLiteral("user"), QStringLiteral("pass")}));
    // "user" also consists of four valid Base64 characters, but they decode to the bytes BA C7 AB,
    // which are no UTF-8, so it has to stay a plain user name.
    EXPECT_EQ(credentials(opt(" user ")), (Pair{QStringLiteral("user"), std::nullopt}));
    // An empty side of the colon is reported as absent, not as an empty string.
    EXPECT_EQ(credentials(opt(":pass")), (Pair{std::nullopt, QStringLiteral("pass")}));
    EXPECT_EQ(credentials(opt("")), (Pair{}));
    EXPECT_EQ(credentials(std::nullopt), (Pair{}));
}

TEST(LinkBlocks, RequireHost) {
    EXPECT_EQ(requireHost(QStringLiteral(" example.com "), kLink), "example.com");
    EXPECT_EQ(requireHost(QStringLiteral("2001:db8::1"), kLink), "2001:db8::1");
    // A host with letters outside ASCII is let through unchanged, although isDomain refuses the
    // same text.
    EXPECT_EQ(requireHost(QStringLiteral("пример.рф"), kLink), "пример.рф");
    struct Case {
        const char* host;
        const char* message;
    };
    // A host with several colons is judged as an IPv6 address, which is why "example.com:80:90"
    // gets the IPv6 message. A space inside a non-ASCII name is refused as well, so the leniency
    // towards such letters does not extend to the rest of the text.
    const Case cases[] = {
        {" ", "Share link has no server address"},
        {"exa mple.com", "Invalid server address \"exa mple.com\""},
        {"a/b", "Invalid server address \"a/b\""},
        {"bad!host", "Invalid server address \"bad!host\""},
        {"при мер", "Invalid server address \"при мер\""},
        {"::zz", "Invalid IPv6 server address \"::zz\""},
        {"example.com:80:90", "Invalid IPv6 server address \"example.com:80:90\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { requireHost(QString::fromUtf8(c.host), kLink); }), QString::fromUtf8(c.message)) << c.host;
}
