// What the updater needs from the operating system: process checks and
// starts, the Windows installer and registry value, the recovery message,
// and the test settings of developer builds.

#include "updater/updater.h"

#include "common/timing.h"
#include "update/manifest/update_keys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <limits>
#include <map>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#endif

namespace quorvel::updater {

namespace {

// Every failure here leaves as an UpdateFailure exception, so callers need no return code. The
// [[noreturn]] mark tells the compiler that control does not continue after the call.
[[noreturn]] void fail(const QString& code) { throw UpdateFailure(code); }

}  // namespace

// Existence of the process id is not enough on either system: an ended process can still be found
// while something holds a handle to it or its parent has not collected it. Both branches therefore
// also look at its state. Zero and negative ids count as not running.
bool pidAlive(qint64 pid) {
    if (pid <= 0) return false;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process) return false;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == 259;  // STILL_ACTIVE
    CloseHandle(process);
    return running;
#else
    // Without this check the cast could narrow a large id to some other process, or to a negative
    // number, which kill() reads as a process group.
    if (pid > qint64(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 delivers nothing and only tests whether the process can be reached. EPERM means
    // that it exists but belongs to another user, so it still counts as alive.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
#ifdef Q_OS_LINUX
    // A process that has ended but was not reaped yet does not run.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.read(4096);
        // The state letter follows the program name in parentheses, and that name may itself
        // contain blanks and parentheses, so the last one is searched for. In "812 (a) b) Z 1" it
        // is at index 9 and the state Z at index 11.
        const int close = text.lastIndexOf(')');
        if (close >= 0 && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X')) return false;
    }
#endif
    return true;
#endif
}

void killProcess(qint64 pid) {
    // To kill(), 0 means the caller's own process group and negative numbers mean other groups or
    // every reachable process, so such ids must stop here.
    if (pid <= 0) return;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process) return;
    TerminateProcess(process, 1);
    // TerminateProcess only requests the end and returns at once. The wait needs the SYNCHRONIZE
    // right asked for above and gives up after 10 seconds.
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
#else
    ::kill(pid_t(pid), SIGKILL);
    // The target need not be a child of this process, so its end is polled through pidAlive
    // instead of waited for. After 10 seconds the function returns even if the process is still
    // there.
    QElapsedTimer timer;
    timer.start();
    while (pidAlive(pid) && timer.elapsed() < 10000) QThread::msleep(10);
#endif
}

qint64 startDetached(const QString& program, const QStringList& arguments, const QString& folder, const QStringList& environment) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    process.setEnvironment(environment);
    // The started program outlives the updater and must not share its standard input; reading from
    // the null device gives end of file at once.
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // Both texts go into one arg() call, so a "%2" inside the program path is not taken for a
    // placeholder.
    if (!process.startDetached(&pid)) fail(QStringLiteral("start %1: %2").arg(program, process.errorString()));
    return pid;
}

QString desktopProgramName() {
#ifdef Q_OS_WIN
    return QStringLiteral("Quorvel.exe");
#else
    return QStringLiteral("Quorvel");
#endif
}

QString recoveryText() {
    return QStringLiteral(
        "Quorvel could not complete the update. Open the saved installer to repair the application. "
        "Your account and settings have not been removed.");
}

void showRecovery(const QString& session) {
#ifdef Q_OS_WIN
    QString text = recoveryText();
    // The text is placed in a single-quoted PowerShell string, where two apostrophes stand for
    // one. The current wording has none, but a new one such as "can't" would otherwise end the
    // string early.
    text.replace(QLatin1Char('\''), QStringLiteral("''"));
    const QString command = QStringLiteral(
                                "Add-Type -AssemblyName System.Windows.Forms; "
                                "[System.Windows.Forms.MessageBox]::Show('%1', 'Quorvel') | Out-Null")
                                .arg(text);
    QProcess box;
    box.start(QStringLiteral("powershell.exe"), {QStringLiteral("-NoProfile"), QStringLiteral("-Command"), command});
    // The wait has no limit because the user decides when to close the box. If PowerShell does not
    // start, the folder is still opened below.
    if (box.waitForStarted(30000)) box.waitForFinished(-1);
    QProcess::startDetached(QStringLiteral("explorer.exe"), {QDir::toNativeSeparators(session)});
#else
    std::fprintf(stderr, "%s\n%s\n", recoveryText().toUtf8().constData(), QFile::encodeName(session).constData());
    std::fflush(stderr);
    // With a desktop session the folder opens in the file manager.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
#ifdef Q_OS_MACOS
        QProcess::startDetached(QStringLiteral("open"), {session});
#else
        QProcess::startDetached(QStringLiteral("xdg-open"), {session});
#endif
    }
#endif
}

// Backslashes are special only in front of a double quote, so the loop counts them and writes them
// once the next character is known. An empty argument must become a pair of quotes, or it would
// vanish from the command line.
QString quoteWindowsArgument(const QString& argument) {
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t')) &&
        !argument.contains(QLatin1Char('"')))
        return argument;
    QString quoted = QStringLiteral("\"");
    int backslashes = 0;
    for (QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            // The run is doubled and one more backslash escapes the quote itself: one backslash
            // before a quote becomes three.
            quoted += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        } else {
            quoted += QString(backslashes, QLatin1Char('\\'));
        }
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, QLatin1Char('\\'));
    quoted += QLatin1Char('"');
    return quoted;
}

QString nsisCommandLine(const QString& installer, const QString& target) {
    // On Windows, C:/T p/s.exe with the target C:/App gives "C:\T p\s.exe" /S /D=C:\App.
    return quoteWindowsArgument(QDir::toNativeSeparators(installer)) + QStringLiteral(" /S /D=") + QDir::toNativeSeparators(target);
}

QStringList displayVersionArguments(const QString& version) {
    // The key lies in the current user's hive. The closing /f overwrites an existing value without
    // a prompt, which nobody could answer here.
    return {QStringLiteral("ADD"),
            QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvel"),
            QStringLiteral("/v"),
            QStringLiteral("DisplayVersion"),
            QStringLiteral("/t"),
            QStringLiteral("REG_SZ"),
            QStringLiteral("/d"),
            version,
            QStringLiteral("/f")};
}

void runNSIS(const QString& installer, const QString& target) {
#ifdef Q_OS_WIN
    QProcess process;
    process.setProgram(installer);
    const QString commandLine = nsisCommandLine(installer, target);
    // Qt would build and quote the command line itself, and the installer needs /D= unquoted, so
    // the finished line is put in just before the process is created.
    process.setCreateProcessArgumentsModifier([commandLine](QProcess::CreateProcessArguments* args) {
        // CreateProcessW needs a writable buffer that still exists after this lambda returns, so
        // the string is static, with one per thread.
        static thread_local std::wstring line;
        line = commandLine.toStdWString();
        args->arguments = line.data();
        args->flags |= CREATE_NO_WINDOW;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_HIDE;
    });
    process.start();
    if (!process.waitForStarted(30000)) fail(QStringLiteral("start %1: %2").arg(installer, process.errorString()));
    // On a timeout the installer is killed and given 5 seconds to end before the failure is
    // thrown.
    if (!process.waitForFinished(int(timing().updaterInstallerLimit.count()))) {
        process.kill();
        process.waitForFinished(5000);
        fail(QStringLiteral("%1: the installer did not finish").arg(installer));
    }
    // A crash is checked separately, since the exit code has a meaning only after a normal exit.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("%1: exit status %2").arg(installer).arg(process.exitCode()));
#else
    Q_UNUSED(installer);
    Q_UNUSED(target);
    fail(QStringLiteral("unsupported_platform"));
#endif
}

void setDisplayVersion(const QString& version) {
#ifdef Q_OS_WIN
    QProcess reg;
    reg.start(QStringLiteral("reg.exe"), displayVersionArguments(version));
    if (!reg.waitForStarted(30000) || !reg.waitForFinished(30000) || reg.exitStatus() != QProcess::NormalExit || reg.exitCode() != 0)
        fail(QStringLiteral("reg.exe: %1").arg(reg.errorString()));
#else
    // Only Windows shows an installed version outside the installation.
    Q_UNUSED(version);
#endif
}

// Returns true only when a settings file was read as a JSON object. Entries of the wrong type are
// skipped silently, and other builds leave the options untouched.
bool applyTestSettings(Options& options) {
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    const QString path = qEnvironmentVariable("QUORVEL_UPDATER_TEST_SETTINGS");
    if (path.isEmpty()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const auto doc = tryParseJson(file.read(65536));
    if (!doc || !doc->is_object()) return false;
    if (const auto keys = doc->find("keys"); keys != doc->end() && keys->is_object()) {
        for (const auto& [id, key] : keys->items()) {
            if (key.is_string()) addUpdateKeyForTesting(toQ(id), toQ(key.get_ref<const std::string&>()));
        }
    }
    if (const auto platform = doc->find("platform"); platform != doc->end() && platform->is_string())
        options.platform = toQ(platform->get_ref<const std::string&>());
    if (const auto limits = doc->find("timing_ms"); limits != doc->end() && limits->is_object()) {
        // Pointers to members let a name from the file select the field to change; names outside
        // this table are ignored.
        const std::map<std::string, std::chrono::milliseconds Timing::*> fields = {
            {"updaterParentExit", &Timing::updaterParentExit},   {"updaterParentPoll", &Timing::updaterParentPoll},
            {"updaterParentGrace", &Timing::updaterParentGrace}, {"updaterHealthWait", &Timing::updaterHealthWait},
            {"updaterHealthPoll", &Timing::updaterHealthPoll},   {"updaterInstallerLimit", &Timing::updaterInstallerLimit},
        };
        for (const auto& [name, value] : limits->items()) {
            const auto field = fields.find(name);
            // A value of 500 sets 500 ms, while -1, 2.5 or "500" keeps the present limit. The
            // change goes into the shared timing() object, which runNSIS also reads, so it must
            // come before the work it should affect.
            if (field != fields.end() && value.is_number_integer() && value.get<qint64>() >= 0)
                timing().*(field->second) = std::chrono::milliseconds(value.get<qint64>());
        }
    }
    return true;
#else
    Q_UNUSED(options);
    return false;
#endif
}

}  // namespace quorvel::updater
