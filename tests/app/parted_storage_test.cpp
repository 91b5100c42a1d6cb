#include "app/vault/parted_storage.h"
#include "support/testsupport.h"

#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {
const QString kKey = QStringLiteral("quorvel_profile_v1");

// Memory storage whose writes start failing after a number of them.
class CutStorage : public ProtectedStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await memory.read(key); }
    QCoro::Task<void> write(QString key, QString value) override {
        if (writesLeft == 0) throw StorageError(QStringLiteral("cut"));
        if (writesLeft > 0) --writesLeft;
        co_await memory.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override { co_await memory.remove(key); }
    MemoryStorage memory;
    int writesLeft = -1;
};

// Latin, Cyrillic (two bytes), CJK (three) and an emoji (four) mixed, so
// that parts of seven bytes end inside characters unless they are cut
// with care.
QString mixed(int repeat) {
    QString text;
    for (int i = 0; i < repeat; ++i) text += QStringLiteral("{\"n\":%1,\"Сервер\":\"東京 🚀\"}").arg(i);
    return text;
}

QStringList partsOf(const MemoryStorage& m) {
    QStringList keys;
    for (auto it = m.values.constBegin(); it != m.values.constEnd(); ++it)
        if (it.key() != kKey) keys << it.key();
    keys.sort();
    return keys;
}
}  // namespace

TEST(PartedStorage, LongValuesAreCutAtCharactersAndReadBackWhole) {
    CutStorage inner;
    PartedStorage storage(&inner, 7);
    const QString small = QStringLiteral("{\"a\":1}");
    runSync(storage.write(kKey, small));
    EXPECT_EQ(inner.memory.values.value(kKey), small);  // one entry as before
    EXPECT_TRUE(partsOf(inner.memory).isEmpty());

    const QString first = mixed(20);
    runSync(storage.write(kKey, first));
    EXPECT_EQ(runSync(storage.read(kKey)), first);
    const QStringList parts = partsOf(inner.memory);
    ASSERT_GT(parts.size(), 1);
    for (const QString& key : parts) {
        EXPECT_TRUE(key.startsWith(kKey + QStringLiteral(".1."))) << qPrintable(key);
        const QString part = inner.memory.values.value(key);
        EXPECT_LE(part.toUtf8().size(), 7);
        EXPECT_FALSE(part.contains(QChar::ReplacementCharacter)) << qPrintable(key);
    }

    // A new value: a new generation, the old parts gone; a short one after
    // it is one entry again.
    const QString second = mixed(25);
    runSync(storage.write(kKey, second));
    EXPECT_EQ(runSync(storage.read(kKey)), second);
    for (const QString& key : partsOf(inner.memory)) EXPECT_TRUE(key.startsWith(kKey + QStringLiteral(".2."))) << qPrintable(key);
    runSync(storage.write(kKey, small));
    EXPECT_EQ(runSync(storage.read(kKey)), small);
    EXPECT_TRUE(partsOf(inner.memory).isEmpty());

    // A long value an earlier version wrote whole is read as it is.
    inner.memory.values.insert(kKey, first);
    EXPECT_EQ(runSync(storage.read(kKey)), first);
    runSync(storage.remove(kKey));
    EXPECT_FALSE(runSync(storage.read(kKey)));
}

TEST(PartedStorage, AWriteCutShortLeavesTheValueBeforeIt) {
    for (int allowed : {0, 1, 5}) {
        CutStorage inner;
        PartedStorage storage(&inner, 16);
        const QString before = mixed(10);
        runSync(storage.write(kKey, before));
        inner.writesLeft = allowed;
        EXPECT_THROW(runSync(storage.write(kKey, mixed(12))), StorageError) << allowed;
        EXPECT_EQ(runSync(storage.read(kKey)), before) << allowed;
        // The next write goes through.
        inner.writesLeft = -1;
        runSync(storage.write(kKey, mixed(12)));
        EXPECT_EQ(runSync(storage.read(kKey)), mixed(12));
    }
}

TEST(PartedStorage, DamagedPartsAreAStorageErrorNotAnotherValue) {
    const struct {
        const char* what;
        std::function<void(MemoryStorage&)> damage;
    } cases[] = {
        {"a part changed", [](MemoryStorage& m) { m.values[kKey + QStringLiteral(".1.2")] = QStringLiteral("XXXXXXXX"); }},
        {"a part missing", [](MemoryStorage& m) { m.values.remove(kKey + QStringLiteral(".1.3")); }},
        {"a part too many bytes", [](MemoryStorage& m) { m.values[kKey + QStringLiteral(".1.0")] += QStringLiteral("x"); }},
        {"the manifest damaged", [](MemoryStorage& m) { m.values[kKey].chop(3); }},
        {"the manifest's digest replaced",
         [](MemoryStorage& m) { m.values[kKey].replace(QRegularExpression(QStringLiteral("[0-9a-f]{64}")), QString(64, QLatin1Char('0'))); }},
    };
    for (const auto& c : cases) {
        CutStorage inner;
        PartedStorage storage(&inner, 16);
        runSync(storage.write(kKey, mixed(10)));
        c.damage(inner.memory);
        EXPECT_THROW(runSync(storage.read(kKey)), StorageError) << c.what;
    }
}
