// Fuzzes the unpacking of archive packages. The first byte picks the format
// ("TAR.GZ" or "ZIP"), the rest is the archive. Whatever the archive holds
// (names climbing out, absolute paths, links out of the destination, huge
// sizes, broken data), nothing may be written outside the destination and
// nothing may crash. Limits are smaller than the product's so that one run
// stays quick; the checks that use them are the same.

#include "updater/updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

QTemporaryDir* workDir = nullptr;

// Lists a folder's entries without following links.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "archive fuzz: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    workDir = new QTemporaryDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // <work>/a/b/stage/unpack is the destination; <work>/a/b/outside and
    // every folder above must stay as they are.
    const QString top = workDir->path();
    const QString b = top + QStringLiteral("/a/b");
    const QString stage = b + QStringLiteral("/stage");
    const QString unpack = stage + QStringLiteral("/unpack");
    const QString outside = b + QStringLiteral("/outside");
    QDir().mkpath(unpack);
    QDir().mkpath(outside);
    const QString archive = top + QStringLiteral("/archive");
    {
        QFile file(archive);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    }

    updater::ArchiveLimits limits;
    limits.entries = 512;
    limits.totalBytes = 8 << 20;
    limits.fileBytes = 2 << 20;
    const QString format = (data[0] & 1) ? QStringLiteral("ZIP") : QStringLiteral("TAR.GZ");
    bool accepted = false;
    try {
        updater::extract(archive, unpack, format, limits);
        accepted = true;
    } catch (const UpdateFailure&) {
    }

    expect(entriesOf(top) == QStringList({"a", "archive"}), "something appeared next to the work folders");
    expect(entriesOf(top + QStringLiteral("/a")) == QStringList({"b"}), "something appeared above the stage");
    expect(entriesOf(b) == QStringList({"outside", "stage"}), "something appeared next to the stage");
    expect(entriesOf(stage) == QStringList({"unpack"}), "something appeared next to the destination");
    expect(entriesOf(outside).isEmpty(), "something was written outside");

    if (accepted) {
        // Every link of an accepted archive leads to a place inside.
        std::error_code error;
        const fs::path realRoot = fs::canonical(QFile::encodeName(unpack).toStdString());
        for (fs::recursive_directory_iterator it(realRoot, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_symlink(error)) continue;
            const fs::path target = fs::read_symlink(it->path(), error);
            expect(!error && target.is_relative(), "absolute link accepted");
            const fs::path lands = fs::weakly_canonical(fs::canonical(it->path().parent_path()) / target, error);
            const auto relative = lands.lexically_relative(realRoot);
            expect(!error && !relative.empty() && *relative.begin() != "..", "link out of the destination accepted");
        }
    }
    fs::remove_all(QFile::encodeName(stage).toStdString());
    return 0;
}
