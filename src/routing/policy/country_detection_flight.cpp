/*
 * Lets concurrent callers share one asynchronous detection. The first join() stores a Run in
 * current_ before calling start(), then awaits it through drive(), while later callers suspend in
 * waitFor() until finished is emitted. drive() fills in the Run and clears current_ before
 * emitting, so waiters read the result from their own shared pointer even if another run has
 * begun.
 */
#include "routing/policy/country_detection_flight.h"

#include <QCoroSignal>
#include <QPointer>

namespace quorvel {

CountryDetectionFlight::CountryDetectionFlight(QObject* parent) : QObject(parent) {}

QCoro::Task<std::optional<QString>> CountryDetectionFlight::join(Start start) {
    if (current_) co_return co_await waitFor(current_);
    auto run = std::make_shared<Run>();
    current_ = run;
    QCoro::Task<std::optional<QString>> task;
    try {
        task = start();
    } catch (...) {
        current_.reset();
        run->done = true;
        Q_EMIT finished();
        co_return std::nullopt;
    }
    co_return co_await drive(run, std::move(task));
}

QCoro::Task<std::optional<QString>> CountryDetectionFlight::drive(std::shared_ptr<Run> run,
                                                                  QCoro::Task<std::optional<QString>> task) {
    // This object may be gone when the task resumes, so members are reached only through the
    // guard; the frame itself keeps the run alive.
    QPointer<CountryDetectionFlight> self(this);
    std::optional<QString> result;
    try {
        result = co_await std::move(task);
    } catch (...) {
        result.reset();
    }
    run->result = result;
    run->done = true;
    if (self) {
        if (self->current_ == run) self->current_.reset();
        Q_EMIT self->finished();
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> CountryDetectionFlight::wait() {
    if (!current_) co_return std::nullopt;
    co_return co_await waitFor(current_);
}

QCoro::Task<std::optional<QString>> CountryDetectionFlight::waitFor(std::shared_ptr<Run> run) {
    QPointer<CountryDetectionFlight> self(this);
    while (!run->done && self) co_await qCoro(self.data(), &CountryDetectionFlight::finished);
    // A copy: co_return of a non-local lvalue would move out of the shared
    // run and leave nothing for the other waiters.
    std::optional<QString> result = run->result;
    co_return result;
}

}  // namespace quorvel
