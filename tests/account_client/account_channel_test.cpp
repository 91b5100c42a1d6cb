// The pure parts of the account channel and its watcher, run for real with
// /bin/sh and stand-in processes.
#include "account/client/account_channel.h"
#include "account/client/core_program.h"
#include "common/errors.h"
#include "account_client/client_test_support.h"
#include "common/settings.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::processAlive;
using quorvel::test::waitUntil;
using quorvel::test::realCore;
using quorvel::test::realCoreMissing;
using quorvel::test::requiredRealCore;

namespace {

// Checks the account channel from its configuration document to the processes that carry it: the
// proxy document, the words for failures, the scripts that watch the core, and the search for the
// core program. The PowerShell script is compared as text, while the shell one runs for real
// around a fake core, with a sleeping process in the application's place. Settings, environment
// and working directory belong to the whole process, so tests that change them put them back. The
// watcher tests rely on Linux's /proc to find the processes they follow.
class SettingsScope {
public:
    SettingsScope() : saved_(settings()) {}
    // Restores the global settings however the test ends, including the early return of a failed
    // ASSERT.
    ~SettingsScope() { settings() = saved_; }

private:
    Settings saved_;
};

// Replaces the content of an existing file, which the log tests rely on. The file is closed before
// it may be run, as Linux refuses to execute a file still open for writing. A failed ASSERT leaves
// just this function, so the caller goes on.
void writeFile(const QString& path, const QByteArray& content, bool executable = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

}  // namespace

TEST(AccountChannelConfig, ExactDocument) {
    SettingsScope scope;
    settings().serviceBaseUrl = QStringLiteral("https://api.example.test");
    // Two addresses are set, but the document below names just the first as the server.
    settings().gatewayAddresses = {QStringLiteral("198.51.100.20"), QStringLiteral("198.51.100.21")};
    settings().gatewayPort = 443;
    settings().gatewayServerName = QStringLiteral("gw.example.test");
    // The comparison covers the whole text, so key order and every extra field count. The order of
    // the rules matters too: the service's own host on port 443 goes to the gateway, and the rule
    // after it rejects the rest.
    EXPECT_EQ(compactJson(accountProxyConfig(40123, QStringLiteral("SECRET"))),
              R"({"log":{"disabled":true},"inbounds":[{"type":"http","listen":"127.0.0.1","listen_port":40123,)"
              R"("users":[{"username":"quorvel","password":"SECRET"}]}],"outbounds":[{"type":"http","tag":"account",)"
              R"("server":"198.51.100.20","server_port":443,"tls":{"enabled":true,"server_name":"gw.example.test"},)"
              R"("connect_timeout":"8s"}],"route":{"auto_detect_interface":true,"rules":[{"domain":["api.example.test"],)"
              R"("port":[443],"outbound":"account"},{"action":"reject"}]}})");
    const Json file = accountProxyFileConfig(40123, QStringLiteral("SECRET"));
    EXPECT_EQ(file.begin().key(), "log");  // the log keeps its place
    // No "output": the core writes to its standard error, never a file that
    // grows as long as it runs.
    EXPECT_EQ(compactJson(file["log"]), R"({"level":"warn","timestamp":true})");
}

// The channel's document as the real core and the stand-in check it.
TEST(AccountChannelConfig, BothCoresAcceptIt) {
    SettingsScope scope;
    settings().serviceBaseUrl = QStringLiteral("https://api.example.test");
    settings().gatewayAddresses = {QStringLiteral("127.0.0.1")};
    settings().gatewayServerName = QStringLiteral("gw.example.test");
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("config.json")),
              compactJsonBytes(accountProxyFileConfig(40123, newAccountChannelSecret())));
    // Not a skip: the stand-in's half still ran.
    const QString real = requiredRealCore();
    if (real.isEmpty()) std::cout << "real core not checked: " << realCoreMissing().toStdString() << "\n";
    for (const QString& core : {QStringLiteral(QUORVEL_CORE_STANDIN), real}) {
        if (core.isEmpty()) continue;
        QProcess check;
        // Puts the core's complaints into the same stream as its output, so the failure message
        // below can show them.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(core, {QStringLiteral("check"), QStringLiteral("-c"), dir.filePath(QStringLiteral("config.json"))});
        ASSERT_TRUE(check.waitForFinished(20000)) << core.toStdString();
        EXPECT_EQ(check.exitCode(), 0) << core.toStdString() << ": " << check.readAll().toStdString();
    }
}

TEST(AccountChannelConfig, SecretIsFreshUrlSafeBase64Of32Bytes) {
    // 32 bytes are ten groups of three and two bytes over: 40 characters, then 3 more and one "=".
    // The form uses "\z" because "$" would also accept a line break at the end.
    static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9_-]{43}=\\z"));
    const QString a = newAccountChannelSecret();
    const QString b = newAccountChannelSecret();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(QByteArray::fromBase64(a.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
    EXPECT_NE(a, b);
}

TEST(AccountChannelFailure, WordsInTableOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"TLS handshake failed: bad Certificate", "gateway_tls"},
        {"SSL handshake failed", "gateway_tls"},
        {"Connection reset by peer", "gateway_reset"},
        {"Remote host closed (connection closed)", "gateway_reset"},
        {"read: unexpected EOF", "gateway_reset"},
        {"Connection refused", "gateway_refused"},
        {"Socket operation timed out", "gateway_timeout"},
        {"dial timeout", "gateway_timeout"},
        {"Failed host lookup: 'x'", "gateway_dns"},
        {"Name or service not known", "gateway_dns"},
        {"certificate and timed out", "gateway_tls"},  // first match decides
        {"something else", "network"},
        {"", "network"},
    };
    // Text that matches nothing, the empty one included, gives "network", so the caller gets a
    // word in each case.
    for (const auto& [text, word] : cases) EXPECT_EQ(accountChannelFailure(QString::fromUtf8(text)), QLatin1String(word)) << text;
}

TEST(AccountChannelFailure, LogWordsAndTail) {
    // The text holds two markers, and 429 wins although it comes later: the order of the table
    // decides, not the position in the text. The next line shows the same for x509 over the EOF.
    EXPECT_EQ(accountChannelLogFailure(QStringLiteral("x509: bad; 429 Too Many Requests")), QStringLiteral("gateway_busy"));
    EXPECT_EQ(accountChannelLogFailure(QStringLiteral("tls: x509: unknown authority, unexpected EOF")), QStringLiteral("gateway_tls"));
    // The same text gives "gateway_reset" in the test above: errors of the connection and lines of
    // the core's log go through separate tables.
    EXPECT_EQ(accountChannelLogFailure(QStringLiteral("read: unexpected EOF")), QStringLiteral("gateway_eof"));
    // No match in the log gives an empty string, not "network", so the log can be told to have
    // said nothing useful.
    EXPECT_EQ(accountChannelLogFailure(QStringLiteral("unexpected eof")), QString());  // the log's own spelling only

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("proxy.log"));
    // Exactly 8192 bytes: read whole, so the marker at the very start counts.
    writeFile(path, "x509:" + QByteArray(8192 - 5, 'a'));
    EXPECT_EQ(readAccountChannelLogTail(path).size(), 8192);
    EXPECT_EQ(accountChannelLogFailure(readAccountChannelLogTail(path)), QStringLiteral("gateway_tls"));
    // One byte longer: the first byte falls off and the marker with it.
    writeFile(path, "x509:" + QByteArray(8192 - 4, 'a'));
    // The file now has 8193 bytes and the last 8192 are read: "509:" and 8188 letters.
    EXPECT_EQ(readAccountChannelLogTail(path), QStringLiteral("509:") + QString(8188, QLatin1Char('a')));
    EXPECT_EQ(accountChannelLogFailure(readAccountChannelLogTail(path)), QString());
    // Malformed UTF-8 is replaced, not fatal.
    writeFile(path, "\xff\xfe unexpected EOF");
    EXPECT_EQ(accountChannelLogFailure(readAccountChannelLogTail(path)), QStringLiteral("gateway_eof"));
    // A log that does not exist reads as empty, which the check above turns into no failure word.
    EXPECT_EQ(readAccountChannelLogTail(dir.filePath(QStringLiteral("missing"))), QString());
}

TEST(AccountChannelWatcher, PowerShellScriptAndEncoding) {
    ChannelWatcher w;
    // The apostrophe in the folder would end a single-quoted PowerShell string early, so it has to
    // come out doubled wherever the path appears.
    w.folder = QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\quorvel-account-ab12");
    w.core = QStringLiteral("C:\\Program Files\\Quorvel\\sing-box.exe");
    w.applicationPid = 4242;
    const QString script = powerShellWatcherScript(w);
    const QStringList lines = script.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.value(0), QStringLiteral("$ErrorActionPreference = 'Stop'"));
    // The stop file is looked for before anything is started, so a channel closed early does not
    // bring up a core.
    EXPECT_EQ(lines.value(1),
              QStringLiteral("if (Test-Path -LiteralPath 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\quorvel-account-ab12/stop') { exit }"));
    EXPECT_TRUE(script.contains(QStringLiteral("\n$start.FileName = 'C:\\Program Files\\Quorvel\\sing-box.exe'\n")));
    // Two levels of quoting: double quotes keep a path with spaces one argument for the core, and
    // the single quotes around the whole make PowerShell take it literally, which again needs the
    // apostrophe doubled.
    EXPECT_TRUE(script.contains(QStringLiteral(
        "\n$start.Arguments = 'run -c \"C:\\Users\\O''Brien\\AppData\\Local\\Temp\\quorvel-account-ab12/config.json\" "
        "--disable-color'\n")));
    EXPECT_TRUE(script.contains(
        QStringLiteral("\n$start.WorkingDirectory = 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\quorvel-account-ab12'\n")));
    // The core's log reaches the application through the watcher's own
    // handles: no window, no file, and its input closed.
    for (const char* line : {"$start.UseShellExecute = $false", "$start.CreateNoWindow = $true",
                             "$start.RedirectStandardInput = $true", "$core.StandardInput.Close()"})
        EXPECT_TRUE(lines.contains(QLatin1String(line))) << line;
    // Redirecting either stream would lead it into a pipe that the script itself has to read; left
    // alone, the core writes to the handles it inherits.
    EXPECT_FALSE(script.contains(QStringLiteral("RedirectStandardOutput")));
    EXPECT_FALSE(script.contains(QStringLiteral("RedirectStandardError")));
    // The space after the number belongs to the check: without it a longer process number such as
    // 42420 would pass.
    EXPECT_TRUE(script.contains(QStringLiteral("Get-Process -Id 4242 ")));
    // No poll was set on this watcher, so 250 ms is the default.
    EXPECT_TRUE(script.contains(QStringLiteral("Start-Sleep -Milliseconds 250")));
    EXPECT_TRUE(script.contains(QStringLiteral("} finally {")));
    // Each apostrophe is doubled on its own: one becomes two, the pair becomes four, and one more
    // on either side encloses the text.
    EXPECT_EQ(powerShellLiteral(QStringLiteral("a'b''c")), QStringLiteral("'a''b''''c'"));

    const QStringList args = powerShellWatcherArguments(QStringLiteral("Aé€"));
    ASSERT_EQ(args.size(), 6);
    EXPECT_EQ(args.mid(0, 5), (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                          QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"), QStringLiteral("-EncodedCommand")}));
    // UTF-16LE, low byte first: A=41 00, é=E9 00, €=AC 20.
    EXPECT_EQ(QByteArray::fromBase64(args[5].toLatin1()), QByteArray::fromHex("4100e900ac20"));
}

TEST(AccountChannelWatcher, ShellLiteralSurvivesTheShell) {
    // Collects what a shell would act on: both kinds of quotes, a variable, backticks, spaces and
    // a backslash at the very end, where it could swallow the closing quote.
    const QString tricky = QStringLiteral("it's a \"path\" with $HOME and `x` and \\");
    QProcess sh;
    // "printf %s" writes its argument unchanged and adds no line break, so the output can be
    // compared exactly.
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf %s ") + shellLiteral(tricky)});
    ASSERT_TRUE(sh.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), tricky);
}

// The watcher for real: a fake core that only sleeps, and the three ways the
// core ends (stop file, application gone, core exits by itself).
class WatcherRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The space and the apostrophe put the script's quoting to the test in a real shell.
        folder = dir.filePath(QStringLiteral("it's channel"));
        ASSERT_TRUE(QDir().mkpath(folder));
        core = dir.filePath(QStringLiteral("fake core"));
        // The fake core notes its arguments in its working directory, writes one line to each
        // stream and then becomes the sleep. Thanks to exec the sleep keeps the script's process
        // number, so no shell is left between it and the watcher.
        writeFile(core,
                  "#!/bin/sh\necho \"$@\" > args.txt\necho 'WARN from the core'\necho 'ERROR from the core' >&2\n"
                  "exec sleep ${FAKE_CORE_SECONDS:-30}\n",
                  true);
        // Stands for the application: the watcher gets this process's number, so a test can end
        // "the application" without ending itself.
        app.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(app.waitForStarted());
    }
    void TearDown() override {
        if (watcher.state() != QProcess::NotRunning) {
            watcher.kill();
            watcher.waitForFinished();
        }
        app.kill();
        app.waitForFinished();
        // Killing the watcher's shell does not end the core, so the core is killed by number. The
        // guard matters: kill with 0 would signal the test program's whole process group.
        if (corePid > 0) ::kill(pid_t(corePid), SIGKILL);
    }
    // Starts the watcher and returns once the fake core runs.
    bool startWatcher(const QString& coreSeconds = QStringLiteral("30")) {
        ChannelWatcher w;
        w.folder = folder;
        w.core = core;
        w.applicationPid = app.processId();
        // Shorter than the default to keep the tests quick. The script hands it to sleep as
        // "0.050", the text searched for below, so the two have to change together.
        w.poll = 50ms;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Reaches the fake core by inheritance through the watcher, and sets how long it sleeps.
        env.insert(QStringLiteral("FAKE_CORE_SECONDS"), coreSeconds);
        watcher.setProcessEnvironment(env);
        watcher.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shellWatcherScript(w)});
        if (!watcher.waitForStarted()) return false;
        // The core (its sleep) and the poller (one of its sleeps): a test
        // that kills the shell before it has started the poller would leave
        // the core to no one.
        bool poller = false;
        waitUntil([&] {
            // Just the watcher's descendants are searched. The process in the application's place
            // may run the same "sleep 30", but it is a child of the test and cannot be mistaken
            // for the core.
            for (const qint64 pid : test::descendantsOf(watcher.processId())) {
                const QList<QByteArray> args = commandLine(pid);
                if (args.value(0) != "sleep") continue;
                // The two sleeps differ only in their argument, so coreSeconds must not be
                // "0.050".
                if (args.value(1) == coreSeconds.toUtf8()) corePid = pid;
                else if (args.value(1) == "0.050") poller = true;
            }
            return corePid > 0 && poller;
        }, 5s);
        return corePid > 0 && poller;
    }
    // Linux separates the arguments in this file with zero bytes. A process that has ended
    // meanwhile gives an empty list, and the caller then reads an empty name and moves on.
    static QList<QByteArray> commandLine(qint64 pid) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll().split('\0');
    }
    // Declared before the processes and so destroyed after them: the folder outlives whatever
    // still works in it.
    QTemporaryDir dir;
    QString folder;
    QString core;
    QProcess app;
    QProcess watcher;
    // Stays 0 until startWatcher has found the core; TearDown reads 0 as nothing to kill.
    qint64 corePid = 0;
};

TEST_F(WatcherRun, StopFileEndsCoreAndWatcher) {
    ASSERT_TRUE(startWatcher());
    QFile args(folder + QStringLiteral("/args.txt"));
    ASSERT_TRUE(waitUntil([&] { return args.exists(); }, 5s));
    // The text is complete by now: the fake core writes it before it becomes the sleep, and
    // startWatcher has waited for that sleep.
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // echo joins the arguments with spaces, so this shows their text and order, not where one ends
    // and the next begins. Finding the file in the folder shows that the watcher set the working
    // directory.
    EXPECT_EQ(args.readAll().trimmed(), ("run -c " + folder + "/config.json --disable-color").toUtf8());
    writeFile(folder + QStringLiteral("/stop"), "stop");
    EXPECT_TRUE(watcher.waitForFinished(3000));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(corePid); }, 2s));
}

TEST_F(WatcherRun, ApplicationGoneEndsCoreWithinAPoll) {
    ASSERT_TRUE(startWatcher());
    app.kill();
    // Also collects the dead child. Until then it stays a zombie whose number still exists, and a
    // watcher probing that number would take the application for alive.
    app.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return !processAlive(corePid); }, 2s));
    EXPECT_TRUE(watcher.waitForFinished(3000));
}

TEST_F(WatcherRun, KilledWatcherStillStopsCoreOnStopFile) {
    ASSERT_TRUE(startWatcher());
    watcher.kill();  // the shell dies; its poller lives on
    watcher.waitForFinished();
    // Shows that the core outlived the shell; otherwise the last check could pass without the stop
    // file having done anything.
    EXPECT_TRUE(processAlive(corePid));
    writeFile(folder + QStringLiteral("/stop"), "stop");
    // The poller looks every 250 ms; the limit only bounds a hang on a
    // loaded machine.
    EXPECT_TRUE(waitUntil([&] { return !processAlive(corePid); }, 10s));
}

TEST_F(WatcherRun, CoreExitEndsWatcher) {
    // The core ends by itself after a second, with no stop file and the application still running,
    // so its exit is all that can end the watcher.
    ASSERT_TRUE(startWatcher(QStringLiteral("1")));
    EXPECT_TRUE(watcher.waitForFinished(3000));
    EXPECT_EQ(watcher.exitCode(), 0);
    // Both of the core's streams came out of the watcher's output, where the
    // application keeps them; nothing went to its error output.
    const QByteArray output = watcher.readAllStandardOutput();
    EXPECT_TRUE(output.contains("WARN from the core\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("ERROR from the core\n")) << output.toStdString();
    EXPECT_EQ(watcher.readAllStandardError(), QByteArray());
    // Just the file the fake core wrote is there: the watcher left no log or marker of its own in
    // the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("args.txt")});
}

TEST_F(WatcherRun, ExistingStopFileStartsNothing) {
    writeFile(folder + QStringLiteral("/stop"), "stop");
    ChannelWatcher w{folder, core, app.processId(), 50ms};
    // Started directly, because startWatcher waits for a core, and here none may appear.
    watcher.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), shellWatcherScript(w)});
    EXPECT_TRUE(watcher.waitForFinished(3000));
    // Writing this file is the first thing the fake core does, so its absence means the core was
    // not started.
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/args.txt")));
}

// Adds the places from the weakest to the strongest, so each new file has to win over those
// already there: .bin beside the working directory, then core inside it, then .bin inside it, and
// at last the environment variable.
TEST(CoreProgram, SearchOrder) {
    QTemporaryDir dir;
    const QString oldCwd = QDir::currentPath();
    const QByteArray oldCore = qgetenv("QUORVEL_CORE");
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("work/.bin"))));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("work/core"))));
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral(".bin"))));
    QDir::setCurrent(dir.filePath(QStringLiteral("work")));
    // A variable set on the machine running the tests would win over each of the folders.
    qunsetenv("QUORVEL_CORE");

    const QString name = coreProgramName();
    EXPECT_THROW(findCoreProgram(), Error);
    // The line above proves that the search throws, and this block reads the message. Alone it
    // would pass silently if nothing were thrown.
    try {
        findCoreProgram();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Не найден VPN-модуль. Переустановите приложение."));
    }
    writeFile(dir.filePath(QStringLiteral(".bin/") + name), "x");
    EXPECT_EQ(findCoreProgram(), QFileInfo(dir.filePath(QStringLiteral(".bin/") + name)).absoluteFilePath());
    writeFile(dir.filePath(QStringLiteral("work/core/") + name), "x");
    EXPECT_EQ(findCoreProgram(), QFileInfo(dir.filePath(QStringLiteral("work/core/") + name)).absoluteFilePath());
    writeFile(dir.filePath(QStringLiteral("work/.bin/") + name), "x");
    EXPECT_EQ(findCoreProgram(), QFileInfo(dir.filePath(QStringLiteral("work/.bin/") + name)).absoluteFilePath());
    writeFile(dir.filePath(QStringLiteral("elsewhere")), "x");
    qputenv("QUORVEL_CORE", dir.filePath(QStringLiteral("elsewhere")).toUtf8());
    EXPECT_EQ(findCoreProgram(), QFileInfo(dir.filePath(QStringLiteral("elsewhere"))).absoluteFilePath());
    // A variable naming nothing is passed over.
    qputenv("QUORVEL_CORE", dir.filePath(QStringLiteral("missing")).toUtf8());
    // The search goes on to the folders and finds the strongest of them instead of failing on the
    // bad variable.
    EXPECT_EQ(findCoreProgram(), QFileInfo(dir.filePath(QStringLiteral("work/.bin/") + name)).absoluteFilePath());

    // Leaves the temporary folder before it is deleted, so later tests do not run in a directory
    // that is gone.
    QDir::setCurrent(oldCwd);
    // A null value means the variable was not set before. It is removed again, since setting it to
    // an empty text would not be the same state.
    if (oldCore.isNull()) qunsetenv("QUORVEL_CORE");
    else qputenv("QUORVEL_CORE", oldCore);
}
