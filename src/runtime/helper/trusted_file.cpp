/*
 * Opens a program file after checking every step of its path from the root folder down. Each
 * folder is opened relative to the one before it and examined through its descriptor, so the
 * checks concern the very objects the walk passes through and not names that may change meanwhile.
 * On success the caller owns the descriptor and must close it; on refusal it gets -1 and a reason.
 * On Windows every path is refused.
 */
#include "runtime/helper/trusted_file.h"

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::helper {

#ifdef _WIN32

// Windows has no owner-and-mode check of this kind: the elevated helper
// checks the core's SHA-256 instead (helper_windows.cpp).
TrustedFile openTrustedFile(const std::string& path) { return {-1, "not checked on this system: " + path}; }
std::string untrustedReason(const std::string& path) { return openTrustedFile(path).reason; }

#else

namespace {

// Root's, and writable by root alone.
std::string untrusted(const struct stat& st, const std::string& what) {
    if (st.st_uid != 0) return what + " does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " may be changed by others than root";
    return {};
}

}  // namespace

TrustedFile openTrustedFile(const std::string& path) {
    if (path.empty() || path.front() != '/') return {-1, "the path is not absolute: " + path};
    // O_PATH gives a handle that serves for fstat and openat without opening the folder for
    // reading.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {-1, std::string("cannot open /: ") + std::strerror(errno)};
    std::string walked;
    // Where the next name starts. For "/opt/core" the first pass checks "/" and cuts out "opt"
    // (from 1, slash at 4); the second checks "/opt", finds no further slash from 5 on and opens
    // "core" as the file.
    std::size_t at = 1;
    for (;;) {
        struct stat st {};
        if (::fstat(dir, &st) != 0) {
            ::close(dir);
            return {-1, "cannot read " + (walked.empty() ? std::string("/") : walked)};
        }
        const std::size_t slash = path.find('/', at);
        // A folder further up may be a shared one like /tmp: writable by
        // all but sticky, so nobody but root may rename or remove what root
        // made in it. The file's own folder must be root's alone.
        const bool sharedAbove = slash != std::string::npos && (st.st_mode & S_ISVTX) && st.st_uid == 0;
        if (std::string why = untrusted(st, "the folder " + (walked.empty() ? std::string("/") : walked)); !why.empty() && !sharedAbove) {
            ::close(dir);
            return {-1, why};
        }
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // An empty name covers "//", a trailing slash and the path "/" itself; ".." would climb
        // out of the chain checked so far.
        if (name.empty() || name == "." || name == "..") {
            ::close(dir);
            return {-1, "the path is not plain: " + path};
        }
        walked += "/" + name;
        if (slash == std::string::npos) {
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // Saved first, because close() may change errno.
            const int openError = errno;
            ::close(dir);
            if (fd < 0)
                return {-1, openError == ELOOP ? "the file " + walked + " is a link"
                                               : "cannot open the file " + walked + ": " + std::strerror(openError)};
            struct stat file {};
            if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
                ::close(fd);
                return {-1, "the file " + walked + " is not a regular file"};
            }
            if (std::string why = untrusted(file, "the file " + walked); !why.empty()) {
                ::close(fd);
                return {-1, why};
            }
            // The owner's bit is the one that counts: the owner is known to be root by now.
            if (!(file.st_mode & S_IXUSR)) {
                ::close(fd);
                return {-1, "the file " + walked + " is not executable"};
            }
            return {fd, {}};
        }
        // With O_PATH, O_NOFOLLOW alone would open the link itself. O_DIRECTORY turns that into
        // ENOTDIR, which is why both codes are reported alike below.
        const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        ::close(dir);
        if (next < 0)
            return {-1, openError == ELOOP || openError == ENOTDIR ? "the folder " + walked + " is a link or not a folder"
                                                                    : "cannot open the folder " + walked + ": " + std::strerror(openError)};
        dir = next;
        at = slash + 1;
    }
}

// Good for a message or an early test only: the path may change after the descriptor is closed. To
// run what was checked, keep the descriptor from openTrustedFile().
std::string untrustedReason(const std::string& path) {
    TrustedFile file = openTrustedFile(path);
    if (file.fd >= 0) ::close(file.fd);
    return file.reason;
}

#endif

}  // namespace quorvel::helper
