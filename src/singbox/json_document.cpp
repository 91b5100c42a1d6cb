#include "singbox/json_document.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel {

namespace {

// Builds the document from the reader's events. The ordered object map looks
// keys up linearly, so large objects get a hash index of their own while they
// are open.
class DocumentBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit DocumentBuilder(int maxDepth) : maxDepth_(maxDepth) {}

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
    bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json take() { return std::move(root_); }

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;  // filled once the object is large
    };
    static constexpr std::size_t kIndexFrom = 64;

    bool open(Json&& container) {
        if (int(stack_.size()) >= maxDepth_) return false;
        Json* slot = put(std::move(container));
        if (!slot) return false;
        stack_.push_back(Open{slot, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json* put(Json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Open& top = stack_.back();
        if (top.value->is_array()) {
            auto& array = top.value->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& object = top.value->get_ref<Json::object_t&>();
        if (object.size() < kIndexFrom) {
            for (auto& entry : object) {
                if (entry.first == key_) {
                    entry.second = std::move(value);
                    return &entry.second;
                }
            }
        } else {
            if (top.index.empty()) {
                for (std::size_t i = 0; i < object.size(); ++i) top.index.emplace((object.begin() + i)->first, i);
            }
            const auto found = top.index.find(key_);
            if (found != top.index.end()) {
                Json& slot = (object.begin() + found->second)->second;
                slot = std::move(value);
                return &slot;
            }
            top.index.emplace(key_, object.size());
        }
        // The ordered map is a vector of pairs; appending keeps key order.
        object.emplace_back(std::move(key_), std::move(value));
        return &object.back().second;
    }

    int maxDepth_;
    Json root_;
    std::vector<Open> stack_;
    std::string key_;
};

}  // namespace

std::optional<Json> readJsonDocument(std::string_view text, int maxDepth) {
    // The parser stops at a NUL byte as at the end of input; no JSON text
    // holds one, so what follows it must not be silently dropped.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    DocumentBuilder builder(maxDepth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::nullopt;
    return builder.take();
}

}  // namespace quorvel
