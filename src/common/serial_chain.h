#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>

namespace quorvel {

// Runs asynchronous steps one after another in the order they were queued
// (a chain of writes, of releases). Waiters are served first come, first
// served; a failed step does not stop the later ones.
class SerialChain : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Completes when every earlier holder has released its turn.
    QCoro::Task<void> acquire();
    void release();
    bool busy() const { return serving_ != next_; }

    // Holds the turn for its lifetime.
    class Turn {
    public:
        explicit Turn(SerialChain* chain) : chain_(chain) {}
        Turn(Turn&& other) noexcept : chain_(std::exchange(other.chain_, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (chain_) chain_->release();
        }

    private:
        SerialChain* chain_;
    };
    QCoro::Task<Turn> turn();

signals:
    void advanced();

private:
    quint64 next_ = 0;
    quint64 serving_ = 0;
};

}  // namespace quorvel
