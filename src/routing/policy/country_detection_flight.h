#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// Keeps country detection single-flight: at most one runs at a time, and
// callers that arrive while it runs wait for it and share its result.
class CountryDetectionFlight : public QObject {
    Q_OBJECT
public:
    using Start = std::function<QCoro::Task<std::optional<QString>>()>;

    explicit CountryDetectionFlight(QObject* parent = nullptr);

    // A detection runs.
    bool running() const { return current_ != nullptr; }

    // When a detection runs, waits for it; otherwise calls `start` (which
    // must return a started task) and waits for that. Either way returns the
    // detection's result; a task that throws counts as none. The running
    // state is cleared when the task ends, whatever its outcome.
    QCoro::Task<std::optional<QString>> join(Start start);

    // Waits for the running detection and returns its result; none at once
    // when nothing runs.
    QCoro::Task<std::optional<QString>> wait();

Q_SIGNALS:
    void finished();

private:
    struct Run {
        bool done = false;
        std::optional<QString> result;
    };
    QCoro::Task<std::optional<QString>> waitFor(std::shared_ptr<Run> run);
    QCoro::Task<std::optional<QString>> drive(std::shared_ptr<Run> run, QCoro::Task<std::optional<QString>> task);

    std::shared_ptr<Run> current_;
};

}  // namespace quorvel
