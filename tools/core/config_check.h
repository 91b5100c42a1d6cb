#pragma once

#include "common/json.h"
#include "core/json_checks.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <variant>

namespace quorvel::standin {

struct CheckSettings {
    // Build number of the service's own core build, -1 for the upstream build.
    // The service's build accepts the outbound types "submarine" and
    // "submarine-direct" and the obfuscation keys of the WireGuard endpoint;
    // submarine over HTTP/2 needs build 7 or later.
    int serviceBuild = -1;
    // The configuration path as given on the command line (for messages).
    QString configPath = QStringLiteral("config.json");
    // Folder that relative rule-set paths are resolved against.
    QString workingDir;
    // Whether ENABLE_DEPRECATED_<NAME>=true lets a deprecated feature pass.
    std::function<bool(const std::string& name)> deprecatedAllowed;
};

// Checks a configuration document the way "sing-box check" does, and also
// the references that the core would only find at start (tags that rules and
// finals name, DNS server and rule-set tags): a document that passes here
// also starts. Returns the document in normal form (canonical key names,
// list fields as lists) or the first problem.
std::variant<Json, CheckProblem> checkConfigText(const QByteArray& text, const CheckSettings& settings);
std::variant<Json, CheckProblem> checkConfig(const Json& document, const CheckSettings& settings);

// Settings from the process environment: the build chosen by
// QUORVEL_CORE_BUILD_SUFFIX and the ENABLE_DEPRECATED_* escape hatches.
CheckSettings checkSettingsFromEnvironment(const QString& configPath, const QString& workingDir);

}  // namespace quorvel::standin
