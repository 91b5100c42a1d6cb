#include "app/vault/secure_vault.h"
#include "support/testsupport.h"

#include <QTimer>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {
// The namespaces a value can be found in: the one the vaults under test write to, one that only a
// namespace record leads to, and the legacy one the class itself names.
const QString kCurrent = QStringLiteral("com.quorvel.quorvel.local.vault.v1.0.6.26.34");
const QString kOlder = QStringLiteral("com.quorvel.quorvel.local.vault.v1.0.6.25.33");
const QString kLegacy = MigratingKeychainVault::legacyNamespace();

// A keychain host answering the four vault methods.
class FakeKeychain : public MethodChannel {
public:
    QHash<QString, QString> items;        // service + "/" + key
    QHash<QString, QString> namespaces;   // key -> recorded namespace
    // One entry per call, the method, a space, then the service, so count() can match on the
    // method alone or on method and namespace together.
    QStringList calls;
    int consentFailures = 0;              // reads that fail with vault_consent
    // The write still reports success when this is set, so only reading the item back can show
    // that the stored text differs.
    bool corruptWrites = false;

    // Runs as a coroutine: an exception thrown in here reaches the caller when it awaits the task.
    // The arguments are taken by value so that they live in the coroutine's frame.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument) override {
        const QVariantMap a = argument.toMap();
        const QString key = a.value(QStringLiteral("key")).toString();
        const QString service = a.value(QStringLiteral("service")).toString();
        // Logged before the outcome is known, so reads refused for consent are counted too.
        calls << method + QLatin1Char(' ') + service;
        if (method == QLatin1String("vaultRead")) {
            // Only reads without the interactive flag are refused and use up the counter. With 2
            // set, two quiet reads fail and the third succeeds, while an interactive read succeeds
            // at once and leaves the counter alone.
            if (consentFailures > 0 && !a.value(QStringLiteral("interactive")).toBool()) {
                --consentFailures;
                throw PlatformError(QStringLiteral("vault_consent"), QStringLiteral("consent needed"));
            }
            const auto it = items.constFind(service + QLatin1Char('/') + key);
            // An invalid QVariant means there is no such item, which differs from an item holding
            // an empty text.
            co_return it == items.constEnd() ? QVariant() : QVariant(*it);
        }
        if (method == QLatin1String("vaultWrite")) {
            items.insert(service + QLatin1Char('/') + key,
                         corruptWrites ? QStringLiteral("garbled") : a.value(QStringLiteral("value")).toString());
            co_return QVariant();
        }
        // The record is looked up by key alone, so a key has one recorded namespace whatever
        // service the caller passes.
        if (method == QLatin1String("vaultNamespaceRead")) {
            const auto it = namespaces.constFind(key);
            co_return it == namespaces.constEnd() ? QVariant() : QVariant(*it);
        }
        if (method == QLatin1String("vaultNamespaceWrite")) {
            namespaces.insert(key, service);
            co_return QVariant();
        }
        throw NotImplementedError(method);
    }
    // Adds 1 for each logged call that starts with the prefix. "vaultWrite" does not count
    // namespace writes, as those start with "vaultNamespace".
    int count(const QString& prefix) const {
        int n = 0;
        for (const auto& c : calls) n += c.startsWith(prefix);
        return n;
    }
};
}  // namespace

TEST(SecureVault, PlatformStorageReadWrite) {
    MemoryStorage storage;
    setPlatformStorageForTesting(&storage);
    SecureVault vault(QStringLiteral("quorvel_profile_v1"));
    EXPECT_EQ(runSync(vault.read()), std::nullopt);
    runSync(vault.write(QStringLiteral("{\"a\":1}")));
    EXPECT_EQ(storage.values.value(QStringLiteral("quorvel_profile_v1")), QStringLiteral("{\"a\":1}"));
    EXPECT_EQ(runSync(vault.read()), QStringLiteral("{\"a\":1}"));
    // A failing read has to surface as an error. Returned as nullopt, it would look the same as a
    // vault that was never written.
    storage.failReads = true;
    EXPECT_THROW(runSync(vault.read()), StorageError);
    // The pointer refers to a local, so it is taken back before the storage goes out of scope.
    setPlatformStorageForTesting(nullptr);
}

TEST(KeychainVault, EmptyVaultAndSingleWriteForEqualText) {
    FakeKeychain host;
    MigratingKeychainVault vault(QStringLiteral("k"), kCurrent, &host);
    EXPECT_EQ(runSync(vault.read()), std::nullopt);
    runSync(vault.write(QStringLiteral("v")));
    // Repeats the text already stored, which must not reach the host again: the write count stays
    // at 1.
    runSync(vault.write(QStringLiteral("v")));
    EXPECT_EQ(host.count(QStringLiteral("vaultWrite")), 1);
    EXPECT_EQ(host.namespaces.value(QStringLiteral("k")), kCurrent);
    EXPECT_EQ(runSync(vault.read()), QStringLiteral("v"));
}

// Covers both sources of a migration. With a record, the value comes from the recorded namespace,
// is copied to the current one, and the record is moved along. Without a record, the legacy
// namespace is tried.
TEST(KeychainVault, MigratesFromRecordedAndLegacyNamespaces) {
    FakeKeychain host;
    host.items.insert(kOlder + QStringLiteral("/k"), QStringLiteral("old"));
    host.namespaces.insert(QStringLiteral("k"), kOlder);
    MigratingKeychainVault vault(QStringLiteral("k"), kCurrent, &host);
    EXPECT_EQ(runSync(vault.read()), QStringLiteral("old"));
    EXPECT_EQ(host.items.value(kCurrent + QStringLiteral("/k")), QStringLiteral("old"));
    EXPECT_EQ(host.namespaces.value(QStringLiteral("k")), kCurrent);

    FakeKeychain legacyHost;
    legacyHost.items.insert(kLegacy + QStringLiteral("/k"), QStringLiteral("legacy"));
    MigratingKeychainVault fromLegacy(QStringLiteral("k"), kCurrent, &legacyHost);
    EXPECT_EQ(runSync(fromLegacy.read()), QStringLiteral("legacy"));
    EXPECT_TRUE(fromLegacy.settled());
}

// The copy into the current namespace comes back garbled, so the read has to fail. No namespace is
// recorded and the legacy item is left as it was, so the only good copy is not lost.
TEST(KeychainVault, UnverifiedMigrationFailsAndRecordsNothing) {
    FakeKeychain host;
    host.items.insert(kLegacy + QStringLiteral("/k"), QStringLiteral("legacy"));
    host.corruptWrites = true;
    MigratingKeychainVault vault(QStringLiteral("k"), kCurrent, &host);
    try {
        runSync(vault.read());
        FAIL() << "expected a failure";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Secure storage migration could not be verified"));
    }
    EXPECT_FALSE(host.namespaces.contains(QStringLiteral("k")));
    EXPECT_EQ(host.items.value(kLegacy + QStringLiteral("/k")), QStringLiteral("legacy"));
}

// Covers a record with a foreign name and one with the right beginning but a last part of 120
// digits. Following either would return "elsewhere", and the call log shows that the host was not
// even asked for it.
TEST(KeychainVault, InvalidRecordedNamespaceIsIgnored) {
    for (const QString& recorded : {QStringLiteral("com.evil.vault"),
                                    QStringLiteral("com.quorvel.quorvel.local.vault.v1.1.2.3.") + QString(120, QLatin1Char('4'))}) {
        FakeKeychain host;
        host.items.insert(recorded + QStringLiteral("/k"), QStringLiteral("elsewhere"));
        host.items.insert(kCurrent + QStringLiteral("/k"), QStringLiteral("here"));
        host.namespaces.insert(QStringLiteral("k"), recorded);
        MigratingKeychainVault vault(QStringLiteral("k"), kCurrent, &host);
        EXPECT_EQ(runSync(vault.read()), QStringLiteral("here"));
        EXPECT_EQ(host.count(QStringLiteral("vaultRead ") + recorded), 0);
    }
}

// The first quiet read is refused, so recovery puts its question; choosing false starts over. The
// vault then counts as empty although a legacy value exists, because that namespace is not
// consulted.
TEST(MacVaultRecovery, StartOverReadsOnlyCurrentNamespace) {
    FakeKeychain host;
    host.items.insert(kLegacy + QStringLiteral("/quorvel_profile_v1"), QStringLiteral("legacy"));
    host.consentFailures = 1;
    SecureVault::setKeychainFactory([&](const QString& name) { return new MigratingKeychainVault(name, kCurrent, &host); });
    SecureVault vault(QStringLiteral("quorvel_profile_v1"));
    MacVaultRecovery recovery;
    bool done = false;
    // The lambda takes pointers as parameters instead of capturing: parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    auto task = [](MacVaultRecovery* r, SecureVault* v, bool* finished) -> QCoro::Task<void> {
        const QList<SecureVault*> vaults{v};
        co_await r->prepare(vaults);
        *finished = true;
    }(&recovery, &vault, &done);
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return recovery.value(); }));
    recovery.choose(false);
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return done; }));
    EXPECT_FALSE(recovery.value());
    EXPECT_EQ(runSync(vault.read()), std::nullopt);
    EXPECT_EQ(host.count(QStringLiteral("vaultRead ") + kLegacy), 0);
    SecureVault::setKeychainFactory({});
}

TEST(MacVaultRecovery, ConsentRefusedAfterStartOverDisallowsStartOver) {
    FakeKeychain host;
    host.items.insert(kCurrent + QStringLiteral("/k"), QStringLiteral("saved"));
    host.consentFailures = 2;  // the first read and the start-over read
    SecureVault::setKeychainFactory([&](const QString& name) { return new MigratingKeychainVault(name, kCurrent, &host); });
    SecureVault vault(QStringLiteral("k"));
    MacVaultRecovery recovery;
    bool done = false;
    auto task = [](MacVaultRecovery* r, SecureVault* v, bool* finished) -> QCoro::Task<void> {
        const QList<SecureVault*> vaults{v};
        co_await r->prepare(vaults);
        *finished = true;
    }(&recovery, &vault, &done);
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return recovery.value(); }));
    recovery.choose(false);
    // The question was already showing before the choice, so waiting on value() alone could pass
    // too early. Start-over being disallowed marks the second question.
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return !recovery.startOverAllowed() && recovery.value(); }));
    recovery.choose(true);  // "Restore saved data" reads interactively
    ASSERT_TRUE(quorvel::test::waitUntil([&] { return done; }));
    EXPECT_EQ(runSync(vault.read()), QStringLiteral("saved"));
    SecureVault::setKeychainFactory({});
}
