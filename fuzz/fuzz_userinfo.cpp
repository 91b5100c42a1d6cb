// Fuzzes the reader of the "subscription-userinfo" header of a subscription
// answer. It never raises; every figure it gives is a number that fits, the
// used traffic fits too, an end date is one a time stamp can hold, and the
// figures written back as a plain header read back the same.

#include "app/models/subscription_usage.h"

#include <QByteArray>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

using namespace quorvel;

namespace {
void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "userinfo fuzz: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray header(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const SubscriptionUsage usage = parseSubscriptionUserinfo(header);
    for (const auto& figure : {usage.upload, usage.download, usage.total}) expect(!figure || *figure >= 0, "negative figure");
    if (usage.upload && usage.download)
        expect(*usage.upload <= std::numeric_limits<qint64>::max() - *usage.download, "used does not fit");
    if (usage.expire) expect(*usage.expire > 0 && *usage.expire <= 8640000000000LL, "end out of range");
    (void)trafficNearlyUsed(usage);
    (void)trafficOver(usage);

    QByteArrayList parts;
    if (usage.upload) parts << "upload=" + QByteArray::number(*usage.upload);
    if (usage.download) parts << "download=" + QByteArray::number(*usage.download);
    if (usage.total) parts << "total=" + QByteArray::number(*usage.total);
    if (usage.expire) parts << "expire=" + QByteArray::number(*usage.expire);
    expect(parseSubscriptionUserinfo(parts.join("; ")) == usage, "written figures read back differently");
    return 0;
}
