/*
 * Tells who holds a listening TCP port by matching socket inodes from two places in /proc. One
 * side is the kernel's socket tables, narrowed to listeners at the port that a loopback connection
 * could reach; the other is the open descriptors of the given process and, if asked, of its direct
 * children. The port counts as the process's own when each of those listeners is among its
 * descriptors. Off Linux the functions answer `none` and report that they are not supported.
 */
#include "runtime/helper/listener_owner.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

namespace quorvel::helper {

#if defined(__linux__)

namespace {

// The socket inodes of listeners at the port whose local address a
// connection to 127.0.0.1 (or ::1) could reach.
std::vector<std::string> listenerInodes(const char* table, int port, bool v6) {
    std::vector<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    char portHex[8];
    // The tables write a port as four upper-case hex digits, so 8080 is compared as "1F90" and 80
    // as "0050".
    std::snprintf(portHex, sizeof portHex, "%04X", unsigned(port));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
        const std::string address = local.substr(0, colon);
        const bool reachable =
            v6 ? (address == "00000000000000000000000000000000" || address == "00000000000000000000000001000000" ||
                  address == "0000000000000000FFFF00000100007F")
               : (address == "0100007F" || address == "00000000");
        if (reachable) inodes.push_back(inode);
    }
    return inodes;
}

std::set<std::string> processSockets(std::int64_t pid) {
    std::set<std::string> sockets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return sockets;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[128];
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string text(target);
        // "socket:[12345]" has 14 characters; dropping 8 in front and 1 behind leaves "12345", the
        // same text as the tables' inode column.
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']') sockets.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
    return sockets;
}

// Goes one level down only. The kernel lists a child under the thread that created it, so the
// lists of all threads are read.
std::vector<std::int64_t> childrenOf(std::int64_t pid) {
    std::vector<std::int64_t> children;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return children;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream list(folder + "/" + entry->d_name + "/children");
        std::int64_t child = 0;
        while (list >> child) children.push_back(child);
    }
    ::closedir(dir);
    return children;
}

ListenerOwner ownerAmong(const std::vector<std::int64_t>& pids, int port) {
    if (pids.empty() || port < 1 || port > 65535) return ListenerOwner::none;
    std::vector<std::string> inodes = listenerInodes("/proc/net/tcp", port, false);
    for (std::string& inode : listenerInodes("/proc/net/tcp6", port, true)) inodes.push_back(std::move(inode));
    if (inodes.empty()) return ListenerOwner::none;
    std::set<std::string> own;
    for (const std::int64_t pid : pids) own.merge(processSockets(pid));
    // One foreign listener is enough for `other`. A process whose fd folder cannot be read adds no
    // sockets, so its listener also ends up as `other`, not as `process`.
    for (const std::string& inode : inodes)
        if (!own.contains(inode)) return ListenerOwner::other;
    return ListenerOwner::process;
}

}  // namespace

ListenerOwner listenerOwner(std::int64_t pid, int port) {
    if (pid <= 0) return ListenerOwner::none;
    return ownerAmong({pid}, port);
}

ListenerOwner listenerOwnerWithChildren(std::int64_t pid, int port) {
    if (pid <= 0) return ListenerOwner::none;
    std::vector<std::int64_t> pids = childrenOf(pid);
    pids.push_back(pid);
    return ownerAmong(pids, port);
}

bool listenerOwnerSupported() { return true; }

#else

ListenerOwner listenerOwner(std::int64_t, int) { return ListenerOwner::none; }
ListenerOwner listenerOwnerWithChildren(std::int64_t, int) { return ListenerOwner::none; }
bool listenerOwnerSupported() { return false; }

#endif

}  // namespace quorvel::helper
