#pragma once

#include <QString>

namespace quorvel::standin {

// "sing-box run -c PATH": checks the configuration, opens the HTTP inbounds
// and the control API it declares, and runs until SIGTERM or SIGINT (exit 0).
// Needs a QCoreApplication; returns the process exit code.
int runCore(const QString& configPath, const QString& workingDir);

}  // namespace quorvel::standin
