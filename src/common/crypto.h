#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace quorvel {

// Lowercase hexadecimal SHA-256 (64 characters).
QString sha256Hex(QByteArrayView data);

// Bytes from the operating system's cryptographically secure source.
QByteArray secureRandomBytes(int count);

// 16 secure random bytes as 32 lowercase hexadecimal digits.
QString randomHexId();

// True for exactly `length` characters of 0-9 and a-f.
bool isLowerHex(const QString& text, int length);

}  // namespace quorvel
