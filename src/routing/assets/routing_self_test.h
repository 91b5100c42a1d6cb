#pragma once

#include "common/json.h"
#include "common/method_channel.h"
#include "routing/assets/routing_assets.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

// The unattended check of an installation's routing assets: started instead
// of the normal application when QUORVEL_ROUTING_SELF_TEST is "1". It proves
// that the rule sets are present, intact and copyable into a folder whose
// path has spaces and non-Latin letters, writes a JSON report to the path in
// QUORVEL_ROUTING_SELF_TEST_REPORT, and ends the process.
namespace quorvel {

// What one run works with; the defaults are this process's.
struct RoutingSelfTestSetup {
    std::optional<QString> reportPath;  // no report when none
    std::optional<RoutingAssetStore> installed;  // none: RoutingAssetStore::installed()
    RoutingAssetStore bundle = RoutingAssetStore::bundle();
    MethodChannel* desktopChannel = nullptr;  // "quorvel/desktop"
    std::function<void(int)> endProcess;      // ends the process at once with an exit code
};

// True when the environment asks for the self-test (the value exactly "1").
bool routingSelfTestRequested();

// Runs the test and returns the final report: writes the report at every
// checkpoint and at the end, removes its temporary folder, then asks the
// runner to quit over the desktop channel, or ends the process with exit code
// 0 (ok) or 1 when that call fails.
QCoro::Task<Json> runRoutingSelfTest(RoutingSelfTestSetup setup);

// False at once when the process is not in self-test mode (the caller then
// starts normally); otherwise runs the test with this installation's stores
// and the given desktop channel, and returns true (the caller builds
// nothing) unless the process was ended.
QCoro::Task<bool> maybeRunRoutingSelfTest(MethodChannel* desktopChannel);

}  // namespace quorvel
