/*
 * Orders coroutines by numbered tickets: a waiter sleeps on advanced() until the serving number
 * reaches its own.
 */
#include "common/serial_chain.h"

namespace quorvel {

QCoro::Task<void> SerialChain::acquire() {
    // Taken before the first suspension, so the order of calls decides the order of turns.
    const quint64 ticket = next_++;
    while (ticket != serving_) co_await qCoro(this, &SerialChain::advanced);
}

void SerialChain::release() {
    // Must change before the signal, since woken waiters compare their ticket with it.
    ++serving_;
    emit advanced();
}

QCoro::Task<SerialChain::Turn> SerialChain::turn() {
    co_await acquire();
    co_return Turn(this);
}

}  // namespace quorvel
