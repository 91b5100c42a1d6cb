#pragma once

#include "app/controller/app_controller.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace quorvel::ui::calls {

// The screens' calls into the application controller for the operations and
// fields that belong to the connection flow, the subscription import and the
// routing settings. Each is looked up when the screens are compiled, so that
// the screens build against a controller that offers only part of them; an
// operation the controller does not offer does nothing, a field it does not
// offer reads as its initial value.
//
// The parameter is a template so that the unused branch is never compiled.

template <typename C = AppController>
QCoro::Task<void> toggle(C* c) {
    if constexpr (requires { c->toggle(); }) co_await c->toggle();
    co_return;
}

template <typename C = AppController>
QCoro::Task<void> refresh(C* c) {
    if constexpr (requires { c->refresh(); }) co_await c->refresh();
    co_return;
}

// True when the controller can import a subscription at all.
template <typename C = AppController>
constexpr bool canImport() {
    return requires(C* c, QString url) { c->importUrl(url); };
}

template <typename C = AppController>
QCoro::Task<void> importUrl(C* c, QString url) {
    if constexpr (requires { c->importUrl(url); }) co_await c->importUrl(url);
    co_return;
}

template <typename C = AppController>
QCoro::Task<void> setRoutingMode(C* c, RoutingMode mode) {
    if constexpr (requires { c->setRoutingMode(mode); }) co_await c->setRoutingMode(mode);
    co_return;
}

template <typename C = AppController>
QCoro::Task<void> setRoutingCountry(C* c, QString code) {
    if constexpr (requires { c->setRoutingCountry(code); }) co_await c->setRoutingCountry(code);
    co_return;
}

template <typename C = AppController>
QCoro::Task<void> detectRoutingCountry(C* c, bool force) {
    if constexpr (requires { c->detectRoutingCountry(force); }) co_await c->detectRoutingCountry(force);
    co_return;
}

// Answers whether the site was added; false also when the controller offers
// no such operation.
template <typename C = AppController>
QCoro::Task<bool> addDirectSite(C* c, QString text) {
    if constexpr (requires { c->addDirectSite(text); }) {
        const bool added = co_await c->addDirectSite(text);
        co_return added;
    } else {
        co_return false;
    }
}

template <typename C = AppController>
QCoro::Task<void> removeDirectSite(C* c, QString site) {
    if constexpr (requires { c->removeDirectSite(site); }) co_await c->removeDirectSite(site);
    co_return;
}

template <typename C = AppController>
bool waitingForRelease(const C* c) {
    if constexpr (requires { bool(c->waitingForRelease()); }) return c->waitingForRelease();
    return false;
}

template <typename C = AppController>
int attempt(const C* c) {
    if constexpr (requires { int(c->attempt()); }) return int(c->attempt());
    return 0;
}

template <typename C = AppController>
int attemptCount(const C* c) {
    if constexpr (requires { int(c->attemptCount()); }) return int(c->attemptCount());
    return 0;
}

template <typename C = AppController>
bool detectingCountry(const C* c) {
    if constexpr (requires { bool(c->detectingCountry()); }) return c->detectingCountry();
    return false;
}

template <typename C = AppController>
std::optional<QString> countryError(const C* c) {
    if constexpr (requires { std::optional<QString>(c->countryError()); }) return c->countryError();
    return std::nullopt;
}

}  // namespace quorvel::ui::calls
