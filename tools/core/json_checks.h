#pragma once

// Building blocks for checking a configuration document the way the core's
// strict decoder does: every object has a fixed set of keys, unknown keys are
// fatal and reported with their JSON path ("route.rules[0].foo"), values must
// have the declared type. Each check also returns the value in normal form
// (canonical key names, single values of list fields turned into lists, null
// fields left out), which the run mode then reads.

#include "common/json.h"

#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::standin {

// The first problem found; `message` is what follows "FATAL[0000] " on
// standard error, `warning` an optional "ERROR[0000] " line printed before it.
struct CheckProblem {
    QString message;
    QString warning;
};

// Thrown for a decode error (the decoder stops at the first one).
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

struct Walker;
using Validator = std::function<Json(Walker&, const Json&, const std::string& path)>;
struct Field {
    std::string name;
    Validator check;
};
using Fields = std::vector<Field>;

std::string childPath(const std::string& path, const std::string& key);
std::string indexPath(const std::string& path, size_t index);
[[noreturn]] void decodeFail(const std::string& path, const std::string& message);
[[noreturn]] void typeFail(const std::string& path, const Json& value, const char* goType);

// JSON kind names as the decoder words them: string, number, bool, array, object, null.
std::string kindName(const Json& value);

// Keys match exactly first, then ignoring ASCII case (like the core's decoder).
bool equalsFold(const std::string& a, const std::string& b);

// A value that typed objects silently drop when its key is unknown: {}, [] or
// an array holding only such values.
bool isEmptyish(const Json& value);

// Decodes an object against its fields. In a typed object (inbounds,
// outbounds, endpoints, DNS servers, rules, rule sets) unknown keys with an
// empty value are dropped instead of being fatal.
Json decodeObject(Walker& walker, const Json& value, const std::string& path, const Fields& fields, bool typed);

// Value checks.
Validator anyString();
Validator boolean();
Validator integer(long long min, long long max, const char* goType);
Validator uint8Value();
Validator uint16Value();
Validator uint32Value();
Validator int32Value();
Validator int64Value();
Validator duration();
Validator listable(Validator element);
Validator stringList();
Validator uint16List();
Validator prefixList();      // "10.0.0.1/30": the prefix length is required
Validator ipOrPrefixList();  // "1.2.3.4" or "1.2.3.0/24"
Validator ipLiteral();
Validator prefixOrIp();
Validator oneOf(std::vector<std::string> allowed, std::string what);
Validator object(Fields fields);
Validator stringMap(Validator value);
Validator anything();
// A key that the core no longer accepts: any value is fatal with this message.
Validator removed(std::string message);

// Text parsers shared with the run mode.
std::optional<long long> parseDurationMs(const std::string& text);
bool isIpLiteral(const std::string& text);
bool isPrefix(const std::string& text);

}  // namespace quorvel::standin
