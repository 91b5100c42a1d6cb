/*
 * Turns the service's answer into an UpdateRelease, or throws an UpdateFailure with a short code.
 * The path runs from releaseFromResponse() through UpdateRelease::verify() to verifyEnvelope(),
 * which checks the Ed25519 signature before it parses the payload, so release fields come from
 * signed bytes only. ReleaseVersion and UpdateAsset::parse() apply the rules for their own parts.
 * A single broken entry rejects the whole manifest.
 */
#include "update/manifest/release_manifest.h"

#include "common/crypto.h"
#include "common/settings.h"
#include "common/time.h"
#include "update/manifest/update_keys.h"

#include <QRegularExpression>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace quorvel {

namespace {

// The attribute lets functions with a result, such as integerMember(), end in fail() without a
// return after it.
[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

// The pointer refers into object and is valid only while that object lives. A key that is present
// with a JSON null gives a non-null pointer, which the callers' type tests then reject.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

QString textMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) fail("invalid_manifest");
    return toQ(value->get_ref<const std::string&>());
}

qint64 integerMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) fail("invalid_manifest");
    // Unsigned values are handled first, because one above 9,223,372,036,854,775,807 would turn
    // negative in a qint64. Fractional numbers, including 1.0, are refused; negative integers
    // pass, so callers check the range themselves.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max())) fail("invalid_manifest");
        return qint64(v);
    }
    if (value->is_number_integer()) return value->get<qint64>();
    fail("invalid_manifest");
}

// Reads a run of decimal digits as a number of at most 2,147,483,647.
std::optional<int> boundedDecimal(QStringView digits) {
    qint64 value = 0;
    for (QChar c : digits) {
        value = value * 10 + (c.unicode() - '0');
        if (value > 2147483647) return std::nullopt;
    }
    return int(value);
}

UpdateRelease verifyEnvelope(const Json& envelope, bool checkExpiry) {
    if (!envelope.is_object()) fail("invalid_manifest");

    // 1. The key: an id that is not in the table is a signature failure.
    const Json* keyId = member(envelope, "key_id");
    const auto& table = updateKeyTable();
    const auto key = keyId && keyId->is_string() ? table.find(toQ(keyId->get_ref<const std::string&>())) : table.end();
    if (key == table.end()) fail("invalid_signature");

    // 2. Both texts must be Base64.
    const Json* payloadText = member(envelope, "payload");
    const Json* signatureText = member(envelope, "signature");
    if (!payloadText || !payloadText->is_string() || !signatureText || !signatureText->is_string()) fail("invalid_manifest");
    const auto payload = decodeStandardBase64(payloadText->get_ref<const std::string&>());
    const auto signature = decodeStandardBase64(signatureText->get_ref<const std::string&>());
    if (!payload || !signature) fail("invalid_manifest");

    // 3, 4. Sizes, then the signature over exactly the payload bytes.
    if (payload->size() > kManifestPayloadLimit || signature->size() != 64) fail("invalid_signature");
    const auto publicKey = decodeStandardBase64(toStd(key->second));
    if (!publicKey || publicKey->size() != 32 || !ed25519Verify(*payload, *signature, *publicKey)) fail("invalid_signature");

    // 5. The manifest, read from the verified bytes only.
    const auto manifest = tryParseJson(*payload, 64);
    if (!manifest || !manifest->is_object()) fail("invalid_manifest");

    // 6, 7.
    UpdateRelease release;
    // Kept whole so that the signature and expiry can be verified again just before an
    // installation.
    release.envelope = envelope;
    release.version = ReleaseVersion(textMember(*manifest, "version"));
    if (integerMember(*manifest, "schema") != 1) fail("invalid_manifest");
    if (textMember(*manifest, "channel") != QLatin1String("stable")) fail("invalid_manifest");
    release.build = integerMember(*manifest, "build");
    if (release.build <= 0) fail("invalid_manifest");
    // Read even when checkExpiry is false, so a manifest without this field is invalid in both
    // cases.
    const qint64 expiresAt = integerMember(*manifest, "expires_at");

    // 8. Expiry: later than now, and at most 366 days ahead.
    if (checkExpiry) {
        const qint64 nowSeconds = now().micros() / 1000000;
        // At 1,700,000,000 seconds, an expiry of 1,700,000,000 already counts as expired,
        // 1,731,622,400 is the last accepted value, and one second more is refused.
        if (expiresAt <= nowSeconds || expiresAt > nowSeconds + kManifestLifetimeLimit) fail("expired_manifest");
    }

    // 9, 10. The package entries: at least one, one per system and format.
    const Json* artifacts = member(*manifest, "artifacts");
    if (!artifacts || !artifacts->is_array()) fail("invalid_manifest");
    std::set<std::pair<QString, QString>> seen;
    for (const Json& entry : *artifacts) {
        UpdateAsset asset = UpdateAsset::parse(entry, release.version.text());
        // insert() reports false for a pair already present: linux/DEB beside linux/TAR.GZ is
        // fine, a second linux/DEB is not. A search by system and format therefore has at most one
        // match.
        if (!seen.insert({asset.os, asset.format}).second) fail("invalid_manifest");
        release.artifacts.append(std::move(asset));
    }
    if (release.artifacts.isEmpty()) fail("invalid_manifest");

    // 11. Notes: language code to text, each text at most 4000 characters.
    if (const Json* notes = member(*manifest, "notes")) {
        if (!notes->is_object()) fail("invalid_manifest");
        for (const auto& [language, text] : notes->items()) {
            if (!text.is_string()) fail("invalid_manifest");
            const QString value = toQ(text.get_ref<const std::string&>());
            if (value.size() > kReleaseNotesLimit) fail("invalid_manifest");
            release.notes.insert(toQ(language), value);
        }
    }
    return release;
}

}  // namespace

ReleaseVersion::ReleaseVersion(const QString& text) : text_(text) {
    // \A and \z tie the match to the whole text; unlike $, \z does not tolerate a trailing line
    // break. [0-9] admits ASCII digits only, as boundedDecimal() requires.
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]+)\\.([0-9]+)\\.([0-9]+)\\z"));
    const auto match = pattern.match(text);
    if (!match.hasMatch()) fail("invalid_manifest");
    for (int i = 0; i < 3; ++i) {
        const auto value = boundedDecimal(match.capturedView(i + 1));
        if (!value) fail("invalid_manifest");
        parts_[size_t(i)] = *value;
    }
}

// Compares numbers, not texts, so 1.02.0 and 1.2.0 are equal although text() differs.
int ReleaseVersion::compareTo(const ReleaseVersion& other) const {
    for (size_t i = 0; i < 3; ++i) {
        if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i] ? -1 : 1;
    }
    return 0;
}

// Chosen when compiling. The results must match the system names in packageSuffix(); a system that
// is neither Windows nor macOS counts as "linux".
QString updatePlatformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

std::optional<QString> packageSuffix(const QString& os, const QString& format) {
    // This table is also the list of accepted packages: parse() rejects a pair that is absent,
    // such as windows/ZIP. The lookup is case-sensitive.
    static const std::map<std::pair<QString, QString>, QString> suffixes = {
        {{QStringLiteral("windows"), QStringLiteral("EXE")}, QStringLiteral("windows-x64.exe")},
        {{QStringLiteral("linux"), QStringLiteral("DEB")}, QStringLiteral("linux-x64.deb")},
        {{QStringLiteral("linux"), QStringLiteral("TAR.GZ")}, QStringLiteral("linux-x64.tar.gz")},
        {{QStringLiteral("macos"), QStringLiteral("ZIP")}, QStringLiteral("macos-universal.zip")},
    };
    const auto it = suffixes.find({os, format});
    if (it == suffixes.end()) return std::nullopt;
    return it->second;
}

UpdateAsset UpdateAsset::parse(const Json& entry, const QString& versionText) {
    if (!entry.is_object()) fail("invalid_manifest");
    UpdateAsset asset;
    asset.os = textMember(entry, "os");
    asset.format = textMember(entry, "format");
    const auto suffix = packageSuffix(asset.os, asset.format);
    if (!suffix) fail("invalid_manifest");
    asset.name = textMember(entry, "name");
    // The name is fully determined by version, system and format: 1.4.2 with linux/DEB must end in
    // "-1.4.2-linux-x64.deb". The version is used as written, leading zeros included. Because
    // "url" must then equal "/downloads/" plus this name, uri() can build the address without
    // storing it.
    if (asset.name != QStringLiteral("Quorvel-") + versionText + QLatin1Char('-') + *suffix) fail("invalid_manifest");
    if (textMember(entry, "url") != QStringLiteral("/downloads/") + asset.name) fail("invalid_manifest");
    asset.sha256 = textMember(entry, "sha256");
    if (!isLowerHex(asset.sha256, 64)) fail("invalid_manifest");
    asset.sizeBytes = integerMember(entry, "size_bytes");
    // The upper bound also keeps the download's byte arithmetic far from overflow.
    if (asset.sizeBytes < 1 || asset.sizeBytes > kPackageSizeLimit) fail("invalid_manifest");
    const QString arch = textMember(entry, "arch");
    if (arch != (asset.os == QLatin1String("macos") ? QLatin1String("universal") : QLatin1String("x64"))) fail("invalid_manifest");
    return asset;
}

QUrl UpdateAsset::uri() const { return QUrl(settings().serviceBaseUrl + QStringLiteral("/downloads/") + name); }

UpdateRelease UpdateRelease::verify(const Json& envelope, bool checkExpiry) {
    try {
        return verifyEnvelope(envelope, checkExpiry);
    } catch (const UpdateFailure&) {
        // Specific codes pass unchanged; other standard exceptions raised while reading the
        // envelope become "invalid_manifest".
        throw;
    } catch (const std::exception&) {
        fail("invalid_manifest");
    }
}

UpdateRelease releaseFromResponse(int status, const QByteArray& body, bool checkExpiry) {
    if (status != 200) fail("unreachable");
    if (body.size() > kManifestBodyLimit) fail("invalid_manifest");
    const auto envelope = tryParseJson(body, 64);
    // A 200 answer that is not a JSON object, such as an HTML page, is treated as not having
    // reached the service.
    if (!envelope || !envelope->is_object()) fail("unreachable");
    return UpdateRelease::verify(*envelope, checkExpiry);
}

}  // namespace quorvel
