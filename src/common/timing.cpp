/*
 * Creates the process's shared Timing on first use, thread-safely.
 */
#include "common/timing.h"

namespace quorvel {

Timing& timing() {
    static Timing value;
    return value;
}

}  // namespace quorvel
