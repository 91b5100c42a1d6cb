// The root helper's input: frames of any bytes, cut anywhere, and whatever
// documents they carry. Invariants: once its stream broke the reader gives
// no message from what came after; a document the allow-list accepts names no file but the
// rule sets it was given, declares its control API on 127.0.0.1, and every
// member it uses is one the table allows.
#include "runtime/helper/document_policy.h"
#include "runtime/helper/helper_wire.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvel::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the stream is cut.
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    FrameReader reader(1 << 20);
    const std::set<std::string> allowed = allowedPaths();
    bool broke = false;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // Frames whole before a broken one still count; nothing after it.
        const bool whole = reader.feed(bytes.substr(at, piece));
        if (broke && reader.next()) std::abort();
        broke = broke || !whole;
        while (auto message = reader.next()) {
            if (!message->is_object()) std::abort();
            const auto document = message->find("document");
            if (document == message->end()) continue;
            DocumentPolicy policy;
            policy.ruleSetFiles = {"geoip-ru.srs", "local-sites.srs"};
            policy.allowLocalInbound = (data[0] & 1) != 0;
            if (refusal(*document, policy)) continue;
            const auto port = controlApiPort(*document);
            if (!port || *port < 1 || *port > 65535) std::abort();
            for (const std::string& path : usedPaths(*document))
                if (!allowed.contains(path)) std::abort();
            const auto route = document->find("route");
            if (route != document->end() && route->contains("rule_set"))
                for (const auto& set : (*route)["rule_set"])
                    if (!policy.ruleSetFiles.contains(set.value("path", std::string()))) std::abort();
        }
    }
    return 0;
}
