#pragma once

#include <string>
#include <vector>

namespace quorvel::helper {

// What the helper is started with. Only the installation decides where the
// core is; builds with test settings also take it from the command line.
struct HelperOptions {
    std::string corePath;
    std::vector<std::string> coreArguments;    // argv of the core, the program name first
    std::vector<std::string> coreEnvironment;  // NAME=VALUE
    unsigned coreUid = 0;                      // the core's user: the one who asked for the elevation
    std::string version;
    bool allowLocalInbound = false;
    // The device the core opens for its tunnel: whether the invoking user
    // may open it decides whether the core can run as that user.
    std::string tunDevice = "/dev/net/tun";
    // The firewall block is real; tests that run the helper outside a
    // network namespace of their own answer its requests without it.
    bool firewall = true;
};

// Reads the options from the command line and the environment pkexec sets
// (PKEXEC_UID); the reason when they cannot be used.
struct ParsedOptions {
    HelperOptions options;
    std::string error;
};
ParsedOptions parseHelperOptions(const std::vector<std::string>& arguments, const char* pkexecUid,
                                 const std::string& ownExecutable, unsigned realUid,
                                 const std::vector<std::string>& environment);

int runHelper(HelperOptions options);

}  // namespace quorvel::helper
