// File work of the updater: opening only plain regular files, checked
// copies, build descriptions, atomic JSON files and copying folder trees.

#include "updater/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quorvel::updater {

namespace {

[[noreturn]] void fail(const QString& code) { throw UpdateFailure(code); }
[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

fs::path nativePath(const QString& path) {
#ifdef Q_OS_WIN
    return fs::path(path.toStdU16String());
#else
    return fs::path(QFile::encodeName(path).toStdString());
#endif
}

QString fromNative(const fs::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdU16String(path.u16string());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

[[noreturn]] void failSystem(const char* what, const QString& path, const std::error_code& error) {
    fail(QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(error.message())));
}

#ifndef Q_OS_WIN
// Takes the error number as a value, so building the message cannot change it first.
[[noreturn]] void failErrno(const char* what, const QString& path, int error) {
    fail(QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error))));
}
#endif

// Sets the owner and user flags together and ignores bits above 0777. For example, 0640 gives read
// and write to the owner and read to the group.
QFileDevice::Permissions permissionsFromMode(int mode) {
    QFileDevice::Permissions p;
    if (mode & 0400) p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200) p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0100) p |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & 0040) p |= QFileDevice::ReadGroup;
    if (mode & 0020) p |= QFileDevice::WriteGroup;
    if (mode & 0010) p |= QFileDevice::ExeGroup;
    if (mode & 0004) p |= QFileDevice::ReadOther;
    if (mode & 0002) p |= QFileDevice::WriteOther;
    if (mode & 0001) p |= QFileDevice::ExeOther;
    return p;
}

// Hashes at most `limit` bytes of the file (and writes them to `copy` when
// given); returns the number of bytes read, or -1 on a read or write error.
qint64 hashFile(QFile& file, qint64 limit, QCryptographicHash& hash, QFile* copy) {
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    qint64 total = 0;
    while (total < limit) {
        // The last request shrinks to what is left of the limit. Callers pass the expected size
        // plus one, so an overlong file shows up as one byte too many without being read to its
        // end.
        const qint64 n = file.read(buffer.data(), std::min<qint64>(buffer.size(), limit - total));
        if (n < 0) return -1;
        if (n == 0) break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        // The bytes written are the very bytes hashed, so the digest describes the copy even if
        // the source changes meanwhile. A short write counts as an error.
        if (copy && copy->write(buffer.constData(), n) != n) return -1;
        total += n;
    }
    return total;
}

}  // namespace

// Opens a file for reading only if it is a regular file and not a link. What is wrong beforehand
// gives "not_regular"; a file that differs between the check and the open gives "file_changed".
std::unique_ptr<QFile> regular(const QString& path) {
#ifdef Q_OS_WIN
    const QFileInfo before(path);
    if (!before.exists() || before.isSymLink() || before.isJunction() || !before.isFile()) fail("not_regular");
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) fail(QStringLiteral("open %1: %2").arg(path, file->errorString()));
    // Looks at the path again after opening and compares the kind and the size with the open file.
    const QFileInfo after(path);
    if (after.isSymLink() || !after.isFile() || after.size() != file->size()) fail("file_changed");
    return file;
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    // lstat describes a link itself rather than its target, so a link is refused here.
    if (name.isEmpty() || ::lstat(name.constData(), &before) != 0 || !S_ISREG(before.st_mode)) fail("not_regular");
    // No link is followed, and a pipe swapped in meanwhile cannot block the open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failErrno("open", path, errno);
    struct stat after {};
    // Device and inode number together identify a file, so a different file put at the path
    // between lstat and open is noticed.
    if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        ::close(fd);
        fail("file_changed");
    }
    // Non-blocking mode was needed only for the open; later reads should behave normally.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    // Once this succeeds, the QFile owns the descriptor and closes it; on failure it still has to
    // be closed by hand.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(QStringLiteral("open %1: %2").arg(path, file->errorString()));
    }
    return file;
#endif
}

// Stops at the limit without an error, so the caller cannot tell a cut file from one of exactly
// that size.
QByteArray readAtMost(QFile& file, qint64 limit) {
    QByteArray data;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    while (data.size() < limit) {
        const qint64 n = file.read(buffer.data(), std::min<qint64>(buffer.size(), limit - data.size()));
        if (n < 0) fail(QStringLiteral("read %1: %2").arg(file.fileName(), file.errorString()));
        if (n == 0) break;
        data.append(buffer.constData(), n);
    }
    return data;
}

// Needs the size reported by the open file, the number of bytes read and the digest all to match.
// With a Size of 100, a file that grows to 150 after the size was taken reads as 101 bytes and
// fails. The digest is compared as lower-case hex, so asset.SHA must be written that way.
void verifyFile(const QString& path, const Asset& asset) {
    const auto file = regular(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const qint64 size = file->size();
    const qint64 read = hashFile(*file, asset.Size + 1, hash, nullptr);
    if (size != asset.Size || read != asset.Size || QString::fromLatin1(hash.result().toHex()) != asset.SHA) fail("hash_mismatch");
}

// Copies and checks in one pass. The destination must not exist yet, and it is created readable
// and writable for its owner only.
void verifiedCopy(const QString& source, const QString& destination, const Asset& asset) {
    const auto in = regular(source);
    // A wrong size is reported before anything is created at the destination.
    if (in->size() != asset.Size) fail("size_mismatch");
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(QStringLiteral("create %1: %2").arg(destination, out.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const qint64 copied = hashFile(*in, asset.Size + 1, hash, &out);
    const bool flushed = out.flush();
    out.close();
    // A write error may surface only on flushing or closing, so both are checked before the copy
    // is accepted.
    const bool closed = flushed && out.error() == QFileDevice::NoError;
    if (copied != asset.Size || !closed || QString::fromLatin1(hash.result().toHex()) != asset.SHA) {
        // A copy that failed is removed, so a file this function leaves behind has passed the
        // check. Read and write errors end here too and carry the same code as a wrong digest.
        QFile::remove(destination);
        fail("hash_mismatch");
    }
}

std::optional<BuildInfo> decodeBuild(const QByteArray& text) {
    // The \z anchor matches only at the very end, whereas $ would also accept a trailing line
    // break. "1.2.3" passes; "1.2" and "1.2.3-beta" do not.
    static const QRegularExpression versionPattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    const auto doc = tryParseJson(text, 16);
    if (!doc || !doc->is_object()) return std::nullopt;
    BuildInfo info;
    // A missing key leaves the field as it was and is no error, while a value that is not a string
    // rejects the whole text. The app id and version are tested again below; os is not, so it may
    // be missing.
    const auto textOf = [&](const char* key, QString& field) {
        const auto it = doc->find(key);
        if (it == doc->end()) return true;
        if (!it->is_string()) return false;
        field = toQ(it->get_ref<const std::string&>());
        return true;
    };
    if (!textOf("app_id", info.appId) || !textOf("os", info.os) || !textOf("version", info.version)) return std::nullopt;
    const auto build = doc->find("build");
    if (build == doc->end() || !build->is_number_integer()) return std::nullopt;
    // A non-negative JSON number is held as unsigned, and one above the qint64 maximum, such as
    // 9223372036854775808, would turn negative in the conversion below.
    if (build->is_number_unsigned() && build->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    info.build = build->get<qint64>();
    if (info.appId != QLatin1String(kAppId) || !versionPattern.match(info.version).hasMatch() || info.build <= 0)
        return std::nullopt;
    return info;
}

// A missing or linked description fails with "not_regular" from regular(); one that is present but
// does not decode fails with "invalid_installation".
BuildInfo readBuild(const QString& folder) {
    const auto file = regular(folder + QStringLiteral("/update-build.json"));
    const auto info = decodeBuild(readAtMost(*file, kBuildReadLimit));
    if (!info) fail("invalid_installation");
    return *info;
}

// Writes the text to a sibling file and renames it over the target, so a reader finds either the
// old text or the complete new one. Being in the same folder keeps the rename within one file
// system.
void putJSON(const QString& path, const Json& value) {
    const QString temporary = path + QStringLiteral(".new");
    // A leftover from an interrupted run would make the NewOnly open fail.
    QFile::remove(temporary);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(QStringLiteral("create %1: %2").arg(temporary, file.errorString()));
    const QByteArray text = compactJsonBytes(value);
    const bool written = file.write(text) == text.size() && file.flush();
    // Closed before the rename, because Windows normally refuses to rename a file that is still
    // open.
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        QFile::remove(temporary);
        fail(QStringLiteral("write %1: %2").arg(temporary, file.errorString()));
    }
    try {
        renamePath(temporary, path);
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
}

// Replaces an existing file at the new path. It does not fall back to copying, so a move between
// file systems fails.
void renamePath(const QString& from, const QString& to) {
    std::error_code error;
    fs::rename(nativePath(from), nativePath(to), error);
    if (error) fail(QStringLiteral("rename %1 %2: %3").arg(from, to, QString::fromLocal8Bit(error.message())));
}

bool pathPresent(const QString& path) {
    std::error_code error;
    const auto status = fs::symlink_status(nativePath(path), error);
    // A dangling link counts as present because the link itself is examined. A path that cannot be
    // examined counts as absent.
    return !error && status.type() != fs::file_type::not_found;
}

void removeTree(const QString& path) {
    std::error_code error;
    // Links in the tree are removed without touching their targets, and a path that does not exist
    // is no error.
    fs::remove_all(nativePath(path), error);
    if (error) failSystem("remove", path, error);
}

// Creates missing parents first, each with the same mode. For "/a/b/c" with only "/a" present it
// makes "/a/b" and then "/a/b/c". Folders that already exist keep their permissions, and a link to
// a folder counts as a folder.
void makeFolders(const QString& path, int mode) {
    const fs::path target = nativePath(path);
    std::error_code error;
    if (fs::is_directory(target, error)) return;
    const fs::path parent = target.parent_path();
    if (!parent.empty() && parent != target) makeFolders(fromNative(parent), mode);
#ifdef Q_OS_WIN
    Q_UNUSED(mode);
    fs::create_directory(target, error);
    if (error && !fs::is_directory(target)) failSystem("mkdir", path, error);
#else
    if (::mkdir(target.c_str(), mode_t(mode)) != 0) {
        const int e = errno;
        // The folder may have appeared since the first test, made by another process or by the
        // recursion itself: the parent of "a/b/" is "a/b", which is the same folder.
        if (e == EEXIST && fs::is_directory(target, error)) return;
        failErrno("mkdir", path, e);
    }
    // The process's umask must not narrow the permissions asked for.
    ::chmod(target.c_str(), mode_t(mode));
#endif
}

// Copies a tree over whatever the destination holds. Entries of the same name are replaced and
// folders are merged, so files found only in the destination stay. A failure throws and leaves the
// part already copied.
void copyTree(const QString& source, const QString& destination) {
    const fs::path sourceRoot = nativePath(source);
    const fs::path destinationRoot = nativePath(destination);

    // One entry: `relative` is empty for the source folder itself.
    std::function<void(const fs::path&)> copyEntry = [&](const fs::path& relative) {
        const fs::path from = relative.empty() ? sourceRoot : sourceRoot / relative;
        const fs::path to = relative.empty() ? destinationRoot : destinationRoot / relative;
        const QString fromText = fromNative(from);
        const QString toText = fromNative(to);
        std::error_code error;
        // Reads the entry itself, so a link is copied as a link and not as what it points to.
        const fs::file_status status = fs::symlink_status(from, error);
        if (error) failSystem("lstat", fromText, error);
        const int mode = int(status.permissions()) & 07777;

        if (status.type() == fs::file_type::directory) {
            // A file or link standing where a folder belongs goes first. A link to a folder would
            // satisfy makeFolders, and the contents would then be written into the link's target.
            const auto existing = fs::symlink_status(to, error);
            if (!error && existing.type() != fs::file_type::not_found && existing.type() != fs::file_type::directory) {
                fs::remove_all(to, error);
                if (error) failSystem("remove", toText, error);
            }
            makeFolders(toText, mode & 0777);
            // Collecting the names first closes the folder before the recursion, so deep trees do
            // not hold one open handle per level. Sorting makes the order of copying the same on
            // each run.
            std::vector<fs::path> names;
            for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error))
                names.push_back(it->path().filename());
            if (error) failSystem("read", fromText, error);
            std::sort(names.begin(), names.end());
            for (const auto& name : names) copyEntry(relative.empty() ? name : relative / name);
            return;
        }
        if (status.type() == fs::file_type::symlink) {
            // The target is copied unchanged, so a relative link points to the matching place in
            // the new tree, while an absolute one still points to where it did before.
            const fs::path linkTarget = fs::read_symlink(from, error);
            if (error) failSystem("readlink", fromText, error);
            // create_symlink does not replace anything, so the old entry has to go first.
            fs::remove_all(to, error);
            if (error) failSystem("remove", toText, error);
            fs::create_symlink(linkTarget, to, error);
            if (error) failSystem("symlink", toText, error);
            return;
        }
        // A device, pipe or socket stops the whole copy.
        if (status.type() != fs::file_type::regular) fail("unexpected_file");

        makeFolders(fromNative(to.parent_path()), 0755);
        // Opening a link for writing would change the file it points to, so the link is removed
        // first.
        if (fs::is_symlink(fs::symlink_status(to, error))) fs::remove(to, error);
        const auto in = regular(fromText);
        QFile out(toText);
        // An existing file is emptied and rewritten in place. The permissions given here apply
        // only to a newly created file, hence the separate call after closing.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate, permissionsFromMode(mode)))
            fail(QStringLiteral("open %1: %2").arg(toText, out.errorString()));
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        for (;;) {
            const qint64 n = in->read(buffer.data(), buffer.size());
            if (n < 0) fail(QStringLiteral("read %1: %2").arg(fromText, in->errorString()));
            if (n == 0) break;
            if (out.write(buffer.constData(), n) != n) fail(QStringLiteral("write %1: %2").arg(toText, out.errorString()));
        }
        if (!out.flush()) fail(QStringLiteral("write %1: %2").arg(toText, out.errorString()));
        out.close();
        if (out.error() != QFileDevice::NoError) fail(QStringLiteral("close %1: %2").arg(toText, out.errorString()));
        // Package files replace old ones with their own permissions.
        QFile::setPermissions(toText, permissionsFromMode(mode));
    };
    // The empty path stands for the source folder itself; the source may also be a single file or
    // link.
    copyEntry({});
}

}  // namespace quorvel::updater
