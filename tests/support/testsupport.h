#pragma once

#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <QString>
#include <chrono>
#include <functional>

namespace quorvel::test {

namespace detail {
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error, bool* done, QEventLoop* loop) {
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
inline QCoro::Task<void> driveVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done, QEventLoop* loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
}  // namespace detail

// Runs a coroutine to completion on a nested event loop and returns its
// value; an exception of the coroutine is rethrown here. (QCoro::waitFor
// never returns when the awaited task throws.)
template <typename T>
T runSync(QCoro::Task<T>&& task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    detail::drive<T>(std::move(task), &result, &error, &done, &loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
inline void runSync(QCoro::Task<void>&& task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    detail::driveVoid(std::move(task), &error, &done, &loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

// Spins the event loop until the condition holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Source and build folders of the project (set by CTest).
QString sourceDir();
QString binaryDir();

// The real proxy core (sing-box, built by scripts/build-core.sh), or an
// empty text when it is not there; realCoreMissing() says why in one line.
QString realCore();
QString realCoreMissing();

// True where no test may skip: scripts/test.sh sets QUORVEL_NO_SKIPS=1 in CI,
// which runs as root with the real core, so a test that finds neither there
// has lost what it checks, and that must fail the run.
bool skipsForbidden();
// The real core, failing the calling test where skips are forbidden and it
// is missing (empty then, as realCore()).
QString requiredRealCore();

}  // namespace quorvel::test

// Skips the test for the reason, or fails it for that reason where skips are
// forbidden (skipsForbidden()).
#define QUORVEL_SKIP_UNLESS_REQUIRED(reason)                                        \
    switch (0)                                                                     \
    case 0:                                                                        \
    default:                                                                       \
        if (::quorvel::test::skipsForbidden())                                     \
            FAIL() << "this test must run here (QUORVEL_NO_SKIPS): " << (reason);  \
        else                                                                       \
            GTEST_SKIP() << (reason)

namespace quorvel::test {

// Shrinks every interval of timing() to test-friendly values.
void useFastTiming();

}  // namespace quorvel::test
