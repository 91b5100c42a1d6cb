#pragma once

#include <QString>

namespace quorvel::standin {

// The core version this stand-in plays ("1.13.2" unless QUORVEL_CORE_VERSION
// says otherwise).
QString coreVersion();

// The build suffix: "-quorvel-submarine.7" by default (the service's own
// build), chosen by QUORVEL_CORE_BUILD_SUFFIX; empty or "none" plays the
// upstream build without the service's additions.
QString buildSuffix();

// Build number of the service's build (the digits after
// "-quorvel-submarine."), or -1 for an upstream build.
int serviceBuildNumber();

// Text printed by "sing-box version".
QString versionText();

}  // namespace quorvel::standin
