// Subscription bodies into server profiles: any input either gives profiles or
// fails with FormatError, never anything else; and the stored form of what it
// accepts reads back to the very same profiles (the check made at every start),
// with nothing left out.
#include "app/profiles/profile_builder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static const QUrl url(QStringLiteral("https://sub.example/sub/d/list"));
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QList<ServerProfile> profiles;
    try {
        SubscriptionRead read = readSubscription(text, true, true, url);
        for (const SkippedServers& group : read.skipped)
            if (group.count < 1) __builtin_trap();
        profiles = std::move(read.profiles);
    } catch (const FormatError&) {
        return 0;
    }
    if (profiles.isEmpty()) __builtin_trap();
    Json stored = Json::array();
    for (const ServerProfile& p : profiles) stored.push_back(p.toStorage());
    Json doc = Json::object();
    doc["outbounds"] = std::move(stored);
    const SubscriptionRead reread = readSubscription(compactJsonText(doc), true, true, url);
    if (!reread.skipped.isEmpty()) __builtin_trap();
    const QList<ServerProfile>& again = reread.profiles;
    if (again.size() != profiles.size()) __builtin_trap();
    for (qsizetype i = 0; i < again.size(); ++i)
        if (again[i].id() != profiles[i].id() || !(again[i].access() == profiles[i].access())) __builtin_trap();
    return 0;
}
