#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace quorvel {

// Lenient readers for JSON values of unknown type (outbound objects,
// subscription documents, query values read as JSON texts).

// A text trimmed (none when empty); a number or boolean as its text form;
// anything else none.
std::optional<QString> readString(const Json& value);
// The value stored under `key` of an object; none for a missing key or a
// value that is not an object.
std::optional<QString> readString(const Json& object, const char* key);

// An integer as it is; a finite real truncated toward zero; a text that reads
// as a whole number or else as a finite real (then truncated); anything else
// none. Values outside the 64-bit range give none.
std::optional<qint64> readInt(const Json& value);
std::optional<qint64> readInt(const Json& object, const char* key);
// The same rule for a text value (none stays none).
std::optional<qint64> readInt(const std::optional<QString>& text);

// A boolean as it is; a number: true unless 0; a text (trimmed, lower-cased):
// true/1/yes/on and false/0/no/off; anything else none.
std::optional<bool> readBool(const Json& value);
std::optional<bool> readBool(const Json& object, const char* key);
std::optional<bool> readBool(const std::optional<QString>& text);

// A text gives a one-element list of the trimmed text (empty when blank); a
// list gives its texts trimmed (blank ones dropped) and its numbers and
// booleans as text; anything else an empty list.
QStringList readStringList(const Json& value);

// A deep copy (maps keep their key order). JSON values own their children, so
// a copy is always deep.
Json deepCopy(const Json& value);
// deepCopy of a map; an empty map for any other value.
Json deepCopyMap(const Json& value);

// False for the non-proxy outbound types direct, block, dns, selector and
// urltest; true for every other type.
bool isProxyType(const QString& type);

// One proxy outbound in the core's "outbounds" form, with the display name
// and the share link it came from. Immutable; copies share the same data.
class SingBoxOutbound {
public:
    // Builds a record from an outbound object (copied). Raises
    // InvalidArgumentError for the argument "json" when the object has no
    // readable "type". A missing "tag" is set to the type.
    static SingBoxOutbound fromJson(const Json& json, const std::optional<QString>& name,
                                    const std::optional<QString>& link = std::nullopt);
    static SingBoxOutbound fromJson(Json&& json, const std::optional<QString>& name,
                                    const std::optional<QString>& link = std::nullopt);

    const QString& type() const { return d_->type; }
    const QString& tag() const { return d_->tag; }
    const std::optional<QString>& server() const { return d_->server; }
    const std::optional<qint64>& serverPort() const { return d_->serverPort; }
    const std::optional<QString>& name() const { return d_->name; }
    const Json& json() const { return d_->json; }
    const std::optional<QString>& link() const { return d_->link; }

    // Compact JSON text of json(), keys in their order.
    QString toJson() const;
    // The same record with its "tag" replaced in place (the key keeps its
    // position); type, server, port, name and link stay as they are.
    SingBoxOutbound withTag(const QString& tag) const;
    // "SingBoxOutbound(type: vless, tag: A, server: example.com:443)".
    QString toString() const;

    friend bool operator==(const SingBoxOutbound& a, const SingBoxOutbound& b);
    friend bool operator!=(const SingBoxOutbound& a, const SingBoxOutbound& b) { return !(a == b); }

private:
    struct Data {
        QString type;
        QString tag;
        std::optional<QString> server;
        std::optional<qint64> serverPort;
        std::optional<QString> name;
        Json json;
        std::optional<QString> link;
    };
    explicit SingBoxOutbound(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
    std::shared_ptr<const Data> d_;
};

size_t qHash(const SingBoxOutbound& outbound, size_t seed = 0);

}  // namespace quorvel
