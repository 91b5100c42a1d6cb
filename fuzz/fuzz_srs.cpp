// Rule-set files: the reader must reject any damaged or hostile file with
// RuleSetError, never crash, loop or exhaust memory; what it accepts must be
// written back and read again to the same rules.
#include "rulesets/srs.h"

#include <cstddef>
#include <cstdint>

namespace {

// The rules as they must come back from the writer: without the items the
// reader skips (AdGuard rules, interface addresses), which are never
// written, and with every empty list of numbers emptied alike (Qt 6.4
// compares an empty list that has storage with one that has none by
// memcmp from a null pointer, which is undefined behaviour).
void comparable(std::vector<quorvel::srs::Rule>& rules) {
    for (quorvel::srs::Rule& rule : rules) {
        rule.skippedItems.clear();
        for (QList<std::uint16_t>* list : {&rule.queryType, &rule.sourcePort, &rule.port})
            if (list->isEmpty()) *list = {};
        if (rule.networkType.isEmpty()) rule.networkType = {};
        rule.skippedItems = {};
        comparable(rule.rules);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::srs;
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const std::vector<Rule> rules = decodeBody(input);
        try {
            std::vector<Rule> again = decodeBody(encodeBody(rules, kMaxReadVersion));
            std::vector<Rule> written = rules;
            comparable(written);
            comparable(again);
            if (again != written) __builtin_trap();
        } catch (const RuleSetError&) {
            // Rules the writer refuses (an empty default rule) are fine to read.
        }
    } catch (const RuleSetError&) {
    }
    try {
        (void)readRuleSet(input);
    } catch (const RuleSetError&) {
    }
    return 0;
}
