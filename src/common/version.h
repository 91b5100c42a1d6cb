#pragma once

// The release this program is: set by the build (version.cpp is generated
// from the project's version and build number).
namespace quorvel {
extern const char* const kVersion;
extern const int kBuildNumber;
extern const char* const kUserAgent;
}  // namespace quorvel
