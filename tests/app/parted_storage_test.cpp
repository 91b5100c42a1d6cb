#include "app/vault/parted_storage.h"
#include "app/vault/secure_vault.h"
#include "common/crypto.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {
const QString kKey = QStringLiteral("quorvel_profile_v1");

// Memory storage whose writes start failing after a number of them, whose
// next reads of chosen keys can be made to fail, and that counts writes and
// removals.
class CutStorage : public ProtectedStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (failReadsOf.removeOne(key)) throw StorageError(QStringLiteral("read failed"));
        co_return co_await memory.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        if (writesLeft == 0) throw StorageError(QStringLiteral("cut"));
        if (writesLeft > 0) --writesLeft;
        ++writes;
        co_await memory.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override {
        ++removals;
        co_await memory.remove(key);
    }
    MemoryStorage memory;
    int writesLeft = -1;
    int writes = 0;
    int removals = 0;
    QStringList failReadsOf;
};

// Memory storage whose every operation waits for turns of the event loop
// first, as the platform's storage jobs do: by default one, for a write
// `writeTurns` of its value.
class TurnStorage : public ProtectedStorage {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return co_await memory.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        const int turns = writeTurns ? writeTurns(value) : 1;
        for (int i = 0; i < turns; ++i) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await memory.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await memory.remove(key);
    }
    MemoryStorage memory;
    std::function<int(const QString&)> writeTurns;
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

// The entries besides the manifest with the generation of the index taken
// out: what two stores holding the same value have in common.
QStringList layoutOf(const MemoryStorage& m) {
    static const QRegularExpression generation(QStringLiteral("\\.[0-9]+(\\.[0-9]+)\\z"));
    QStringList keys = partsOf(m);
    for (QString& key : keys) key.replace(generation, QStringLiteral(".G\\1"));
    keys.sort();
    return keys;
}

// Parts named by their content.
QStringList contentPartsOf(const MemoryStorage& m) {
    static const QRegularExpression named(QRegularExpression::anchoredPattern(kKey + QStringLiteral("\\.[0-9a-f]{32}")));
    QStringList keys;
    for (const QString& key : partsOf(m))
        if (named.match(key).hasMatch()) keys << key;
    return keys;
}

// A text as an earlier version stored it: parts of the generation cut every
// `partBytes` bytes (between characters) and a manifest naming them.
void storeAsEarlierVersion(MemoryStorage& m, const QString& value, qint64 generation, qsizetype partBytes) {
    const QByteArray bytes = value.toUtf8();
    qsizetype parts = 0;
    for (qsizetype start = 0; start < bytes.size();) {
        qsizetype end = std::min(bytes.size(), start + partBytes);
        while (end < bytes.size() && end > start + 1 && (uchar(bytes[end]) & 0xC0) == 0x80) --end;
        m.values.insert(PartedStorage::partKey(kKey, generation, parts++), QString::fromUtf8(bytes.mid(start, end - start)));
        start = end;
    }
    m.values.insert(kKey, QStringLiteral(R"({"quorvelParts":1,"generation":%1,"parts":%2,"length":%3,"sha256":"%4"})")
                              .arg(generation)
                              .arg(parts)
                              .arg(bytes.size())
                              .arg(sha256Hex(bytes)));
}

// A stored document as the application writes it: a few preferences, then
// a long list of servers.
QString document(const QString& selected, int servers) {
    QString text = QStringLiteral("{\"language\":\"en\",\"selectedServer\":\"%1\",\"servers\":[").arg(selected);
    for (int i = 0; i < servers; ++i)
        text += QStringLiteral("%1{\"name\":\"Сервер %2\",\"server\":\"s%2.example.net\",\"port\":%3,\"uuid\":\"%4\"}")
                    .arg(i ? QStringLiteral(",") : QString())
                    .arg(i)
                    .arg(443 + i % 7)
                    .arg(sha256Hex(QByteArray::number(i)).left(32));
    return text + QStringLiteral("]}");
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
    ASSERT_GT(contentPartsOf(inner.memory).size(), 1);
    for (const QString& key : parts) {
        const QString part = inner.memory.values.value(key);
        EXPECT_LE(part.toUtf8().size(), 7);
        EXPECT_FALSE(part.contains(QChar::ReplacementCharacter)) << qPrintable(key);
    }

    // A new value: exactly the entries a store holding only it has, nothing
    // of the old one left; a short one after it is one entry again.
    const QString second = mixed(25);
    runSync(storage.write(kKey, second));
    EXPECT_EQ(runSync(storage.read(kKey)), second);
    CutStorage fresh;
    PartedStorage freshStorage(&fresh, 7);
    runSync(freshStorage.write(kKey, second));
    EXPECT_EQ(layoutOf(inner.memory), layoutOf(fresh.memory));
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
        {"an index chunk changed", [](MemoryStorage& m) { m.values[kKey + QStringLiteral(".1.2")] = QStringLiteral("XXXXXXXX"); }},
        {"an index chunk missing", [](MemoryStorage& m) { m.values.remove(kKey + QStringLiteral(".1.3")); }},
        {"an index chunk too long", [](MemoryStorage& m) { m.values[kKey + QStringLiteral(".1.0")] += QStringLiteral("x"); }},
        {"a part changed", [](MemoryStorage& m) { m.values[contentPartsOf(m).at(2)] = QStringLiteral("XXXXXXXX"); }},
        {"a part missing", [](MemoryStorage& m) { m.values.remove(contentPartsOf(m).at(3)); }},
        {"a part too many bytes", [](MemoryStorage& m) { m.values[contentPartsOf(m).at(0)] += QStringLiteral("x"); }},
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

// A save writes the parts that changed, not the whole list again; the
// value reads back whole, and what only the old value used is gone.
TEST(PartedStorage, ASaveWritesOnlyThePartsThatChanged) {
    CutStorage inner;
    PartedStorage storage(&inner, 8 * 1024);
    const QString before = document(QString(), 3000);
    runSync(storage.write(kKey, before));
    const int parts = int(contentPartsOf(inner.memory).size());
    ASSERT_GT(parts, 40);

    // A selection near the start moves every byte after it.
    inner.writes = inner.removals = 0;
    const QString selected = document(sha256Hex("server 1000"), 3000);
    runSync(storage.write(kKey, selected));
    EXPECT_EQ(runSync(storage.read(kKey)), selected);
    // The changed parts, the index and the manifest.
    EXPECT_LE(inner.writes, 6 + 3) << "of " << parts << " parts";
    EXPECT_LE(inner.removals, 6 + 3);
    CutStorage fresh;
    PartedStorage freshStorage(&fresh, 8 * 1024);
    runSync(freshStorage.write(kKey, selected));
    EXPECT_EQ(layoutOf(inner.memory), layoutOf(fresh.memory)) << "parts of the old value were left";

    // The same text again writes its index and manifest only.
    inner.writes = 0;
    runSync(storage.write(kKey, selected));
    EXPECT_LE(inner.writes, 3);
    EXPECT_EQ(runSync(storage.read(kKey)), selected);
}

// What an earlier version stored still reads, and a save over it replaces
// its parts.
TEST(PartedStorage, AValueOfTheEarlierLayoutReadsAndIsReplaced) {
    CutStorage inner;
    PartedStorage storage(&inner, 16);
    const QString earlier = mixed(10);
    storeAsEarlierVersion(inner.memory, earlier, 7, 16);
    EXPECT_EQ(runSync(storage.read(kKey)), earlier);
    runSync(storage.write(kKey, mixed(11)));
    EXPECT_EQ(runSync(storage.read(kKey)), mixed(11));
    for (const QString& key : partsOf(inner.memory)) EXPECT_FALSE(key.startsWith(kKey + QStringLiteral(".7."))) << qPrintable(key);
}

// A manifest that cannot be read says nothing about which parts are live:
// the write must not go ahead as if nothing were stored, or a write cut
// short would leave nothing readable.
TEST(PartedStorage, AFailedManifestReadNeverOverwritesTheLiveValue) {
    for (const bool earlierLayout : {false, true}) {
        SCOPED_TRACE(earlierLayout ? "earlier layout" : "current layout");
        CutStorage inner;
        PartedStorage storage(&inner, 16);
        const QString before = mixed(10);
        if (earlierLayout) storeAsEarlierVersion(inner.memory, before, 1, 16);
        else runSync(storage.write(kKey, before));
        const auto stored = inner.memory.values;
        inner.failReadsOf = {kKey};
        inner.writesLeft = 6;
        EXPECT_THROW(runSync(storage.write(kKey, QStringLiteral("another ") + mixed(12))), StorageError);
        EXPECT_EQ(runSync(storage.read(kKey)), before);
        EXPECT_EQ(inner.memory.values, stored);
    }
}

// Two saves started together, over a storage whose every step waits for the
// event loop: the stored value is one of the two, whole (the later one).
TEST(PartedStorage, OverlappingSavesLeaveOneWholeValue) {
    const qsizetype partBytes = 64;
    QString five, two;
    for (int n = 1; five.isEmpty() || two.isEmpty(); ++n) {
        const QString text = mixed(n);
        const qsizetype parts = PartedStorage::cutPoints(text.toUtf8(), partBytes).size();
        if (parts == 5 && five.isEmpty()) five = text;
        if (parts == 2 && two.isEmpty()) two = text;
        ASSERT_LT(n, 100);
    }
    for (const bool throughVault : {false, true}) {
        for (const bool longFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (throughVault ? "through the vault" : "the storage itself")
                                              << (longFirst ? ", 5 parts first" : ", 2 parts first"));
            TurnStorage inner;
            PartedStorage storage(&inner, partBytes);
            runSync(storage.write(kKey, mixed(3)));
            const QString first = longFirst ? five : two;
            const QString second = longFirst ? two : five;
            setPlatformStorageForTesting(&storage);
            SecureVault vault(kKey);
            QCoro::Task<void> a = throughVault ? vault.write(first) : storage.write(kKey, first);
            QCoro::Task<void> b = throughVault ? vault.write(second) : storage.write(kKey, second);
            runSync(std::move(a));
            runSync(std::move(b));
            EXPECT_EQ(runSync(storage.read(kKey)), second);
            setPlatformStorageForTesting(nullptr);
        }
    }
}

// Saves of one vault land in the order they were started, even where the
// storage finishes a short write sooner than a long one.
TEST(SecureVault, SavesLandInTheOrderTheyWereStarted) {
    TurnStorage storage;
    storage.writeTurns = [](const QString& value) { return int(value.size()); };
    setPlatformStorageForTesting(&storage);
    SecureVault vault(kKey);
    QCoro::Task<void> older = vault.write(QStringLiteral("{\"servers\":[\"a long list\"]}"));
    QCoro::Task<void> newer = vault.write(QStringLiteral("{}"));
    runSync(std::move(older));
    runSync(std::move(newer));
    EXPECT_EQ(runSync(vault.read()), QStringLiteral("{}"));
    setPlatformStorageForTesting(nullptr);
}
