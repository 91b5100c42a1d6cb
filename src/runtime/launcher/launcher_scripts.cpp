#include "runtime/launcher/launcher_scripts.h"

#include "runtime/launcher/launcher_files.h"


namespace quorvel {

namespace {

// Windows paths with backslashes, whatever platform builds the text.
QString windowsSeparators(QString path) { return path.replace(QLatin1Char('/'), QLatin1Char('\\')); }

QString windowsPath(const LauncherSetup& setup, const char* name) {
    return windowsSeparators(LauncherFiles{setup.stateFolder}.path(name));
}

QString literalPath(const LauncherSetup& setup, const char* name) { return powerShellLiteral(windowsPath(setup, name)); }

}  // namespace

// ---- Windows ----------------------------------------------------------------


QString powerShellInnerLauncherScript(const LauncherSetup& setup) {
    const QString poll = QString::number(setup.poll.count());
    const QString config = QLatin1Char('"') + windowsPath(setup, kConfigFileName) + QLatin1Char('"');
    QString s;
    s += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
    s += QStringLiteral("$appId = %1\n").arg(setup.applicationPid);
    s += QStringLiteral("$run = %1\n").arg(literalPath(setup, kRunFileName));
    s += QStringLiteral("$stop = %1\n").arg(literalPath(setup, kStopFileName));
    s += QStringLiteral("$status = %1\n").arg(literalPath(setup, kLauncherStatusFileName));
    s += QStringLiteral("$failure = %1\n").arg(literalPath(setup, kLauncherErrorFileName));
    s += QStringLiteral("if (Test-Path -LiteralPath $stop) { exit 0 }\n");
    s += QStringLiteral("Set-Content -LiteralPath $status -Value 'starting' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("try {\n");
    s += QStringLiteral("    while ((Get-Process -Id $appId -ErrorAction SilentlyContinue) -and -not (Test-Path -LiteralPath $stop)) {\n");
    s += QStringLiteral("        if (-not (Test-Path -LiteralPath $run)) {\n");
    s += QStringLiteral("            Start-Sleep -Milliseconds %1\n").arg(poll);
    s += QStringLiteral("            continue\n");
    s += QStringLiteral("        }\n");
    s += QStringLiteral("        $core = Start-Process -FilePath %1 -ArgumentList @('run', '-c', %2) -WindowStyle Hidden -PassThru "
                        "-RedirectStandardOutput %3 -RedirectStandardError %4\n")
             .arg(powerShellLiteral(windowsSeparators(setup.corePath)), powerShellLiteral(config),
                  literalPath(setup, kCoreLogFileName), literalPath(setup, kCoreErrorFileName));
    s += QStringLiteral("        Set-Content -LiteralPath $status -Value 'core-started' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("        while (-not $core.HasExited -and (Get-Process -Id $appId -ErrorAction SilentlyContinue) -and "
                        "(Test-Path -LiteralPath $run) -and -not (Test-Path -LiteralPath $stop)) {\n");
    s += QStringLiteral("            Start-Sleep -Milliseconds %1\n").arg(poll);
    s += QStringLiteral("            $core.Refresh()\n");
    s += QStringLiteral("        }\n");
    s += QStringLiteral("        if (-not $core.HasExited) {\n");
    s += QStringLiteral("            Stop-Process -Id $core.Id -Force -ErrorAction SilentlyContinue\n");
    s += QStringLiteral("            $core.WaitForExit()\n");
    s += QStringLiteral("        }\n");
    s += QStringLiteral("        Remove-Item -LiteralPath $run -Force -ErrorAction SilentlyContinue\n");
    s += QStringLiteral("        Set-Content -LiteralPath $status -Value 'paused' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("    }\n");
    s += QStringLiteral("    exit 0\n");
    s += QStringLiteral("} catch {\n");
    s += QStringLiteral("    Set-Content -LiteralPath $failure -Value $_.Exception.ToString() -Encoding UTF8\n");
    s += QStringLiteral("    Set-Content -LiteralPath $status -Value 'start-failed' -NoNewline -Encoding ASCII\n");
    s += QStringLiteral("    exit 1\n");
    s += QStringLiteral("}\n");
    return s;
}

QString powerShellOuterLauncherScript(const LauncherSetup& setup) {
    const QString arguments =
        QStringLiteral("-NoProfile -NonInteractive -EncodedCommand ") + powerShellEncodedCommand(powerShellInnerLauncherScript(setup));
    QString s;
    s += QStringLiteral("$ErrorActionPreference = 'Stop'\n");
    s += QStringLiteral("try {\n");
    s += QStringLiteral("    $launcher = Start-Process -FilePath 'powershell.exe' -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                        "-ArgumentList %1\n")
             .arg(powerShellLiteral(arguments));
    s += QStringLiteral("    exit $launcher.ExitCode\n");
    s += QStringLiteral("} catch {\n");
    s += QStringLiteral("    $word = 'start-failed'\n");
    s += QStringLiteral("    $cause = $_.Exception\n");
    s += QStringLiteral("    while ($null -ne $cause) {\n");
    s += QStringLiteral("        if ($cause -is [System.ComponentModel.Win32Exception] -and $cause.NativeErrorCode -eq 1223) "
                        "{ $word = 'authorization-denied' }\n");
    s += QStringLiteral("        $cause = $cause.InnerException\n");
    s += QStringLiteral("    }\n");
    s += QStringLiteral("    Set-Content -LiteralPath %1 -Value $_.Exception.ToString() -Encoding UTF8\n")
             .arg(literalPath(setup, kLauncherErrorFileName));
    s += QStringLiteral("    Set-Content -LiteralPath %1 -Value $word -NoNewline -Encoding ASCII\n")
             .arg(literalPath(setup, kLauncherStatusFileName));
    s += QStringLiteral("    exit 1\n");
    s += QStringLiteral("}\n");
    return s;
}

LauncherCommand powerShellLauncherCommand(const LauncherSetup& setup) {
    return {QStringLiteral("powershell.exe"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
             powerShellOuterLauncherScript(setup)}};
}

// ---- POSIX ------------------------------------------------------------------

QString posixInnerLauncherScript() {
    return QStringLiteral(R"SH(state=$1
core=$2
app=$3
poll=$4
run=$state/run
stop=$state/stop
alive() {
    line=
    { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 1
    rest=${line##*") "}
    case $rest in
        Z*|X*|x*|'') return 1 ;;
    esac
    return 0
}
say() {
    printf '%s' "$1" > "$state/launcher.status.new" && mv -f "$state/launcher.status.new" "$state/launcher.status"
}
fail() {
    printf '%s\n' "$1" > "$state/launcher.err"
    say start-failed
    exit 1
}
if [ -e "$stop" ]; then exit 0; fi
say starting || exit 1
while alive "$app" && [ -d "$state" ] && [ ! -e "$stop" ]; do
    if [ ! -e "$run" ]; then
        sleep "$poll"
        continue
    fi
    if [ ! -f "$core" ] || [ ! -x "$core" ]; then
        fail "launcher: the core program is missing or not executable: $core"
    fi
    if ! true > "$state/core.log" || ! true > "$state/core.err"; then
        fail "launcher: cannot create the core's output files in $state"
    fi
    "$core" run -c "$state/config.json" > "$state/core.log" 2> "$state/core.err" < /dev/null &
    pid=$!
    say core-started || fail "launcher: cannot write $state/launcher.status"
    while alive "$pid" && alive "$app" && [ -e "$run" ] && [ ! -e "$stop" ]; do
        sleep "$poll"
    done
    if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null
        left=40
        while alive "$pid" && [ "$left" -gt 0 ]; do
            sleep "$poll"
            left=$((left - 1))
        done
        if alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
    fi
    wait "$pid" 2>/dev/null
    rm -f "$run"
    say paused || fail "launcher: cannot write $state/launcher.status"
done
exit 0
)SH");
}

QString posixOuterLauncherScript() {
    return QStringLiteral(R"SH(elevate=$1
inner=$2
state=$3
if [ ! -x "$elevate" ]; then
    printf '%s\n' "launcher: the elevation program is missing: $elevate" > "$state/launcher.err"
    printf '%s' start-failed > "$state/launcher.status"
    exit 1
fi
"$elevate" /bin/sh -c "$inner" quorvel-launcher "$state" "$4" "$5" "$6"
code=$?
if [ "$code" -ne 0 ] && [ ! -e "$state/launcher.status" ]; then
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

QString posixSleepSeconds(std::chrono::milliseconds interval) {
    const qint64 ms = std::max<qint64>(1, interval.count());
    QString text = QString::number(ms / 1000) + QLatin1Char('.') + QStringLiteral("%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

LauncherCommand posixDirectLauncherCommand(const LauncherSetup& setup) {
    return {QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), posixInnerLauncherScript(), QStringLiteral("quorvel-launcher"), setup.stateFolder, setup.corePath,
             QString::number(setup.applicationPid), posixSleepSeconds(setup.poll)}};
}

LauncherCommand posixElevatedLauncherCommand(const LauncherSetup& setup, const QString& elevationProgram) {
    return {QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), posixOuterLauncherScript(), QStringLiteral("quorvel-launcher-prompt"), elevationProgram,
             posixInnerLauncherScript(), setup.stateFolder, setup.corePath, QString::number(setup.applicationPid),
             posixSleepSeconds(setup.poll)}};
}

}  // namespace quorvel
