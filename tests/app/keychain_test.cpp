#include "app/vault/protected_storage.h"
#include "common/crypto.h"
#include "support/testsupport.h"

#include "common/timing.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <gtest/gtest.h>
#include <signal.h>

using namespace quorvel;

// Talks to the real Secret Service of the session (the test command starts
// one with an unlocked keyring). Without a session bus the storage error is
// what the application sees, never a plain-text fallback.
TEST(KeychainStorage, RoundTripThroughSecretService) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session";
    KeychainStorage storage(QStringLiteral("Quorvel-test"));
    const QString key = QStringLiteral("quorvel_test_") + randomHexId();
    EXPECT_EQ(test::runSync(storage.read(key)), std::nullopt);
    test::runSync(storage.write(key, QStringLiteral("{\"language\":\"ru\"}")));
    EXPECT_EQ(test::runSync(storage.read(key)), QStringLiteral("{\"language\":\"ru\"}"));
}

TEST(KeychainStorage, MissingServiceIsAStorageError) {
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus");
    KeychainStorage storage(QStringLiteral("Quorvel-test"));
    EXPECT_THROW(test::runSync(storage.read(QStringLiteral("x"))), StorageError);
    if (saved.isEmpty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}

namespace {
// Resumes a paused process on every way out of a test.
struct ResumeOnExit {
    pid_t pid;
    ~ResumeOnExit() { ::kill(pid, SIGCONT); }
};
}  // namespace

// A keyring that answers only after the watchdog gave up (an unlock prompt
// answered late): the late answers reach jobs that are still alive and are
// dropped, and the storage works again afterwards.
TEST(KeychainStorage, LateAnswerAfterTheWatchdogIsDropped) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session";
    test::useFastTiming();
    KeychainStorage storage(QStringLiteral("Quorvel-test"));
    const QString key = QStringLiteral("quorvel_test_") + randomHexId();
    test::runSync(storage.write(key, QStringLiteral("kept")));

    const uint pid = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    ASSERT_GT(pid, 0u) << "no Secret Service on the session bus";
    const auto watchdog = timing().keychainWatchdog;
    timing().keychainWatchdog = std::chrono::milliseconds(300);
    {
        ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
        ResumeOnExit resume{pid_t(pid)};
        for (int i = 0; i < 2; ++i) {
            try {
                test::runSync(storage.read(key));
                ADD_FAILURE() << "a paused keyring answered";
            } catch (const StorageError& e) {
                EXPECT_EQ(e.message(), QStringLiteral("Protected storage did not answer"));
            }
        }
    }
    // The daemon runs again and answers the abandoned jobs now.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    timing().keychainWatchdog = watchdog;
    EXPECT_EQ(test::runSync(storage.read(key)), QStringLiteral("kept"));
}
