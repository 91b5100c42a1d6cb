// Subscription bodies into server profiles: any input either gives profiles or
// fails with FormatError, never anything else; and the stored form of what it
// accepts reads back to the very same profiles (the check made at every start).
#include "app/profiles/profile_builder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    static const QUrl url(QStringLiteral("https://sub.example/sub/d/list"));
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QList<ServerProfile> profiles;
    try {
        profiles = parseSubscription(text, true, true, url);
    } catch (const FormatError&) {
        return 0;
    }
    if (profiles.isEmpty()) __builtin_trap();
    Json stored = Json::array();
    for (const ServerProfile& p : profiles) stored.push_back(p.toStorage());
    Json doc = Json::object();
    doc["outbounds"] = std::move(stored);
    const QList<ServerProfile> again = parseSubscription(compactJsonText(doc), true, true, url);
    if (again.size() != profiles.size()) __builtin_trap();
    for (qsizetype i = 0; i < again.size(); ++i)
        if (again[i].id() != profiles[i].id() || !(again[i].access() == profiles[i].access())) __builtin_trap();
    return 0;
}
