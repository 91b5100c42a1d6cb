#include "helper/helper_options.h"

#include <charconv>
#include <string_view>

namespace quorvel::helper {

namespace {

#ifdef _WIN32
constexpr char kCoreName[] = "sing-box.exe";
constexpr char kSeparators[] = "/\\";
#else
constexpr char kCoreName[] = "sing-box";
constexpr char kSeparators[] = "/";
#endif

}  // namespace

ParsedOptions parseHelperOptions(const std::vector<std::string>& arguments, const char* pkexecUid,
                                 const std::string& ownExecutable, unsigned realUid,
                                 const std::vector<std::string>& environment) {
    ParsedOptions parsed;
    HelperOptions& o = parsed.options;
    o.version = QUORVEL_HELPER_VERSION;
    // The core beside the helper, in the installation.
    const auto slash = ownExecutable.find_last_of(kSeparators);
    if (slash == std::string::npos) {
        parsed.error = "cannot tell the helper's own folder";
        return parsed;
    }
    o.corePath = ownExecutable.substr(0, slash + 1) + kCoreName;
    o.coreArguments = {"sing-box", "run", "-c", "stdin", "--disable-color"};
    o.coreEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.coreUid = realUid;
    if (pkexecUid && *pkexecUid) {
        const std::string_view text(pkexecUid);
        unsigned long uid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (error != std::errc() || end != text.data() + text.size() || uid > 0x7fffffffUL) {
            parsed.error = "PKEXEC_UID is not a user id";
            return parsed;
        }
        o.coreUid = unsigned(uid);
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
        // Tests: another core (the stand-in for fault injection), still
        // checked as strictly as the installed one; a local inbound instead
        // of the TUN; another TUN device node, to try both ways the core
        // can run; no firewall block where the helper does not run in a
        // network namespace of the test's own. Below: the stand-in's fault switches, the sanitizers'
        // options and the tests' certificate authority reach the core.
        if (a == "--core" && i + 1 < arguments.size()) {
            o.corePath = arguments[++i];
            continue;
        }
        if (a == "--allow-local-inbound") {
            o.allowLocalInbound = true;
            continue;
        }
        if (a == "--no-firewall") {
            o.firewall = false;
            continue;
        }
        if (a == "--tun-device" && i + 1 < arguments.size()) {
            o.tunDevice = arguments[++i];
            continue;
        }
#endif
        parsed.error = "unknown argument \"" + a + "\"";
        return parsed;
    }
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    for (const std::string& entry : environment)
        if (entry.rfind("QUORVEL_CORE_", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
            entry.rfind("LSAN_OPTIONS=", 0) == 0 || entry.rfind("SSL_CERT_FILE=", 0) == 0)
            o.coreEnvironment.push_back(entry);
#else
    (void)environment;
#endif
    return parsed;
}

}  // namespace quorvel::helper
