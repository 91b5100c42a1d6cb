#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <map>
#include <optional>
#include <string_view>

namespace quorvel {

// The key id of the production release signing key.
inline constexpr char kDesktopUpdateKeyId[] = "desktop-2026";

// Standard Base64 (alphabet A-Z a-z 0-9 + /, with padding). None unless the
// text is exactly the canonical encoding of some bytes: no white space, no
// URL-safe letters, no missing or extra padding.
std::optional<QByteArray> decodeStandardBase64(std::string_view text);

// The release signing keys: key id to 32-byte Ed25519 public key in standard
// Base64. The built-in table has the single entry "desktop-2026", whose value
// is a build setting; the application and the updater carry the same table.
const std::map<QString, QString>& updateKeyTable();

// The key table as the JSON text the updater decodes at each run:
// {"desktop-2026": "<public key>"} plus any key added for testing.
QByteArray updateKeyTableJson();

// Adds (or replaces) a key in this process's table. Only tests and test
// builds of the updater call this; the built-in entry is restored by
// resetUpdateKeysForTesting().
void addUpdateKeyForTesting(const QString& keyId, const QString& publicKeyBase64);
void resetUpdateKeysForTesting();

// Pure Ed25519 (RFC 8032: no pre-hashing, no context) over exactly the given
// bytes. False for a key that is not 32 bytes or a signature that is not 64.
bool ed25519Verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey);

}  // namespace quorvel
