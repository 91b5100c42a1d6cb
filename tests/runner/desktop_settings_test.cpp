// Reading and writing the two desktop settings and the autostart entry.

#include "runner/desktop_settings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace quorvel::runner {
namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(DesktopSettings, ReadRules) {
    const struct {
        QVariant stored;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {QVariant(), true, true},                          // missing
        {QVariant(0), true, false},                        // DWORD 0
        {QVariant(1), false, true},                        // DWORD 1
        {QVariant(2), false, true},                        // any DWORD but 0
        {QVariant(4294967295u), false, true},
        {QVariant(QStringLiteral("0")), true, false},      // file text of a DWORD
        {QVariant(QStringLiteral("2")), false, true},
        {QVariant(QStringLiteral("true")), true, true},    // a string, not a DWORD
        {QVariant(QStringLiteral("false")), true, true},
        {QVariant(QStringLiteral("")), false, false},
        {QVariant(QStringLiteral("-1")), true, true},
        {QVariant(QStringLiteral("4294967296")), true, true},  // beyond 32 bits
        {QVariant(QStringLiteral(" 0")), true, true},
        {QVariant(QVariantList{0}), true, true},
        {QVariant(0.0), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readFlag(c.stored, c.defaultValue), c.expected) << c.stored.toString().toStdString();
    }
}

TEST(DesktopSettings, FileStoreReadsDefaultsAndWritesZeroOrOne) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config/Quorvel/desktop.conf"));
    FileDesktopSettings store(path);
    // No file at all: both read true.
    EXPECT_TRUE(store.read(kStartMinimized, true));
    EXPECT_TRUE(store.read(kCloseToTray, true));

    ASSERT_TRUE(store.write(kStartMinimized, false));
    ASSERT_TRUE(store.write(kCloseToTray, true));
    EXPECT_FALSE(store.read(kStartMinimized, true));
    EXPECT_TRUE(store.read(kCloseToTray, false));
    const QSettings raw(path, QSettings::IniFormat);
    EXPECT_EQ(raw.value(kStartMinimized).toString(), QStringLiteral("0"));
    EXPECT_EQ(raw.value(kCloseToTray).toString(), QStringLiteral("1"));

    // A value stored as other text reads as the default.
    writeFile(path, "[General]\nstartMinimized=yes\ncloseToTray=2\n");
    EXPECT_TRUE(store.read(kStartMinimized, true));
    EXPECT_TRUE(store.read(kCloseToTray, false));
}

TEST(DesktopSettings, FileStoreWriteFailureIsReported) {
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("blocked")), "a file where the folder should be");
    FileDesktopSettings store(dir.filePath(QStringLiteral("blocked/Quorvel/desktop.conf")));
    EXPECT_FALSE(store.write(kStartMinimized, true));
    EXPECT_TRUE(store.read(kStartMinimized, true));
}

TEST(Autostart, CommandLineAndItsLimit) {
    EXPECT_EQ(autostartCommandLine(QStringLiteral("/opt/Quorvel/Quorvel")),
              QStringLiteral("\"/opt/Quorvel/Quorvel\" --autostart"));
    EXPECT_FALSE(autostartCommandLine(QString()));
    // 2 quotes + path + 12 characters of " --autostart": a path of 245
    // characters gives exactly 259, one more is refused.
    EXPECT_EQ(autostartCommandLine(QString(245, QLatin1Char('p')))->size(), 259);
    EXPECT_FALSE(autostartCommandLine(QString(246, QLatin1Char('p'))));
}

TEST(Autostart, DesktopEntryQuotesThePath) {
    const QString entry = *autostartDesktopEntry(QStringLiteral("/home/u/My Apps/Quorvel"));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=\"/home/u/My Apps/Quorvel\" --autostart\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    // Characters with a meaning in Exec are escaped.
    const QString odd = *autostartDesktopEntry(QStringLiteral("/x/a\"b$c`d\\e%f"));
    EXPECT_TRUE(odd.contains(QStringLiteral("Exec=\"/x/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" --autostart\n")));
    // A line break would start a new key: refused.
    EXPECT_FALSE(autostartDesktopEntry(QStringLiteral("/x/a\nExec=evil")));
    EXPECT_FALSE(autostartDesktopEntry(QString(246, QLatin1Char('p'))));
}

TEST(Autostart, OnOffAndAForeignEntry) {
    QTemporaryDir dir;
    const QString entryPath = dir.filePath(QStringLiteral("autostart/Quorvel.desktop"));
    XdgAutostart autostart(entryPath, QStringLiteral("/opt/Quorvel/Quorvel"));
    EXPECT_FALSE(autostart.enabled());
    // Off when already off succeeds without creating anything.
    EXPECT_TRUE(autostart.setEnabled(false));
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("autostart"))).exists());

    ASSERT_TRUE(autostart.setEnabled(true));
    EXPECT_TRUE(autostart.enabled());
    EXPECT_TRUE(readFile(entryPath).contains("Exec=\"/opt/Quorvel/Quorvel\" --autostart\n"));

    ASSERT_TRUE(autostart.setEnabled(false));
    EXPECT_FALSE(autostart.enabled());
    EXPECT_FALSE(QFile::exists(entryPath));

    // An entry written by someone else, with another command line, counts.
    writeFile(entryPath, "[Desktop Entry]\nExec=/usr/bin/other\n");
    EXPECT_TRUE(autostart.enabled());

    // A path too long for the command line cannot be registered and nothing
    // is written.
    QFile::remove(entryPath);
    XdgAutostart tooLong(entryPath, QString(246, QLatin1Char('p')));
    EXPECT_FALSE(tooLong.setEnabled(true));
    EXPECT_FALSE(QFile::exists(entryPath));
    XdgAutostart empty(entryPath, QString());
    EXPECT_FALSE(empty.setEnabled(true));
}

}  // namespace
}  // namespace quorvel::runner
