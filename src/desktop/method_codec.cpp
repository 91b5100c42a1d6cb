/*
 * Translates between QVariant values and CBOR bytes, and wraps values in the small arrays that
 * stand for calls and replies. Going out, toCbor converts the value and write serialises it,
 * inside an envelope array for calls and replies; coming in, parseOne insists on one complete
 * item, the envelope's shape is checked, and fromCbor rebuilds the value. No state is kept between
 * calls. Refused values raise InvalidArgumentError when encoding, and bad bytes raise FormatError
 * when decoding.
 */
#include "desktop/method_codec.h"

#include "common/errors.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborValue>
#include <limits>

namespace quorvel::channel {

namespace {

QCborValue toCbor(const QVariant& value, int depth) {
    // The depth is the number of containers around the value. Starting from 0, a number inside 64
    // nested lists is at depth 64 and passes; inside 65 it is refused.
    if (depth > kMaxDepth) throw InvalidArgumentError(QStringLiteral("value"), QStringLiteral("nested too deeply"));
    if (!value.isValid()) return QCborValue(nullptr);
    switch (value.typeId()) {
    case QMetaType::Nullptr:
        return QCborValue(nullptr);
    case QMetaType::Bool:
        return QCborValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
        return QCborValue(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: {
        const qulonglong n = value.toULongLong();
        // CBOR integers are held here as qint64: 9223372036854775807 passes, while one more would
        // turn negative in the cast below.
        if (n > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
            throw InvalidArgumentError(QStringLiteral("value"), QStringLiteral("integer out of the 64-bit range"));
        }
        return QCborValue(static_cast<qint64>(n));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QCborValue(value.toDouble());
    case QMetaType::QString:
        return QCborValue(value.toString());
    case QMetaType::QStringList: {
        QCborArray list;
        // The element type is not recorded, so a QStringList comes back as a QVariantList of
        // strings.
        for (const QString& s : value.toStringList()) list.append(s);
        return list;
    }
    case QMetaType::QVariantList: {
        QCborArray list;
        for (const QVariant& item : value.toList()) list.append(toCbor(item, depth + 1));
        return list;
    }
    case QMetaType::QVariantMap: {
        QCborMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.cbegin(); it != source.cend(); ++it) map.insert(it.key(), toCbor(it.value(), depth + 1));
        return map;
    }
    case QMetaType::QVariantHash: {
        // Written in key order so that equal hashes give equal bytes.
        const QVariantHash hash = value.toHash();
        // QHash iterates in an unspecified order; QVariantMap sorts by key.
        QVariantMap ordered;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it) ordered.insert(it.key(), it.value());
        // Same depth, not depth + 1: the map replaces the hash at its level and adds no nesting.
        return toCbor(ordered, depth);
    }
    default:
        throw InvalidArgumentError(QStringLiteral("value"),
                                   QStringLiteral("type %1 cannot cross the channel").arg(QString::fromLatin1(value.typeName())));
    }
}

QVariant fromCbor(const QCborValue& value, int depth) {
    if (depth > kMaxDepth) throw FormatError(QStringLiteral("Channel value nested too deeply"));
    switch (value.type()) {
    case QCborValue::Null:
        return {};
    case QCborValue::False:
        return false;
    case QCborValue::True:
        return true;
    case QCborValue::Integer: {
        const qint64 n = value.toInteger();
        // The sender's integer type is lost: a qlonglong 5 returns as int 5, 2147483647 is still
        // an int, and 2147483648 becomes a qlonglong.
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
        return static_cast<qlonglong>(n);
    }
    case QCborValue::Double:
        return value.toDouble();
    case QCborValue::String:
        return value.toString();
    case QCborValue::Array: {
        QVariantList list;
        const QCborArray array = value.toArray();
        list.reserve(array.size());
        for (const QCborValue& item : array) list.append(fromCbor(item, depth + 1));
        return list;
    }
    case QCborValue::Map: {
        QVariantMap map;
        const QCborMap source = value.toMap();
        for (auto it = source.cbegin(); it != source.cend(); ++it) {
            // Checked before toString, which would turn any other key into an empty string and let
            // different keys collide.
            if (!it.key().isString()) throw FormatError(QStringLiteral("Channel map key is not a string"));
            const QString key = it.key().toString();
            // Without this, insert would overwrite and the last entry would silently win.
            if (map.contains(key)) throw FormatError(QStringLiteral("Channel map key repeated"));
            map.insert(key, fromCbor(it.value(), depth + 1));
        }
        return map;
    }
    default:
        // Byte strings, tagged items and CBOR "undefined" end here; only a real null maps to an
        // invalid QVariant.
        throw FormatError(QStringLiteral("Channel value of an unsupported kind"));
    }
}

// Exactly one well-formed CBOR item.
QCborValue parseOne(const QByteArray& bytes) {
    // Reading through a reader, not straight from the bytes, leaves an offset to compare: for the
    // two bytes 01 02 it stops at 1 of 2, and the message is refused for its trailing byte.
    QCborStreamReader reader(bytes);
    QCborValue value = QCborValue::fromCbor(reader);
    if (reader.lastError() != QCborError::NoError) throw FormatError(QStringLiteral("Malformed channel message"));
    if (reader.currentOffset() != bytes.size()) throw FormatError(QStringLiteral("Trailing bytes in channel message"));
    return value;
}

QByteArray write(const QCborValue& value) { return value.toCbor(); }

}  // namespace

QByteArray encodeValue(const QVariant& value) { return write(toCbor(value, 0)); }

QVariant decodeValue(const QByteArray& bytes) { return fromCbor(parseOne(bytes), 0); }

// A call is the array [method, argument].
QByteArray encodeMethodCall(const MethodCall& call) {
    QCborArray array;
    array.append(call.method);
    // Starts at 1 because the envelope array is itself a level; decodeMethodCall counts the same
    // way, so both directions share one limit.
    array.append(toCbor(call.argument, 1));
    return write(array);
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
    const QCborValue value = parseOne(bytes);
    const QCborArray array = value.toArray();
    // toArray gives an empty array for any other kind of value, so these tests can follow it; the
    // size is tested before the element is read.
    if (!value.isArray() || array.size() != 2 || !array.at(0).isString()) {
        throw FormatError(QStringLiteral("Malformed method call"));
    }
    return {array.at(0).toString(), fromCbor(array.at(1), 1)};
}

// A success is [0, value]; an error is [1, code, message, details].
QByteArray encodeSuccess(const QVariant& value) {
    QCborArray array;
    array.append(0);
    array.append(toCbor(value, 1));
    return write(array);
}

QByteArray encodeError(const QString& code, const QString& message, const QVariant& details) {
    QCborArray array;
    array.append(1);
    array.append(code);
    array.append(message);
    // Omitted details are an invalid QVariant, written as null, so the array has four elements
    // either way.
    array.append(toCbor(details, 1));
    return write(array);
}

// Cannot be mistaken for another reply, since any encoded array takes at least one byte.
QByteArray encodeNotImplemented() { return {}; }

MethodReply decodeReply(const QByteArray& bytes) {
    MethodReply reply;
    // Must come before parseOne, which needs an item to read; the reply's default kind is already
    // notImplemented.
    if (bytes.isEmpty()) return reply;
    const QCborValue value = parseOne(bytes);
    const QCborArray array = value.toArray();
    if (!value.isArray() || array.isEmpty() || !array.at(0).isInteger()) throw FormatError(QStringLiteral("Malformed method reply"));
    const qint64 tag = array.at(0).toInteger();
    // Each tag is tied to an exact length: [0, 7] is a success holding int 7, while [0] falls
    // through to the final throw. Adding a field means changing encoder and decoder together.
    if (tag == 0 && array.size() == 2) {
        reply.kind = MethodReply::Kind::success;
        reply.value = fromCbor(array.at(1), 1);
        return reply;
    }
    // A null message is accepted and becomes an empty string, but the code has to be a string.
    if (tag == 1 && array.size() == 4 && array.at(1).isString() && (array.at(2).isString() || array.at(2).isNull())) {
        reply.kind = MethodReply::Kind::error;
        reply.code = array.at(1).toString();
        reply.message = array.at(2).toString();
        reply.details = fromCbor(array.at(3), 1);
        return reply;
    }
    throw FormatError(QStringLiteral("Malformed method reply"));
}

}  // namespace quorvel::channel
