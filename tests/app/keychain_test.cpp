#include "app/vault/protected_storage.h"
#include "common/crypto.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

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
