#pragma once

#include <string>

// A program that runs with root's rights (the core the helper runs, the
// helper that pkexec runs): opened without following links, so that what was
// checked is what runs.
namespace quorvel::helper {

struct TrustedFile {
    int fd = -1;         // open for execution; -1 when refused
    std::string reason;  // why it was refused
};

// Opens the file at the absolute path (POSIX; on Windows always refused)
// when it, and every folder above it, belongs to root, may be changed by no
// one else (no write bit for group or others; a folder above the file's own
// may be a sticky shared one like /tmp) and no part of the path is a link.
// The file must be a regular, executable file.
TrustedFile openTrustedFile(const std::string& path);
// The same check, the descriptor closed again; the reason when refused.
std::string untrustedReason(const std::string& path);

}  // namespace quorvel::helper
