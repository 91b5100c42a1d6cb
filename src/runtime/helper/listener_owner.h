#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Whose is the TCP listener on a loopback port. The control API secret of a
// core goes only to a listener that the core process itself holds: a port
// chosen by binding and releasing it can be taken by another local program
// before the core binds it, and such a program would be sent the secret.
namespace quorvel::helper {

enum class ListenerOwner {
    none,     // nothing listens on the port (yet)
    process,  // every listener on the port belongs to the process
    other,    // something else listens on the port
};

// Linux: reads /proc/net/tcp and tcp6 for listeners on 127.0.0.1, ::1 or
// the wildcard addresses at the port, and /proc/<pid>/fd for the process's
// sockets. Elsewhere always `none` (see listenerOwnerSupported).
ListenerOwner listenerOwner(std::int64_t pid, int port);
// The same, where the listener may belong to the process or to one of its
// children (a core started by a small watcher program).
ListenerOwner listenerOwnerWithChildren(std::int64_t pid, int port);
bool listenerOwnerSupported();

}  // namespace quorvel::helper
