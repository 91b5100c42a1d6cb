// Fuzzes the desktop channel's decoding of calls and replies. Whatever the
// bytes, decoding either fails with FormatError or gives values that encode
// again and decode to the same values. Values are compared by their encoding:
// a NaN among them is a valid number that never equals itself.

#include "common/errors.h"
#include "desktop/method_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace quorvel;
using namespace quorvel::channel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "channel fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const QVariant value = decodeValue(bytes);
        const QByteArray encoded = encodeValue(value);
        expect(encodeValue(decodeValue(encoded)) == encoded, "value round trip");
    } catch (const FormatError&) {
    }
    try {
        const MethodCall call = decodeMethodCall(bytes);
        const MethodCall again = decodeMethodCall(encodeMethodCall(call));
        expect(again.method == call.method && encodeValue(again.argument) == encodeValue(call.argument), "call round trip");
    } catch (const FormatError&) {
    }
    try {
        const MethodReply reply = decodeReply(bytes);
        if (reply.kind == MethodReply::Kind::success) {
            const QByteArray encoded = encodeValue(reply.value);
            expect(encodeValue(decodeReply(encodeSuccess(reply.value)).value) == encoded, "reply round trip");
        }
    } catch (const FormatError&) {
    }
    return 0;
}
