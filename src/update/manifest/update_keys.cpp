/*
 * Holds the process-wide table of release public keys and the two steps a signature check is built
 * from: strict Base64 decoding and Ed25519 verification. The table starts as the built-in entry
 * and is shared by the accessor, the JSON export and the testing functions, so a key added for
 * testing appears in later exports and through references already handed out.
 */
#include "update/manifest/update_keys.h"

#include "common/json.h"
#include "quorvel/build_settings.h"

#include <sodium.h>

namespace quorvel {

namespace {

std::map<QString, QString> builtInKeys() {
    return {{QString::fromLatin1(kDesktopUpdateKeyId), QString::fromUtf8(build::kUpdateKeyDesktop2026)}};
}

std::map<QString, QString>& keyTable() {
    static std::map<QString, QString> table = builtInKeys();
    return table;
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<QByteArray> decodeStandardBase64(std::string_view text) {
    // Empty text passes every check and decodes to zero bytes, so the length of a key or signature
    // must be checked separately, as ed25519Verify does.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Letter(text[i])) return std::nullopt;
    }
    const QByteArray encoded(text.data(), qsizetype(text.size()));
    auto result = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    // Only the canonical form: unused low bits of the last letter must be zero.
    if (result.decoded.toBase64(QByteArray::Base64Encoding) != encoded) return std::nullopt;
    return std::move(result.decoded);
}

const std::map<QString, QString>& updateKeyTable() { return keyTable(); }

QByteArray updateKeyTableJson() {
    Json table = Json::object();
    for (const auto& [id, key] : keyTable()) table[toStd(id)] = toStd(key);
    return compactJsonBytes(table);
}

void addUpdateKeyForTesting(const QString& keyId, const QString& publicKeyBase64) { keyTable()[keyId] = publicKeyBase64; }

void resetUpdateKeysForTesting() { keyTable() = builtInKeys(); }

bool ed25519Verify(QByteArrayView message, QByteArrayView signature, QByteArrayView publicKey) {
    // sodium_init returns 1 when the library is already initialised, which counts as ready too.
    // The result is kept for the whole process, so after a failure no signature is ever accepted.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return false;
    // libsodium takes the signature and key as bare pointers without lengths, so a shorter buffer
    // would be read past its end.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

}  // namespace quorvel
