/*
 * Turns proxy share links and their parameters into blocks of sing-box JSON. splitLink cuts a link
 * into name, user info, host, port, path and a decoded query map; tlsFromParams and
 * transportFromParams then look up the spellings of each parameter and hand the values to buildTls
 * and buildTransport. A missing optional result means the block is left out of the configuration,
 * while FormatError and LinkError stop the link as malformed or unusable. Order matters at the
 * end: flow needs the finished transport, and fitAlpnToTransport needs an object that already
 * holds both the "tls" and the "transport" block.
 */
#include "singbox/link_blocks.h"

#include "common/errors.h"
#include "singbox/outbound.h"
#include "singbox/share_link.h"
#include "singbox/text_numbers.h"
#include "singbox/validators.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <array>

namespace quorvel {

using namespace singbox_internal;

namespace {

// Up to this many entries a query is searched linearly; the hash index is built when one more
// arrives.
constexpr size_t kIndexedQuery = 32;

// Serves the assertion in paramView: stored query names are lower-cased, so a lookup name with a
// capital could not match.
bool hasUpper(QStringView text) {
    for (QChar c : text)
        if (c.isUpper()) return true;
    return false;
}

// The prefix brings the opening quotation mark and only the closing one is added here: the prefix
// `Invalid port "` with the value 70000 gives `Invalid port "70000"`.
QString quoted(const QString& prefix, QStringView value) {
    QString text = prefix;
    text += value;
    text += u'"';
    return text;
}

// Accepts both cases; -1 marks a character that is no hex digit, which percentDecode tests by
// sign.
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

std::string std8(QStringView text) { return utf8String(text); }

// Starts from an explicit array, so an empty list gives [] and not null.
Json stringArray(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) list.push_back(std8(item));
    return list;
}

}  // namespace

// Entries are views into text_ or into strings held by decoded_, so neither may be changed while
// the map is in use. Moving a QString keeps its character buffer in place, which is why growth of
// decoded_ leaves earlier views valid.
QueryMap::QueryMap(QString text) : text_(std::move(text)) {
    const QStringView all(text_);
    entries_.reserve(8);
    qsizetype start = 0;
    while (start < all.size()) {
        // The last item has no "&" after it; it ends at the end of the text, and start then moves
        // past the size and stops the loop.
        qsizetype end = findChar(all, u'&', start);
        if (end < 0) end = all.size();
        const QStringView item = all.mid(start, end - start);
        start = end + 1;
        if (item.isEmpty()) continue;
        // Only the first "=" separates, so a value may contain more of them: "path=/a?ed=1" gives
        // the name "path" and the value "/a?ed=1". An item without "=" is stored with a null
        // value, which paramView treats as missing.
        const qsizetype eq = findChar(item, u'=');
        QStringView name = eq < 0 ? item : item.left(eq);
        QStringView value = eq < 0 ? QStringView() : item.mid(eq + 1);
        // Plain lower-case ASCII names, the usual case, are used in place.
        bool nameInPlace = true;
        for (QChar c : name) {
            const char16_t u = c.unicode();
            if (u == u'%' || u > 0x7f || (u >= u'A' && u <= u'Z')) {
                nameInPlace = false;
                break;
            }
        }
        if (nameInPlace) {
            name = name.trimmed();
        } else {
            // Decoding comes first so that escaped capitals and blanks are normalized too:
            // "%41LPN" becomes "alpn".
            decoded_.append(percentDecode(name).trimmed().toLower());
            name = decoded_.back();
        }
        // The first occurrence of a name wins. Testing before the value is decoded also spares the
        // work for duplicates.
        if (contains(name)) continue;
        // Only percent escapes are decoded. A "+" stays a plus sign and does not become a space,
        // so Base64 values survive.
        if (findChar(value, u'%') >= 0) {
            decoded_.append(percentDecode(value));
            value = decoded_.back();
        }
        // With 32 entries present, the 33rd first puts the earlier ones into the index; later ones
        // are added singly. The insert must come before emplace_back, because the current size is
        // the position the new entry is about to take.
        if (entries_.size() >= kIndexedQuery) {
            if (index_.isEmpty()) {
                for (size_t i = 0; i < entries_.size(); ++i) index_.insert(entries_[i].first, qsizetype(i));
            }
            index_.insert(name, qsizetype(entries_.size()));
        }
        entries_.emplace_back(name, value);
    }
}

// The name must be lower-case. An entry with an empty value is still found, so nullopt means that
// the name does not occur. The view returned is valid only as long as the map's strings.
std::optional<QStringView> QueryMap::find(QStringView name) const {
    if (!index_.isEmpty()) {
        const auto it = index_.constFind(name);
        if (it == index_.constEnd()) return std::nullopt;
        return entries_[size_t(*it)].second;
    }
    for (const auto& entry : entries_) {
        if (entry.first == name) return entry.second;
    }
    return std::nullopt;
}

// The fallback covers an absent name only; a name present with an empty value gives an empty
// string.
QString QueryMap::value(QStringView name, const QString& fallback) const {
    const auto found = find(name);
    return found ? found->toString() : fallback;
}

// Names are tried in the order given, and one with a blank value is passed over: for {"sni",
// "peer"}, the query "sni=&peer=a" gives "a". The result points into the query map, so it must not
// outlive these parts.
std::optional<QStringView> LinkParts::paramView(std::initializer_list<QStringView> names) const {
    for (QStringView name : names) {
        Q_ASSERT(!hasUpper(name));
        const auto found = query.find(name);
        if (!found) continue;
        const QStringView value = found->trimmed();
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

// Copies the value, for callers that keep it longer than the parts.
std::optional<QString> LinkParts::param(std::initializer_list<QStringView> names) const {
    const auto value = paramView(names);
    if (!value) return std::nullopt;
    return value->toString();
}

// The first name with a non-blank value decides alone: with "insecure=1&allowinsecure=0" and
// "allowinsecure" listed first, the result is false. Absent names and other words also count as
// false.
bool LinkParts::flag(std::initializer_list<QStringView> names) const {
    const auto value = paramView(names);
    if (!value) return false;
    return equalsLower(*value, QLatin1StringView("1")) || equalsLower(*value, QLatin1StringView("true")) ||
           equalsLower(*value, QLatin1StringView("yes")) || equalsLower(*value, QLatin1StringView("on"));
}

LinkParts splitLink(QStringView text, bool allowPortList) {
    text = text.trimmed();
    const qsizetype schemeEnd = findSchemeSeparator(text);
    if (schemeEnd < 1) throw FormatError(QStringLiteral("Missing \"://\" in link"));
    QStringView rest = text.mid(schemeEnd + 3);

    LinkParts parts;
    // The fragment goes first, because a display name may contain "?", "@" or "/" that would
    // otherwise be taken for separators.
    if (const qsizetype hash = findChar(rest, u'#'); hash >= 0) {
        const QString name = percentDecode(rest.mid(hash + 1)).trimmed();
        if (!name.isEmpty()) parts.name = name;
        rest = rest.left(hash);
    }

    qsizetype q = findChar(rest, u'?');
    if (q < 0) q = rest.size();
    if (q > 0) {
        // The "@" is looked for only before the "?", as query values may hold one, and from the
        // right, so that user info may contain "@" itself. This happens before the search for "/",
        // since Base64 user info can contain a slash: "a/b@host" gives "a/b". The text is stored
        // still encoded; credentials decodes it.
        const qsizetype at = rest.left(q).lastIndexOf(u'@');
        if (at >= 0) {
            parts.userInfo = rest.left(at).toString();
            rest = rest.mid(at + 1);
        }
    }

    qsizetype authorityEnd = rest.size();
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i] == u'/' || rest[i] == u'?') {
            authorityEnd = i;
            break;
        }
    }
    const QStringView authority = rest.left(authorityEnd);
    const QStringView remainder = rest.mid(authorityEnd);
    QStringView query;
    // The path keeps its leading "/" and its escapes, while the query is taken without the "?".
    if (const qsizetype mark = findChar(remainder, u'?'); mark >= 0) {
        parts.path = remainder.left(mark).toString();
        query = remainder.mid(mark + 1);
    } else {
        parts.path = remainder.toString();
    }
    parts.hostPort = splitHostPort(authority, allowPortList);
    parts.query = parseQuery(query);
    return parts;
}

// Three forms are told apart: "[::1]:443" with brackets, "host:443" with exactly one colon, and
// text taken wholly as host. A bare IPv6 address such as "::1" falls into the last form and so has
// no port.
HostPort splitHostPort(QStringView text, bool allowPortList) {
    text = text.trimmed();
    QStringView host;
    QStringView portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = findChar(text, u']');
        if (close < 0) throw FormatError(QStringLiteral("Unclosed \"[\" in host"));
        host = text.mid(1, close - 1);
        const QStringView after = text.mid(close + 1);
        // Nothing after the bracket means that no port was given, which is allowed.
        if (!after.isEmpty()) {
            if (!after.startsWith(u':')) throw FormatError(QStringLiteral("Unexpected text after IPv6 address"));
            portText = after.mid(1);
        }
    } else if (const qsizetype colon = findChar(text, u':'); colon >= 0 && findChar(text, u':', colon + 1) < 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
    } else {
        host = text;
    }

    HostPort result;
    // Decoding after the split keeps an escaped colon from acting as the port separator.
    result.host = percentDecode(host).trimmed();
    // One trailing dot, the root label of a full domain name, is dropped; a host that is only "."
    // is left as it is.
    if (result.host.size() > 1 && result.host.endsWith(u'.')) result.host.chop(1);
    portText = portText.trimmed();
    // Kept even when it is no single port, so that a caller allowing port lists can read
    // "443,8443" from it.
    result.portText = portText.toString();
    if (!portText.isEmpty()) {
        const auto port = readWholeNumber(portText);
        if (port && *port >= 1 && *port <= 65535) {
            result.port = int(*port);
        } else if (!allowPortList) {
            // Reached for 0, for numbers above 65535 and for text that is no number; with
            // allowPortList the same text passes and result.port is not assigned.
            throw FormatError(quoted(QStringLiteral("Invalid port \""), portText));
        }
    }
    return result;
}

// Bytes of adjacent escapes are collected and decoded together, because one character may need
// several: "%C3%A9" becomes the single letter "é". A "%" without two hex digits after it stays in
// the text, so "100%" comes back unchanged.
QString percentDecode(QStringView text) {
    const qsizetype first = findChar(text, u'%');
    if (first < 0) return text.toString();
    // The decoded text is never longer than the input: "%XX" gives at most
    // one UTF-16 unit per byte.
    QString out(text.size(), Qt::Uninitialized);
    QChar* write = out.data();
    for (qsizetype i = 0; i < first; ++i) *write++ = text[i];
    QVarLengthArray<char, 256> pending;
    // Decodes the collected bytes as one closed run. The stateless decoder carries no unfinished
    // sequence into the next run, and ConvertInitialBom keeps a leading byte order mark as a
    // character instead of dropping it.
    const auto flush = [&] {
        if (pending.isEmpty()) return;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        write = utf8.appendToBuffer(write, QByteArrayView(pending.constData(), pending.size()));
        pending.clear();
    };
    qsizetype i = first;
    while (i < text.size()) {
        if (text[i] == u'%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                pending.append(char(high * 16 + low));
                i += 3;
                continue;
            }
        }
        // Pending bytes must be written before the literal character, or the output would change
        // order.
        flush();
        *write++ = text[i];
        ++i;
    }
    flush();
    // The buffer was sized for the input, so the unused tail is cut: "%41b" reserves 4 units and
    // fills 2.
    out.truncate(write - out.constData());
    return out;
}

// Hands the map its own copy, so the result does not depend on the caller's buffer.
QueryMap parseQuery(QStringView text) { return QueryMap(text.toString()); }

namespace {

// What tryDecodeBase64 makes of each ASCII character: the standard-alphabet
// character it stands for, kSkip (padding, restored at the end, and
// whitespace) or kInvalid.
constexpr char kInvalid = 0;
constexpr char kSkip = 1;

// Folds the URL-safe alphabet into the standard one, so that text using either, or both, goes
// through a single decoder. Characters not set here keep the zero of the value-initialized array,
// which is kInvalid.
constexpr std::array<char, 128> base64Characters() {
    std::array<char, 128> map{};
    for (int c = 'A'; c <= 'Z'; ++c) map[size_t(c)] = char(c);
    for (int c = 'a'; c <= 'z'; ++c) map[size_t(c)] = char(c);
    for (int c = '0'; c <= '9'; ++c) map[size_t(c)] = char(c);
    map['+'] = '+';
    map['/'] = '/';
    map['-'] = '+';
    map['_'] = '/';
    map['='] = kSkip;
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) map[size_t(c)] = kSkip;
    return map;
}

}  // namespace

// Returns true only when the whole text is Base64 of valid UTF-8; buffers.text then holds the
// result. After false its content is unfinished and must not be used. Padding is optional: "aGk"
// is completed to "aGk=" and gives "hi". The buffers can be passed in again to reuse their memory.
bool decodeBase64Into(QStringView text, Base64Buffers& buffers) {
    static constexpr std::array<char, 128> characters = base64Characters();
    // The text is decoded a piece at a time, and the bytes go through the
    // UTF-8 check as they come: text that is no UTF-8 (for example several
    // Base64 blocks run together) fails at its first bad piece instead of
    // after the whole body.
    constexpr qsizetype kPiece = 16384;  // Base64 characters, a multiple of 4
    QByteArray& piece = buffers.bytes;
    QString& out = buffers.text;
    // Four Base64 characters give three bytes, and UTF-16 never needs more
    // units than UTF-8 has bytes; one more for the end check below.
    // (Reserved first: a growing resize would over-allocate.)
    const qsizetype units = text.size() / 4 * 3 + 4;
    // The division drops up to three characters, which carry at most two bytes; the added 4 covers
    // those and the line feed appended at the end. Seven characters get 1 * 3 + 4 = 7 units for 5
    // bytes and that line feed.
    out.reserve(units);
    out.resize(units);
    QChar* written = out.data();
    // One decoder serves all pieces, since it must keep its state: a full piece gives 12288 bytes,
    // and a multi-byte character may begin in one piece and end in the next.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    qsizetype total = 0;

    // The length must be a multiple of 4, padding included. Decoding consumes the buffer, so
    // pointers into `piece` are stale after a call.
    const auto decodePiece = [&](qsizetype length) {
        piece.resize(length);
        // Decoded in place: the buffer goes back to `piece` for the next one.
        auto decoded = QByteArray::fromBase64Encoding(std::move(piece), QByteArray::AbortOnBase64DecodingErrors);
        piece = std::move(decoded.decoded);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
        written = utf8.appendToBuffer(written, piece);
        return !utf8.hasError();
    };

    // The three extra places take the "=" signs that may be added to the last piece after the
    // loop.
    const qsizetype room = qMin(kPiece, text.size()) + 3;
    piece.resize(room);
    char* write = piece.data();
    const char16_t* read = text.utf16();
    const char16_t* const end = read + text.size();
    for (; read != end; ++read) {
        const char16_t u = *read;
        // Unicode blanks such as the no-break space are skipped like ASCII ones; other characters
        // outside ASCII end the attempt.
        if (u >= 128) {
            if (QChar(u).isSpace()) continue;
            return false;
        }
        const char c = characters[u];
        if (c == kSkip) continue;
        if (c == kInvalid) return false;
        *write++ = c;
        // A full piece is decoded at once. Afterwards `piece` has the size of the decoded bytes,
        // so it is enlarged again and `write` is set anew.
        if (write - piece.constData() == kPiece) {
            total += kPiece;
            if (!decodePiece(kPiece)) return false;
            piece.resize(room);
            write = piece.data();
        }
    }
    qsizetype length = write - piece.constData();
    total += length;
    // Text with no Base64 characters is refused, and so is a remainder of 1, because a single
    // character holds 6 bits and cannot make a byte. Full pieces are multiples of 4, so the
    // remainder of the total is also that of the last piece.
    if (total == 0 || total % 4 == 1) return false;
    while (length % 4 != 0) piece[length++] = '=';
    // The length is 0 when the text ended exactly on a piece boundary and everything has been
    // decoded already.
    if (length > 0 && !decodePiece(length)) return false;
    // A sequence cut off by the end is no UTF-8 either: one more character
    // makes the decoder report it, and is taken back when there was none.
    written = utf8.appendToBuffer(written, QByteArrayView("\n", 1));
    if (utf8.hasError()) return false;
    out.resize(written - out.constData() - 1);
    return true;
}

std::optional<QString> tryDecodeBase64(QStringView text) {
    Base64Buffers buffers;
    if (!decodeBase64Into(text, buffers)) return std::nullopt;
    // A member is not moved implicitly on return, so without std::move the string would be copied.
    return std::move(buffers.text);
}

// Nullopt stands for a connection without TLS. The security word is compared exactly as given, so
// it must arrive in lower case without blanks; "xtls" gives the same block as "tls".
std::optional<Json> buildTls(bool insecure, const QString& link, const QString& security,
                             const std::optional<QString>& sni, const TlsOptions& options) {
    Q_UNUSED(link);
    if (security.isEmpty() || security == u"none") return std::nullopt;
    const bool reality = security == u"reality";
    if (!reality && security != u"tls" && security != u"xtls")
        throw LinkError(LinkFault::unsupported, quoted(QStringLiteral("Unsupported security \""), security));

    std::optional<QString> serverName;
    // An explicit name is used after trimming alone. The fallback comes from another setting and
    // counts only when it is a domain, so an IP address there does not become the server name.
    if (sni && !sni->trimmed().isEmpty()) {
        serverName = sni->trimmed();
    } else if (options.fallbackSni && !options.fallbackSni->trimmed().isEmpty() &&
               SingBoxValidators::isDomain(options.fallbackSni->trimmed())) {
        serverName = options.fallbackSni->trimmed();
    }
    std::optional<QString> fingerprint = normalizeFingerprint(options.fingerprint);
    QString publicKey;
    if (reality) {
        publicKey = options.publicKey.value_or(QString()).trimmed();
        if (publicKey.isEmpty()) throw FormatError(QStringLiteral("REALITY link has no public key (pbk)"));
        // The core takes the X25519 key as 32 bytes of unpadded URL-safe
        // Base64: 43 characters.
        static const QRegularExpression keyForm(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"));
        if (!keyForm.match(publicKey).hasMatch())
            throw FormatError(QStringLiteral("REALITY public key (pbk) is not 32 bytes of URL-safe Base64"));
        // REALITY in sing-box works through uTLS, so a fingerprint that is missing or switched off
        // is replaced here; plain TLS leaves the block out instead.
        if (!fingerprint) fingerprint = QStringLiteral("chrome");
    }

    Json tls = objectWithRoom(7);
    put(tls, "enabled", true);
    if (serverName) put(tls, "server_name", std8(*serverName));
    if (options.disableSni) put(tls, "disable_sni", true);
    // Left out for REALITY, which authenticates the server by its public key and not by an
    // ordinary certificate check.
    if (insecure && !reality) put(tls, "insecure", true);
    if (!options.alpn.isEmpty()) put(tls, "alpn", stringArray(options.alpn));
    if (fingerprint) {
        Json utls = objectWithRoom(2);
        put(utls, "enabled", true);
        put(utls, "fingerprint", std8(*fingerprint));
        put(tls, "utls", std::move(utls));
    }
    if (reality) {
        Json block = objectWithRoom(3);
        put(block, "enabled", true);
        put(block, "public_key", std8(publicKey));
        const QString shortId = options.shortId.value_or(QString()).trimmed();
        // The short id is optional; a blank one leaves the key out.
        if (!shortId.isEmpty()) put(block, "short_id", std8(shortId));
        put(tls, "reality", std::move(block));
    }
    return tls;
}

namespace {

// WebSocket early data: the size and the path without its "ed" parameter.
struct EarlyData {
    std::optional<qint64> size;
    std::optional<QString> path;
};

// A path of "/ws?ed=2048&x=1" gives the size 2048 and the path "/ws?x=1". A valid number in the
// link's own parameter takes precedence for the size, but the path is still stripped. When the
// path's "ed" is no number, the path stays whole.
EarlyData webSocketEarlyData(const std::optional<QString>& path, const std::optional<QString>& earlyData) {
    EarlyData result;
    const std::optional<qint64> fromLink = earlyData ? readWholeNumber(*earlyData) : std::nullopt;
    result.size = fromLink;
    result.path = path;
    if (!path) return result;
    const qsizetype mark = path->indexOf(u'?');
    if (mark < 0) return result;
    const QStringView pathQuery = QStringView(*path).mid(mark + 1);
    const QueryMap query = parseQuery(pathQuery);
    const auto ed = query.find(u"ed");
    if (!ed) return result;
    const auto fromPath = readWholeNumber(*ed);
    if (!fromPath) return result;
    result.size = fromLink ? fromLink : fromPath;
    QStringList kept;
    // Works on the raw items, so the remaining parameters keep their order and escapes.
    for (QStringView item : pathQuery.split(u'&')) {
        if (item.isEmpty() || item.startsWith(u"ed=", Qt::CaseInsensitive)) continue;
        kept.append(item.toString());
    }
    QString newPath = path->left(mark);
    if (!kept.isEmpty()) newPath += u'?' + kept.join(u'&');
    // A path that consisted only of "?ed=..." is empty now and is reported as absent, which keeps
    // the "path" key out of the transport.
    result.path = newPath.isEmpty() ? std::nullopt : std::optional<QString>(newPath);
    return result;
}

}  // namespace

// Nullopt means plain TCP, for which sing-box takes no transport block. Blank host and path values
// are turned into absent ones first, so the branches need only test for presence. Networks without
// a counterpart throw LinkError with LinkFault::transport.
std::optional<Json> buildTransport(std::optional<QStringView> headerType, const std::optional<QString>& host,
                                   const QString& link, QStringView network, const std::optional<QString>& path,
                                   const std::optional<QString>& serviceName, const std::optional<QString>& earlyData) {
    Q_UNUSED(link);
    const std::optional<QString> hostText = nonEmpty(host);
    std::optional<QString> pathText = nonEmpty(path);
    // Some subscriptions encode the path twice ("%252Fws"): after the link's
    // own decoding it still starts with an encoded "/".
    if (pathText && pathText->startsWith(QLatin1String("%2F"), Qt::CaseInsensitive)) pathText = percentDecode(*pathText);
    const QStringView net = network.trimmed();
    const auto is = [net](const char* word) { return equalsLower(net, QLatin1StringView(word)); };

    if (net.isEmpty() || is("tcp") || is("raw") || is("none")) {
        // Plain TCP needs a block only when its header is disguised as HTTP; this is expressed as
        // the "http" transport with a GET request and "/" as the default path.
        if (!headerType || !equalsLower(headerType->trimmed(), QLatin1StringView("http"))) return std::nullopt;
        Json transport = objectWithRoom(5);
        put(transport, "type", "http");
        if (hostText) put(transport, "host", stringArray(splitList(hostText)));
        put(transport, "path", std8(pathText.value_or(QStringLiteral("/"))));
        put(transport, "method", "GET");
        return transport;
    }
    if (is("ws") || is("websocket")) {
        const EarlyData early = webSocketEarlyData(pathText, earlyData);
        Json transport = objectWithRoom(5);
        put(transport, "type", "ws");
        if (early.path) put(transport, "path", std8(*early.path));
        if (hostText) put(transport, "headers", Json::object({{"Host", std8(*hostText)}}));
        // A size of 0 counts as no early data. The header name goes with the size, because
        // sing-box otherwise sends early data in the request path.
        if (early.size && *early.size > 0) {
            put(transport, "max_early_data", *early.size);
            put(transport, "early_data_header_name", "Sec-WebSocket-Protocol");
        }
        return transport;
    }
    if (is("grpc") || is("gun")) {
        // The path stands in when no service name is given, and one leading slash is removed, so
        // "/svc" becomes "svc".
        QString name = nonEmpty(serviceName).value_or(pathText.value_or(QString()));
        if (name.startsWith(u'/')) name.remove(0, 1);
        Json transport = objectWithRoom(5);
        put(transport, "type", "grpc");
        if (!name.isEmpty()) put(transport, "service_name", std8(name));
        return transport;
    }
    // Unlike the disguised TCP header above, this branch sets no method and leaves an absent path
    // out.
    if (is("http") || is("h2")) {
        Json transport = objectWithRoom(5);
        put(transport, "type", "http");
        if (hostText) put(transport, "host", stringArray(splitList(hostText)));
        if (pathText) put(transport, "path", std8(*pathText));
        return transport;
    }
    if (is("httpupgrade")) {
        Json transport = objectWithRoom(5);
        put(transport, "type", "httpupgrade");
        // A single string here, where the "http" transport takes a list of hosts.
        if (hostText) put(transport, "host", std8(*hostText));
        if (pathText) put(transport, "path", std8(*pathText));
        return transport;
    }
    if (is("quic")) {
        Json transport = objectWithRoom(5);
        put(transport, "type", "quic");
        return transport;
    }
    if (is("xhttp") || is("splithttp"))
        throw LinkError(LinkFault::transport, QStringLiteral("XHTTP transport is not supported by sing-box"));
    if (is("kcp") || is("mkcp"))
        throw LinkError(LinkFault::transport, QStringLiteral("mKCP transport is not supported by sing-box"));
    throw LinkError(LinkFault::transport, quoted(QStringLiteral("Unsupported transport \""), network));
}

// Nullopt means that no fingerprint is wanted. Unknown names are mapped to a known one and not
// refused: "firefox_120" becomes "firefox", and a name with no familiar start becomes "chrome".
std::optional<QString> normalizeFingerprint(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString value = text->trimmed().toLower();
    if (value.isEmpty() || value == u"none" || value == u"disable") return std::nullopt;
    static const QStringList known = {
        QStringLiteral("chrome"),  QStringLiteral("chrome_psk"), QStringLiteral("chrome_psk_shuffle"),
        QStringLiteral("chrome_padding_psk_shuffle"), QStringLiteral("chrome_pq"), QStringLiteral("chrome_pq_psk"),
        QStringLiteral("firefox"), QStringLiteral("edge"),       QStringLiteral("safari"),
        QStringLiteral("360"),     QStringLiteral("qq"),         QStringLiteral("ios"),
        QStringLiteral("android"), QStringLiteral("random"),     QStringLiteral("randomized"),
    };
    if (known.contains(value)) return value;
    // "randomized" has to stand before "random", which is a prefix of it; otherwise
    // "randomizedalpn" would come out as "random".
    for (const char* prefix : {"randomized", "random", "chrome", "firefox", "safari", "edge"}) {
        if (value.startsWith(QLatin1String(prefix))) return QString::fromLatin1(prefix);
    }
    return QStringLiteral("chrome");
}

// Normalizes to "first:last", the form portCovered reads: "443, 1000-2000" gives "443:443" and
// "1000:2000". Empty items are skipped, so blank text gives an empty list, while a malformed item
// throws.
QStringList parsePortRanges(QStringView text, const QString& link) {
    Q_UNUSED(link);
    QStringList ranges;
    qsizetype start = 0;
    const auto takeItem = [&](QStringView raw) {
        const QStringView item = raw.trimmed();
        if (item.isEmpty()) return;
        qsizetype sep = -1;
        int separators = 0;
        for (qsizetype i = 0; i < item.size(); ++i) {
            // Separators are counted, not just found, so that "1-2-3" leaves both ends unset and
            // is refused below.
            if (item[i] == u'-' || item[i] == u':') {
                if (separators == 0) sep = i;
                ++separators;
            }
        }
        std::optional<qint64> first;
        std::optional<qint64> last;
        if (separators == 0) {
            first = last = readWholeNumber(item);
        } else if (separators == 1) {
            first = readWholeNumber(item.left(sep));
            last = readWholeNumber(item.mid(sep + 1));
        }
        // One bound on each end is enough: with last not below first, both lie within 1 to 65535.
        if (!first || !last || *first < 1 || *last > 65535 || *last < *first)
            throw FormatError(quoted(QStringLiteral("Invalid port range \""), item));
        ranges.append(QString::number(*first) + u':' + QString::number(*last));
    };
    // Runs one step past the end to take the final item; the size test must come first, as text[i]
    // does not exist there.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u',' || text[i] == u'/') {
            takeItem(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return ranges;
}

namespace singbox_internal {

// Items are trimmed and blank ones dropped: "h2, ,http/1.1" gives two entries. An absent text
// gives an empty list.
QStringList splitList(const std::optional<QString>& text) {
    QStringList items;
    if (!text) return items;
    for (QStringView item : QStringView(*text).tokenize(u',')) {
        item = item.trimmed();
        if (!item.isEmpty()) items.append(item.toString());
    }
    return items;
}

// Makes blank and absent the same; a present result is trimmed and has at least one character.
std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QString value = text->trimmed();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

// Returns user and password, either of which may be absent. Base64 is tried only when the decoded
// text has no colon, and is accepted only if it reveals one: "dXNlcjpwYXNz" becomes "user:pass".
// Otherwise the text stays as it was, so an ID that happens to be valid Base64 is not altered.
std::pair<std::optional<QString>, std::optional<QString>> credentials(const std::optional<QString>& userInfo) {
    if (!userInfo) return {};
    QString text = percentDecode(*userInfo);
    if (!text.contains(u':')) {
        if (const auto decoded = tryDecodeBase64(text); decoded && decoded->contains(u':')) text = *decoded;
    }
    // The first colon separates, so a password may contain further ones; without a colon the whole
    // text is the first value.
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) return {nonEmpty(text), std::nullopt};
    return {nonEmpty(text.left(colon)), nonEmpty(text.mid(colon + 1))};
}

// Returns the trimmed host or throws FormatError, so callers get a non-empty address.
QString requireHost(const QString& rawHost, const QString& link) {
    Q_UNUSED(link);
    const QString host = rawHost.trimmed();
    if (host.isEmpty()) throw FormatError(QStringLiteral("Share link has no server address"));
    bool ascii = true;
    bool forbidden = false;
    for (QChar c : host) {
        const char16_t u = c.unicode();
        if (u > 0x7f) ascii = false;
        if (c.isSpace() || u == u'/' || u == u'\\' || u == u'?' || u == u'#' || u == u'@') forbidden = true;
    }
    const bool hasColon = host.contains(u':');
    // An ASCII host without a colon must be an IP address or a domain. Names with other characters
    // skip the domain test, which leaves room for internationalized names, but are still held to
    // the forbidden characters. A colon leads to the IPv6 test that follows.
    if (forbidden || (ascii && !hasColon && !SingBoxValidators::isIp(host) && !SingBoxValidators::isDomain(host)))
        throw FormatError(quoted(QStringLiteral("Invalid server address \""), host));
    if (hasColon && !SingBoxValidators::isIpv6(host))
        throw FormatError(quoted(QStringLiteral("Invalid IPv6 server address \""), host));
    return host;
}

// The names are lower-case because QueryMap stores them so, and their order sets which spelling
// wins. The "host" parameter serves as the fallback server name, which buildTls uses only if it is
// a domain.
std::optional<Json> tlsFromParams(const LinkParts& parts, const QString& security, const QString& link) {
    TlsOptions options;
    options.fallbackSni = parts.param({u"host"});
    options.alpn = splitList(parts.param({u"alpn"}));
    options.fingerprint = parts.param({u"fp", u"fingerprint"});
    options.publicKey = parts.param({u"pbk", u"publickey", u"public_key"});
    options.shortId = parts.param({u"sid", u"shortid", u"short_id"});
    return buildTls(parts.flag({u"allowinsecure", u"insecure", u"skip-cert-verify"}), link, security,
                    parts.param({u"sni", u"peer", u"servername", u"server_name"}), options);
}

// Throws for links that ask for a certificate check the built configuration would not carry out,
// so they are not used with a weaker check than they ask for. Blank parameters count as absent.
void refuseUncheckableCertificate(const LinkParts& parts) {
    static const std::array<QStringView, 4> pins = {u"pinsha256", u"pcs", u"pinnedpeercertsha256",
                                                    u"pinnedpeercertificatechainsha256"};
    for (QStringView name : pins) {
        if (parts.paramView({name}))
            throw LinkError(LinkFault::certificateCheck,
                            QStringLiteral("Certificate pin (\"%1\") cannot be checked by sing-box").arg(name));
    }
    for (QStringView name : {u"ca", u"ca-str", u"ca_str"}) {
        if (parts.paramView({name}))
            throw LinkError(LinkFault::certificateCheck,
                            QStringLiteral("Certificate authority (\"%1\") of a link cannot be used").arg(name));
    }
    // "fingerprint" names a uTLS fingerprint in most links; a run of hex
    // digits there is a certificate's digest (as some clients write it).
    static const QRegularExpression digest(QStringLiteral("\\A[0-9A-Fa-f:]{40,}\\z"));
    // Each name is looked up alone: a lookup with both would stop at the first and miss a digest
    // under the second. A browser name such as "chrome" is too short to match and contains letters
    // beyond hex.
    for (QStringView name : {u"fingerprint", u"fp"}) {
        if (const auto value = parts.param({name}); value && digest.match(*value).hasMatch())
            throw LinkError(LinkFault::certificateCheck,
                            QStringLiteral("Certificate fingerprint (\"%1\") cannot be checked by sing-box").arg(name));
    }
    // Names to verify the certificate against: the check the core makes
    // covers them only when the name it sends is one of them.
    if (const auto names = parts.param({u"vcn"})) {
        // Uses the same names in the same order as tlsFromParams, so the value compared is the one
        // written as the server name. Without an explicit name the link is refused, even if a
        // fallback would be found.
        const auto sent = parts.param({u"sni", u"peer", u"servername", u"server_name"});
        if (!sent || !splitList(names).contains(*sent, Qt::CaseInsensitive))
            throw LinkError(LinkFault::certificateCheck,
                            QStringLiteral("Certificate names to verify (\"vcn\") other than the server name are not supported"));
    }
}

// WebSocket and HTTPUpgrade begin with an HTTP/1.1 upgrade, which fails if the server selects "h2"
// through ALPN, so that entry is removed in place: ["h2", "http/1.1"] becomes ["http/1.1"].
// Objects lacking either block, and other transports, are left alone.
void fitAlpnToTransport(Json& object) {
    const auto transport = object.find("transport");
    const auto tls = object.find("tls");
    if (transport == object.end() || tls == object.end() || !transport->is_object() || !tls->is_object()) return;
    const auto type = transport->find("type");
    if (type == transport->end() || !(*type == "ws" || *type == "httpupgrade")) return;
    const auto alpn = tls->find("alpn");
    if (alpn == tls->end() || !alpn->is_array()) return;
    Json kept = Json::array();
    for (const Json& entry : *alpn)
        if (entry != "h2") kept.push_back(entry);
    if (kept.size() == alpn->size()) return;
    // When "h2" was the only entry, the key goes too, so that no empty list remains.
    if (kept.empty()) tls->erase("alpn");
    else *alpn = std::move(kept);
}

// A link that names no network is taken as TCP, so the result is then nullopt unless the header
// type is "http".
std::optional<Json> transportFromParams(const LinkParts& parts, const QString& link) {
    return buildTransport(parts.paramView({u"headertype", u"header_type"}), parts.param({u"host"}), link,
                          parts.paramView({u"type", u"network", u"net"}).value_or(u"tcp"),
                          parts.param({u"path"}), parts.param({u"servicename", u"service_name"}), parts.param({u"ed"}));
}

// Both ends are inclusive: "1000:2000" covers 1000 and 2000. Ranges must have the form made by
// parsePortRanges; one whose ends cannot be read is passed over.
bool portCovered(qint64 port, const QStringList& ranges) {
    for (const QString& range : ranges) {
        const qsizetype colon = range.indexOf(u':');
        const auto start = readWholeNumber(QStringView(range).left(colon));
        const auto end = readWholeNumber(QStringView(range).mid(colon + 1));
        if (start && end && *start <= port && port <= *end) return true;
    }
    return false;
}

// Takes the digits after leading blanks and drops what follows, so "100 Mbps" gives 100. No
// digits, or a value of 0, count as not given.
std::optional<qint64> mbps(std::optional<QStringView> text) {
    if (!text) return std::nullopt;
    const QStringView value = *text;
    qsizetype i = 0;
    while (i < value.size() && value[i].isSpace()) ++i;
    qsizetype end = i;
    while (end < value.size() && value[end].unicode() >= u'0' && value[end].unicode() <= u'9') ++end;
    const auto number = readWholeNumber(value.mid(i, end - i));
    if (!number || *number == 0) return std::nullopt;
    return number;
}

// A bare number is taken as seconds, so "30" becomes "30s", while "500ms" is kept. Only one number
// with one unit is accepted: "1h30m" gives nullopt.
std::optional<QString> durationParam(const std::optional<QString>& text) {
    const auto value = nonEmpty(text);
    if (!value) return std::nullopt;
    if (isAsciiDigits(*value)) return *value + u's';
    static const QRegularExpression re(QStringLiteral(R"(\A[0-9]+(ms|s|m|h)\z)"));
    if (re.match(*value).hasMatch()) return value;
    return std::nullopt;
}

// Returns the lower-case spelling of the list; a missing or unknown word falls back to "auto" and
// does not fail the link.
QString vmessSecurity(std::optional<QStringView> text) {
    const QStringView value = text ? text->trimmed() : QStringView();
    for (const char* known : {"auto", "none", "zero", "aes-128-gcm", "aes-128-ctr", "chacha20-poly1305"}) {
        if (equalsLower(value, QLatin1StringView(known))) return QString::fromLatin1(known);
    }
    return QStringLiteral("auto");
}

// The word "none" gives a set value, while missing and unknown words give nullopt, so a caller can
// tell an explicit choice from no choice.
std::optional<QString> packetEncoding(std::optional<QStringView> text) {
    if (!text) return std::nullopt;
    const QStringView value = text->trimmed();
    if (equalsLower(value, QLatin1StringView("xudp"))) return QStringLiteral("xudp");
    if (equalsLower(value, QLatin1StringView("packetaddr"))) return QStringLiteral("packetaddr");
    if (equalsLower(value, QLatin1StringView("none"))) return QStringLiteral("");
    return std::nullopt;
}

// The transport must be built before this call. Vision works on the bare TLS stream, so with any
// transport block the flow is dropped without an error. The "-udp443" variant is reduced to the
// base name; other words throw.
std::optional<QString> flow(std::optional<QStringView> value, const std::optional<Json>& transport) {
    const QStringView word = value ? value->trimmed() : QStringView();
    if (word.isEmpty() || equalsLower(word, QLatin1StringView("none"))) return std::nullopt;
    if (equalsLower(word, QLatin1StringView("xtls-rprx-vision")) ||
        equalsLower(word, QLatin1StringView("xtls-rprx-vision-udp443"))) {
        if (transport) return std::nullopt;
        return QStringLiteral("xtls-rprx-vision");
    }
    throw LinkError(LinkFault::unsupported, quoted(QStringLiteral("Unsupported VLESS flow \""), value ? *value : QStringView()));
}

// The word must be lower-case ASCII. Plain text is compared without allocating; a character above
// 0x7F switches to full Unicode lower-casing, where for instance the Kelvin sign becomes "k".
bool equalsLower(QStringView text, QLatin1StringView word) {
    if (text.size() != word.size()) {
        // Lower-casing can change the length only outside ASCII.
        for (QChar c : text)
            if (c.unicode() > 0x7f) return text.toString().toLower() == word;
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        if (c > 0x7f) return text.toString().toLower() == word;
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        if (c != word[i].unicode()) return false;
    }
    return true;
}

// Reserving avoids reallocation while keys are added. The number is only a hint, not a limit. This
// requires an object type with reserve(), which a vector-based map has and std::map lacks.
Json objectWithRoom(size_t keys) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

// Compares exactly, so a method written with capitals is not recognized.
bool isShadowsocksMethod(const QString& method) {
    static const QStringList methods = {
        QStringLiteral("none"),
        QStringLiteral("aes-128-gcm"),
        QStringLiteral("aes-192-gcm"),
        QStringLiteral("aes-256-gcm"),
        QStringLiteral("chacha20-ietf-poly1305"),
        QStringLiteral("xchacha20-ietf-poly1305"),
        QStringLiteral("2022-blake3-aes-128-gcm"),
        QStringLiteral("2022-blake3-aes-256-gcm"),
        QStringLiteral("2022-blake3-chacha20-poly1305"),
        QStringLiteral("aes-128-ctr"),
        QStringLiteral("aes-192-ctr"),
        QStringLiteral("aes-256-ctr"),
        QStringLiteral("aes-128-cfb"),
        QStringLiteral("aes-192-cfb"),
        QStringLiteral("aes-256-cfb"),
        QStringLiteral("rc4-md5"),
        QStringLiteral("chacha20-ietf"),
        QStringLiteral("xchacha20"),
    };
    return methods.contains(method);
}

// Returns the message to show, or nullopt when the keys fit or the method has no "2022-" prefix.
// The password may hold several keys joined by ":", and each must have the full length.
std::optional<QString> shadowsocks2022KeyProblem(const QString& method, const QString& password) {
    if (!method.startsWith(QLatin1String("2022-"))) return std::nullopt;
    const qsizetype length = method == QLatin1String("2022-blake3-aes-128-gcm") ? 16 : 32;
    const QString problem = QStringLiteral("Shadowsocks %1 needs keys of %2 bytes in Base64").arg(method).arg(length);
    for (const QString& part : password.split(QLatin1Char(':'))) {
        const QByteArray text = part.toLatin1();
        // toLatin1 replaces characters it cannot hold, so comparing with the original finds them.
        // An empty password splits into one empty part and is reported here.
        if (part.isEmpty() || QString::fromLatin1(text) != part) return problem;
        const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        // Encoding the bytes again accepts only the padded standard form: a 16-byte key must be 24
        // characters ending in "==", so unpadded or URL-safe spellings are refused.
        if (!decoded || decoded.decoded.size() != length || decoded.decoded.toBase64() != text) return problem;
    }
    return std::nullopt;
}

// Accepts three bytes as numbers or as Base64: "1,2,3" and "AQID" both give [1, 2, 3]. Other text
// gives nullopt and no error.
std::optional<Json> reserved(const std::optional<QString>& text) {
    const auto value = nonEmpty(text);
    if (!value) return std::nullopt;
    Json bytes = Json::array();
    // Text of digits alone counts as a number even where it would be valid Base64: "1234" is read
    // as 1234, exceeds 255 and gives nullopt.
    if (value->contains(u',') || isAsciiDigits(*value)) {
        for (QStringView item : QStringView(*value).split(u',')) {
            const auto number = readWholeNumber(item);
            if (!number || *number < 0 || *number > 255) return std::nullopt;
            bytes.push_back(*number);
        }
        if (bytes.size() != 3) return std::nullopt;
        return bytes;
    }
    // Characters outside Latin-1 become "?", which no Base64 alphabet has.
    const QByteArray raw = value->toLatin1();
    // The second alphabet is tried only if the first cannot read the text; a wrong byte count ends
    // the search at once.
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        const auto decoded = QByteArray::fromBase64Encoding(raw, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) continue;
        if (decoded.decoded.size() != 3) return std::nullopt;
        // The cast through unsigned char keeps bytes from 128 up positive where char is signed;
        // 0xFF would otherwise be stored as -1.
        for (char b : decoded.decoded) bytes.push_back(int(static_cast<unsigned char>(b)));
        return bytes;
    }
    return std::nullopt;
}

}  // namespace singbox_internal

}  // namespace quorvel
