#pragma once

#include "common/powershell.h"

#include <QString>
#include <QStringList>
#include <chrono>

// The launcher's script texts and command lines, built as plain text so they
// can be checked without running them. Every path travels unchanged: inside
// PowerShell scripts as single-quoted literals, to the POSIX scripts as
// positional arguments (never spliced into the script text).
namespace quorvel {

// What one launcher needs to know.
struct LauncherSetup {
    QString stateFolder;  // the private state folder (config.json, run, stop, ...)
    QString corePath;     // the core executable
    qint64 applicationPid = 0;  // the loop ends when this process is gone
    std::chrono::milliseconds poll{250};  // the loop's sleep interval
};

// A program and its arguments.
struct LauncherCommand {
    QString program;
    QStringList arguments;
    friend bool operator==(const LauncherCommand&, const LauncherCommand&) = default;
};

// ---- Windows (PowerShell) ---------------------------------------------------


// The elevated loop: stops at once when "stop" exists, writes "starting",
// then while the application lives and "stop" is absent starts the core for
// every "run", watches it, stops it when "run" goes, and writes "paused";
// any failure writes "launcher.err" and "start-failed" and exits with 1.
QString powerShellInnerLauncherScript(const LauncherSetup& setup);

// The unelevated script: starts the inner script elevated (verb RunAs),
// hidden, waits for it and exits with its code; a failure to start it writes
// "launcher.err" and "start-failed", or "authorization-denied" when the
// user cancelled the elevation prompt (native error 1223).
QString powerShellOuterLauncherScript(const LauncherSetup& setup);

// "powershell.exe" -NoProfile -NonInteractive -Command <outer script>.
LauncherCommand powerShellLauncherCommand(const LauncherSetup& setup);

// ---- Linux and other POSIX systems ------------------------------------------

// The same loop as the Windows inner script, for /bin/sh. Arguments: $1 the
// state folder, $2 the core, $3 the application's process id, $4 the poll
// interval in seconds.
QString posixInnerLauncherScript();

// The unelevated wrapper around the elevation program (pkexec). Arguments:
// $1 the elevation program, $2 the inner script, then the inner script's
// four arguments. When the inner script never ran (no status written) and
// the elevation program ended with 126 or 127 (prompt dismissed, or not
// authorized), it writes "authorization-denied"; for any other failure
// "start-failed"; both with a text in "launcher.err".
QString posixOuterLauncherScript();

// The poll interval as the text `sleep` takes ("0.25").
QString posixSleepSeconds(std::chrono::milliseconds interval);

// The shell of the inner script: /bin/bash where there is one (its loops
// wait without starting a process), else /bin/sh.
QString posixLauncherShell();

// The inner script run directly by that shell (the application already has
// administrator rights).
LauncherCommand posixDirectLauncherCommand(const LauncherSetup& setup);
// The inner script run through the elevation program, wrapped by the outer
// script.
LauncherCommand posixElevatedLauncherCommand(const LauncherSetup& setup, const QString& elevationProgram);

}  // namespace quorvel
