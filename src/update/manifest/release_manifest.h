#pragma once

#include "common/json.h"
#include "update/manifest/update_failure.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <array>
#include <optional>

namespace quorvel {

// Limits of the release manifest.
inline constexpr qint64 kManifestBodyLimit = 100000;      // bytes of the served envelope
inline constexpr qint64 kManifestPayloadLimit = 65536;    // bytes of the signed manifest
inline constexpr qint64 kPackageSizeLimit = 536870912;    // 512 MiB per package file
inline constexpr qint64 kManifestLifetimeLimit = 31622400; // 366 days ahead at most
inline constexpr int kReleaseNotesLimit = 4000;            // characters per language
inline constexpr char kStableManifestPath[] = "/api/updates/stable.json";

// A release version: three decimal numbers joined by ".".
class ReleaseVersion {
public:
    // Throws UpdateFailure("invalid_manifest") unless the text is three
    // decimal numbers (leading zeros allowed), each at most 2,147,483,647.
    explicit ReleaseVersion(const QString& text);

    const QString& text() const { return text_; }
    const std::array<int, 3>& parts() const { return parts_; }

    // Negative, 0 or positive; the pieces compare numerically in order, so
    // 0.10.0 is newer than 0.9.9.
    int compareTo(const ReleaseVersion& other) const;

private:
    QString text_;
    std::array<int, 3> parts_{};
};

// One package file of a release.
struct UpdateAsset {
    QString os;      // "windows", "linux" or "macos"
    QString format;  // "EXE", "DEB", "TAR.GZ" or "ZIP"
    QString name;    // "Quorvel-<version>-<suffix>"
    QString sha256;  // 64 lowercase hexadecimal digits
    qint64 sizeBytes = 0;

    // Reads one element of "artifacts" of the release with this version
    // text. Throws UpdateFailure("invalid_manifest") on any broken rule.
    static UpdateAsset parse(const Json& entry, const QString& versionText);

    // The download address: the service base URL, "/downloads/" and the name.
    QUrl uri() const;
};

// The application id written into build descriptions and receipts.
inline constexpr char kAppId[] = "com.quorvel.quorvel";

// The "os" of this system's packages and receipts: "windows", "linux" or
// "macos".
QString updatePlatformName();

// The file suffix of a package for an "os"/"format" pair, or none when the
// pair is not offered.
std::optional<QString> packageSuffix(const QString& os, const QString& format);

// A verified release manifest.
struct UpdateRelease {
    Json envelope;  // exactly as received; handed on to the updater
    ReleaseVersion version{QStringLiteral("0.0.0")};
    qint64 build = 0;
    QList<UpdateAsset> artifacts;   // in manifest order
    QMap<QString, QString> notes;   // language code to text

    // Checks the envelope's signature with the key table and reads the
    // manifest from the signed bytes. Throws UpdateFailure with
    // "invalid_signature", "invalid_manifest" or "expired_manifest".
    static UpdateRelease verify(const Json& envelope, bool checkExpiry = true);
};

// The answer of the service to the manifest request, already read: a status
// other than 200 is "unreachable", a body over 100,000 bytes is
// "invalid_manifest", a body that is not a JSON object is "unreachable";
// otherwise the envelope is verified. The request itself (no redirects, time
// limits, reading at most kManifestBodyLimit + 1 bytes) belongs to the caller.
UpdateRelease releaseFromResponse(int status, const QByteArray& body, bool checkExpiry = true);

}  // namespace quorvel
