/*
 * Checks the command lines and scripts that start the launcher on Windows and POSIX systems, and
 * the reading of the state files it leaves behind. The PowerShell tests build on one another:
 * literal quoting, the encoding, the inner script, then the outer script that carries the inner
 * one encoded. They compare generated text and run no shell, so a changed wording in a script has
 * to be changed here too. The POSIX tests compare argument lists, because there the paths travel
 * beside the script. The last test writes real files to a temporary folder and reads them back.
 */
#include "runtime/launcher/launcher_files.h"
#include "runtime/launcher/launcher_scripts.h"
#include "runtime/launcher/launcher_start.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// A state folder and core path with spaces, single quotes (plain and
// typographic) and non-Latin letters.
LauncherSetup awkwardSpec() {
    // The PowerShell tests spell these values out by hand in their escaped form, so a change here
    // needs the same change in both state strings and in the expected core path.
    LauncherSetup setup;
    setup.stateFolder = QStringLiteral("C:/Users/O'Brien Анна/AppData/Local/Temp/quorvel-ab’c");
    setup.corePath = QStringLiteral("C:/Program Files/Quorvel 'β'/sing-box.exe");
    setup.applicationPid = 4242;
    setup.poll = 250ms;
    return setup;
}

// Undoes the encoding without help from the code under test: Base64 to bytes, then each pair of
// bytes to one UTF-16 unit, low byte first. The bytes 65 00 become 0x0065, the letter e. The
// quint8 casts keep a byte of 0x80 or more from being sign-extended over the other half.
QString decodeEncodedCommand(const QString& base64) {
    const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    QString text;
    // The bound on i + 1 keeps the second read inside the array; an odd last byte is dropped.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text.append(QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8))));
    return text;
}

}  // namespace

// A single-quoted PowerShell string expands nothing, so $env:TEMP, the backtick and double quotes
// stay as they are and only quote characters need doubling. PowerShell takes the typographic forms
// for single quotes too, so each of them is doubled with itself. A text of two plain quotes
// becomes six: four for the text and one at each end.
TEST(PowerShellLiteral, QuotesAndDoublesEverySingleQuote) {
    const struct {
        QString text;
        QString literal;
    } cases[] = {
        {QString(), QStringLiteral("''")},
        {QStringLiteral("C:\\Temp\\quorvel-x"), QStringLiteral("'C:\\Temp\\quorvel-x'")},
        {QStringLiteral("O'Brien"), QStringLiteral("'O''Brien'")},
        {QStringLiteral("''"), QStringLiteral("''''''")},
        {QStringLiteral("a’b‘c‚d‛e"), QStringLiteral("'a’’b‘‘c‚‚d‛‛e'")},
        {QStringLiteral("$env:TEMP `n \"x\" Анна"), QStringLiteral("'$env:TEMP `n \"x\" Анна'")},
    };
    for (const auto& c : cases) EXPECT_EQ(powerShellLiteral(c.text), c.literal) << c.text.toStdString();
}

TEST(PowerShellEncodedCommand, IsBase64OfUtf16LittleEndian) {
    // Six characters give twelve bytes, and Base64 turns those into sixteen characters without
    // padding. The fixed value also pins that no byte order mark comes first.
    EXPECT_EQ(powerShellEncodedCommand(QStringLiteral("exit 0")), QStringLiteral("ZQB4AGkAdAAgADAA"));
    // The clef lies above U+FFFF and takes two UTF-16 units, so the round trip covers surrogate
    // pairs as well.
    const QString script = QStringLiteral("Write-Output 'Анна ’ 𝄞'\n");
    EXPECT_EQ(decodeEncodedCommand(powerShellEncodedCommand(script)), script);
}

TEST(PowerShellInnerScript, WritesEveryPathAsALiteralAndWatchesTheApplication) {
    const LauncherSetup setup = awkwardSpec();
    const QString script = powerShellInnerLauncherScript(setup);
    // The expected form has backslashes for the slashes and both kinds of quote doubled. It ends
    // in a backslash so that file names can be appended directly.
    const QString state = QStringLiteral("C:\\Users\\O''Brien Анна\\AppData\\Local\\Temp\\quorvel-ab’’c\\");

    EXPECT_TRUE(script.startsWith(QStringLiteral("$ErrorActionPreference = 'Stop'\n")));
    // The newline belongs to the match: without it, a longer number such as 42421 would pass too.
    EXPECT_TRUE(script.contains(QStringLiteral("$appId = 4242\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("$run = '") + state + QStringLiteral("run'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("$stop = '") + state + QStringLiteral("stop'\n")));
    // What the elevated script writes goes into the folder it creates itself.
    const QString own = state + QStringLiteral("launcher\\");
    EXPECT_TRUE(script.contains(QStringLiteral("$status = '") + own + QStringLiteral("launcher.status'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("$failure = '") + own + QStringLiteral("launcher.err'\n")));
    EXPECT_TRUE(script.contains(QStringLiteral("if (Test-Path -LiteralPath $stop) { exit 0 }")));
    EXPECT_TRUE(script.contains(QStringLiteral("New-Item -ItemType Directory -Path '") + state +
                                QStringLiteral("launcher' -ErrorAction Stop")));
    // The status file lies inside the new folder, so the folder has to exist before the first
    // status is written.
    EXPECT_LT(script.indexOf(QStringLiteral("New-Item")), script.indexOf(QStringLiteral("'starting'")));
    // The core: hidden, "run -c" and the quoted configuration path, output
    // redirected into the launcher's own folder.
    EXPECT_TRUE(script.contains(QStringLiteral("Start-Process -FilePath 'C:\\Program Files\\Quorvel ''β''\\sing-box.exe' "
                                               "-ArgumentList @('run', '-c', '\"") +
                                state + QStringLiteral("config.json\"') -WindowStyle Hidden -PassThru -RedirectStandardOutput '") +
                                own + QStringLiteral("core.log' -RedirectStandardError '") + own + QStringLiteral("core.err'")));
    for (const char* word : {"'starting'", "'core-started'", "'paused'", "'start-failed'"})
        EXPECT_TRUE(script.contains(QLatin1String(word))) << word;
    EXPECT_TRUE(script.contains(QStringLiteral("Get-Process -Id $appId -ErrorAction SilentlyContinue")));
    // This is the 250 ms poll interval of the setup, written as a plain number of milliseconds.
    EXPECT_TRUE(script.contains(QStringLiteral("Start-Sleep -Milliseconds 250")));
    EXPECT_TRUE(script.contains(QStringLiteral("Remove-Item -LiteralPath $run")));
    EXPECT_TRUE(script.contains(QStringLiteral("exit 1")));
    // "starting" is written before the guarded block, "paused" inside it.
    EXPECT_LT(script.indexOf(QStringLiteral("'starting'")), script.indexOf(QStringLiteral("try {")));
    EXPECT_LT(script.indexOf(QStringLiteral("try {")), script.indexOf(QStringLiteral("'paused'")));
    // indexOf gives -1 for a missing text, so a script without the catch block fails here instead
    // of passing unnoticed.
    EXPECT_LT(script.indexOf(QStringLiteral("'paused'")), script.indexOf(QStringLiteral("} catch {")));
}

TEST(PowerShellOuterScript, StartsTheEncodedInnerScriptElevatedAndNamesARefusal) {
    const LauncherSetup setup = awkwardSpec();
    const QString script = powerShellOuterLauncherScript(setup);
    const QString state = QStringLiteral("C:\\Users\\O''Brien Анна\\AppData\\Local\\Temp\\quorvel-ab’’c\\");

    const QString prefix = QStringLiteral("-ArgumentList '-NoProfile -NonInteractive -EncodedCommand ");
    const qsizetype at = script.indexOf(prefix);
    ASSERT_GE(at, 0);
    // Base64 has no single quote among its characters, so the first one after the prefix closes
    // the argument.
    const qsizetype end = script.indexOf(QLatin1Char('\''), at + prefix.size());
    const QString encoded = script.mid(at + prefix.size(), end - at - prefix.size());
    // Comparing the decoded text with the inner script ties the two generators together, so the
    // inner script's details need no second check here.
    EXPECT_EQ(decodeEncodedCommand(encoded), powerShellInnerLauncherScript(setup));

    EXPECT_TRUE(script.contains(QStringLiteral("Start-Process -FilePath 'powershell.exe' -Verb RunAs -WindowStyle Hidden -Wait -PassThru")));
    // The exit code is available only because Start-Process above has both -PassThru, which
    // returns the process object, and -Wait, which lets it finish first.
    EXPECT_TRUE(script.contains(QStringLiteral("exit $launcher.ExitCode")));
    EXPECT_TRUE(script.contains(QStringLiteral("[System.ComponentModel.Win32Exception] -and $cause.NativeErrorCode -eq 1223")));
    // The Win32Exception can be wrapped in other exceptions, so the script has to walk down the
    // inner ones to find its error code.
    EXPECT_TRUE(script.contains(QStringLiteral("$cause = $cause.InnerException")));
    EXPECT_TRUE(script.contains(QStringLiteral("$word = 'authorization-denied'")));
    EXPECT_TRUE(script.contains(QStringLiteral("$word = 'start-failed'")));
    // The outer script writes directly into the state folder. The launcher subfolder is made by
    // the elevated script, which never runs when elevation is refused.
    EXPECT_TRUE(script.contains(QStringLiteral("Set-Content -LiteralPath '") + state + QStringLiteral("launcher.err'")));
    EXPECT_TRUE(script.contains(QStringLiteral("Set-Content -LiteralPath '") + state + QStringLiteral("launcher.status' -Value $word")));
    // The outer script travels as one command-line argument: no double
    // quotes that the argument quoting could change.
    EXPECT_FALSE(script.contains(QLatin1Char('"')));

    const LauncherCommand command = powerShellLauncherCommand(setup);
    EXPECT_EQ(command.program, QStringLiteral("powershell.exe"));
    EXPECT_EQ(command.arguments, (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                              QStringLiteral("-Command"), script}));
}

// After "-c script" a POSIX shell takes the next argument as $0 and the following ones as $1
// onwards. Values that arrive this way are not parsed as shell code, so the quotes and the $(touch
// x) in the folder name stay plain text.
TEST(PosixLauncherCommand, PassesPathsAsArgumentsNeverInsideTheScript) {
    LauncherSetup setup;
    setup.stateFolder = QStringLiteral("/tmp/it's a \"тест\" $(touch x)/quorvel-1");
    setup.corePath = QStringLiteral("/opt/Quorvel 'β'/sing-box");
    setup.applicationPid = 77;
    setup.poll = 50ms;

    const LauncherCommand direct = posixDirectLauncherCommand(setup);
    EXPECT_EQ(direct.program, posixLauncherShell());
    // Here $0 is the launcher's name, $1 the state folder, $2 the core, $3 the process id and $4
    // the poll interval in seconds: 50 ms gives 0.05.
    EXPECT_EQ(direct.arguments, (QStringList{QStringLiteral("-c"), posixInnerLauncherScript(), QStringLiteral("quorvel-launcher"),
                                             setup.stateFolder, setup.corePath, QStringLiteral("77"), QStringLiteral("0.05")}));

    const LauncherCommand elevated = posixElevatedLauncherCommand(setup, QStringLiteral("/usr/bin/pkexec"));
    EXPECT_EQ(elevated.program, QStringLiteral("/bin/sh"));
    // The wrapper gets the elevation program as $1 and the whole inner script as $2, which moves
    // the four launcher values to $3 up to $6.
    EXPECT_EQ(elevated.arguments,
              (QStringList{QStringLiteral("-c"), posixOuterLauncherScript(), QStringLiteral("quorvel-launcher-prompt"),
                           QStringLiteral("/usr/bin/pkexec"), posixInnerLauncherScript(), setup.stateFolder, setup.corePath,
                           QStringLiteral("77"), QStringLiteral("0.05")}));
    EXPECT_FALSE(posixInnerLauncherScript().contains(QStringLiteral("quorvel-1")));

    LauncherStartOptions forced;
    forced.elevation = LauncherElevation::elevated;
    forced.elevationProgram = QStringLiteral("/usr/local/bin/fake-pkexec");
    EXPECT_EQ(launcherCommand(setup, forced), posixElevatedLauncherCommand(setup, forced.elevationProgram));
    forced.elevation = LauncherElevation::direct;
    // The elevation program is still set in the options, yet a direct start must ignore it.
    EXPECT_EQ(launcherCommand(setup, forced), direct);
}

// Whole seconds carry no decimal point and trailing zeros are dropped, so 1500 ms gives 1.5. Zero
// is raised to one millisecond, because a sleep of 0 would not pause at all.
TEST(PosixLauncherCommand, SleepSecondsText) {
    const struct {
        std::chrono::milliseconds interval;
        const char* text;
    } cases[] = {{250ms, "0.25"}, {50ms, "0.05"}, {1000ms, "1"}, {1500ms, "1.5"}, {1ms, "0.001"}, {0ms, "0.001"}};
    for (const auto& c : cases) EXPECT_EQ(posixSleepSeconds(c.interval), QLatin1String(c.text));
}

TEST(LauncherFiles, TailReadsTheLastBytesLossyAndWithoutMark) {
    QTemporaryDir dir;
    const LauncherFiles files{dir.path()};
    // A file that does not exist yet reads as empty text, not as an error.
    EXPECT_EQ(readStateFileTail(files.coreLog()), QString());

    // The prompt wrapper's status counts only while the elevated launcher wrote none.
    ASSERT_TRUE(writeStateFile(files.promptStatus(), QByteArray("authorization-denied")));
    EXPECT_EQ(readLauncherStatus(files), QStringLiteral("authorization-denied"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QString::fromLatin1(kElevatedFolderName)));
    // The byte order mark, the leading spaces and the line ending must all be gone before the word
    // is compared.
    ASSERT_TRUE(writeStateFile(files.status(), QByteArray("\xEF\xBB\xBF  paused\r\n")));
    EXPECT_EQ(readLauncherStatus(files), QStringLiteral("paused"));
    ASSERT_TRUE(writeStateFile(files.error(), QByteArray("launcher: elevated\n")));
    ASSERT_TRUE(writeStateFile(files.promptError(), QByteArray("launcher: prompt\n")));
    // Unlike the status, neither error text hides the other: the elevated one comes first, then
    // the prompt's, with the final newline trimmed.
    EXPECT_EQ(readLauncherError(files), QStringLiteral("launcher: elevated\nlauncher: prompt"));

    QByteArray big(20000, 'a');
    big.append("\xFF tail");
    ASSERT_TRUE(writeStateFile(files.coreLog(), big));
    const QString tail = readStateFileTail(files.coreLog());
    // The file has 20000 + 6 = 20006 bytes, so the first 3622 are skipped. The rest is 16378
    // letters, one invalid byte and five characters of " tail". The invalid byte becomes a single
    // U+FFFD, which keeps the character count equal to the byte count.
    EXPECT_EQ(tail.size(), 16384);
    EXPECT_TRUE(tail.endsWith(QString(QChar(0xFFFD)) + QStringLiteral(" tail")));
    EXPECT_TRUE(tail.startsWith(QStringLiteral("aaa")));
}
