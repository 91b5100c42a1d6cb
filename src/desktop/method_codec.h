#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// The binary form of calls and replies on a method channel. Values are null,
// booleans, integers, doubles, UTF-8 strings, lists and string-keyed maps,
// written as CBOR; every value that crosses the channel is encoded on one
// side and decoded into a fresh copy on the other.
namespace quorvel::channel {

// Nesting deeper than this is refused in both directions.
inline constexpr int kMaxDepth = 64;

// Throws InvalidArgumentError ("value") for a type the channel cannot carry
// (byte arrays, objects, unsigned numbers above the 64-bit signed range ...).
QByteArray encodeValue(const QVariant& value);
// Throws FormatError for bytes that are not exactly one well-formed value.
// Integers that fit 32 bits come back as int, others as qlonglong; doubles
// stay doubles; null comes back as an invalid QVariant.
QVariant decodeValue(const QByteArray& bytes);

struct MethodCall {
    QString method;
    QVariant argument;
};

QByteArray encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const QByteArray& bytes);

struct MethodReply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    QVariant value;    // success
    QString code;      // error
    QString message;   // error
    QVariant details;  // error, optional
};

QByteArray encodeSuccess(const QVariant& value);
QByteArray encodeError(const QString& code, const QString& message, const QVariant& details = {});
// "Not implemented" is the empty reply.
QByteArray encodeNotImplemented();
MethodReply decodeReply(const QByteArray& bytes);

}  // namespace quorvel::channel
