#pragma once

// The account tests' fixture: the service stand-in and the core stand-in as
// separate processes (one pair per test program), the real service client,
// a real application controller with an engine that never builds a tunnel,
// and protected storage in memory.

#include "account/client/service_client.h"
#include "account/controller/account_controller.h"
#include "account_client/client_test_support.h"
#include "app/controller/app_controller.h"
#include "app/vault/protected_storage.h"
#include "common/json.h"
#include "runtime/engine/vpn_engine.h"

#include <QString>
#include <gtest/gtest.h>
#include <memory>

namespace quorvel::test {

class QuietEngine : public VpnEngine {
public:
    int disconnects = 0;
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> supportsSubmarine() override { co_return false; }
    QCoro::Task<bool> supportsSubmarineHTTP2() override { co_return false; }
    // Every connect comes up at once, as a working core would report.
    QCoro::Task<void> connect(ServerProfile, RoutingPolicy) override {
        VpnUpdate up = VpnUpdate::withPhase(VpnPhase::connected);
        up.delay = 30;
        emit updated(up);
        co_return;
    }
    QCoro::Task<void> disconnect() override {
        ++disconnects;
        co_return;
    }
    QCoro::Task<void> pauseForRotation() override { co_return; }
    void setKeepLauncher(bool) override {}
    void setProtection(Protection) override {}
    QCoro::Task<void> applyProtection() override { co_return; }
    QCoro::Task<void> releaseProtection(bool) override { co_return; }
    bool protectionHeld() const override { return false; }
    QString protectionFailure() const override { return {}; }
    void checkNow() override {}
};

inline const QString kDeviceName = QStringLiteral("Quorvel · Windows");
inline const QString kAccountVault = QStringLiteral("quorvel_account_v1");

class AccountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A new account controller (the previous one goes), initialised.
    AccountController& restart();
    // Signs in through the e-mail code and waits until the account has loaded.
    void signIn(const QString& email);
    // The last code the stand-in sent to the address.
    QString codeFor(const QString& email);
    // Waits until no account operation runs.
    void settle();

    // Stand-in steering.
    Json admin(const QByteArray& method, const QString& path, const std::optional<Json>& body = std::nullopt);
    void config(const char* knobs);
    int rule(const char* rule);
    void dropRules();
    QList<Json> requests(const QString& prefix) { return env->serviceRequests(prefix); }

    // The stored account record.
    Json record() const;
    // Moves the client's clock by whole seconds (the stand-in's with it when
    // asked).
    void shiftClock(qint64 seconds, bool service);

    static inline ServiceEnvironment* env = nullptr;
    MemoryStorage storage;
    QuietEngine engine;
    std::unique_ptr<AccountProxyClient> client;
    std::unique_ptr<AppController> app;
    std::unique_ptr<AccountController> account;
};

Json parse(const char* text);

}  // namespace quorvel::test
