// Reading and checking the installation plan and the release envelope in it.

#include "updater/updater.h"

#include "common/time.h"
#include "update/manifest/release_manifest.h"
#include "update/manifest/update_keys.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <limits>

namespace quorvel::updater {

namespace {

[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

// A JSON member decoded into a typed field: a missing member keeps the zero
// value, a member of the wrong type is a decoding error (`word`).
void readText(const Json& object, const char* key, QString& field, const char* word) {
    // A missing or null member leaves field as it was. Required members are therefore not caught
    // here but by later checks on the values, such as the one in verify that refuses a build of 0
    // or less.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    if (!it->is_string()) fail(word);
    field = toQ(it->get_ref<const std::string&>());
}

void readInteger(const Json& object, const char* key, qint64& field, const char* word) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    if (!it->is_number_integer()) fail(word);
    // JSON integers above 9,223,372,036,854,775,807 are held as unsigned and would turn negative
    // in the conversion to qint64, so they are refused first. A number written as 1.0 is no
    // integer for this library and already fails one line earlier.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) fail(word);
    field = it->get<qint64>();
}

// Checks JSON types only; the allowed values, the expiry and the rules for package entries are
// left to verify. Members it does not know are ignored.
Release decodeRelease(const QByteArray& payload) {
    const auto doc = tryParseJson(payload, 64);
    if (!doc || !doc->is_object()) fail("invalid_manifest");
    Release release;
    readInteger(*doc, "schema", release.Schema, "invalid_manifest");
    readText(*doc, "version", release.Version, "invalid_manifest");
    readInteger(*doc, "build", release.Build, "invalid_manifest");
    readText(*doc, "channel", release.Channel, "invalid_manifest");
    readInteger(*doc, "expires_at", release.Expires, "invalid_manifest");
    const auto artifacts = doc->find("artifacts");
    if (artifacts != doc->end() && !artifacts->is_null()) {
        if (!artifacts->is_array()) fail("invalid_manifest");
        for (const Json& entry : *artifacts) {
            if (!entry.is_object()) fail("invalid_manifest");
            Asset asset;
            readText(entry, "os", asset.OS, "invalid_manifest");
            readText(entry, "arch", asset.Arch, "invalid_manifest");
            readText(entry, "format", asset.Format, "invalid_manifest");
            readText(entry, "name", asset.Name, "invalid_manifest");
            readText(entry, "url", asset.URL, "invalid_manifest");
            readText(entry, "sha256", asset.SHA, "invalid_manifest");
            readInteger(entry, "size_bytes", asset.Size, "invalid_manifest");
            release.Artifacts.append(asset);
        }
    }
    return release;
}

Json assetJson(const Asset& asset) {
    return Json{{"os", toStd(asset.OS)},     {"arch", toStd(asset.Arch)},       {"format", toStd(asset.Format)},
                {"name", toStd(asset.Name)}, {"url", toStd(asset.URL)},         {"sha256", toStd(asset.SHA)},
                {"size_bytes", asset.Size}};
}

bool isAbsolute(const QString& path) { return !path.isEmpty() && QDir::isAbsolutePath(path); }

}  // namespace

bool isSessionName(const QString& name) {
    // The anchors tie the match to the whole name, so even a trailing newline fails. A valid name
    // has 40 characters: 8 for install- and 32 lowercase hex digits.
    static const QRegularExpression pattern(QStringLiteral("\\Ainstall-[0-9a-f]{32}\\z"));
    return pattern.match(name).hasMatch();
}

// The order is deliberate: key, payload size, signature, and only then parsing, so no field of the
// payload is interpreted before the signature over its bytes holds. A new check on release fields
// belongs after decodeRelease.
Release verify(const Json& envelope, const QByteArray& keyTableJson, bool checkExpiry) {
    if (!envelope.is_object()) fail("unknown_key");
    const auto table = tryParseJson(keyTableJson, 4);
    // The envelope only names a key, and the key itself comes from keyTableJson. A missing or
    // non-text id stays empty here and ends as unknown_key, while a listed id that does not decode
    // to 32 bytes ends as invalid_key.
    QString keyId;
    const auto keyIdMember = envelope.find("key_id");
    if (keyIdMember != envelope.end() && keyIdMember->is_string()) keyId = toQ(keyIdMember->get_ref<const std::string&>());

    // 1, 2. The key.
    if (!table || !table->is_object() || keyId.isEmpty() || !table->contains(toStd(keyId))) fail("unknown_key");
    const Json& keyText = (*table)[toStd(keyId)];
    const auto key = keyText.is_string() ? decodeStandardBase64(keyText.get_ref<const std::string&>()) : std::nullopt;
    if (!key || key->size() != 32) fail("invalid_key");

    // 3. The payload.
    const auto payloadMember = envelope.find("payload");
    const auto payload = payloadMember != envelope.end() && payloadMember->is_string()
                             ? decodeStandardBase64(payloadMember->get_ref<const std::string&>())
                             : std::nullopt;
    if (!payload || payload->size() > kManifestPayloadLimit) fail("invalid_manifest");

    // 4. The signature over exactly the payload bytes.
    const auto signatureMember = envelope.find("signature");
    const auto signature = signatureMember != envelope.end() && signatureMember->is_string()
                               ? decodeStandardBase64(signatureMember->get_ref<const std::string&>())
                               : std::nullopt;
    // The signature covers the decoded bytes, not the Base64 text or a JSON object written out
    // again, so spacing and member order inside the payload count.
    if (!signature || !ed25519Verify(*payload, *signature, *key)) fail("invalid_signature");

    // 5. The release object.
    static const QRegularExpression versionPattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    const Release release = decodeRelease(*payload);
    if (release.Schema != 1 || release.Channel != QLatin1String("stable") || !versionPattern.match(release.Version).hasMatch() ||
        release.Build <= 0)
        fail("invalid_manifest");

    // 6. Expiry: the end of validity may be now, but not earlier, and at most
    // 366 days ahead.
    if (checkExpiry) {
        // Whole seconds are compared. With the clock at 1,700,000,000.9 the division gives
        // 1,700,000,000, so an expires_at of 1,700,000,000 still passes and 1,699,999,999 fails.
        const qint64 nowSeconds = now().micros() / 1000000;
        if (release.Expires < nowSeconds || release.Expires > nowSeconds + kManifestLifetimeLimit) fail("expired_manifest");
    }

    // 7. Every package entry follows the manifest's rules.
    for (const Asset& asset : release.Artifacts) {
        try {
            // One bad entry refuses the whole release, even when it is meant for another system
            // than this one.
            UpdateAsset::parse(assetJson(asset), release.Version);
        } catch (const UpdateFailure&) {
            fail("invalid_asset");
        }
    }
    return release;
}

// Returns -1, 0 or 1 as a is below, equal to or above b, and stops at the first differing piece
// from the left. For 1.10.0 against 1.9.9 the result is 1, since 10 has more digits than 9.
int versionCompare(const QString& a, const QString& b) {
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Decimal pieces of any length compare by their digits without leading zeros.
    const auto digits = [](const QStringList& pieces, int i) {
        // A missing piece counts as 0 and 02 becomes 2, so 1.2 equals 1.02.0. The loop leaves the
        // last digit, so 000 ends as 0.
        QString piece = i < pieces.size() ? pieces[i] : QString();
        while (piece.size() > 1 && piece.startsWith(QLatin1Char('0'))) piece.remove(0, 1);
        return piece.isEmpty() ? QStringLiteral("0") : piece;
    };
    for (int i = 0; i < 3; ++i) {
        const QString x = digits(left, i);
        const QString y = digits(right, i);
        // Without leading zeros the longer number is the larger one, and at equal length text
        // order is number order. Nothing is converted to an integer, so a long piece cannot
        // overflow.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        const int c = QString::compare(x, y);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

// execute calls this in every mode, before anything is changed. The returned Target and Session
// are cleaned absolute paths, and the routes build their sibling names from them without checking
// again.
LoadedPlan loadPlan(const QString& path, const Options& options) {
    LoadedPlan loaded;
    Plan& plan = loaded.plan;
    plan.path = path;

    // 1. At most 131,072 bytes of a plain regular file.
    {
        const auto file = regular(path);
        const auto doc = tryParseJson(readAtMost(*file, kPlanReadLimit), 64);
        if (!doc || !doc->is_object()) fail("invalid_plan");
        const auto envelope = doc->find("envelope");
        if (envelope != doc->end() && !envelope->is_null()) {
            if (!envelope->is_object()) fail("invalid_plan");
            plan.Envelope = *envelope;
        }
        readText(*doc, "format", plan.Format, "invalid_plan");
        readText(*doc, "package", plan.Package, "invalid_plan");
        readText(*doc, "target", plan.Target, "invalid_plan");
        readText(*doc, "session", plan.Session, "invalid_plan");
        readInteger(*doc, "parent_pid", plan.Parent, "invalid_plan");
        readInteger(*doc, "old_build", plan.OldBuild, "invalid_plan");
        const auto rollback = doc->find("rollback_envelope");
        if (rollback != doc->end() && !rollback->is_null()) {
            if (!rollback->is_object()) fail("invalid_plan");
            plan.RollbackEnvelope = *rollback;
        }
        readText(*doc, "rollback_package", plan.RollbackPackage, "invalid_plan");
    }

    // 2. The envelope, verified again with this program's own key table.
    loaded.release = verify(plan.Envelope, updateKeyTableJson(), true);

    // 3. The package entry for this system, format and architecture.
    const QString system = options.system();
    const QString architecture = options.architecture();
    const Asset* chosen = nullptr;
    for (const Asset& asset : loaded.release.Artifacts) {
        if (asset.OS == system && asset.Format == plan.Format && asset.Arch == architecture) {
            chosen = &asset;
            break;
        }
    }
    if (!chosen) fail("unsupported_platform");
    loaded.asset = *chosen;

    // 4. Paths and the parent process.
    if (!isAbsolute(plan.Target) || !isAbsolute(plan.Package) || !isAbsolute(plan.Session) ||
        !isSessionName(QFileInfo(QDir::cleanPath(plan.Session)).fileName()) || plan.Parent < 1)
        fail("invalid_plan");
    plan.Session = QDir::cleanPath(plan.Session);

    // 5. The installation folder exists and no element of its path is a link.
    const QString cleaned = QDir::cleanPath(plan.Target);
    const QString resolved = QFileInfo(cleaned).canonicalFilePath();
    // canonicalFilePath resolves links and is empty when the path does not exist. A link on the
    // way makes resolved differ from cleaned, so the later renames act on the folder the plan
    // names and not on one elsewhere.
    if (resolved.isEmpty() || resolved != cleaned || !QFileInfo(resolved).isDir()) fail("invalid_target");
    plan.Target = cleaned;

    // 6. The Linux package always goes to its fixed folder.
    if (plan.Format == QLatin1String("DEB") && plan.Target != QDir::cleanPath(options.debTarget)) fail("invalid_deb_target");

    // 7. The package matches its entry.
    verifyFile(plan.Package, loaded.asset);
    // The match with the entry holds for this moment only, so each installing route checks the
    // package again through verifiedCopy while making the copy it uses.
    return loaded;
}

QString Options::system() const {
    return platform.isEmpty() ? updatePlatformName() : platform;
}

QString Options::architecture() const {
    // The value is compared with the arch of the release's entries in loadPlan. It follows
    // system(), so a platform set in the options changes both.
    return system() == QLatin1String("macos") ? QStringLiteral("universal") : QStringLiteral("x64");
}

QString usageText() {
    return QStringLiteral(
        "Usage of quorvel-updater:\n"
        "  -apply\n"
        "    \tauthorized macOS replacement\n"
        "  -deb-root\n"
        "    \tauthorized Linux package transaction\n"
        "  -plan string\n"
        "    \tverified installation plan\n"
        "  -restore\n"
        "    \trestore previous macOS bundle\n"
        "  -verify-only\n"
        "    \tverify without installing\n");
}

std::optional<Invocation> parseArguments(const QStringList& arguments, bool* help) {
    if (help) *help = false;
    Invocation invocation;
    // Parsing stops at a double dash or at the first argument that is no option, and what follows
    // is ignored rather than refused. An unknown option or a bad flag value returns nullopt, which
    // run answers with the usage text.
    for (int i = 0; i < arguments.size(); ++i) {
        QString argument = arguments[i];
        if (argument == QLatin1String("--")) break;
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) break;  // first non-option ends the options
        argument.remove(0, argument.startsWith(QLatin1String("--")) ? 2 : 1);
        QString name = argument;
        std::optional<QString> value;
        const int equals = argument.indexOf(QLatin1Char('='));
        if (equals >= 0) {
            name = argument.left(equals);
            value = argument.mid(equals + 1);
        }
        if (name == QLatin1String("h") || name == QLatin1String("help")) {
            if (help) *help = true;
            return std::nullopt;
        }
        if (name == QLatin1String("plan")) {
            if (!value) {
                if (i + 1 >= arguments.size()) return std::nullopt;
                // The next argument is taken whatever it looks like, so -plan -apply makes -apply
                // the path and does not set the flag.
                value = arguments[++i];
            }
            invocation.planPath = *value;
            continue;
        }
        bool* flag = nullptr;
        if (name == QLatin1String("verify-only")) flag = &invocation.verifyOnly;
        else if (name == QLatin1String("apply")) flag = &invocation.apply;
        else if (name == QLatin1String("restore")) flag = &invocation.restore;
        else if (name == QLatin1String("deb-root")) flag = &invocation.debRoot;
        if (!flag) return std::nullopt;
        // A flag without a value counts as true. Repeated flags overwrite each other, so -apply
        // -apply=false ends with false.
        if (!value || *value == QLatin1String("true") || *value == QLatin1String("1")) *flag = true;
        else if (*value == QLatin1String("false") || *value == QLatin1String("0")) *flag = false;
        else return std::nullopt;
    }
    return invocation;
}

}  // namespace quorvel::updater
