#pragma once

// Driving the event loop from a benchmark's plain code: waiting, waiting for
// a condition, and running a coroutine to its end.

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace quorvel::bench {

// Runs the event loop for the given time.
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop, stepMs at a time, until the condition holds or the
// limit passes.
inline bool spinUntil(const std::function<bool()>& condition, int limitMs = 60000, int stepMs = 20) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs) return false;
        spin(stepMs);
    }
    return true;
}

// Runs a task to its end on the event loop; false when it threw or did not
// end within the limit.
inline bool runTask(QCoro::Task<void> task, int limitMs = 60000) {
    bool done = false;
    bool failed = false;
    auto wrap = [](QCoro::Task<void> inner, bool& done, bool& failed) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            failed = true;
        }
        done = true;
    };
    auto running = wrap(std::move(task), done, failed);
    spinUntil([&] { return done; }, limitMs);
    return done && !failed;
}

}  // namespace quorvel::bench
