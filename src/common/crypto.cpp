#include "common/crypto.h"

#include <QCryptographicHash>
#include <sodium.h>
#include <stdexcept>

namespace quorvel {

QString sha256Hex(QByteArrayView data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray secureRandomBytes(int count) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("secure random source unavailable");
    QByteArray out(count, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(count));
    return out;
}

QString randomHexId() { return QString::fromLatin1(secureRandomBytes(16).toHex()); }

bool isLowerHex(const QString& text, int length) {
    if (text.size() != length) return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}

}  // namespace quorvel
