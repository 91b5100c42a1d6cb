/*
 * Picks the launcher command for the platform and starts it in a process object the caller
 * supplies, without waiting for the result.
 */
#include "runtime/launcher/launcher_start.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvel {

bool runningWithAdministratorRights() {
#ifdef Q_OS_WIN
    return false;
#else
    return ::geteuid() == 0;
#endif
}

LauncherCommand launcherCommand(const LauncherSetup& setup, const LauncherStartOptions& options) {
#ifdef Q_OS_WIN
    Q_UNUSED(options);
    return powerShellLauncherCommand(setup);
#else
    // The process's own rights settle the automatic case; either forcing option then overrides
    // them.
    bool direct = runningWithAdministratorRights();
    if (options.elevation == LauncherElevation::direct) direct = true;
    if (options.elevation == LauncherElevation::elevated) direct = false;
    return direct ? posixDirectLauncherCommand(setup) : posixElevatedLauncherCommand(setup, options.elevationProgram);
#endif
}

void startLauncherProcess(QProcess& process, const LauncherCommand& command) {
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    // Anything that reads standard input meets its end at once instead of waiting for the
    // application to write.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
}

}  // namespace quorvel
