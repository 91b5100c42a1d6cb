#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <array>
#include <initializer_list>
#include <string_view>

namespace quorvel {

// Lowercase hexadecimal SHA-256 (64 characters).
QString sha256Hex(QByteArrayView data);
// The raw SHA-256 digest, without an allocation.
std::array<char, 32> sha256(QByteArrayView data);

// Lowercase hexadecimal BLAKE2b-256 (64 characters) of the parts, each
// taken with its length so that no two lists of parts give the same input.
// Fast enough for megabytes; for checks of our own data, not for signatures.
QString digestHex(std::initializer_list<std::string_view> parts);

// Bytes from the operating system's cryptographically secure source.
QByteArray secureRandomBytes(int count);

// 16 secure random bytes as 32 lowercase hexadecimal digits.
QString randomHexId();

// True for exactly `length` characters of 0-9 and a-f.
bool isLowerHex(const QString& text, int length);

}  // namespace quorvel
