// What the helper takes from its command line and from the environment
// pkexec leaves it: the user the core runs as comes only from a whole
// number in PKEXEC_UID, anything unknown ends the helper, and the core is
// the one beside the helper. (The installed build's refusals of the test
// switches are in tests/engine/installed_core_search_test.cpp.)

#include "helper/helper_options.h"

#include <gtest/gtest.h>

using namespace quorvel::helper;

namespace {

const std::string kSelf = "/opt/quorvel/quorvel-helper";

TEST(HelperOptions, TheCoreUserComesOnlyFromAWholePkexecUid) {
    struct Row {
        const char* pkexecUid;  // nullptr: not set
        bool accepted;
        unsigned uid;
    };
    const Row rows[] = {
        {nullptr, true, 1000}, {"", true, 1000},       {"65534", true, 65534}, {"0", true, 0},
        {"12a", false, 0},     {"-1", false, 0},       {" 1", false, 0},       {"1 ", false, 0},
        {"4294967296", false, 0}, {"2147483648", false, 0}, {"0x10", false, 0},
    };
    for (const Row& r : rows) {
        const ParsedOptions parsed = parseHelperOptions({}, r.pkexecUid, kSelf, 1000, {});
        EXPECT_EQ(parsed.error.empty(), r.accepted) << (r.pkexecUid ? r.pkexecUid : "(unset)") << ": " << parsed.error;
        if (r.accepted) EXPECT_EQ(parsed.options.coreUid, r.uid) << (r.pkexecUid ? r.pkexecUid : "(unset)");
    }
}

TEST(HelperOptions, TheCoreIsBesideTheHelperAndRunsFromItsInput) {
    const ParsedOptions parsed = parseHelperOptions({}, "1000", kSelf, 0, {"PATH=/home/u/bin", "LD_PRELOAD=/home/u/x.so"});
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    EXPECT_EQ(parsed.options.corePath, "/opt/quorvel/sing-box");
    EXPECT_EQ(parsed.options.coreArguments, (std::vector<std::string>{"sing-box", "run", "-c", "stdin", "--disable-color"}));
    // Nothing of the caller's environment reaches the core but the tests'
    // own switches.
    EXPECT_EQ(parsed.options.coreEnvironment, (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
    EXPECT_FALSE(parsed.options.allowLocalInbound);
    EXPECT_FALSE(parseHelperOptions({}, nullptr, "quorvel-helper", 0, {}).error.empty()) << "no folder of its own";
}

TEST(HelperOptions, UnknownArgumentsEndTheHelper) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--core-user", "0"}, std::vector<std::string>{"--core"}, std::vector<std::string>{"run"},
          std::vector<std::string>{"--tun-device"}, std::vector<std::string>{"-c", "/home/u/config.json"}}) {
        EXPECT_FALSE(parseHelperOptions(arguments, nullptr, kSelf, 0, {}).error.empty()) << arguments.front();
    }
}

}  // namespace
