// quorvel-helper: the only part of Quorvel that runs with administrator
// rights. See helper_linux.cpp (and helper_windows.cpp) for what it does.

#include "helper/helper_options.h"
#include "runtime/helper/helper_wire.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
// POSIX leaves the declaration of environ to the program, so it stands here for the loop in main.
extern char** environ;
#endif

namespace {

// An empty result means the path could not be read; parseHelperOptions then finds no separator in
// it and reports an error.
std::string ownExecutable() {
#ifdef _WIN32
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, DWORD(sizeof path));
    // A path too long for the buffer is cut and n equals the buffer size, so the upper bound
    // rejects it.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
#else
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating null, so the length has to come from n.
    return n > 0 ? std::string(path, std::size_t(n)) : std::string();
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> environment;
#ifndef _WIN32
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    const unsigned realUid = ::getuid();
#else
    const unsigned realUid = 0;
#endif
    quorvel::helper::ParsedOptions parsed =
        quorvel::helper::parseHelperOptions(arguments, std::getenv("PKEXEC_UID"), ownExecutable(), realUid, environment);
    // A failed parse is reported as an encoded frame on stdout and ends with status 2, before
    // runHelper is reached.
    if (!parsed.error.empty()) {
        quorvel::helper::Message failed = quorvel::helper::Message::object();
        failed["event"] = quorvel::helper::event::failed;
        failed["reason"] = parsed.error;
        const std::string frame = quorvel::helper::encodeFrame(failed);
        std::fwrite(frame.data(), 1, frame.size(), stdout);
        return 2;
    }
    return quorvel::helper::runHelper(std::move(parsed.options));
}
