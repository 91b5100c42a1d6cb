#pragma once

#include <QCoroTask>
#include <QDir>
#include <QString>
#include <chrono>
#include <functional>

namespace quorvel::test {

// Runs a coroutine to completion on a nested event loop and returns its value.
template <typename T>
T runSync(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void runSync(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until the condition holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Source and build folders of the project (set by CTest).
QString sourceDir();
QString binaryDir();

// Shrinks every interval of timing() to test-friendly values.
void useFastTiming();

}  // namespace quorvel::test
