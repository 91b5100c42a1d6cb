/*
 * Wraps hashing, keyless digests and random bytes for the rest of the program. sha256Hex goes
 * through Qt alone; the other digests and the random source call libsodium and first pass
 * requireSodium, which throws std::runtime_error when the library cannot start. randomHexId builds
 * on secureRandomBytes, and isLowerHex checks text of the form these functions give out.
 */
#include "common/crypto.h"

#include <QCryptographicHash>
#include <sodium.h>
#include <stdexcept>

namespace quorvel {

namespace {
// libsodium is initialised once, on first use.
void requireSodium(const char* failure) {
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure, hence >=
    // 0. The static keeps the result, so after one failure later calls throw as well, each with
    // its own caller's text.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error(failure);
}
}  // namespace

QString sha256Hex(QByteArrayView data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

std::array<char, 32> sha256(QByteArrayView data) {
    requireSodium("digest unavailable");
    std::array<char, 32> out{};
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<unsigned long long>(data.size()));
    return out;
}

QString digestHex(std::initializer_list<std::string_view> parts) {
    requireSodium("digest unavailable");
    crypto_generichash_state state;
    unsigned char out[32];
    crypto_generichash_init(&state, nullptr, 0, sizeof out);
    for (std::string_view part : parts) {
        unsigned char length[8];
        // The length goes in as eight bytes, lowest first, whatever the machine's byte order: 258
        // becomes 02 01 and six zeros. Without it {"ab", "c"} and {"a", "bc"} would feed the same
        // bytes and share a digest.
        quint64 n = part.size();
        for (unsigned char& byte : length) {
            byte = static_cast<unsigned char>(n & 0xff);
            n >>= 8;
        }
        crypto_generichash_update(&state, length, sizeof length);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    crypto_generichash_final(&state, out, sizeof out);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), sizeof out).toHex());
}

QByteArray secureRandomBytes(int count) {
    requireSodium("secure random source unavailable");
    // The bytes can start uninitialised because randombytes_buf overwrites all count of them.
    QByteArray out(count, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(count));
    return out;
}

QString randomHexId() { return QString::fromLatin1(secureRandomBytes(16).toHex()); }

bool isLowerHex(const QString& text, int length) {
    if (text.size() != length) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Plain range checks on the UTF-16 unit refuse capitals and digits of other scripts, which
        // QChar::isDigit would let through.
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

}  // namespace quorvel
