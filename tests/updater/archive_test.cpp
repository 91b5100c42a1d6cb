// Unpacking archive packages: what is written, what is refused, and that
// nothing ever lands outside the destination.

#include "updater/update_fixtures.h"
#include "updater/updater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::updater;

namespace {

using Item = ArchiveItem;

// A work folder with the destination "stage/unpack" and a neighbour
// "outside" that must stay empty.
class Extraction : public ::testing::TestWithParam<QString> {
protected:
    // Creates stage along with unpack, so the work folder holds just stage and outside until an
    // archive is written; expectNothingOutside() counts on exactly these names.
    void SetUp() override {
        QDir().mkpath(unpack());
        QDir().mkpath(outside());
    }
    QString format() const { return GetParam(); }
    QString unpack() const { return dir.path() + "/stage/unpack"; }
    QString outside() const { return dir.path() + "/outside"; }
    QString archive() const { return dir.path() + "/package"; }

    // Packs the items, unpacks them and reduces the outcome to one word: the failure's code, or
    // ok. Other exceptions pass through and fail the test. The destination is not emptied here, so
    // a test with several rounds clears it itself; otherwise files left by one round could make
    // the next fail for the wrong reason.
    QString extractWord(const QList<Item>& items, const ArchiveLimits& limits = {}) {
        writeArchive(archive(), format(), items);
        try {
            extract(archive(), unpack(), format(), limits);
        } catch (const UpdateFailure& failure) {
            return failure.code();
        }
        return QStringLiteral("ok");
    }
    // Nothing next to the stage folder changed.
    void expectNothingOutside() {
        EXPECT_TRUE(snapshot(outside()).isEmpty());
        const QStringList top = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(top, QStringList({"outside", "package", "stage"}));
        EXPECT_EQ(QDir(dir.path() + "/stage").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({"unpack"}));
    }
    // A missing file gives a marker and not an empty array, so the check of empty.txt can tell an
    // empty file from one that was never written.
    QByteArray read(const QString& relative) {
        QFile file(unpack() + "/" + relative);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir;
};

TEST_P(Extraction, WritesFilesFoldersAndLinks) {
    // Link targets count from the link's own folder: share/current with doc/readme.txt leads to
    // share/doc/readme.txt, so reading either name must give the same bytes.
    const QList<Item> items = {
        {"update-build.json", Item::File, buildDescription("0.7.0", 40)},
        {"bin/", Item::Folder, {}, 0755},
        {"bin/Quorvel", Item::File, "#!/bin/sh\n", 0755},
        {"share/doc/readme.txt", Item::File, "deep file without folder entries", 0600},
        {"share/current", Item::Link, {}, 0777, "doc/readme.txt"},
        {"top", Item::Link, {}, 0777, "bin"},
        {"empty.txt", Item::File, {}},
    };
    ASSERT_EQ(extractWord(items), "ok");
    EXPECT_EQ(read("update-build.json"), buildDescription("0.7.0", 40));
    EXPECT_EQ(read("share/doc/readme.txt"), "deep file without folder entries");
    EXPECT_EQ(read("share/current"), "deep file without folder entries");
    EXPECT_EQ(read("empty.txt"), "");
    EXPECT_TRUE(QFileInfo(unpack() + "/bin/Quorvel").isExecutable());
    // The mask 0x0077 covers Qt's permission bits for group and others; an entry stored with 0600
    // must leave them all clear.
    EXPECT_EQ(QFileInfo(unpack() + "/share/doc/readme.txt").permissions() & 0x0077, 0);
    EXPECT_EQ(QFileInfo(unpack() + "/top").symLinkTarget(), unpack() + "/bin");
    expectNothingOutside();
}

TEST_P(Extraction, RefusesEscapes) {
    struct Case {
        const char* what;
        QList<Item> items;
        const char* word;
    };
    // The root is stage/unpack. From there ../outside/escaped would land in stage/outside, which
    // the listing of stage would show, while a/../../../outside/escaped goes from unpack up
    // through stage to the work folder and would land in the watched outside folder. Names that
    // climb out are refused as unsafe_archive, an absolute link target as unsafe_symlink.
    const QList<Case> cases = {
        {"climbs out", {{"../outside/escaped", Item::File, "x"}}, "unsafe_archive"},
        {"climbs out deeper", {{"a/../../../outside/escaped", Item::File, "x"}}, "unsafe_archive"},
        {"absolute", {{"/tmp/quorvel-escaped", Item::File, "x"}}, "unsafe_archive"},
        {"drive name", {{"C:/escaped", Item::File, "x"}}, "unsafe_archive"},
        {"colon", {{"stream:name", Item::File, "x"}}, "unsafe_archive"},
        {"absolute link", {{"l", Item::Link, {}, 0777, "/etc"}}, "unsafe_symlink"},
        {"link climbing out", {{"sub/l", Item::Link, {}, 0777, "../../outside"}}, "unsafe_archive"},
        {"link to the root's parent", {{"l", Item::Link, {}, 0777, ".."}}, "unsafe_archive"},
        // "d" is the root itself, so "../outside" seen from "d/l" leaves it,
        // although the names alone suggest otherwise.
        {"link through a link", {{"d", Item::Link, {}, 0777, "."}, {"d/l", Item::Link, {}, 0777, "../outside"}}, "unsafe_symlink"},
        {"file over a link", {{"l", Item::Link, {}, 0777, "x"}, {"l", Item::File, "y"}}, "archive_write_failed"},
        {"same file twice", {{"f", Item::File, "1"}, {"f", Item::File, "2"}}, "archive_write_failed"},
    };
    for (const Case& c : cases) {
        QDir(unpack()).removeRecursively();
        QDir().mkpath(unpack());
        EXPECT_EQ(extractWord(c.items), c.word) << c.what;
        expectNothingOutside();
    }
}

TEST_P(Extraction, RefusesWritingThroughALinkOutside) {
    // A link that leads out of the root (left by an earlier entry or already
    // there) can never be a folder to write into.
    ASSERT_TRUE(QFile::link(outside(), unpack() + "/out"));
    // Three ways through the link: a file right behind it, a file whose folder would first have to
    // be made behind it, and a folder entry. The link stays in place between the rounds, as
    // nothing clears the root.
    EXPECT_EQ(extractWord({{"out/escaped", Item::File, "x"}}), "symlink_parent");
    EXPECT_EQ(extractWord({{"out/deeper/escaped", Item::File, "x"}}), "symlink_parent");
    EXPECT_EQ(extractWord({{"out/newdir/", Item::Folder}}), "symlink_parent");
    EXPECT_TRUE(snapshot(outside()).isEmpty());
}

TEST_P(Extraction, Limits) {
    ArchiveLimits small;
    // The limit is inclusive: three entries pass and the fourth is refused. The other limits keep
    // their defaults, so each part of this test exercises one limit alone.
    small.entries = 3;
    EXPECT_EQ(extractWord({{"a", Item::File}, {"b", Item::File}, {"c", Item::File}}, small), "ok");
    QDir(unpack()).removeRecursively();
    QDir().mkpath(unpack());
    EXPECT_EQ(extractWord({{"a", Item::File}, {"b", Item::File}, {"c", Item::File}, {"d", Item::File}}, small), "archive_too_large");

    QDir(unpack()).removeRecursively();
    QDir().mkpath(unpack());
    ArchiveLimits total;
    // Each file of 60 bytes fits, but together they make 120, over the 100 allowed, so the sizes
    // must be added up across entries.
    total.totalBytes = 100;
    EXPECT_EQ(extractWord({{"a", Item::File, QByteArray(60, 'a')}, {"b", Item::File, QByteArray(60, 'b')}}, total), "archive_too_large");

    QDir(unpack()).removeRecursively();
    QDir().mkpath(unpack());
    ArchiveLimits file;
    // One byte over the limit for a single file. This gives another code than the two limits
    // above, and no part of the file may be left behind.
    file.fileBytes = 50;
    EXPECT_EQ(extractWord({{"big", Item::File, QByteArray(51, 'x')}}, file), "unsafe_archive");
    EXPECT_FALSE(QFile::exists(unpack() + "/big"));
}

TEST_P(Extraction, NotAnArchive) {
    QFile file(archive());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, '\x17'));
    file.close();
    EXPECT_THROW(extract(archive(), unpack(), format()), UpdateFailure);
    expectNothingOutside();
}

// GoogleTest allows only letters, digits and underscores in these names, so TAR.GZ with its dot
// has to become TarGz.
INSTANTIATE_TEST_SUITE_P(Formats, Extraction, ::testing::Values(QStringLiteral("TAR.GZ"), QStringLiteral("ZIP")),
                         [](const auto& info) { return info.param == "ZIP" ? std::string("Zip") : std::string("TarGz"); });

class TarExtraction : public Extraction {};

TEST_P(TarExtraction, TarOnlyRules) {
    EXPECT_EQ(extractWord({{"a", Item::File, "x"}, {"b", Item::HardLink, {}, 0644, "a"}}), "hardlink_not_allowed");
    QDir(unpack()).removeRecursively();
    QDir().mkpath(unpack());
    EXPECT_EQ(extractWord({{"pipe", Item::Fifo}}), "unsafe_archive");
    expectNothingOutside();
}

TEST_P(TarExtraction, FiftyThousandEntriesAtMost) {
    QList<Item> items;
    // Entries are counted, not distinct names: 50001 times the same folder makes one folder on
    // disk but is one entry more than the fifty thousand of the test's name.
    for (int i = 0; i < 50001; ++i) items.append({"d/", Item::Folder, {}, 0755});
    EXPECT_EQ(extractWord(items), "archive_too_large");
}

TEST_P(TarExtraction, PlainTarIsRefused) {
    // The package is a gzip-compressed tar archive; an uncompressed one is not.
    QTemporaryDir source;
    QFile file(source.filePath("f"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    ASSERT_EQ(QProcess::execute("tar", {"-cf", archive(), "-C", source.path(), "f"}), 0);
    EXPECT_THROW(extract(archive(), unpack(), "TAR.GZ"), UpdateFailure);
}

INSTANTIATE_TEST_SUITE_P(Tar, TarExtraction, ::testing::Values(QStringLiteral("TAR.GZ")));

class ZipExtraction : public Extraction {};

TEST_P(ZipExtraction, MacMetadataIsSkippedAndNotCounted) {
    ArchiveLimits limits;
    // Five entries against a limit of two: the three below __MACOSX must be left out before
    // counting. One of them climbs out of the root and would be unsafe_archive if its path were
    // checked first.
    limits.entries = 2;
    const QList<Item> items = {
        {"__MACOSX/", Item::Folder},
        {"__MACOSX/._a", Item::File, "resource fork"},
        {"__MACOSX/../../outside/x", Item::File, "skipped, not written"},
        {"a", Item::File, "a"},
        {"b", Item::File, "b"},
    };
    EXPECT_EQ(extractWord(items, limits), "ok");
    EXPECT_FALSE(QFile::exists(unpack() + "/__MACOSX"));
    EXPECT_EQ(read("b"), "b");
    expectNothingOutside();
}

TEST_P(ZipExtraction, ArchivesMadeByZip) {
    // An archive from the system's zip program, links stored as links.
    QTemporaryDir source;
    QDir().mkpath(source.filePath("app/lib"));
    QFile file(source.filePath("app/lib/data.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("zip data");
    file.close();
    ASSERT_TRUE(QFile::link("lib/data.txt", source.filePath("app/current")));
    // The -y option stores current as a link; without it zip would store the file's content and
    // the check for a link below would fail. Running inside app makes the names start at lib, and
    // made.zip lies one level up so that it does not pack itself.
    QProcess zip;
    zip.setWorkingDirectory(source.filePath("app"));
    zip.start("zip", {"-q", "-r", "-y", source.filePath("made.zip"), "."});
    ASSERT_TRUE(zip.waitForFinished());
    ASSERT_EQ(zip.exitCode(), 0);
    ASSERT_TRUE(QFile::rename(source.filePath("made.zip"), archive()));
    extract(archive(), unpack(), "ZIP");
    EXPECT_EQ(read("lib/data.txt"), "zip data");
    EXPECT_TRUE(QFileInfo(unpack() + "/current").isSymLink());
    EXPECT_EQ(read("current"), "zip data");
}

INSTANTIATE_TEST_SUITE_P(Zip, ZipExtraction, ::testing::Values(QStringLiteral("ZIP")));

TEST(CleanEntry, Names) {
    QTemporaryDir dir;
    const QString root = dir.path();
    EXPECT_EQ(cleanEntry(root, "a/b/../c"), root + "/a/c");
    EXPECT_EQ(cleanEntry(root, "./a//b/"), root + "/a/b");
    // The path climbs above the root and comes back in by the root's own name. The result root/x
    // is accepted, so the final place decides and not each step; a/../../x in the list below ends
    // in the parent folder and is refused.
    EXPECT_EQ(cleanEntry(root, "a/../../" + QFileInfo(root).fileName() + "/x"), root + "/x");
    for (const QString& name : {QString("../x"), QString(".."), QString("/x"), QString("\\x"), QString("C:x"), QString("a:b"),
                               QString("a") + QChar(0) + "b", QString("a/../../x")}) {
        EXPECT_THROW(cleanEntry(root, name), UpdateFailure) << name.toStdString();
    }
    // A link inside the root that stays inside is a fine folder.
    QDir().mkpath(root + "/real");
    ASSERT_TRUE(QFile::link("real", root + "/inside"));
    EXPECT_EQ(cleanEntry(root, "inside/x"), root + "/inside/x");
}

TEST(CopyTree, CopiesFoldersLinksAndFiles) {
    QTemporaryDir dir;
    const QString from = dir.filePath("from");
    const QString to = dir.filePath("to");
    QDir().mkpath(from + "/sub/deeper");
    QFile file(from + "/sub/deeper/f.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(QFile::link("sub/deeper/f.txt", from + "/link"));
    ASSERT_TRUE(QFile::link("/nonexistent/elsewhere", from + "/dangling"));

    // Existing content of the destination: replaced where the source has
    // the same name, kept elsewhere.
    QDir().mkpath(to + "/link");
    // The destination has a link where the source has the folder sub, and a folder where the
    // source has a link. Following the link would create victim, whose absence is checked below.
    ASSERT_TRUE(QFile::link(dir.filePath("victim"), to + "/sub"));
    QFile keep(to + "/kept.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();

    copyTree(from, to);
    const auto copied = snapshot(to);
    auto expected = snapshot(from);
    // kept.txt exists only in the destination, so its value is taken from the copy. Had the copy
    // removed it, expected would still hold the key and the comparison would fail.
    expected["kept.txt"] = copied.value("kept.txt");
    EXPECT_EQ(copied, expected);
    EXPECT_FALSE(QFile::exists(dir.filePath("victim"))) << "a link in the destination is replaced, not followed";

    ASSERT_EQ(::mkfifo(QFile::encodeName(from + "/pipe").constData(), 0600), 0);
    // The inner handler checks the code and throws again, so that EXPECT_THROW still sees the
    // exception and confirms its type.
    EXPECT_THROW(
        {
            try {
                copyTree(from, dir.filePath("again"));
            } catch (const UpdateFailure& failure) {
                EXPECT_EQ(failure.code(), "unexpected_file");
                throw;
            }
        },
        UpdateFailure);
}

}  // namespace
