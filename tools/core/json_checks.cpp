/*
 * Checks parsed JSON against allowed fields and value shapes and rebuilds it in normal form. The
 * functions returning a Validator are building blocks: the callable takes a value and its path,
 * and returns the accepted value or throws a DecodeError. object(), listable() and stringMap()
 * nest other validators, and decodeObject() runs them field by field. The path grows on the way
 * down, so a message names the place, as in "inbounds[0].listen_port: json: cannot unmarshal
 * number 70000 into Go value of type uint16".
 */
#include "core/json_checks.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <charconv>
#include <cmath>
#include <limits>

namespace quorvel::standin {

// An empty path stands for the document root, so a top-level key gets no leading dot.
std::string childPath(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

std::string indexPath(const std::string& path, size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Always throws. The validators rely on this and go on after a failed check as if the value were
// right.
void decodeFail(const std::string& path, const std::string& message) {
    throw DecodeError(path.empty() ? message : path + ": " + message);
}

std::string kindName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
    }
}

// Numbers are quoted with their value, other kinds by name alone: "number 300", but just "string".
void typeFail(const std::string& path, const Json& value, const char* goType) {
    std::string kind = kindName(value);
    if (value.is_number()) kind += " " + value.dump();
    decodeFail(path, "json: cannot unmarshal " + kind + " into Go value of type " + goType);
}

bool equalsFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// True for {}, [] and arrays of nothing but such values, like [{}, []]. Null, "" and {"a": {}} do
// not count.
bool isEmptyish(const Json& value) {
    if (value.is_object()) return value.empty();
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!isEmptyish(element)) return false;
    return true;
}

// Rebuilds the object from known fields under their declared names, so "Listen_Port" comes out as
// "listen_port". Null stands for an empty object, and a known field set to null is dropped as if
// absent. With typed set, unknown fields are ignored when their value is empty in the sense of
// isEmptyish().
Json decodeObject(Walker& walker, const Json& value, const std::string& path, const Fields& fields, bool typed) {
    if (value.is_null()) return Json::object();
    if (!value.is_object()) typeFail(path, value, "object");
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const Field* match = nullptr;
        for (const Field& f : fields)
            if (f.name == key) match = &f;
        // The exact name goes first; a name differing only in case counts only when there is no
        // exact one.
        if (!match)
            for (const Field& f : fields)
                if (equalsFold(f.name, key)) match = &f;
        const std::string here = childPath(path, key);
        // Comes before the null test below, so an unknown field is refused even when it holds
        // null.
        if (!match) {
            if (typed && isEmptyish(it.value())) continue;
            decodeFail(here, "json: unknown field \"" + key + "\"");
        }
        if (it.value().is_null()) continue;
        Json checked = match->check(walker, it.value(), here);
        // A validator can drop its field by returning null. Two spellings of one field write to
        // the same key, and the one visited last stays.
        if (!checked.is_null()) out[match->name] = std::move(checked);
    }
    return out;
}

Validator anyString() {
    return [](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        return v;
    };
}

Validator boolean() {
    return [](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_boolean()) typeFail(path, v, "bool");
        return v;
    };
}

// Takes integers only: 1.0 is refused although its value is whole. goType does nothing but word
// the message.
Validator integer(long long min, long long max, const char* goType) {
    return [=](Walker&, const Json& v, const std::string& path) -> Json {
        // Must come before the signed branch, as is_number_integer() is also true for unsigned
        // values. Read as long long, 9223372036854775808 would turn negative and pass for an
        // int64.
        if (v.is_number_unsigned()) {
            const auto n = v.get<unsigned long long>();
            if (n > static_cast<unsigned long long>(max)) typeFail(path, v, goType);
            return v;
        }
        if (v.is_number_integer()) {
            const auto n = v.get<long long>();
            if (n < min || n > max) typeFail(path, v, goType);
            return v;
        }
        typeFail(path, v, goType);
    };
}

Validator uint8Value() { return integer(0, 255, "uint8"); }
Validator uint16Value() { return integer(0, 65535, "uint16"); }
Validator uint32Value() { return integer(0, 4294967295LL, "uint32"); }
Validator int32Value() { return integer(-2147483648LL, 2147483647LL, "int32"); }
Validator int64Value() { return integer(std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), "int64"); }

// Returns whole milliseconds, or nothing when the text is malformed. "1h30m" adds 3600e9 and
// 1800e9 ns and gives 5400000; "-1.5s" gives -1500. Empty text, a lone sign and a number without a
// unit, such as "5", are malformed.
std::optional<long long> parseDurationMs(const std::string& text) {
    // Go duration syntax plus "d" for days: [-+]?([0-9]*(\.[0-9]*)?unit)+, or "0".
    if (text == "0") return 0;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    double totalNs = 0;
    while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        bool digits = i > start;
        if (i < text.size() && text[i] == '.') {
            ++i;
            const size_t frac = i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
            digits = digits || i > frac;
        }
        if (!digits) return std::nullopt;
        double number = 0;
        const char* first = text.data() + start;
        const char* last = text.data() + i;
        if (*first == '.') {
            // ".5s": from_chars needs a digit before the point.
            const std::string padded = "0" + text.substr(start, i - start);
            std::from_chars(padded.data(), padded.data() + padded.size(), number);
        } else {
            std::from_chars(first, last, number);
        }
        // The unit runs up to the next digit or point and must match as a whole, so "1h-5m" fails
        // on the unit "h-".
        const size_t unitStart = i;
        while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
        const std::string unit = text.substr(unitStart, i - unitStart);
        double scale = 0;
        // Unicode has two look-alike code points for the micro prefix; both are accepted in UTF-8
        // besides plain "us".
        if (unit == "ns") scale = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
        else if (unit == "ms") scale = 1e6;
        else if (unit == "s") scale = 1e9;
        else if (unit == "m") scale = 60e9;
        else if (unit == "h") scale = 3600e9;
        else if (unit == "d") scale = 86400e9;
        else return std::nullopt;
        totalNs += number * scale;
    }
    // Rounds once, on the sum: "500us" becomes 1 and "400us" becomes 0, so a result of 0 does not
    // prove a zero duration.
    const long long ms = static_cast<long long>(std::llround(totalNs / 1e6));
    return negative ? -ms : ms;
}

// Parses only to check; the text itself is kept. Empty text is accepted here, though
// parseDurationMs() refuses it.
Validator duration() {
    return [](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const std::string text = v.get<std::string>();
        if (!text.empty() && !parseDurationMs(text)) decodeFail(path, "time: invalid duration \"" + text + "\"");
        return v;
    };
}

// A single value and a list both come out as an array: "a" becomes ["a"]. Only a real list puts an
// index into the error path. Null inside a list goes to the element check and is not skipped as
// decodeObject() does with fields.
Validator listable(Validator element) {
    return [element](Walker& w, const Json& v, const std::string& path) -> Json {
        Json out = Json::array();
        if (v.is_array()) {
            for (size_t i = 0; i < v.size(); ++i) out.push_back(element(w, v[i], indexPath(path, i)));
        } else {
            out.push_back(element(w, v, path));
        }
        return out;
    };
}

Validator stringList() { return listable(anyString()); }
Validator uint16List() { return listable(uint16Value()); }

bool isIpLiteral(const std::string& text) {
    static const QRegularExpression v4(QStringLiteral(
        "^(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)(\\.(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)){3}$"));
    const QString q = QString::fromStdString(text);
    if (v4.match(q).hasMatch()) return true;
    // Zone suffixes and brackets are turned away before QHostAddress sees the text: "fe80::1%eth0"
    // and "[::1]" fail.
    if (!q.contains(QLatin1Char(':')) || q.contains(QLatin1Char('%')) || q.contains(QLatin1Char('['))) return false;
    QHostAddress address;
    return address.setAddress(q) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool isPrefix(const std::string& text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string address = text.substr(0, slash);
    const std::string bits = text.substr(slash + 1);
    // The limit of three characters, with the digit test below, keeps std::stoi from throwing.
    if (!isIpLiteral(address) || bits.empty() || bits.size() > 3) return false;
    for (char c : bits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (bits.size() > 1 && bits[0] == '0') return false;
    const int n = std::stoi(bits);
    return n <= (address.find(':') != std::string::npos ? 128 : 32);
}

// Lets empty text through, which prefixOrIp() refuses.
Validator ipLiteral() {
    return [](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const std::string text = v.get<std::string>();
        if (!text.empty() && !isIpLiteral(text)) decodeFail(path, "ParseAddr(\"" + text + "\"): unable to parse IP");
        return v;
    };
}

Validator prefixOrIp() {
    return [](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const std::string text = v.get<std::string>();
        if (!isIpLiteral(text) && !isPrefix(text)) decodeFail(path, "netip.ParsePrefix(\"" + text + "\"): bad prefix");
        return v;
    };
}

// Refuses a bare address with a message of its own; ipOrPrefixList() is the variant that takes
// both forms.
Validator prefixList() {
    return listable([](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const std::string text = v.get<std::string>();
        if (!isPrefix(text)) {
            if (text.find('/') == std::string::npos)
                decodeFail(path, "netip.ParsePrefix(\"" + text + "\"): no '/'");
            decodeFail(path, "netip.ParsePrefix(\"" + text + "\"): bad prefix");
        }
        return v;
    });
}

Validator ipOrPrefixList() { return listable(prefixOrIp()); }

// The comparison is exact, including case, unlike the field names in decodeObject().
Validator oneOf(std::vector<std::string> allowed, std::string what) {
    return [allowed = std::move(allowed), what = std::move(what)](Walker&, const Json& v, const std::string& path) -> Json {
        if (!v.is_string()) typeFail(path, v, "string");
        const std::string text = v.get<std::string>();
        for (const auto& a : allowed)
            if (a == text) return v;
        decodeFail(path, "unknown " + what + ": " + text);
    };
}

// Passes typed as false, so an unknown field is an error even when its value is empty.
Validator object(Fields fields) {
    return [fields = std::move(fields)](Walker& w, const Json& v, const std::string& path) -> Json {
        return decodeObject(w, v, path, fields, false);
    };
}

// Keys are free and only the values are checked. Unlike in decodeObject(), null is handed to the
// validator, and a null result stays in the map.
Validator stringMap(Validator value) {
    return [value](Walker& w, const Json& v, const std::string& path) -> Json {
        if (!v.is_object()) typeFail(path, v, "map[string]any");
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = value(w, it.value(), childPath(path, it.key()));
        return out;
    };
}

Validator anything() {
    return [](Walker&, const Json& v, const std::string&) -> Json { return v; };
}

// Keeps a field name known just to refuse it with its own message instead of "unknown field".
// decodeObject() skips null before calling the check, so such a field set to null passes.
Validator removed(std::string message) {
    return [message = std::move(message)](Walker&, const Json&, const std::string& path) -> Json {
        decodeFail(path, message);
    };
}

}  // namespace quorvel::standin
