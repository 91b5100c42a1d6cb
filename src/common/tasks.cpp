/*
 * Runs a task inside a wrapper coroutine that awaits it and catches whatever it throws, so no
 * failure reaches the caller.
 */
#include "tasks.h"

namespace quorvel {

namespace {
QCoro::Task<void> swallow(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}
}  // namespace

void startDetached(QCoro::Task<void> task) { swallow(std::move(task)); }

}  // namespace quorvel
