/*
 * Pins the small functions around the sing-box core: reading its version and error output, finding
 * its program file, building control API paths and secrets, and turning its counters into rates.
 * Each is called directly with fixed inputs, and no core is started. The only state the tests
 * change outside themselves is the QUORVEL_CORE variable, which CoreVariable puts back at the end
 * of its scope.
 */
#include "runtime/engine/core_support.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Sets or unsets QUORVEL_CORE for one test.
class CoreVariable {
public:
    // qgetenv gives an empty array both for an unset variable and for an empty one, so had_ is
    // needed to tell them apart when restoring.
    CoreVariable() : had_(qEnvironmentVariableIsSet("QUORVEL_CORE")), old_(qgetenv("QUORVEL_CORE")) {}
    ~CoreVariable() {
        if (had_) qputenv("QUORVEL_CORE", old_);
        else qunsetenv("QUORVEL_CORE");
    }
    void set(const QString& value) { qputenv("QUORVEL_CORE", value.toUtf8()); }
    void unset() { qunsetenv("QUORVEL_CORE"); }

private:
    bool had_;
    QByteArray old_;
};

}  // namespace

// The build is compared as a number: 12 passes although "12" sorts before "7" as text, 007 counts
// as 7, and a number too long for an integer still passes. Without digits right after the dot
// there is no HTTP/2. The first marker decides, so 3 followed later by 9 is still too old.
TEST(SubmarineVersion, BuildSevenAndLaterCarryHttp2) {
    const struct {
        const char* text;
        bool submarine;
        bool http2;
    } cases[] = {
        {"sing-box version 1.13.2-quorvel-submarine.7\n\nEnvironment: go1.24", true, true},
        {"sing-box version 1.13.2-quorvel-submarine.6\n", true, false},
        {"sing-box version 1.13.2-quorvel-submarine.12", true, true},
        {"sing-box version 1.13.2-quorvel-submarine.007", true, true},
        {"sing-box version 1.13.2-quorvel-submarine.99999999999999999999", true, true},
        {"sing-box version 1.13.2-quorvel-submarine.", true, false},
        {"sing-box version 1.13.2-quorvel-submarine.x8", true, false},
        {"1.13.2-quorvel-submarine.3 and later -quorvel-submarine.9", true, false},
        {"sing-box version 1.13.2", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(submarineVersion(QString::fromUtf8(c.text)), c.submarine) << c.text;
        EXPECT_EQ(submarineHTTP2Version(QString::fromUtf8(c.text)), c.http2) << c.text;
    }
}

TEST(CoreVersion, OnlyTheMinorVersionTheDocumentsTarget) {
    const struct {
        const char* text;
        bool supported;
    } cases[] = {
        {"sing-box version 1.13.2\n\nEnvironment: go1.26.8 linux/amd64\n", true},
        {"sing-box version 1.13.0", true},
        {"sing-box version 1.13.13\r\n", true},
        {"sing-box version 1.13.2-quorvel-submarine.7\n", true},
        {"sing-box version 1.13.2+local\n", true},
        {"sing-box version 1.12.9\n", false},
        {"sing-box version 1.14.0\n", false},
        {"sing-box version 2.13.0\n", false},
        {"sing-box version 1.130.0\n", false},
        {"sing-box version unknown\n", false},
        {"sing-box version 1.13\n", false},
        {"  sing-box version 1.13.2\n", false},
        {"other version 1.13.2\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(supportedCoreVersion(QString::fromLatin1(c.text)), c.supported) << c.text;
}

TEST(CoreVersion, ErrorLineIsTheFatalOneWithoutColours) {
    EXPECT_EQ(coreErrorLine(QStringLiteral("\x1b[31mFATAL\x1b[0m[0000] initialize outbound[0]: bad key length\n")),
              QStringLiteral("FATAL[0000] initialize outbound[0]: bad key length"));
    // The ERROR line is taken although a warning stands before it and more text follows.
    EXPECT_EQ(coreErrorLine(QStringLiteral("\nWARN[0000] deprecated\nERROR[0000] decode config: unknown field\nmore\n")),
              QStringLiteral("ERROR[0000] decode config: unknown field"));
    // With no line of a known level, the first line that is not blank is used, trimmed.
    EXPECT_EQ(coreErrorLine(QStringLiteral("\n\n  something odd  \n")), QStringLiteral("something odd"));
    EXPECT_EQ(coreErrorLine(QString()), QString());
    // The input has 6 + 1000 = 1006 characters and is cut to 400.
    EXPECT_EQ(coreErrorLine(QStringLiteral("FATAL ") + QString(1000, QLatin1Char('x'))).size(), 400);
}

TEST(BundledCore, CandidatesInOrderWithTheEnvironmentFirst) {
    CoreVariable variable;
    const QString name = bundledCoreFileName();
    EXPECT_EQ(name, QStringLiteral("sing-box"));
    const QString exe = QCoreApplication::applicationDirPath();
    const QString cwd = QDir::currentPath();
    const QStringList rest{exe + QStringLiteral("/sing-box"), QFileInfo(exe).path() + QStringLiteral("/Resources/sing-box"),
                           cwd + QStringLiteral("/.bin/sing-box"), cwd + QStringLiteral("/core/sing-box"),
                           QFileInfo(cwd).path() + QStringLiteral("/.bin/sing-box")};
    variable.unset();
    EXPECT_EQ(bundledCoreCandidates(), rest);
    variable.set(QStringLiteral("/opt/x/my core"));
    // The path from the environment goes in front and the usual places stay behind it. The space
    // in the path must not split it.
    EXPECT_EQ(bundledCoreCandidates(), QStringList{QStringLiteral("/opt/x/my core")} + rest);
}

TEST(BundledCore, FirstExistingFileWinsAsAbsolutePath) {
    CoreVariable variable;
    QTemporaryDir dir;
    const QString core = dir.filePath(QStringLiteral("ядро core"));
    QFile file(core);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // The variable is given relative to the working folder, but the result has to be absolute. The
    // file name has a space and letters outside ASCII, so the path must also survive its
    // conversion to bytes and back.
    variable.set(QDir::current().relativeFilePath(core));
    EXPECT_EQ(findBundledCorePath(), core);

    // A folder, or a file that is missing, is not a core.
    for (const QString& wrong : {dir.path(), dir.filePath(QStringLiteral("missing"))}) {
        variable.set(wrong);
        try {
            findBundledCorePath();
            // Reached only if no exception came; without it, a search that wrongly succeeds would
            // go unnoticed.
            ADD_FAILURE() << "found a core for " << wrong.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Не найден VPN-модуль. Переустановите приложение."));
        }
    }
}

TEST(ControlApi, DelayPathEncodesTheTargetAsAUriComponent) {
    // Without further arguments the outbound is "proxy" and the limit 6000 ms.
    EXPECT_EQ(delayProbePath(QStringLiteral("https://www.gstatic.com/generate_204")),
              QStringLiteral("/proxies/proxy/delay?timeout=6000&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"));
    // The target's own ?, = and & are escaped, or the core would read y as a parameter of the
    // delay request. The characters ( ) ! * ' ~ stay as they are, as in JavaScript's
    // encodeURIComponent.
    EXPECT_EQ(delayProbePath(QStringLiteral("https://h/a b?x=1&y=(2)!*'~")),
              QStringLiteral("/proxies/proxy/delay?timeout=6000&url=https%3A%2F%2Fh%2Fa%20b%3Fx%3D1%26y%3D(2)!*'~"));
    // The path survives the URL the engine builds from it.
    const QUrl url(QStringLiteral("http://127.0.0.1:1") + delayProbePath(QStringLiteral("https://h/p?q=1&r=2")));
    // FullyEncoded keeps the escapes visible: %26 and %3D must still be there and not have become
    // separators.
    EXPECT_EQ(url.query(QUrl::FullyEncoded), QStringLiteral("timeout=6000&url=https%3A%2F%2Fh%2Fp%3Fq%3D1%26r%3D2"));
}

// The name is encoded as a single path segment. In "a/b %2" the slash becomes %2F, the space %20
// and the percent sign %25, which gives a%2Fb%20%252.
TEST(ControlApi, DelayPathOfANamedOutboundKeepsTheLimitTheCoreTakes) {
    const QString target = QStringLiteral("https://h/p");
    EXPECT_EQ(delayProbePath(QStringLiteral("t12"), target, std::chrono::milliseconds(5000)),
              QStringLiteral("/proxies/t12/delay?timeout=5000&url=https%3A%2F%2Fh%2Fp"));
    // The core reads the limit as a signed 16-bit number: anything longer is
    // its longest, never a refused request.
    EXPECT_EQ(delayProbePath(QStringLiteral("a/b %2"), target, std::chrono::milliseconds(60000)),
              QStringLiteral("/proxies/a%2Fb%20%252/delay?timeout=32767&url=https%3A%2F%2Fh%2Fp"));
    // The lower end of the limit is 1, so 0 is raised and not sent as it is.
    EXPECT_EQ(delayProbePath(QStringLiteral("t0"), target, std::chrono::milliseconds(0)),
              QStringLiteral("/proxies/t0/delay?timeout=1&url=https%3A%2F%2Fh%2Fp"));
}

TEST(ControlApi, SecretIs44UrlSafeCharacters) {
    const QString a = newApiSecret();
    const QString b = newApiSecret();
    // 32 random bytes make ten full groups of three, or 40 characters. The two bytes left over
    // give three more and one "=", 44 in all.
    EXPECT_EQ(a.size(), 44);
    EXPECT_TRUE(a.endsWith(QLatin1Char('=')));
    EXPECT_NE(a, b);
    for (const QChar c : a) EXPECT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'=') << int(c.unicode());
    EXPECT_EQ(QByteArray::fromBase64(a.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
}

TEST(Sampling, CounterValues) {
    const Json answer = Json::parse(R"({"uploadTotal":12,"downloadTotal":3.9,"big":18446744073709551615,"text":"5","nul":null})");
    EXPECT_EQ(counterValue(answer, "uploadTotal"), 12);
    // Fractions are cut off, not rounded: 3.9 gives 3.
    EXPECT_EQ(counterValue(answer, "downloadTotal"), 3);
    EXPECT_EQ(counterValue(answer, "missing"), 0);
    // Null counts as 0 like a missing member, but a text or a number beyond the range throws, so a
    // malformed answer is not taken for zero traffic.
    EXPECT_EQ(counterValue(answer, "nul"), 0);
    EXPECT_ANY_THROW(counterValue(answer, "text"));
    EXPECT_ANY_THROW(counterValue(answer, "big"));
}

TEST(Sampling, RatesRoundHalfAwayFromZeroAndNeverGoBelowZero) {
    // The arguments are the current total, the previous total and the seconds between them.
    EXPECT_EQ(trafficRate(1000, 0, 1.0), 1000);
    EXPECT_EQ(trafficRate(3, 0, 2.0), 2);         // 1.5 → 2
    EXPECT_EQ(trafficRate(5, 0, 2.0), 3);         // 2.5 → 3
    EXPECT_EQ(trafficRate(1, 0, 3.0), 0);         // 0.33 → 0
    // The difference is 100 - 5000 = -4900, which is raised to 0.
    EXPECT_EQ(trafficRate(100, 5000, 1.0), 0);    // the core restarted its counters
    EXPECT_EQ(trafficRate(1, 0, 0.001), 1000);    // the shortest elapsed time
}
