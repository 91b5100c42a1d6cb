#pragma once

#include "app/controller/app_controller.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace quorvel::ui::calls {

// The screens' calls into the application controller for the operations and
// fields that belong to the connection flow, the subscription import and the
// routing settings. Each call names the controller's operation directly, so
// a controller that lacks one fails to compile instead of doing nothing.

template <typename C = AppController>
QCoro::Task<void> toggle(C* c) {
    co_await c->toggle();
}

template <typename C = AppController>
QCoro::Task<void> refresh(C* c) {
    co_await c->refresh();
}

template <typename C = AppController>
QCoro::Task<void> importUrl(C* c, QString url) {
    co_await c->importUrl(url);
}

template <typename C = AppController>
QCoro::Task<void> setRoutingMode(C* c, RoutingMode mode) {
    co_await c->setRoutingMode(mode);
}

template <typename C = AppController>
QCoro::Task<void> setRoutingCountry(C* c, QString code) {
    co_await c->setRoutingCountry(code);
}

template <typename C = AppController>
QCoro::Task<void> detectRoutingCountry(C* c, bool force) {
    co_await c->detectRoutingCountry(force);
}

template <typename C = AppController>
QCoro::Task<void> setLockdown(C* c, bool on) {
    co_await c->setLockdown(on);
}

template <typename C = AppController>
QCoro::Task<void> setAllowLocalNetwork(C* c, bool on) {
    co_await c->setAllowLocalNetwork(on);
}

template <typename C = AppController>
QCoro::Task<void> liftBlock(C* c) {
    co_await c->liftBlock();
}

// Answers whether the site was added.
template <typename C = AppController>
QCoro::Task<bool> addDirectSite(C* c, QString text) {
    const bool added = co_await c->addDirectSite(text);
    co_return added;
}

template <typename C = AppController>
QCoro::Task<void> removeDirectSite(C* c, QString site) {
    co_await c->removeDirectSite(site);
}

template <typename C = AppController>
bool waitingForRelease(const C* c) {
    return c->waitingForRelease();
}

template <typename C = AppController>
int attempt(const C* c) {
    return int(c->attempt());
}

template <typename C = AppController>
int attemptCount(const C* c) {
    return int(c->attemptCount());
}

template <typename C = AppController>
bool detectingCountry(const C* c) {
    return c->detectingCountry();
}

template <typename C = AppController>
std::optional<QString> countryError(const C* c) {
    return c->countryError();
}

}  // namespace quorvel::ui::calls
