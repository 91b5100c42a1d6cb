/*
 * Turns the body of a subscription into a list of outbound records, noting what it had to leave
 * out. The body is tried as JSON, then, if it holds no "://", as one Base64 text that may itself
 * be JSON, and at last line by line, where a line may be a link or a Base64 block of links. One
 * ContentReader gathers records and refusals through all these steps, so their order follows the
 * reading order. Each path that yields records ends in uniqueTags, since tags can only be compared
 * once the list is complete.
 */
#include "singbox/subscription_content.h"

#include "common/errors.h"
#include "singbox/json_document.h"
#include "singbox/link_blocks.h"
#include "singbox/share_link.h"
#include "singbox/text_numbers.h"

#include <QHash>
#include <QSet>

namespace quorvel {

namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;
// Counted in UTF-16 units; a longer item is cut to this length and gets an ellipsis, so at most
// 201 units are shown.
constexpr qsizetype kShownItemLength = 200;

// The text without byte-order marks, trimmed. `storage` holds the text when
// marks had to be removed; otherwise the result is a view of the input.
QStringView clean(QStringView text, QString& storage) {
    // Marks are removed anywhere in the text, not just at its start, and trimmed() would not drop
    // them as white space. The returned view may point into `storage`, so the caller must keep
    // that alive as long as the view.
    if (text.contains(QChar(kByteOrderMark))) {
        storage = text.toString();
        storage.remove(QChar(kByteOrderMark));
        text = storage;
    }
    return text.trimmed();
}

// Calls `f` for every line (split on CR LF, CR or LF), trimmed, that is not
// blank and not a comment ("#", "//", ";").
template <typename F>
void forEachLine(QStringView text, F&& f) {
    const qsizetype size = text.size();
    // Positions of the next CR and LF at or after `start` (size when none);
    // each is searched again only once passed, so the scans stay linear.
    qsizetype nextCr = -1;
    qsizetype nextLf = -1;
    qsizetype start = 0;
    // A last line without a line end is still read, because a failed search puts both positions at
    // `size`.
    while (start <= size) {
        if (nextCr < start) {
            nextCr = text.indexOf(u'\r', start);
            if (nextCr < 0) nextCr = size;
        }
        if (nextLf < start) {
            nextLf = text.indexOf(u'\n', start);
            if (nextLf < 0) nextLf = size;
        }
        const qsizetype end = qMin(nextCr, nextLf);
        const QStringView line = text.mid(start, end - start).trimmed();
        start = end + 1;
        // For "a\r\nb" the first pass finds CR at 1 and LF at 2, so `start` moves to 2 and then to
        // 3, the position of "b". An LF followed by a CR is not joined this way and gives an empty
        // line, which is dropped.
        if (end == nextCr && end + 1 == nextLf) ++start;  // CR LF
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u"//") || line.startsWith(u';')) continue;
        f(line);
    }
}

// A key set to null counts as absent. The const lookups with object[key] further down are each
// guarded by this test, as they need an existing key.
bool present(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Gives null for a missing key, so the caller can copy a field without testing for it first.
Json valueOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// Records are only ever appended, and a refused item leaves the list as it was. The tryJson and
// tryLink results tell the caller whether to go on with another reading of the same text.
class ContentReader {
public:
    explicit ContentReader(QList<SkippedEntry>* skipped) : skipped_(skipped) {}

    // Room for the records of a typical body (a share link is rarely
    // shorter than 64 characters), within reason.
    void expectLines(QStringView text) { records_.reserve(qMin<qsizetype>(text.size() / 64 + 1, 1 << 16)); }

    // Not const, so that the caller can move the list out; the reader is finished with after that.
    QList<SingBoxOutbound>& records() { return records_; }

    struct Refusal {
        QString reason;
        LinkFault fault;
    };

    // Appends the record of one share link; the parser's message otherwise.
    std::optional<Refusal> tryLink(QStringView line) {
        // The reader's own first checks, without the cost of an exception:
        // lines of Base64 blocks meet them by the thousand.
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty()) return Refusal{QStringLiteral("Share link is empty"), LinkFault::notLink};
        // Below 1 covers both a missing separator and one at the very start, as in "://host",
        // where the scheme would be empty.
        if (singbox_internal::findSchemeSeparator(trimmed) < 1)
            return Refusal{QStringLiteral("Not a share link (missing \"scheme://\")"), LinkFault::notLink};
        // The append happens only after the parser has returned, so a throw adds no record.
        // LinkError derives from FormatError and is caught by the first handler, where faultOf
        // recovers its kind.
        try {
            records_.append(parseShareLink(line));
            return std::nullopt;
        } catch (const FormatError& e) {
            return Refusal{e.message(), faultOf(e)};
        } catch (const InvalidArgumentError& e) {
            return Refusal{e.message(), LinkFault::malformed};
        }
    }

    void tryLinkOrSkip(QStringView line) {
        if (const auto error = tryLink(line)) skip(line, error->reason, error->fault);
    }

    // True when the text is a JSON document of an accepted shape; its
    // elements have then been read (possibly none).
    bool tryJson(QStringView text) {
        // Expects trimmed text: a leading blank would make valid JSON fail this cheap test.
        if (!text.startsWith(u'{') && !text.startsWith(u'[')) return false;
        const QByteArray utf8 = text.toUtf8();
        const auto document = readJsonDocument(std::string_view(utf8.constData(), size_t(utf8.size())));
        // False sends the caller on to the Base64 and line readings instead of ending in an error.
        if (!document) return false;
        const Json& root = *document;
        // An empty array still counts as read, so its text is not taken for lines afterwards.
        if (root.is_array()) {
            for (const Json& element : root) addObject(element);
            return true;
        }
        if (!root.is_object()) return false;
        const auto endpoints = root.find("endpoints");
        const auto outbounds = root.find("outbounds");
        const bool hasEndpoints = endpoints != root.end() && endpoints->is_array();
        const bool hasOutbounds = outbounds != root.end() && outbounds->is_array();
        // Endpoints come before outbounds in the result whatever their order in the document. With
        // either array present, "servers" and "type" at the root are not looked at.
        if (hasEndpoints || hasOutbounds) {
            if (hasEndpoints)
                for (const Json& element : *endpoints) addObject(element);
            if (hasOutbounds)
                for (const Json& element : *outbounds) addObject(element);
            return true;
        }
        if (const auto servers = root.find("servers"); servers != root.end() && servers->is_array()) {
            sip008(*servers);
            return true;
        }
        // A lone outbound object. The answer is true even if addObject refuses it, since the
        // refusal has then been noted.
        if (present(root, "type")) {
            addObject(root);
            return true;
        }
        return false;
    }

    // Stores the number of records read so far, which places the entry among them: 3 means it
    // stood after the third record. These counts stay valid because uniqueTags keeps the order.
    void skip(QStringView item, const QString& reason, LinkFault fault = LinkFault::malformed) {
        if (!skipped_) return;
        QString shown = item.left(kShownItemLength).toString();
        if (item.size() > kShownItemLength) shown += QChar(0x2026);
        skipped_->append(SkippedEntry{records_.size(), shown, reason, fault});
    }

    void skip(const Json& element, const QString& reason, LinkFault fault = LinkFault::malformed) {
        // Tested here as well, to spare turning the element into text when nobody wants the entry.
        if (!skipped_) return;
        skip(compactJsonText(element), reason, fault);
    }

private:
    void addObject(const Json& element) {
        if (element.is_string()) {
            // The temporary string lives until the end of this statement, so the view passed on
            // stays valid during the call.
            tryLinkOrSkip(toQ(element.get_ref<const std::string&>()));
            return;
        }
        if (!element.is_object()) {
            skip(element, QStringLiteral("Not a share link or an outbound object"), LinkFault::notLink);
            return;
        }
        const auto type = readString(element, "type");
        if (!type) {
            skip(element, QStringLiteral("Outbound object has no \"type\""), LinkFault::notLink);
            return;
        }
        if (!isProxyType(*type)) {
            skip(element, QStringLiteral("Not a proxy outbound"), LinkFault::notProxy);
            return;
        }
        // Works on a copy because the next steps move it away, while a refusal must still show the
        // element as it was received.
        Json copy = *type == u"wireguard" ? convertLegacyWireGuard(element) : deepCopy(element);
        // Read before the copy is moved from, and after the conversion, which carries the tag
        // over.
        const auto name = readString(copy, "tag");
        try {
            records_.append(SingBoxOutbound::fromJson(std::move(copy), name));
        } catch (const InvalidArgumentError& e) {
            skip(element, e.message());
        }
    }

    void sip008(const Json& servers) {
        for (const Json& element : servers) {
            if (!element.is_object()) {
                skip(element, QStringLiteral("SIP008 server is not an object"), LinkFault::notLink);
                continue;
            }
            const auto server = readString(element, "server");
            const auto port = readInt(element, "server_port");
            auto method = readString(element, "method");
            const auto password = element.find("password");
            if (!server || !port || !method || password == element.end() || !password->is_string()) {
                skip(element, QStringLiteral("SIP008 server lacks server, server_port, method or password"));
                continue;
            }
            // Lower-casing and the renaming come before the checks, so "ChaCha20-Poly1305" is
            // tested and stored as "chacha20-ietf-poly1305".
            QString methodName = method->toLower();
            if (methodName == u"chacha20-poly1305") methodName = QStringLiteral("chacha20-ietf-poly1305");
            if (!singbox_internal::isShadowsocksMethod(methodName)) {
                skip(element,
                     QStringLiteral("Shadowsocks method \"") + methodName + QStringLiteral("\" is not supported by sing-box"),
                     LinkFault::unsupported);
                continue;
            }
            // A value here is the text of a problem with the key; no value means the password can
            // be used with this method.
            if (const auto problem = singbox_internal::shadowsocks2022KeyProblem(methodName, jsonText(*password))) {
                skip(element, *problem);
                continue;
            }
            // The name falls back from "remarks" to "id". With neither, `name` stays empty and
            // only the tag is made up, as in "shadowsocks-host-8388".
            auto name = readString(element, "remarks");
            if (!name) name = readString(element, "id");
            const auto plugin = readString(element, "plugin");

            Json object = Json::object();
            object["type"] = "shadowsocks";
            object["tag"] =
                toStd(name.value_or(QStringLiteral("shadowsocks-") + *server + u'-' + QString::number(*port)));
            object["server"] = toStd(*server);
            object["server_port"] = *port;
            object["method"] = toStd(methodName);
            object["password"] = *password;
            if (plugin) {
                if (*plugin != u"obfs-local" && *plugin != u"simple-obfs" && *plugin != u"v2ray-plugin") {
                    skip(element,
                         QStringLiteral("Shadowsocks plugin \"") + *plugin + QStringLiteral("\" is not supported by sing-box"),
                         LinkFault::unsupported);
                    continue;
                }
                // "simple-obfs" is stored under the name "obfs-local"; the options are copied
                // unchanged, and only when a plugin is named.
                object["plugin"] = *plugin == u"simple-obfs" ? "obfs-local" : toStd(*plugin);
                if (const auto options = readString(element, "plugin_opts")) object["plugin_opts"] = toStd(*options);
            }
            records_.append(SingBoxOutbound::fromJson(std::move(object), name));
        }
    }

    // Not owned, and may be null, in which case refusals are dropped silently.
    QList<SkippedEntry>* skipped_;
    QList<SingBoxOutbound> records_;
};

// Gives every record a tag of its own: a repeated tag gets " (n)" with the
// smallest free n from 2. Record order never changes.
QList<SingBoxOutbound> uniqueTags(QList<SingBoxOutbound> records) {
    // Holds the tags given out so far, including made-up ones. For "a", "a", "a (2)" the second
    // becomes "a (2)", so the third, though unique in the input, becomes "a (2) (2)".
    QSet<QString> used;
    used.reserve(records.size());
    // For each repeated tag, the smallest n not yet known to be taken; every
    // suffix below it is in use, so the search goes on from there.
    QHash<QString, qint64> nextSuffix;
    for (SingBoxOutbound& record : records) {
        const QString& tag = record.tag();
        if (!used.contains(tag)) {
            used.insert(tag);
            continue;
        }
        qint64 n = nextSuffix.value(tag, 2);
        QString candidate;
        for (;; ++n) {
            candidate = tag + QStringLiteral(" (") + QString::number(n) + u')';
            if (!used.contains(candidate)) break;
        }
        // Done before the record is replaced below, because `tag` may refer to text inside that
        // record.
        nextSuffix.insert(tag, n + 1);
        used.insert(candidate);
        record = record.withTag(candidate);
    }
    return records;
}

}  // namespace

// Moves the flat server and key fields of an older WireGuard outbound into a "peers" array with
// one entry. Anything else comes back unchanged: another type, an object that already has a
// "peers" array, or one with neither "server" nor "private_key".
Json convertLegacyWireGuard(const Json& object) {
    if (!object.is_object() || readString(object, "type").value_or(QString()) != u"wireguard") return object;
    if (const auto peers = object.find("peers"); peers != object.end() && peers->is_array()) return object;
    if (!present(object, "server") && !present(object, "private_key")) return object;

    Json converted = Json::object();
    converted["type"] = "wireguard";
    converted["tag"] = valueOf(object, "tag");
    if (present(object, "mtu")) converted["mtu"] = object["mtu"];
    // "local_address" wins over "address" when both are given.
    QStringList addresses =
        present(object, "local_address") ? readStringList(object["local_address"]) : readStringList(valueOf(object, "address"));
    Json addressList = Json::array();
    for (const QString& address : addresses) addressList.push_back(toStd(address));
    converted["address"] = std::move(addressList);
    converted["private_key"] = valueOf(object, "private_key");

    Json peer = Json::object();
    peer["address"] = valueOf(object, "server");
    peer["port"] = present(object, "server_port") ? object["server_port"] : Json(51820);
    peer["public_key"] = valueOf(object, "peer_public_key");
    if (present(object, "pre_shared_key")) peer["pre_shared_key"] = object["pre_shared_key"];
    // The peer takes all IPv4 and IPv6 destinations; an "allowed_ips" in the flat object is not
    // read.
    peer["allowed_ips"] = Json::array({"0.0.0.0/0", "::/0"});
    if (present(object, "reserved")) peer["reserved"] = object["reserved"];
    converted["peers"] = Json::array({std::move(peer)});

    // The result was built from an empty object, so a key that is neither listed here nor copied
    // above is lost. A new option to be kept must be added.
    for (const char* key : {"detour", "domain_resolver", "bind_interface", "workers"}) {
        if (present(object, key)) converted[key] = object[key];
    }
    // The tag was copied even when null; removing it leaves the key absent instead of null.
    if (converted["tag"].is_null()) converted.erase("tag");
    return converted;
}

QList<SingBoxOutbound> parseSubscriptionContent(QStringView body, QList<SkippedEntry>* skipped) {
    ContentReader reader(skipped);
    QString bodyStorage;
    QStringView text = clean(body, bodyStorage);
    if (text.isEmpty()) return {};
    if (reader.tryJson(text)) return uniqueTags(std::move(reader.records()));

    QString decoded;
    QString decodedStorage;
    // A body with "://" anywhere already holds readable links, so decoding it as a whole is not
    // tried. If decoding fails, `text` is unchanged and the lines are still read one by one.
    if (singbox_internal::findSchemeSeparator(text) < 0) {
        if (auto whole = tryDecodeBase64(text)) {
            decoded = std::move(*whole);
            // From here `text` points into `decoded` or `decodedStorage`, which is why both are
            // declared outside this block.
            text = clean(decoded, decodedStorage);
            if (reader.tryJson(text)) return uniqueTags(std::move(reader.records()));
        }
    }

    reader.expectLines(text);
    // Shared by all lines to reuse its memory. Each decode replaces the text, so a block's links
    // must be read before the next line is decoded.
    Base64Buffers blockBuffers;
    forEachLine(text, [&](QStringView line) {
        const auto error = reader.tryLink(line);
        if (!error) return;
        // A line with a separator was meant as a link, so the parser's reason stands and no
        // decoding is tried.
        if (singbox_internal::findSchemeSeparator(line) >= 0) {
            reader.skip(line, error->reason, error->fault);
            return;
        }
        if (!decodeBase64Into(line, blockBuffers) ||
            singbox_internal::findSchemeSeparator(blockBuffers.text) < 0) {
            // Without a link in the decoded text, the entry shows the line as received and the
            // first reason.
            reader.skip(line, error->reason, error->fault);
            return;
        }
        QString blockStorage;
        // Blocks are opened one level deep: an inner line must be a link itself and is not decoded
        // again.
        forEachLine(clean(blockBuffers.text, blockStorage), [&](QStringView inner) { reader.tryLinkOrSkip(inner); });
    });
    return uniqueTags(std::move(reader.records()));
}

}  // namespace quorvel
