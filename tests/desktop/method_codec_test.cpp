// The channel codec: every kind of value survives encoding and decoding as a
// fresh copy, integer widths and doubles keep their kinds, and malformed
// bytes are refused instead of being half-read.

#include "common/errors.h"
#include "desktop/method_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QPoint>
#include <gtest/gtest.h>
#include <limits>

namespace quorvel::channel {
namespace {

// Equality of the whole maps is not enough here: QVariant compares numbers of different types by
// value, so an int 2 would equal the double 2.0. The separate typeId checks catch a number that
// changed kind on the way.
TEST(MethodCodec, ValuesRoundTripWithTheirKinds) {
    const QVariantMap nested{
        {QStringLiteral("null"), QVariant()},
        {QStringLiteral("yes"), true},
        {QStringLiteral("no"), false},
        {QStringLiteral("int"), -7},
        {QStringLiteral("big"), qlonglong(5'000'000'000LL)},
        {QStringLiteral("min64"), qlonglong(std::numeric_limits<qint64>::min())},
        {QStringLiteral("double"), 2.0},
        {QStringLiteral("fraction"), -0.125},
        {QStringLiteral("text"), QStringLiteral("Сервер · 🚀 ↓")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("list"), QVariantList{1, 2.5, QStringLiteral("x"), QVariantList{}, QVariantMap{}}},
    };
    const QVariant decoded = decodeValue(encodeValue(nested));
    ASSERT_EQ(decoded.typeId(), QMetaType::QVariantMap);
    const QVariantMap map = decoded.toMap();
    EXPECT_EQ(map, nested);
    // value() also returns an invalid QVariant for a key that is absent, so this line shows only
    // that null decodes to an invalid value. That the key itself survived follows from the map
    // comparison above.
    EXPECT_FALSE(map.value(QStringLiteral("null")).isValid());
    EXPECT_EQ(map.value(QStringLiteral("int")).typeId(), QMetaType::Int);
    // 5,000,000,000 is above the int maximum of 2,147,483,647, so it has to come back as a 64-bit
    // integer, while -7 comes back as an int.
    EXPECT_EQ(map.value(QStringLiteral("big")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(map.value(QStringLiteral("min64")).toLongLong(), std::numeric_limits<qint64>::min());
    // A whole-numbered double stays a double (traffic histories are doubles).
    EXPECT_EQ(map.value(QStringLiteral("double")).typeId(), QMetaType::Double);
    EXPECT_EQ(map.value(QStringLiteral("text")).toString(), QStringLiteral("Сервер · 🚀 ↓"));
}

// These types do not come back as they went in. A QStringList returns as a plain list, an unsigned
// 3 as an int, a float as a double, a hash as a map and nullptr as an invalid QVariant. 1.5 is
// exact in binary, so widening it loses nothing.
TEST(MethodCodec, OtherQtTypesMapOntoTheChannelKinds) {
    EXPECT_EQ(decodeValue(encodeValue(QStringList{QStringLiteral("a"), QStringLiteral("b")})),
              QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(decodeValue(encodeValue(QVariant(3u))).typeId(), QMetaType::Int);
    EXPECT_EQ(decodeValue(encodeValue(QVariant(1.5f))), QVariant(1.5));
    EXPECT_EQ(decodeValue(encodeValue(QVariantHash{{QStringLiteral("k"), 1}})), QVariant(QVariantMap{{QStringLiteral("k"), 1}}));
    EXPECT_FALSE(decodeValue(encodeValue(QVariant::fromValue(nullptr))).isValid());
}

TEST(MethodCodec, RefusesValuesTheChannelCannotCarry) {
    EXPECT_THROW(encodeValue(QByteArray("raw")), InvalidArgumentError);
    // The largest unsigned 64-bit value, 18446744073709551615, does not fit a signed 64-bit
    // integer and is refused, not wrapped or rounded.
    EXPECT_THROW(encodeValue(QVariant::fromValue(std::numeric_limits<qulonglong>::max())), InvalidArgumentError);
    // The point sits inside a list, so the encoder has to check elements as well as the outermost
    // value.
    EXPECT_THROW(encodeValue(QVariantList{QVariant::fromValue(QPoint(1, 2))}), InvalidArgumentError);
    QVariant deep = 1;
    // The innermost 1 ends up under kMaxDepth + 2 lists, which is over the limit whether or not
    // the scalar counts as a level.
    for (int i = 0; i < kMaxDepth + 2; ++i) deep = QVariantList{deep};
    EXPECT_THROW(encodeValue(deep), InvalidArgumentError);
}

TEST(MethodCodec, RefusesMalformedBytes) {
    // Losing its last byte leaves this list unfinished. The extra 0x01 is a complete CBOR integer
    // by itself, so only a check that the input is used up can refuse it.
    const QByteArray good = encodeValue(QVariantList{1, 2});
    const struct {
        const char* why;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"cut short", good.left(good.size() - 1)},
        {"trailing bytes", good + QByteArray(1, '\x01')},
        {"byte string", QCborValue(QByteArray("x")).toCbor()},
        {"integer key", QCborValue(QCborMap{{1, 2}}).toCbor()},
        {"tagged value", QCborValue(QCborKnownTags::DateTimeString, QStringLiteral("2020-01-01T00:00:00Z")).toCbor()},
        {"undefined", QCborValue(QCborSimpleType::Undefined).toCbor()},
    };
    for (const auto& c : cases) EXPECT_THROW(decodeValue(c.bytes), FormatError) << c.why;

    // Built with Qt's own CBOR classes because encodeValue refuses such depth itself. The decoder
    // must apply the limit on its own to bytes that never went through the encoder.
    QCborValue deep(1);
    for (int i = 0; i < kMaxDepth + 2; ++i) deep = QCborArray{deep};
    EXPECT_THROW(decodeValue(deep.toCbor()), FormatError);
}

TEST(MethodCodec, CallsAndRepliesRoundTrip) {
    const QVariantMap argument{{QStringLiteral("startup"), true}, {QStringLiteral("history"), QVariantList{0.0, 1.5}}};
    const MethodCall call = decodeMethodCall(encodeMethodCall({QStringLiteral("configure"), argument}));
    EXPECT_EQ(call.method, QStringLiteral("configure"));
    EXPECT_EQ(call.argument, QVariant(argument));
    EXPECT_FALSE(decodeMethodCall(encodeMethodCall({QStringLiteral("show"), {}})).argument.isValid());

    const MethodReply success = decodeReply(encodeSuccess(argument));
    EXPECT_EQ(success.kind, MethodReply::Kind::success);
    EXPECT_EQ(success.value, QVariant(argument));

    const MethodReply error = decodeReply(encodeError(QStringLiteral("startup"), QStringLiteral("Не удалось"), QVariantList{1}));
    EXPECT_EQ(error.kind, MethodReply::Kind::error);
    EXPECT_EQ(error.code, QStringLiteral("startup"));
    EXPECT_EQ(error.message, QStringLiteral("Не удалось"));
    EXPECT_EQ(error.details, QVariant(QVariantList{1}));

    EXPECT_EQ(decodeReply(encodeNotImplemented()).kind, MethodReply::Kind::notImplemented);

    // All four inputs are well-formed channel values, so the refusal has to come from checking the
    // shape of the call or reply: a call without a string, a call of one element, a reply starting
    // with 7, and a four-element reply holding only integers.
    EXPECT_THROW(decodeMethodCall(encodeValue(QVariantList{1, 2})), FormatError);
    EXPECT_THROW(decodeMethodCall(encodeValue(QVariantList{QStringLiteral("m")})), FormatError);
    EXPECT_THROW(decodeReply(encodeValue(QVariantList{7, 1})), FormatError);
    EXPECT_THROW(decodeReply(encodeValue(QVariantList{1, 2, 3, 4})), FormatError);
}

}  // namespace
}  // namespace quorvel::channel
