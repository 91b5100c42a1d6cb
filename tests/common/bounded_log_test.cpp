// The bounded log of the cores' output: where a write lands relative to the
// cap, what survives a rotation, and that the file stays bounded whatever
// arrives, even 20 MiB through a real pipe.
#include "common/bounded_log.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

struct WriteCase {
    const char* name;
    qint64 cap;
    std::vector<QByteArray> appends;
    QByteArray file;                     // what the log file holds afterwards
    std::optional<QByteArray> rotated;   // what "<file>.1" holds; none: absent
};

}  // namespace

TEST(BoundedLog, WhereEachWriteLands) {
    const QByteArray x40 = QByteArray(40, 'x') + '\n';
    const WriteCase cases[] = {
        {"below the cap", 16, {"one\n", "two\n"}, "one\ntwo\n", std::nullopt},
        {"exactly the cap", 8, {"one\n", "two\n"}, "one\ntwo\n", std::nullopt},
        {"a write crossing the cap rotates", 16, {"0123456789\n", "abcdefghi\n"}, "abcdefghi\n", "0123456789\n"},
        {"a second rotation drops the oldest", 8, {"aaaaaa\n", "bbbbbb\n", "cccccc\n"}, "cccccc\n", "bbbbbb\n"},
        // Cut after the last whole line that still fits.
        {"several lines cross in one write", 16, {"aaaa\nbbbb\ncccc\ndddd\n"}, "dddd\n", "aaaa\nbbbb\ncccc\n"},
        {"a partial line is kept as it came", 16, {"abc", "def\n"}, "abcdef\n", std::nullopt},
        // 41 bytes through a cap of 16: only the newest 32 can stay, split
        // over the two files.
        {"a single line longer than the cap", 16, {x40}, x40.right(16), x40.right(32).left(16)},
        {"a long line after a short one", 16, {"short\n", x40}, x40.right(16), x40.right(32).left(16)},
        {"nothing to write", 16, {"", "one\n", ""}, "one\n", std::nullopt},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("core.log"));
        BoundedLog log(path, c.cap);
        for (const QByteArray& bytes : c.appends) log.append(bytes);
        EXPECT_FALSE(log.failed());
        EXPECT_EQ(readFile(path).value_or("<absent>"), c.file);
        EXPECT_EQ(readFile(rotatedLogPath(path)), c.rotated);
    }
}

// Many small lines: neither file passes the cap, each holds whole lines, and
// together they are an unbroken end of everything written.
TEST(BoundedLog, ABurstOfSmallLinesKeepsTheNewestWholeLines) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    constexpr qint64 cap = 4096;
    BoundedLog log(path, cap);
    QByteArray all;
    for (int i = 0; i < 100000; ++i) {
        const QByteArray line = "WARN connection " + QByteArray::number(i) + ": reset by peer\n";
        all += line;
        log.append(line);
    }
    const QByteArray newest = readFile(path).value_or(QByteArray());
    const QByteArray older = readFile(rotatedLogPath(path)).value_or(QByteArray());
    EXPECT_LE(newest.size(), cap);
    EXPECT_LE(older.size(), cap);
    EXPECT_GT(older.size() + newest.size(), cap);  // the older half is really kept
    EXPECT_TRUE(newest.endsWith("connection 99999: reset by peer\n"));
    EXPECT_TRUE(older.startsWith("WARN connection ")) << older.left(40).toStdString();
    EXPECT_TRUE(newest.startsWith("WARN connection ")) << newest.left(40).toStdString();
    EXPECT_TRUE(all.endsWith(older + newest));
    EXPECT_EQ(readLogTail(path, 100), all.right(100));
    EXPECT_EQ(readLogTail(path, newest.size() + 10), all.right(newest.size() + 10));  // reaches into the older file
}

TEST(BoundedLog, AFileRemovedUnderneathStartsAgain) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    BoundedLog log(path, 64);
    log.append("before\n");
    ASSERT_TRUE(QFile::remove(path));
    log.append("after\n");
    EXPECT_FALSE(log.failed());
    EXPECT_EQ(readFile(path), QByteArray("after\n"));

    // The whole folder gone: the bytes are dropped and reported, nothing
    // else happens; once the folder is back, writing goes on.
    const QString folder = dir.filePath(QStringLiteral("channel"));
    ASSERT_TRUE(QDir().mkpath(folder));
    BoundedLog inFolder(folder + QStringLiteral("/proxy.log"), 64);
    inFolder.append("one\n");
    ASSERT_TRUE(QDir(folder).removeRecursively());
    inFolder.append("lost\n");
    EXPECT_TRUE(inFolder.failed());
    EXPECT_FALSE(QDir(folder).exists());  // never made again by the log
    ASSERT_TRUE(QDir().mkpath(folder));
    inFolder.append("back\n");
    EXPECT_FALSE(inFolder.failed());
    EXPECT_EQ(readFile(folder + QStringLiteral("/proxy.log")), QByteArray("back\n"));
}

TEST(BoundedLog, AnOversizedFileFromBeforeIsRotatedFirst) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    writeFile(path, QByteArray(100, 'o') + '\n');
    BoundedLog log(path, 32);
    log.append("new\n");
    EXPECT_EQ(readFile(path), QByteArray("new\n"));
    EXPECT_EQ(readFile(rotatedLogPath(path)), QByteArray(100, 'o') + '\n');
}

TEST(BoundedLog, NothingIsWrittenAfterClose) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    BoundedLog log(path, 64);
    log.append("kept\n");
    log.close();
    log.append("late\n");
    EXPECT_EQ(readFile(path), QByteArray("kept\n"));
    ASSERT_TRUE(QFile::remove(path));
    log.append("late\n");
    EXPECT_FALSE(QFile::exists(path));
}

TEST(BoundedLog, TailReadsAcrossTheRotatedFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    EXPECT_EQ(readLogTail(path, 10), QByteArray());  // neither file
    writeFile(rotatedLogPath(path), "older line\n");
    EXPECT_EQ(readLogTail(path, 6), QByteArray(" line\n"));  // the file itself is missing
    writeFile(path, "new\n");
    EXPECT_EQ(readLogTail(path, 4), QByteArray("new\n"));
    EXPECT_EQ(readLogTail(path, 9), QByteArray("line\nnew\n"));
    EXPECT_EQ(readLogTail(path, 100), QByteArray("older line\nnew\n"));
    EXPECT_EQ(readLogTail(path, 0), QByteArray());
}

// A process writing 20 MiB of log lines (500000 of 43 bytes) as fast as it can: the files stay
// within the cap the whole time and the last line is there at the end.
TEST(BoundedLog, TwentyMebibytesThroughAPipeStayUnderTheCap) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.log"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    keepProcessOutput(&process, path);
    qint64 largest = 0;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        largest = qMax(largest, QFileInfo(path).size());
        largest = qMax(largest, QFileInfo(rotatedLogPath(path)).size());
    });
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("yes 'WARN inbound/tun: connection reset by peer' | head -n 500000; "
                                                        "echo 'ERROR the last line' >&2")});
    ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 120s));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_LE(largest, kCoreLogCap);
    EXPECT_LE(QFileInfo(path).size(), kCoreLogCap);
    EXPECT_LE(QFileInfo(rotatedLogPath(path)).size(), kCoreLogCap);
    EXPECT_GT(QFileInfo(rotatedLogPath(path)).size(), 0);
    EXPECT_TRUE(readLogTail(path, 64).endsWith("reset by peer\nERROR the last line\n"));
}
