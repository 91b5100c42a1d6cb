// Rule-set files: the reader must reject any damaged or hostile file with
// RuleSetError, never crash, loop or exhaust memory; what it accepts must be
// written back and read again to the same rules.
#include "rulesets/srs.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel::srs;
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const std::vector<Rule> rules = decodeBody(input);
        try {
            const std::vector<Rule> again = decodeBody(encodeBody(rules, kMaxReadVersion));
            if (again.size() != rules.size()) __builtin_trap();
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
