// Safe unpacking of archive packages: every entry name is checked before
// anything is written, no link may lead out of the destination, and the
// number and sizes of entries are bounded.

#include "updater/updater.h"

#include <QDir>
#include <QFileInfo>
#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvel::updater {

namespace {

[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }
[[noreturn]] void fail(const QString& code) { throw UpdateFailure(code); }

// Outside Windows the name goes through QFile's own encoding, so std::filesystem and QFile reach
// the same file for the same QString.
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

// The path with every link followed, or empty when it cannot be resolved.
QString resolved(const QString& path) {
    std::error_code error;
    // canonical needs the whole path to exist, so a missing path gives the empty result just as an
    // unreadable one does.
    const fs::path result = fs::canonical(nativePath(path), error);
    return error ? QString() : fromNative(result);
}

// Compares text only, so both paths must already be cleaned and use forward slashes. The added
// slash keeps siblings out: root "/a/b" admits "/a/b/c" but not "/a/bc". The root "/" has its own
// case because adding a slash would give "//".
bool within(const QString& path, const QString& root) {
    if (root == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

bool isLink(const QString& path) {
    std::error_code error;
    // The status of the link itself is read, not of its target. A missing path or an error counts
    // as no link.
    return fs::is_symlink(fs::symlink_status(nativePath(path), error));
}

// True for a name that is absolute or names a drive or volume.
bool absoluteName(const QString& name) {
    // A colon anywhere refuses the name on every platform, so "C:x" and "a:b" both fail, not only
    // names with a full drive prefix.
    return name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) ||
           QDir::isAbsolutePath(name);
}

// Every link below root must lead to a place inside root, also after all
// entries are written (a link checked early can be redirected by a later
// link it passes through).
void checkLinks(const QString& root) {
    const QString realRoot = resolved(root);
    if (realRoot.isEmpty()) fail("symlink_parent");
    std::error_code error;
    // The walk lists links but does not descend through them, so it stays in the tree itself. An
    // iteration error ends the loop and is reported after it.
    for (fs::recursive_directory_iterator it(nativePath(root), fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const fs::path target = fs::read_symlink(it->path(), error);
        if (error) fail("unsafe_symlink");
        if (target.is_absolute() || absoluteName(fromNative(target))) fail("unsafe_symlink");
        // A relative target counts from the real folder that holds the link, so that folder is
        // resolved before the target is joined to it.
        const QString folder = resolved(fromNative(it->path().parent_path()));
        if (folder.isEmpty()) fail("symlink_parent");
        // The weak form accepts a target that does not exist, so a dangling link passes if it
        // would land inside. With root "/app", a link in "/app/lib" to "../bin/x" lands on
        // "/app/bin/x" and passes, while "../../etc" lands on "/etc" and fails.
        const fs::path lands = fs::weakly_canonical(nativePath(folder) / target, error);
        if (error || !within(QDir::cleanPath(fromNative(lands)), realRoot)) fail("unsafe_symlink");
    }
    if (error) fail(QStringLiteral("walk %1: %2").arg(root, QString::fromLocal8Bit(error.message())));
}

// Lets unique_ptr release the reader on every way out of extract, exceptions included.
struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

QString archiveError(struct archive* a, const QString& path) {
    const char* text = archive_error_string(a);
    return QStringLiteral("%1: %2").arg(path, text ? QString::fromUtf8(text) : QStringLiteral("archive error"));
}

QString entryName(struct archive_entry* entry) {
    // The name in the current locale is preferred; the UTF-8 form is used when libarchive cannot
    // supply that one. An entry with neither is refused.
    if (const char* name = archive_entry_pathname(entry)) return QFile::decodeName(name);
    if (const char* name = archive_entry_pathname_utf8(entry)) return QString::fromUtf8(name);
    fail("unsafe_archive");
}

EntryKind entryKind(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: return EntryKind::Folder;
    case AE_IFREG: return EntryKind::File;
    case AE_IFLNK: return EntryKind::Link;
    // Covers devices, pipes, sockets and entries with no type; writeEntryIn refuses this kind.
    default: return EntryKind::Other;
    }
}

// cleanEntry with the root already resolved (an archive's root does not
// change while it is unpacked).
QString cleanEntryIn(const QString& root, const QString& realRoot, const QString& name);

}  // namespace

// Resolves the root on every call, which suits single checks; extract resolves it once and passes
// it along instead.
QString cleanEntry(const QString& root, const QString& name) { return cleanEntryIn(root, resolved(QDir::cleanPath(root)), name); }

namespace {

// Returns the cleaned path an entry may be written to, or throws; it creates nothing. The text
// checks use the cleaned root and the link checks use the resolved one, because the root itself
// may be reached through a link.
QString cleanEntryIn(const QString& root, const QString& realRoot, const QString& name) {
    // 1, 2. One separator, nothing absolute, no drive or volume, no NUL.
    QString relative = name;
#ifdef Q_OS_WIN
    relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
#endif
    // This has to run before the join: once the root is put in front, a leading slash is just a
    // doubled separator and the name would look relative.
    if (absoluteName(relative) || relative.contains(QChar(0))) fail("unsafe_archive");
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));

    // 3. The joined path stays below the root.
    const QString cleanRoot = QDir::cleanPath(root);
    // With root "/app", "a/../b" becomes "/app/b" and passes, while "a/../../x" becomes "/x",
    // which is "../x" from the root, and fails. A name such as "./" gives the root itself and
    // passes.
    const QString joined = QDir::cleanPath(cleanRoot + QLatin1Char('/') + relative);
    const QString fromRoot = QDir(cleanRoot).relativeFilePath(joined);
    if (fromRoot == QLatin1String("..") || fromRoot.startsWith(QLatin1String("../")) || !within(joined, cleanRoot))
        fail("unsafe_archive");

    // 4. No folder on the way is a link that leads out of the root.
    if (realRoot.isEmpty()) fail("symlink_parent");
    // The walk starts at the parent, so the last part of the path is not examined for being a
    // link. For files and links, creation itself refuses a name that is already taken.
    QString folder = QFileInfo(joined).path();
    while (within(folder, cleanRoot) && folder != cleanRoot) {
        if (isLink(folder)) {
            // A link to a folder inside the root is allowed. A dangling one resolves to nothing
            // and is refused.
            const QString real = resolved(folder);
            if (real.isEmpty() || !within(real, realRoot)) fail("symlink_parent");
        }
        const QString up = QFileInfo(folder).path();
        if (up == folder) break;
        folder = up;
    }
    return joined;
}

// Writes one entry after cleanEntryIn has approved its name. Each kind either returns from its own
// branch or falls through to the refusal at the end.
void writeEntryIn(const QString& root, const QString& realRoot, const QString& name, EntryKind kind, int mode,
                  const std::function<qint64(char*, qint64)>& read, qint64 size, const QString& linkTarget,
                  const ArchiveLimits& limits) {
    // 1, 2.
    const QString destination = cleanEntryIn(root, realRoot, name);
    if (kind == EntryKind::Folder) {
        // Folders get 0755 whatever mode the archive gives, so later entries can still be written
        // into them.
        makeFolders(destination, 0755);
        return;
    }
    // 3.
    makeFolders(QFileInfo(destination).path(), 0755);

    // 4. A link stays inside the root, seen from its own folder.
    if (kind == EntryKind::Link) {
        if (linkTarget.isEmpty() || absoluteName(linkTarget)) fail("unsafe_symlink");
        // The target is checked as a path from the entry's own folder. For the entry "lib/x/cur",
        // the target "../v2" is tested as "lib/x/../v2" and passes as "lib/v2" below the root;
        // "../../../etc" leaves the root and throws. The returned path is not needed. Links
        // written later can still change where this one leads, which is why extract ends with
        // checkLinks.
        QString folder = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
        const int slash = folder.lastIndexOf(QLatin1Char('/'));
        folder = slash < 0 ? QString() : folder.left(slash);
        cleanEntryIn(root, realRoot, folder.isEmpty() ? linkTarget : folder + QLatin1Char('/') + linkTarget);
        std::error_code error;
        // The target is stored as the archive spells it, and a name that already exists makes the
        // call fail.
        fs::create_symlink(nativePath(linkTarget), nativePath(destination), error);
        if (error) fail(QStringLiteral("symlink %1: %2").arg(destination, QString::fromLocal8Bit(error.message())));
        return;
    }

    // 5. A regular file, created new, with exactly its declared size.
    if (kind == EntryKind::File && size >= 0 && size <= limits.fileBytes) {
        QFile file(destination);
        QFileDevice::Permissions permissions;
        // Only the nine permission bits are kept; set-user-ID, set-group-ID and sticky bits are
        // dropped.
        const int bits = mode & 0777;
        if (bits & 0400) permissions |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
        if (bits & 0200) permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
        if (bits & 0100) permissions |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
        if (bits & 0040) permissions |= QFileDevice::ReadGroup;
        if (bits & 0020) permissions |= QFileDevice::WriteGroup;
        if (bits & 0010) permissions |= QFileDevice::ExeGroup;
        if (bits & 0004) permissions |= QFileDevice::ReadOther;
        if (bits & 0002) permissions |= QFileDevice::WriteOther;
        if (bits & 0001) permissions |= QFileDevice::ExeOther;
        // NewOnly refuses an existing name, so a duplicate entry fails and a link already at this
        // name is not written through.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)) fail("archive_write_failed");
        char buffer[16384];
        qint64 written = 0;
        bool ok = true;
        while (written <= size) {
            // Asks for up to one byte beyond the declared size to notice surplus data. For size 10
            // the first request is 11 bytes: 11 received ends the loop with a mismatch, while 10
            // received leads to a request for 1 byte that must return 0.
            const qint64 n = read(buffer, std::min<qint64>(qint64(sizeof buffer), size + 1 - written));
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (file.write(buffer, n) != n) {
                ok = false;
                break;
            }
            written += n;
        }
        ok = ok && file.flush();
        file.close();
        // The error is checked again after closing, because buffered data may fail to reach the
        // disk only then.
        if (!ok || written != size || file.error() != QFileDevice::NoError) fail("archive_write_failed");
        return;
    }

    // 6. Devices, pipes, sockets, files above the limit.
    fail("unsafe_archive");
}

}  // namespace

void writeEntry(const QString& root, const QString& name, EntryKind kind, int mode,
                const std::function<qint64(char*, qint64)>& read, qint64 size, const QString& linkTarget,
                const ArchiveLimits& limits) {
    writeEntryIn(root, resolved(QDir::cleanPath(root)), name, kind, mode, read, size, linkTarget, limits);
}

// Unpacks a ZIP, or for any other format value a gzip-compressed tar, into a destination folder
// that must already exist: an unresolvable root makes the first entry fail. An exception leaves
// the entries written so far in place.
void extract(const QString& archive, const QString& destination, const QString& format, const ArchiveLimits& limits) {
    const bool zip = format == QLatin1String("ZIP");
    std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) fail(QStringLiteral("%1: cannot read archives").arg(archive));
    if (zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
    }
#ifdef Q_OS_WIN
    const int opened = archive_read_open_filename_w(reader.get(), reinterpret_cast<const wchar_t*>(archive.utf16()), 16384);
#else
    const int opened = archive_read_open_filename(reader.get(), QFile::encodeName(archive).constData(), 16384);
#endif
    if (opened != ARCHIVE_OK) fail(archiveError(reader.get(), archive));

    const QString realRoot = resolved(QDir::cleanPath(destination));
    qint64 entries = 0;
    qint64 total = 0;
    bool first = true;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // Warnings still deliver a usable entry, so only results worse than a warning stop the
        // unpacking.
        if (status < ARCHIVE_WARN) fail(archiveError(reader.get(), archive));
        // libarchive also reads uncompressed tar without being asked, so a plain tar would
        // otherwise pass. The filter is looked at once the first header has been read.
        if (first && !zip && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            fail(QStringLiteral("%1: not a gzip-compressed archive").arg(archive));
        first = false;

        const QString name = entryName(entry);
        // macOS puts its extra metadata here; these entries are skipped before they count towards
        // the limits.
        if (zip && name.startsWith(QLatin1String("__MACOSX/"))) continue;

        // A ZIP written as a stream may not give the size in its header. Folders and links do not
        // use the value, but a regular file with -1 is refused.
        const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        ++entries;
        if (size > 0) total += size;
        // Checked before anything of this entry is written. Declared sizes are enough here because
        // writeEntryIn holds each file to exactly its declared size.
        if (entries > limits.entries || total > limits.totalBytes) fail("archive_too_large");

        EntryKind kind = entryKind(entry);
        QString linkTarget;
        if (archive_entry_hardlink(entry)) {
            if (!zip) fail("hardlink_not_allowed");
            // In a ZIP the entry goes on as Other and writeEntryIn refuses it with the general
            // code; in a tar it has a code of its own.
            kind = EntryKind::Other;
        }
        if (kind == EntryKind::Link) {
            if (const char* target = archive_entry_symlink(entry)) {
                linkTarget = QFile::decodeName(target);
            } else if (const char* target8 = archive_entry_symlink_utf8(entry)) {
                linkTarget = QString::fromUtf8(target8);
            }
            // The limit counts encoded bytes, not characters. A link for which neither form of the
            // target is available keeps an empty one, which writeEntryIn refuses.
            if (zip && QFile::encodeName(linkTarget).size() > limits.zipLinkBytes) fail("unsafe_symlink");
        }
        struct archive* a = reader.get();
        // Turns each negative libarchive result into -1, the one failure value writeEntryIn
        // expects, and returns 0 at the end of the entry's data.
        const auto readData = [a](char* buffer, qint64 max) -> qint64 {
            const la_ssize_t n = archive_read_data(a, buffer, size_t(max));
            return n < 0 ? -1 : qint64(n);
        };
        writeEntryIn(destination, realRoot, name, kind, int(archive_entry_perm(entry)), readData, size, linkTarget, limits);
    }
    // Runs once the tree is complete, because only then is it settled where each link leads.
    checkLinks(destination);
}

}  // namespace quorvel::updater
