/*
 * Builds the scripts and command lines of a supervisor that keeps the core running with
 * administrator rights on behalf of the application. For an elevated start an outer script asks
 * for the rights and carries the whole inner script as an argument, so no script file has to lie
 * on disk. The two sides then talk through files: run asks for a core, stop ends the loop, and the
 * inner script answers with status words and logs in a folder it creates itself. The outer scripts
 * write their own status directly in the state folder, for a launch that failed before the inner
 * loop could report.
 */
#include "runtime/launcher/launcher_scripts.h"

#include "runtime/launcher/launcher_files.h"

#include <QFileInfo>

namespace quorvel {

namespace {

// Windows paths with backslashes, whatever platform builds the text.
QString windowsSeparators(QString path) { return path.replace(QLatin1Char('/'), QLatin1Char('\\')); }

QString windowsPath(const LauncherSetup& setup, const char* name) {
    return windowsSeparators(LauncherFiles{setup.stateFolder}.path(name));
}

// For paths pasted into script text. The config path takes windowsPath instead, because it needs a
// second layer of quotes first.
QString literalPath(const LauncherSetup& setup, const char* name) { return powerShellLiteral(windowsPath(setup, name)); }

// A file in the elevated launcher's own folder.
QString elevatedLiteralPath(const LauncherSetup& setup, const char* name) {
    return powerShellLiteral(windowsSeparators(LauncherFiles{setup.stateFolder}.elevatedPath(name)));
}

}  // namespace

// ---- Windows ----------------------------------------------------------------


QString powerShellInnerLauncherScript(const LauncherSetup& setup) {
    const QString poll = QString::number(setup.poll.count());
    // Start-Process joins its argument list with spaces and adds no quotes, so a path such as
    // C:\My Data\config.json would reach the core as two arguments. The double quotes are part of
    // the argument; the literal made from this text below adds the PowerShell quoting around them.
    const QString config = QLatin1Char('"') + windowsPath(setup, kConfigFileName) + QLatin1Char('"');
    QString s;
    // Cmdlet errors become terminating ones. Without this a failed Start-Process would only print
    // its error, and the catch block would never see it.
    s += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
    s += QStringLiteral("$appId = %1\n").arg(setup.applicationPid);
    s += QStringLiteral("$run = %1\n").arg(literalPath(setup, kRunFileName));
    s += QStringLiteral("$stop = %1\n").arg(literalPath(setup, kStopFileName));
    // Requests are read from the state folder, while everything this script reports goes to the
    // elevated folder. The reader of the status must therefore look in a different place than
    // where it puts run and stop.
    s += QStringLiteral("$status = %1\n").arg(elevatedLiteralPath(setup, kLauncherStatusFileName));
    s += QStringLiteral("$failure = %1\n").arg(elevatedLiteralPath(setup, kLauncherErrorFileName));
    // A stop made while the elevation prompt was still open ends the script here, with code 0, no
    // folder and no status.
    s += QStringLiteral("if (Test-Path -LiteralPath $stop) { exit 0 }\n");
    // Its own folder, new: anything already there (a link included) ends the launcher.
    s += QStringLiteral("New-Item -ItemType Directory -Path %1 -ErrorAction Stop | Out-Null\n")
             .arg(powerShellLiteral(windowsSeparators(LauncherFiles{setup.stateFolder}.elevatedFolder())));
    // ASCII without a line end leaves exactly the word in the file, so a reader can compare it
    // whole. This and the folder's creation stand before the try: if the folder already exists,
    // the catch block must not write its report into it.
    s += QStringLiteral("Set-Content -LiteralPath $status -Value 'starting' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("try {\n");
    // SilentlyContinue overrides the Stop preference for this one call. Otherwise the
    // application's normal exit would raise an error and be reported as start-failed instead of
    // ending the loop.
    s += QStringLiteral("    while ((Get-Process -Id $appId -ErrorAction SilentlyContinue) -and -not (Test-Path -LiteralPath $stop)) {\n");
    s += QStringLiteral("        if (-not (Test-Path -LiteralPath $run)) {\n");
    s += QStringLiteral("            Start-Sleep -Milliseconds %1\n").arg(poll);
    s += QStringLiteral("            continue\n");
    s += QStringLiteral("        }\n");
    // All four values go through a single arg() call, which replaces the markers in one pass. With
    // chained calls a path that itself contains %2 would be filled in by the next call. PassThru
    // returns the process object that the watching loop and the forced stop depend on.
    s += QStringLiteral("        $core = Start-Process -FilePath %1 -ArgumentList @('run', '-c', %2) -WindowStyle Hidden -PassThru "
                        "-RedirectStandardOutput %3 -RedirectStandardError %4\n")
             .arg(powerShellLiteral(windowsSeparators(setup.corePath)), powerShellLiteral(config),
                  elevatedLiteralPath(setup, kCoreLogFileName), elevatedLiteralPath(setup, kCoreErrorFileName));
    s += QStringLiteral("        Set-Content -LiteralPath $status -Value 'core-started' -NoNewline -Encoding ASCII\n");
    // Four things end the watch: the core exits, the application exits, run is removed, or stop
    // appears. All of them lead through the same cleanup below, and the outer loop then decides
    // whether to go on.
    s += QStringLiteral("        while (-not $core.HasExited -and (Get-Process -Id $appId -ErrorAction SilentlyContinue) -and "
                        "(Test-Path -LiteralPath $run) -and -not (Test-Path -LiteralPath $stop)) {\n");
    s += QStringLiteral("            Start-Sleep -Milliseconds %1\n").arg(poll);
    s += QStringLiteral("            $core.Refresh()\n");
    s += QStringLiteral("        }\n");
    // A core that ended by itself skips this. It may also end between the test and Stop-Process,
    // hence the ignored error. WaitForExit holds back the paused status until the process is
    // really gone.
    s += QStringLiteral("        if (-not $core.HasExited) {\n");
    s += QStringLiteral("            Stop-Process -Id $core.Id -Force -ErrorAction SilentlyContinue\n");
    s += QStringLiteral("            $core.WaitForExit()\n");
    s += QStringLiteral("        }\n");
    // When the core ended by itself, run still exists, and leaving it would start the core again
    // at once, over and over after a crash. The removal comes before the paused status, so an
    // application that waits for that word can create a new run without losing it here.
    s += QStringLiteral("        Remove-Item -LiteralPath $run -Force -ErrorAction SilentlyContinue\n");
    s += QStringLiteral("        Set-Content -LiteralPath $status -Value 'paused' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("    }\n");
    s += QStringLiteral("    exit 0\n");
    s += QStringLiteral("} catch {\n");
    // The text is written before the status word, so whoever sees start-failed finds the
    // explanation already there.
    s += QStringLiteral("    Set-Content -LiteralPath $failure -Value $_.Exception.ToString() -Encoding UTF8\n");
    s += QStringLiteral("    Set-Content -LiteralPath $status -Value 'start-failed' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("    exit 1\n");
    s += QStringLiteral("}\n");
    return s;
}

QString powerShellOuterLauncherScript(const LauncherSetup& setup) {
    // EncodedCommand takes Base64, so the quotes and line breaks of the inner script need no
    // escaping on their way through Start-Process and the new command line.
    const QString arguments =
        QStringLiteral("-NoProfile -NonInteractive -EncodedCommand ") + powerShellEncodedCommand(powerShellInnerLauncherScript(setup));
    QString s;
    s += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
    s += QStringLiteral("try {\n");
    s += QStringLiteral("    $launcher = Start-Process -FilePath 'powershell.exe' -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                        "-ArgumentList %1\n")
             .arg(powerShellLiteral(arguments));
    // A non-zero code of the inner script is passed on here without entering the catch block,
    // because only a failure to start it raises an exception.
    s += QStringLiteral("    exit $launcher.ExitCode\n");
    s += QStringLiteral("} catch {\n");
    s += QStringLiteral("    $word = 'start-failed'\n");
    s += QStringLiteral("    $cause = $_.Exception\n");
    // PowerShell may wrap the system error in exceptions of its own, so the whole chain is
    // searched. The word stays start-failed unless one link is the cancelled prompt.
    s += QStringLiteral("    while ($null -ne $cause) {\n");
    s += QStringLiteral("        if ($cause -is [System.ComponentModel.Win32Exception] -and $cause.NativeErrorCode -eq 1223) "
                        "{ $word = 'authorization-denied' }\n");
    s += QStringLiteral("        $cause = $cause.InnerException\n");
    s += QStringLiteral("    }\n");
    // These two files go to the state folder itself: the elevated folder is made by the inner
    // script, which did not start.
    s += QStringLiteral("    Set-Content -LiteralPath %1 -Value $_.Exception.ToString() -Encoding UTF8\n")
             .arg(literalPath(setup, kLauncherErrorFileName));
    s += QStringLiteral("    Set-Content -LiteralPath %1 -Value $word -NoNewline -Encoding ASCII\n")
             .arg(literalPath(setup, kLauncherStatusFileName));
    s += QStringLiteral("    exit 1\n");
    s += QStringLiteral("}\n");
    return s;
}

LauncherCommand powerShellLauncherCommand(const LauncherSetup& setup) {
    // Command must be the last option, since PowerShell takes everything after it as script text.
    return {QStringLiteral("powershell.exe"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
             powerShellOuterLauncherScript(setup)}};
}

// ---- POSIX ------------------------------------------------------------------

QString posixInnerLauncherScript() {
    // Runs as root. The state folder belongs to the user, so any process of
    // the user could replace a file there with a link to a file of root's:
    // nothing here is written through a name in that folder. The script
    // creates its own folder inside it (mkdir fails on anything already
    // there, links included), enters it, checks that what it entered is that
    // new folder and owned by root, and from then on writes only relative to
    // it. The folder cannot be renamed or removed by the user while it holds
    // files. When the launcher ends the folder is handed to the state
    // folder's owner so the application can delete it with the rest.
    return QStringLiteral(R"SH(state=$1
core=$2
app=$3
poll=$4
die() {
    printf '%s\n' "$1" >&2
    exit 1
}
cd -P -- "$state" 2>/dev/null || die "launcher: cannot enter the state folder: $state"
here=$(pwd -P) || die "launcher: cannot resolve the state folder: $state"
owner=$(stat -c %u . 2>/dev/null) || die "launcher: cannot read the owner of the state folder: $state"
appOwner=$(stat -c %u "/proc/$app" 2>/dev/null) || die "launcher: the application is not running"
[ "$owner" = "$appOwner" ] || die "launcher: the state folder does not belong to the application's user: $state"
case $(stat -c %A . 2>/dev/null) in
    ?????w????|????????w?|'') die "launcher: others may write into the state folder: $state" ;;
esac
if [ -e stop ]; then exit 0; fi
umask 022
mkdir -m 0755 launcher 2>/dev/null || die "launcher: cannot create its own folder in $state (something is already there)"
cd -P launcher 2>/dev/null || die "launcher: cannot enter its own folder in $state"
[ "$(pwd -P)" = "$here/launcher" ] && [ -O . ] || die "launcher: its folder in $state was replaced"
handOver() {
    chown "$owner" . 2>/dev/null
}
trap handOver EXIT
# One poll interval. bash waits in a read with a time limit on a pipe that
# never speaks, so a round of the loops below starts no process; another
# shell falls back to sleep.
nap() {
    sleep "$poll"
}
# Whether a process runs: /proc keeps the link to its program only while
# it runs, not for a zombie nor a task being removed, and root (like the
# process's own user) may follow it. One look at a name each round; reading
# and parsing the process's status line cost several times as much.
alive() {
    [ -e "/proc/$1/exe" ]
}
if [ -n "${BASH_VERSION:-}" ] && mkfifo -m 0600 nap.pipe 2>/dev/null; then
    exec 9<>nap.pipe
    rm -f nap.pipe
    # Held open for the rounds: a redirection to it opens nothing.
    exec 8>/dev/null
    nap() {
        read -r -t "$poll" -u 9 _ 2>&8
        return 0
    }
fi
run=../run
stop=../stop
say() {
    printf '%s' "$1" > launcher.status.new && mv -f launcher.status.new launcher.status
}
fail() {
    printf '%s\n' "$1" > launcher.err
    say start-failed
    exit 1
}
# The core runs with root's rights: only a file root owns that no one else
# may change, in a folder no one else may change.
trusted() {
    [ -f "$1" ] && [ -x "$1" ] && [ ! -L "$1" ] || return 1
    for item in "$1" "$(dirname -- "$1")"; do
        [ -O "$item" ] || return 1
        case $(stat -L -c %A -- "$item" 2>/dev/null) in
            ?????w????|????????w?|'') return 1 ;;
        esac
    done
    return 0
}
say starting || exit 1
while alive "$app" && [ ! -e "$stop" ]; do
    if [ ! -e "$run" ]; then
        nap
        continue
    fi
    if [ ! -f "$core" ] || [ ! -x "$core" ]; then
        fail "launcher: the core program is missing or not executable: $core"
    fi
    if ! trusted "$core"; then
        fail "launcher: the core program must belong to root and be writable by no one else, nor its folder: $core"
    fi
    if ! true > core.log || ! true > core.err; then
        fail "launcher: cannot create the core's output files in $here/launcher"
    fi
    "$core" run -c "$state/config.json" > core.log 2> core.err < /dev/null 8>&- 9<&- &
    pid=$!
    say core-started || fail "launcher: cannot write its status in $here/launcher"
    while alive "$pid" && alive "$app" && [ -e "$run" ] && [ ! -e "$stop" ]; do
        nap
    done
    if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        left=40
        while alive "$pid" && [ "$left" -gt 0 ]; do
            nap
            left=$((left - 1))
        done
        if alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
    fi
    wait "$pid" 2>/dev/null
    rm -f "$run"
    say paused || fail "launcher: cannot write its status in $here/launcher"
done
exit 0
)SH");
}

// The inner script's launcher/launcher.status decides who reports. Once it exists, the inner loop
// had begun and its own words stand. An inner script that gave up earlier, for example with code 1
// because the core's state folder had the wrong owner, leaves none and is reported here as
// start-failed. Code 0 writes nothing, which covers a stop found at the start. The explanation is
// written before the status word here too.
QString posixOuterLauncherScript() {
    return QStringLiteral(R"SH(elevate=$1
inner=$2
state=$3
if [ ! -x "$elevate" ]; then
    printf '%s\n' "launcher: the elevation program is missing: $elevate" > "$state/launcher.err"
    printf '%s' start-failed > "$state/launcher.status"
    exit 1
fi
shell=/bin/bash
[ -x "$shell" ] || shell=/bin/sh
"$elevate" "$shell" -c "$inner" quorvel-launcher "$state" "$4" "$5" "$6"
code=$?
if [ "$code" -ne 0 ] && [ ! -e "$state/launcher/launcher.status" ]; then
    case $code in
        126|127)
            printf '%s\n' "launcher: administrator rights were refused or the prompt was dismissed (exit code $code)" > "$state/launcher.err"
            printf '%s' authorization-denied > "$state/launcher.status" ;;
        *)
            printf '%s\n' "launcher: the elevated launcher did not start (exit code $code)" > "$state/launcher.err"
            printf '%s' start-failed > "$state/launcher.status" ;;
    esac
fi
exit "$code"
)SH");
}

// Examples: 250 ms becomes "0.250" and then "0.25"; 2000 ms becomes "2.000", then "2." and finally
// "2".
QString posixSleepSeconds(std::chrono::milliseconds interval) {
    // Zero or a negative interval becomes 1 ms, "0.001", so the loops that wait with this value
    // cannot spin without a pause.
    const qint64 ms = std::max<qint64>(1, interval.count());
    // The remainder is padded to three digits: 5 ms must give "0.005", not "0.5". The point is
    // always present, so trimming zeros stops at it and 10000 ms ends as "10", not "1".
    QString text = QString::number(ms / 1000) + QLatin1Char('.') + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

// Looked up when the command is built, for the direct start only. The outer script makes the same
// choice itself when it runs.
QString posixLauncherShell() {
    return QFileInfo(QStringLiteral("/bin/bash")).isExecutable() ? QStringLiteral("/bin/bash") : QStringLiteral("/bin/sh");
}

LauncherCommand posixDirectLauncherCommand(const LauncherSetup& setup) {
    // The word after the script text becomes $0, so the state folder is $1. The order of these
    // arguments must match the assignments at the top of the inner script.
    return {posixLauncherShell(),
            {QStringLiteral("-c"), posixInnerLauncherScript(), QStringLiteral("quorvel-launcher"), setup.stateFolder, setup.corePath,
             QString::number(setup.applicationPid), posixSleepSeconds(setup.poll)}};
}

LauncherCommand posixElevatedLauncherCommand(const LauncherSetup& setup, const QString& elevationProgram) {
    // The wrapper avoids bash features, so plain sh is enough. The inner script is its $2 and the
    // state folder its $3; $4 to $6 are the core, the process id and the interval, which it hands
    // on as the inner script's $2 to $4.
    return {QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), posixOuterLauncherScript(), QStringLiteral("quorvel-launcher-prompt"), elevationProgram,
             posixInnerLauncherScript(), setup.stateFolder, setup.corePath, QString::number(setup.applicationPid),
             posixSleepSeconds(setup.poll)}};
}

}  // namespace quorvel
