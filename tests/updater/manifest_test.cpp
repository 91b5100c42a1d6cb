// The release manifest as the application reads it: signature, format rules,
// expiry and the failure words.

#include "common/crypto.h"
#include "common/settings.h"
#include "common/time.h"
#include "quorvel/build_settings.h"
#include "update/manifest/release_manifest.h"
#include "update/manifest/update_keys.h"
#include "updater/update_fixtures.h"

#include <gtest/gtest.h>
#include <functional>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// The expiry limits in the cases below are counted from this second, so a changed value moves them
// all together.
constexpr qint64 kNow = 1767225600;  // 2026-01-01T00:00:00Z

class ReleaseManifest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock stands 400 ms into the second. An expiry equal to kNow is therefore already
        // past, while kNow + 31622400 still lies within 366 days.
        setClockForTesting([] { return Timestamp::fromMillis(kNow * 1000 + 400); });
    }
    void TearDown() override {
        // The clock and the key table are set through free functions and outlive the fixture
        // object. Without both resets, later tests in the same process would run at the fixed
        // moment and with the keys of this test.
        setClockForTesting(nullptr);
        resetUpdateKeysForTesting();
    }

    static QByteArray package() { return QByteArray("package bytes"); }
    // The order of the entries matters: the cases below change artifacts[0] and expect the Windows
    // EXE there. The release expires one day after kNow, so an unchanged one passes the expiry
    // check.
    Json validRelease() const {
        Json artifacts = Json::array();
        artifacts.push_back(assetEntry("windows", "EXE", "0.7.0", package()));
        artifacts.push_back(assetEntry("linux", "TAR.GZ", "0.7.0", package()));
        return releaseObject("0.7.0", 40, artifacts, kNow + 86400);
    }
    // Turns the outcome into one word that can be compared: the code of the UpdateFailure, or
    // "accepted" when nothing was thrown. Any other exception is not caught here and fails the
    // test.
    QString failureOf(const Json& envelope, bool checkExpiry = true) const {
        try {
            UpdateRelease::verify(envelope, checkExpiry);
        } catch (const UpdateFailure& failure) {
            return failure.code();
        }
        return QStringLiteral("accepted");
    }
    // The change is made before signing, so the envelope carries a matching signature and the word
    // comes from the release rule under test. Each call starts from a new valid release, so
    // changes never add up.
    QString failureOfRelease(const std::function<void(Json&)>& change) const {
        Json release = validRelease();
        change(release);
        return failureOf(signer.envelope(release));
    }

    TestSigner signer;
};

TEST_F(ReleaseManifest, ReadsTheSignedRelease) {
    const Json envelope = signer.envelope(validRelease());
    const UpdateRelease release = UpdateRelease::verify(envelope);
    EXPECT_EQ(release.envelope, envelope);
    EXPECT_EQ(release.version.text(), "0.7.0");
    EXPECT_EQ(release.build, 40);
    ASSERT_EQ(release.artifacts.size(), 2);
    EXPECT_EQ(release.artifacts[0].os, "windows");
    EXPECT_EQ(release.artifacts[0].format, "EXE");
    EXPECT_EQ(release.artifacts[0].name, "Quorvel-0.7.0-windows-x64.exe");
    EXPECT_EQ(release.artifacts[0].sha256, sha256Hex(package()));
    EXPECT_EQ(release.artifacts[0].sizeBytes, package().size());
    EXPECT_EQ(release.artifacts[1].format, "TAR.GZ");
    EXPECT_EQ(release.notes.value("ru"), QStringLiteral("Быстрее подключение."));

    // The address is set after the release was verified, and the expected URI carries it. uri()
    // therefore has to join the address and the file name when it is called, not while the
    // manifest is read.
    settings().serviceBaseUrl = QStringLiteral("https://api.example.test");
    EXPECT_EQ(release.artifacts[0].uri().toString(), "https://api.example.test/downloads/Quorvel-0.7.0-windows-x64.exe");
}

TEST_F(ReleaseManifest, SignatureFailures) {
    const Json release = validRelease();
    const QByteArray payload = compactJsonBytes(release);

    // The key id sits outside the signed payload, so it can be replaced without touching the
    // signature. The application reports an unknown id with the same word as a wrong signature,
    // while the updater has a word of its own for it.
    Json unknownKey = signer.envelope(release);
    unknownKey["key_id"] = "desktop-2099";
    EXPECT_EQ(failureOf(unknownKey), "invalid_signature");

    // One changed character of the JSON, encoded again.
    QByteArray changed = payload;
    // The new payload is still valid JSON of the same length with an allowed build number, and the
    // old signature is kept. Nothing but the signature check can refuse it.
    changed.replace("\"build\":40", "\"build\":41");
    Json tampered = signer.envelope(release);
    tampered["payload"] = changed.toBase64().toStdString();
    EXPECT_EQ(failureOf(tampered), "invalid_signature");

    Json shortSignature = signer.envelope(release);
    // The shortened signature is encoded again as proper base64, so the failure comes from its
    // length and not from its encoding.
    shortSignature["signature"] = signer.sign(payload).left(63).toBase64().toStdString();
    EXPECT_EQ(failureOf(shortSignature), "invalid_signature");

    // A properly signed payload above 65,536 bytes.
    Json big = release;
    // The padding alone exceeds the limit. The application answers invalid_signature here, while
    // the updater's check in plan_test.cpp expects invalid_manifest for the same padding.
    big["padding"] = std::string(70000, 'x');
    EXPECT_EQ(failureOf(signer.envelope(big)), "invalid_signature");

    // Signed by another key that claims our key id.
    TestSigner other(QStringLiteral("other-key"));
    // The other signer makes a consistent envelope under its own id. Putting our id on it makes
    // the lookup find our key, which does not match the signature.
    Json foreign = other.envelope(release);
    foreign["key_id"] = toStd(signer.keyId());
    EXPECT_EQ(failureOf(foreign), "invalid_signature");
}

TEST_F(ReleaseManifest, MalformedEnvelopes) {
    const Json good = signer.envelope(validRelease());
    Json notBase64 = good;
    notBase64["payload"] = "***";
    EXPECT_EQ(failureOf(notBase64), "invalid_manifest");
    // Padding is required even when the remaining characters would decode. A payload of 40 bytes
    // gives 56 characters with two '=' signs; without them 54 are left, and 54 % 4 is 2. A payload
    // whose length is a multiple of 3 has no padding to remove, so the condition skips the check
    // then.
    Json unpadded = good;
    std::string text = unpadded["payload"];
    while (!text.empty() && text.back() == '=') text.pop_back();
    if (text.size() % 4 != 0) {
        unpadded["payload"] = text;
        EXPECT_EQ(failureOf(unpadded), "invalid_manifest");
    }
    Json numberSignature = good;
    numberSignature["signature"] = 5;
    EXPECT_EQ(failureOf(numberSignature), "invalid_manifest");
    EXPECT_EQ(failureOf(Json::array()), "invalid_manifest");

    // These envelopes are well formed, and the fault lies in the decoded bytes: an array instead
    // of an object, a byte 0xFF that can't occur in UTF-8, and text that is not JSON.
    EXPECT_EQ(failureOf(signer.envelopeForBytes("[1,2,3]")), "invalid_manifest");
    EXPECT_EQ(failureOf(signer.envelopeForBytes("{\"schema\":1,\"version\":\"\xff\"}")), "invalid_manifest");
    EXPECT_EQ(failureOf(signer.envelopeForBytes("not json")), "invalid_manifest");
}

TEST_F(ReleaseManifest, ReleaseRules) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* code;
    };
    // Limits are tested on both sides: 31622400 seconds are 366 * 86400, and 536870912 bytes are
    // 512 * 1024 * 1024, so one more is refused in each case. 2147483648 is one above the largest
    // 32-bit int. The schema must be an integer, so 1.0 fails although it equals 1. A second entry
    // for the same system and format is refused too.
    const std::vector<Case> cases = {
        {"schema 2", [](Json& r) { r["schema"] = 2; }, "invalid_manifest"},
        {"schema 1.0", [](Json& r) { r["schema"] = 1.0; }, "invalid_manifest"},
        {"channel beta", [](Json& r) { r["channel"] = "beta"; }, "invalid_manifest"},
        {"build 0", [](Json& r) { r["build"] = 0; }, "invalid_manifest"},
        {"build as text", [](Json& r) { r["build"] = "40"; }, "invalid_manifest"},
        {"no expiry", [](Json& r) { r.erase("expires_at"); }, "invalid_manifest"},
        {"two pieces", [](Json& r) { r["version"] = "0.7"; }, "invalid_manifest"},
        {"four pieces", [](Json& r) { r["version"] = "0.7.0.1"; }, "invalid_manifest"},
        {"leading letter", [](Json& r) { r["version"] = "v0.7.0"; }, "invalid_manifest"},
        {"piece too large", [](Json& r) { r["version"] = "0.7.2147483648"; }, "invalid_manifest"},
        {"trailing newline", [](Json& r) { r["version"] = "0.7.0\n"; }, "invalid_manifest"},
        {"expires now", [](Json& r) { r["expires_at"] = kNow; }, "expired_manifest"},
        {"expired", [](Json& r) { r["expires_at"] = kNow - 10; }, "expired_manifest"},
        {"366 days and a second", [](Json& r) { r["expires_at"] = kNow + 31622401; }, "expired_manifest"},
        {"366 days", [](Json& r) { r["expires_at"] = kNow + 31622400; }, "accepted"},
        {"no artifacts", [](Json& r) { r["artifacts"] = Json::array(); }, "invalid_manifest"},
        {"artifacts not a list", [](Json& r) { r["artifacts"] = Json::object(); }, "invalid_manifest"},
        {"entry not an object", [](Json& r) { r["artifacts"].push_back("x"); }, "invalid_manifest"},
        {"two Windows EXE", [](Json& r) { r["artifacts"].push_back(r["artifacts"][0]); }, "invalid_manifest"},
        {"pair not offered",
         [](Json& r) { r["artifacts"].push_back(assetEntry("windows", "ZIP", "0.7.0", QByteArray("x"))); },
         "invalid_manifest"},
        {"size 0", [](Json& r) { r["artifacts"][0]["size_bytes"] = 0; }, "invalid_manifest"},
        {"size above 512 MiB", [](Json& r) { r["artifacts"][0]["size_bytes"] = 536870913; }, "invalid_manifest"},
        {"size 512 MiB", [](Json& r) { r["artifacts"][0]["size_bytes"] = 536870912; }, "accepted"},
        {"size 1.5", [](Json& r) { r["artifacts"][0]["size_bytes"] = 1.5; }, "invalid_manifest"},
        {"upper-case digest",
         [](Json& r) { r["artifacts"][0]["sha256"] = toStd(jsonText(r["artifacts"][0]["sha256"]).toUpper()); },
         "invalid_manifest"},
        {"short digest", [](Json& r) { r["artifacts"][0]["sha256"] = std::string(63, 'a'); }, "invalid_manifest"},
        {"name of another version", [](Json& r) { r["artifacts"][0]["name"] = "Quorvel-0.6.0-windows-x64.exe"; }, "invalid_manifest"},
        {"url elsewhere", [](Json& r) { r["artifacts"][0]["url"] = "https://evil.test/Quorvel-0.7.0-windows-x64.exe"; }, "invalid_manifest"},
        {"arch arm64", [](Json& r) { r["artifacts"][0]["arch"] = "arm64"; }, "invalid_manifest"},
        {"notes not an object", [](Json& r) { r["notes"] = "text"; }, "invalid_manifest"},
        {"note not a text", [](Json& r) { r["notes"]["de"] = 5; }, "invalid_manifest"},
        {"note of 4001 characters", [](Json& r) { r["notes"]["en"] = std::string(4001, 'a'); }, "invalid_manifest"},
        {"note of 4000 characters", [](Json& r) { r["notes"]["en"] = std::string(4000, 'a'); }, "accepted"},
        {"no notes", [](Json& r) { r.erase("notes"); }, "accepted"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOfRelease(c.change), c.code) << c.what;
}

TEST_F(ReleaseManifest, ExpiryIsOnlyCheckedWhenAsked) {
    Json release = validRelease();
    // The same release would give expired_manifest with the check on, as it ended a day before
    // kNow.
    release["expires_at"] = kNow - 86400;
    EXPECT_EQ(failureOf(signer.envelope(release), false), "accepted");
}

TEST(ReleaseVersion, ReadsAndCompares) {
    // The text is kept as written while the parts are numbers, so "1.02.3" and "1.2.3" differ as
    // text but compare as equal.
    const ReleaseVersion leadingZero(QStringLiteral("1.02.3"));
    EXPECT_EQ(leadingZero.parts(), (std::array<int, 3>{1, 2, 3}));
    EXPECT_EQ(leadingZero.text(), "1.02.3");
    EXPECT_EQ(leadingZero.compareTo(ReleaseVersion(QStringLiteral("1.2.3"))), 0);
    // Pieces compare as numbers. As text, "10" would sort before "9" and the newer version would
    // look older.
    EXPECT_GT(ReleaseVersion(QStringLiteral("0.10.0")).compareTo(ReleaseVersion(QStringLiteral("0.9.9"))), 0);
    EXPECT_LT(ReleaseVersion(QStringLiteral("0.6.26")).compareTo(ReleaseVersion(QStringLiteral("0.7.0"))), 0);
    EXPECT_EQ(ReleaseVersion(QStringLiteral("2147483647.0.0")).parts()[0], 2147483647);
    // The last entry starts with a full-width digit one, which counts as a digit in Unicode but is
    // not ASCII. The trailing space and newline must be refused, not trimmed.
    for (const char* bad : {"1.2", "1.2.3.4", "a1.2.3", "1.2.x", "", "1..2", "-1.2.3", "1.2.3 ", "1.2.3\n", "１.2.3"}) {
        EXPECT_THROW(ReleaseVersion(QString::fromUtf8(bad)), UpdateFailure) << bad;
    }
}

TEST_F(ReleaseManifest, ServiceResponses) {
    const QByteArray body = compactJsonBytes(signer.envelope(validRelease()));
    EXPECT_EQ(releaseFromResponse(200, body).build, 40);
    const auto codeOf = [](int status, const QByteArray& bytes) {
        try {
            releaseFromResponse(status, bytes);
        } catch (const UpdateFailure& failure) {
            return failure.code();
        }
        return QStringLiteral("accepted");
    };
    // The body is valid in both status cases, so the status alone decides. A 200 answer that is
    // not a JSON object counts as unreachable too, not as a bad manifest.
    EXPECT_EQ(codeOf(404, body), "unreachable");
    EXPECT_EQ(codeOf(302, body), "unreachable");
    EXPECT_EQ(codeOf(200, "<html>"), "unreachable");
    EXPECT_EQ(codeOf(200, "[]"), "unreachable");
    // JSON allows spaces at the end, so the padded body still parses and only its length matters:
    // 100001 bytes are refused, and after chop(1) the remaining 100000 are accepted.
    QByteArray padded = body;
    padded.append(QByteArray(100001 - body.size(), ' '));
    EXPECT_EQ(codeOf(200, padded), "invalid_manifest");
    padded.chop(1);
    EXPECT_EQ(codeOf(200, padded), "accepted");
}

TEST(UpdateKeys, BuiltInTableAndStrictBase64) {
    // Keys added by an earlier test would break the check for exactly one entry.
    resetUpdateKeysForTesting();
    const auto& table = updateKeyTable();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "desktop-2026");
    EXPECT_EQ(table.begin()->second, QString::fromUtf8(build::kUpdateKeyDesktop2026));
    EXPECT_EQ(updateKeyTableJson(), "{\"desktop-2026\":\"" + QByteArray(build::kUpdateKeyDesktop2026) + "\"}");

    EXPECT_EQ(decodeStandardBase64("aGVsbG8="), QByteArray("hello"));
    EXPECT_EQ(decodeStandardBase64(""), QByteArray());
    // A general decoder may let these pass. They lack padding, contain a newline or a space, use
    // the URL alphabet or have misplaced '=' signs. In "aGVsbG9=" the 9 stands for 61, binary
    // 111101, whose last two bits belong to no byte and must be zero; the 8 of the valid text is
    // 111100.
    for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGVs bG8=", "aGVsbG9=", "a-_b", "aGVsbG8==", "=aGV"}) {
        EXPECT_FALSE(decodeStandardBase64(bad).has_value()) << bad;
    }
}

}  // namespace
