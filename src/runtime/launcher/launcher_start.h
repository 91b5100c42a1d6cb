#pragma once

#include "runtime/launcher/launcher_scripts.h"

#include <QString>

class QProcess;

// Choosing and starting the launcher on this platform.
namespace quorvel {

// How the launcher gets administrator rights. `automatic`: on Windows through
// the elevation prompt; elsewhere directly when the application already runs
// as root, else through the elevation program. `direct` and `elevated` force
// one way (POSIX only).
enum class LauncherElevation { automatic, direct, elevated };

inline constexpr char kDefaultElevationProgram[] = "/usr/bin/pkexec";

struct LauncherStartOptions {
    LauncherElevation elevation = LauncherElevation::automatic;
    QString elevationProgram = QString::fromLatin1(kDefaultElevationProgram);
};

// True when the process already has administrator rights (POSIX: effective
// user id 0). Always false on Windows, where the prompt decides.
bool runningWithAdministratorRights();

// The command that starts the launcher for this platform and these options.
LauncherCommand launcherCommand(const LauncherSetup& setup, const LauncherStartOptions& options = {});

// Starts the command in the process (no console window on Windows). The
// process reports its start and end through its own signals.
void startLauncherProcess(QProcess& process, const LauncherCommand& command);

}  // namespace quorvel
