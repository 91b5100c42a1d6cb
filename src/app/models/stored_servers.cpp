/*
 * Reads a preferences document in one streaming pass of nlohmann's SAX parser, noting where the
 * "servers" list and its records lie instead of building a tree for them. An iterator reports how
 * far the parser has read, and the event handler turns that position into text spans, telling by
 * nesting depth where it is: 1 is the document, 2 the list, 3 a record, 4 an object or array
 * inside a record. The reading function then copies the text with null in place of the list.
 * Record and list views point into the caller's buffer, which has to outlive them.
 */
#include "app/models/stored_servers.h"

#include <iterator>

namespace quorvel {

namespace {

constexpr int kMaxDepth = 256;

// A character iterator that tells where the parser has read to: the parser
// reports a container's start right after its opening bracket and its end
// right after the closing one, so the reader learns each record's span.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // `readTo` points to a slot outside the iterator, so the copies the parser makes still report
    // to the same place. The end iterator gets null because it is compared with and not advanced.
    TrackingIterator(const char* at, const char** readTo) : at_(at), readTo_(readTo) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        if (readTo_) *readTo_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_ = nullptr;
    const char** readTo_ = nullptr;
};

// Collects entries and the span of the list from parser events. Returning false from an event ends
// the parse, which is how too deep nesting and malformed text are refused without an exception.
class Reader : public nlohmann::json_sax<Json> {
public:
    Reader(std::string_view document, const char* const* readTo, StoredDocument& out)
        : document_(document), readTo_(readTo), out_(out) {}

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    bool start_object(std::size_t) override {
        if (++depth_ > kMaxDepth) return false;
        if (depth_ == 1) {
            topLevelObject_ = true;
        } else if (inList_ && depth_ == 3) {
            // A fresh entry also replaces the one moved out at the end of the previous record, so
            // no field carries over to this one.
            entry_ = StoredEntry{};
            entryBegin_ = position() - 1;
        } else if (inList_ && depth_ == 4) {
            inner_ = memberKey_ == "_quorvel" ? Inner::access : memberKey_ == "transport" ? Inner::transport : Inner::none;
            if (inner_ == Inner::access) entry_.access = Json::object();
            shownValueNotText();
        }
        return true;
    }

    bool end_object() override {
        if (inList_ && depth_ == 3) {
            entry_.text = document_.substr(entryBegin_, position() - entryBegin_);
            out_.entries.push_back(std::move(entry_));
        } else if (inList_ && depth_ == 4) {
            // An array member sits at depth 4 as well. Without this reset its texts would be filed
            // under the "_quorvel" or transport object that was closed before it.
            inner_ = Inner::none;
        }
        --depth_;
        return true;
    }

    bool start_array(std::size_t) override {
        if (++depth_ > kMaxDepth) return false;
        if (depth_ == 2 && topKey_ == "servers") {
            inList_ = true;
            listBegin_ = position() - 1;
            // A second "servers" list starts over, so the last list gives both the entries and the
            // span.
            out_.entries.clear();
            out_.entriesComplete = true;
        } else if (inList_ && depth_ == 3) {
            out_.entriesComplete = false;
        } else if (inList_ && depth_ == 4) {
            shownValueNotText();
        }
        return true;
    }

    bool end_array() override {
        if (inList_ && depth_ == 2) {
            inList_ = false;
            listEnd_ = position();
        }
        --depth_;
        return true;
    }

    bool key(string_t& value) override {
        // Keys are remembered at depths 1, 3 and 4. Keys of deeper objects are ignored, so the
        // remembered ones still hold when a nested container has been closed.
        if (depth_ == 1) topKey_ = value;
        else if (inList_ && depth_ == 3) memberKey_ = value;
        else if (inList_ && depth_ == 4) innerKey_ = value;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool topLevelObject() const { return topLevelObject_ && depth_ == 0; }
    std::optional<std::pair<std::size_t, std::size_t>> list() const {
        if (!listEnd_) return std::nullopt;
        return std::pair{listBegin_, *listEnd_};
    }

private:
    enum class Inner { none, access, transport };

    std::size_t position() const { return std::size_t(*readTo_ - document_.data()); }

    // A container where a record's shown value belongs.
    void shownValueNotText() {
        if (memberKey_ == "type" || memberKey_ == "server" || memberKey_ == "tag") entry_.plain = false;
    }

    bool scalar(string_t* text) {
        if (!inList_) return true;
        // A bare value in the list, as in [{...}, 5], is no record. Parsing goes on, but the
        // entries no longer stand for the whole list.
        if (depth_ == 2) {
            out_.entriesComplete = false;
        } else if (depth_ == 3) {
            auto take = [&](QString& field) {
                if (text) field = QString::fromStdString(*text);
                else entry_.plain = false;
            };
            if (memberKey_ == "type") take(entry_.fields.type);
            else if (memberKey_ == "server") take(entry_.fields.server);
            else if (memberKey_ == "tag") take(entry_.fields.tag.emplace());
        } else if (depth_ == 4 && text) {
            if (inner_ == Inner::access) (*entry_.access)[innerKey_] = std::move(*text);
            else if (inner_ == Inner::transport && innerKey_ == "type") entry_.fields.transport = QString::fromStdString(*text);
        }
        return true;
    }

    std::string_view document_;
    const char* const* readTo_;
    StoredDocument& out_;
    int depth_ = 0;
    bool topLevelObject_ = false;
    bool inList_ = false;
    std::string topKey_;
    std::string memberKey_;
    std::string innerKey_;
    Inner inner_ = Inner::none;
    StoredEntry entry_;
    std::size_t entryBegin_ = 0;
    std::size_t listBegin_ = 0;
    std::optional<std::size_t> listEnd_;
};

}  // namespace

std::optional<StoredDocument> readStoredDocument(std::string_view document) {
    // The parser stops at a NUL byte as at the end; what follows one would
    // be neither read nor refused. No JSON text holds one.
    if (document.find('\0') != std::string_view::npos) return std::nullopt;
    StoredDocument out;
    const char* readTo = document.data();
    Reader reader(document, &readTo, out);
    const TrackingIterator first(document.data(), &readTo);
    const TrackingIterator last(document.data() + document.size(), nullptr);
    // The last two arguments make the parser refuse text after the closing bracket and refuse
    // comments.
    const bool parsed = Json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || !reader.topLevelObject()) return std::nullopt;
    if (const auto list = reader.list()) {
        // For {"servers":[{}],"a":1} the list spans offsets 11 to 15, so its text is [{}] and the
        // preferences become {"servers":null,"a":1}. The 4 extra reserved characters are for that
        // null.
        out.serversText = document.substr(list->first, list->second - list->first);
        out.preferences.reserve(document.size() - out.serversText->size() + 4);
        out.preferences.append(document.substr(0, list->first));
        out.preferences.append("null");
        out.preferences.append(document.substr(list->second));
    } else {
        out.entries.clear();
        out.entriesComplete = false;
        out.preferences = std::string(document);
    }
    return out;
}

}  // namespace quorvel
