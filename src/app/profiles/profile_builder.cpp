/*
 * Turns the text of a subscription or a stored list into server profiles. The text is split into
 * records, and the protocol reader for a record's type checks its values and copies the accepted
 * ones into a new JSON object, so keys no reader handles are not carried over. An unusable value
 * throws `Skip`, caught per record: that record is counted by reason and the rest go on. Records
 * with the same identity are kept once, and a text that yields no profile at all throws. Readers
 * add TLS before the transport, because the transport check looks for it.
 */
#include "app/profiles/profile_builder.h"

#include "singbox/link_blocks.h"
#include "singbox/outbound.h"
#include "singbox/share_link.h"
#include "singbox/subscription_content.h"
#include "singbox/validators.h"

#include <QRegularExpression>
#include <QSet>
#include <iterator>
#include <unordered_set>

namespace quorvel {

namespace {

// Skips one record; caught per record. Without a fault the record's
// settings are what cannot be used.
struct Skip {
    std::optional<LinkFault> fault;
};

const QString kNoServers = QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN.");
const QString kTooLarge = QStringLiteral("Подписка слишком большая.");
const QLatin1String kCertificateHeader("-----BEGIN CERTIFICATE-----");

const QStringList& shadowsocksMethods() {
    static const QStringList methods = {QStringLiteral("2022-blake3-aes-128-gcm"), QStringLiteral("2022-blake3-aes-256-gcm"),
                                        QStringLiteral("aes-128-gcm"),             QStringLiteral("aes-256-gcm"),
                                        QStringLiteral("chacha20-ietf-poly1305"),  QStringLiteral("2022-blake3-chacha20-poly1305")};
    return methods;
}

bool fullMatch(const QRegularExpression& re, const QString& text) { return re.match(text).hasMatch(); }

// Characters as the user counts them (code points).
qsizetype characters(const QString& text) {
    // A surrogate pair takes two QChars but counts once, so a text of one emoji has size 2 and
    // count 1. A lone surrogate counts as one character.
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

const Json* member(const Json& object, const char* key) {
    // Gives null for a non-object instead of letting the JSON library throw. A key whose value is
    // JSON null still gives a pointer, so callers that treat null as absent test for it
    // themselves. The pointer is into `object` and lives no longer than it.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON text value, or none for every other kind (and a missing key).
std::optional<QString> textOf(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return jsonText(*value);
}

// A JSON integer in [low, high], or none.
std::optional<qint64> integerOf(const Json& object, const char* key, qint64 low, qint64 high) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    qint64 number = 0;
    // Unsigned has to be tested first, because `is_number_integer` is true for unsigned numbers
    // too. The comparison with `high` comes before the cast, as a value above the qint64 maximum
    // would turn negative. `high` itself must not be negative. A number written as 443.0 is a
    // float and gives none.
    if (value->is_number_unsigned()) {
        const auto u = value->get<quint64>();
        if (u > quint64(high)) return std::nullopt;
        number = qint64(u);
    } else if (value->is_number_integer()) {
        number = value->get<qint64>();
    } else {
        return std::nullopt;
    }
    if (number < low || number > high) return std::nullopt;
    return number;
}

bool validServer(const QString& server) {
    // The length is counted in code points, and names outside ASCII pass. A space, a slash or a
    // control character shows that the text is more than a bare host, for instance a URL or a host
    // with a path.
    const qsizetype length = characters(server);
    if (length < 1 || length > 253) return false;
    for (const QChar c : server)
        if (c.isSpace() || c == QLatin1Char('/') || c.unicode() < 0x20) return false;
    return true;
}

// 43 Base64 characters and "=", decoding to 32 bytes that encode back to the
// same text. The decoded bytes, or none.
std::optional<QByteArray> canonicalKey(const std::optional<QString>& text) {
    static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9+/]{43}=\\z"));
    if (!text || !fullMatch(form, *text)) return std::nullopt;
    // The last character before "=" carries 4 bits of the key and 2 spare bits, so several texts
    // could stand for the same 32 bytes. Encoding back and comparing leaves one accepted text per
    // key.
    const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32 || QString::fromLatin1(decoded.decoded.toBase64()) != *text) return std::nullopt;
    return decoded.decoded;
}

bool isOneCertificate(const QString& text) {
    // The class between the two marker lines holds no "-", so a text with a second certificate
    // block does not match. White space around the block is allowed.
    static const QRegularExpression block(QStringLiteral(
        "\\A\\s*-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\\s]*-----END CERTIFICATE-----\\s*\\z"));
    return text.size() < 65536 && fullMatch(block, text);
}

// Builds the TLS block from the record's, or from defaults when the record has none. The result is
// enabled whatever the record's "enabled" says: a caller for which TLS is optional decides that
// before the call. Unusable certificates, pins and REALITY settings throw `Skip`, while an
// unusable ALPN list is just dropped.
Json buildTls(const Json& record, const QString& server, const QString& type) {
    const Json* given = member(record, "tls");
    const Json in = given && given->is_object() ? *given : Json::object();
    Json tls = Json::object();
    tls["enabled"] = true;
    // Without a server name in text form the server's own address is the name to check the
    // certificate against.
    tls["server_name"] = toStd(textOf(in, "server_name").value_or(server));
    const Json* insecure = member(in, "insecure");
    // Certificate checks are turned off by a JSON true alone. The text "true" or the number 1
    // leaves them on.
    tls["insecure"] = insecure && insecure->is_boolean() && insecure->get<bool>();

    if (const Json* certificate = member(in, "certificate")) {
        // A single text becomes a list of one. For null and for other kinds the list stays empty,
        // so a certificate that is present but unusable skips the record and is not silently
        // ignored.
        Json list = Json::array();
        if (certificate->is_string()) list.push_back(*certificate);
        else if (certificate->is_array()) list = *certificate;
        if (list.empty() || list.size() > 8) throw Skip();
        for (const Json& entry : list)
            if (!entry.is_string() || !isOneCertificate(jsonText(entry))) throw Skip();
        tls["certificate"] = std::move(list);
    }
    // A check the record asks for is kept or the record is left out: a
    // profile without it would accept servers the record refuses. The core
    // pins public keys (SHA-256 of the key, Base64); a certificate file
    // names a path on another machine.
    if (member(in, "certificate_path")) throw Skip{LinkFault::certificateCheck};
    // Null counts as no pins, and a single value is read as a list of one. One bad pin among good
    // ones skips the record, since dropping it would change which keys are accepted.
    if (const Json* pins = member(in, "certificate_public_key_sha256"); pins && !pins->is_null()) {
        const Json list = pins->is_array() ? *pins : Json::array({*pins});
        if (list.empty() || list.size() > 8) throw Skip{LinkFault::certificateCheck};
        for (const Json& pin : list)
            if (!pin.is_string() || !canonicalKey(jsonText(pin))) throw Skip{LinkFault::certificateCheck};
        tls["certificate_public_key_sha256"] = list;
    }

    if (const Json* alpn = member(in, "alpn"); alpn && alpn->is_array() && alpn->size() <= 8) {
        // One bad entry drops the whole list and the record stays usable without ALPN. More than 8
        // entries, or a value that is no array, has the same effect.
        bool usable = true;
        for (const Json& entry : *alpn)
            if (!entry.is_string() || characters(jsonText(entry)) > 32) usable = false;
        if (usable) tls["alpn"] = *alpn;
    }

    const Json* reality = member(in, "reality");
    const Json* realityOn = reality ? member(*reality, "enabled") : nullptr;
    if (realityOn && realityOn->is_boolean() && realityOn->get<bool>()) {
        // A REALITY server cannot be reached without it; the core runs it
        // under the protocols that keep TLS to themselves.
        if (type != QLatin1String("vless") && type != QLatin1String("trojan") && type != QLatin1String("anytls"))
            throw Skip{LinkFault::unsupported};
        {
            static const QRegularExpression publicKeyForm(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"));
            // Zero to eight pairs of hex digits: an empty text and "ab12" match, "abc" does not
            // because its last digit has no partner.
            static const QRegularExpression shortIdForm(QStringLiteral("\\A(?:[0-9A-Fa-f]{2}){0,8}\\z"));
            const auto publicKey = textOf(*reality, "public_key");
            if (!publicKey || !fullMatch(publicKeyForm, *publicKey)) throw Skip();
            // A missing short id is read as the empty one, which the form allows. A short id that
            // is present but not a text becomes none here and skips the record.
            std::optional<QString> shortId = QString();
            if (member(*reality, "short_id")) shortId = textOf(*reality, "short_id");
            if (!shortId || !fullMatch(shortIdForm, *shortId)) throw Skip();
            Json out = Json::object();
            out["enabled"] = true;
            out["public_key"] = toStd(*publicKey);
            out["short_id"] = toStd(*shortId);
            tls["reality"] = std::move(out);
            Json utls = Json::object();
            utls["enabled"] = true;
            // The fingerprint is fixed; a "utls" block in the record is not read.
            utls["fingerprint"] = "chrome";
            tls["utls"] = std::move(utls);
        }
    }
    return tls;
}

// The port ranges and hop interval of the Hysteria family.
void addPortHopping(const Json& record, Json& profile) {
    // Accepts a single port such as "443" or a range such as "20000:30000", and intervals such as
    // "30s" or "500ms". The forms check the shape of the text, not the size of the numbers.
    static const QRegularExpression portForm(QStringLiteral("\\A[0-9]{1,5}(?::[0-9]{1,5})?\\z"));
    static const QRegularExpression intervalForm(QStringLiteral("\\A[0-9]{1,5}(?:ms|s|m)\\z"));
    if (const Json* ports = member(record, "server_ports"); ports && ports->is_array() && ports->size() <= 64) {
        // Port hopping is an addition to "server_port", so a list with a bad entry is dropped as a
        // whole and the profile keeps its single port.
        bool usable = true;
        for (const Json& entry : *ports)
            if (!entry.is_string() || !fullMatch(portForm, jsonText(entry))) usable = false;
        if (usable) profile["server_ports"] = *ports;
    }
    if (const auto interval = textOf(record, "hop_interval"); interval && fullMatch(intervalForm, *interval))
        profile["hop_interval"] = toStd(*interval);
}

void addHysteria2Extras(const Json& record, Json& profile) {
    addPortHopping(record, profile);
    if (const Json* obfs = member(record, "obfs"); obfs && obfs->is_object()) {
        const auto type = textOf(*obfs, "type");
        const auto password = textOf(*obfs, "password");
        // A server behind an obfuscation we cannot key connects to nothing:
        // salamander without its password, or any other kind, is skipped
        // rather than listed without the obfuscation.
        if (type && !type->isEmpty()) {
            if (*type != QStringLiteral("salamander") || !password || password->isEmpty()) throw Skip();
            Json out = Json::object();
            out["type"] = "salamander";
            out["password"] = toStd(*password);
            profile["obfs"] = std::move(out);
        }
    }
}

// Requires the "h2" transport, HTTP/2 support, a management block, a device seed, a server name
// and a certificate; if one is missing or malformed the record is skipped. The profile is written
// after the last check, so a skipped record leaves no partial keys from here.
void addSubmarine(const Json& record, Json& profile, bool http2Supported, bool managed) {
    static const QRegularExpression serverNameForm(QStringLiteral("\\A[A-Za-z0-9:._-]{1,253}\\z"));
    if (textOf(record, "transport") != QStringLiteral("h2") || !http2Supported) throw Skip();
    // Used when the record gives no number. A number that is given has to be 1 to 4: 5 skips the
    // record and is not lowered to 4.
    qint64 connections = 4;
    if (member(record, "http2_connections")) {
        const auto value = integerOf(record, "http2_connections", 1, 4);
        if (!value) throw Skip();
        connections = *value;
    }
    if (!managed) throw Skip();
    const auto seed = textOf(record, "device_seed");
    if (!canonicalKey(seed)) throw Skip();
    const auto serverName = textOf(record, "server_name");
    if (!serverName || !fullMatch(serverNameForm, *serverName)) throw Skip();
    const auto certificate = textOf(record, "certificate");
    // The text has to begin with the certificate header right away, without leading white space.
    // Text that mentions a private key is refused, so such a key does not end up in a stored
    // profile.
    if (!certificate || certificate->size() > 16384 || !certificate->startsWith(kCertificateHeader) ||
        certificate->contains(QLatin1String("PRIVATE KEY")))
        throw Skip();
    profile["device_seed"] = toStd(*seed);
    profile["server_name"] = toStd(*serverName);
    profile["certificate"] = toStd(*certificate);
    profile["transport"] = "h2";
    profile["http2_connections"] = connections;
}

// ---- Transports, plug-ins and WireGuard ------------------------------------

// A host name or address as a Host header or an SNI carries it.
bool validHostName(const QString& text) { return SingBoxValidators::isDomain(text) || SingBoxValidators::isIp(text); }

// An HTTP path: printable ASCII without spaces, at most 2048 characters;
// the core puts a "/" in front when it has none.
bool validPath(const QString& text) {
    static const QRegularExpression form(QStringLiteral("\\A[!-~]{1,2048}\\z"));
    return fullMatch(form, text);
}

// An optional text key that must pass `valid` when present; empty means
// absent.
std::optional<QString> optionalText(const Json& object, const char* key, bool (*valid)(const QString&)) {
    // Null, a missing key and an empty text all give none, which callers take as "leave the key
    // out". A value of another kind or a text that fails `valid` skips the record, so a reader
    // never writes an unchecked value from here.
    if (!member(object, key) || member(object, key)->is_null()) return std::nullopt;
    const auto text = textOf(object, key);
    if (!text) throw Skip();
    if (text->isEmpty()) return std::nullopt;
    if (!valid(*text)) throw Skip();
    return text;
}

// The "Host" header of a headers object (any spelling of the name); other
// headers are not carried.
std::optional<QString> hostHeader(const Json& transport) {
    const Json* headers = member(transport, "headers");
    if (!headers || headers->is_null()) return std::nullopt;
    if (!headers->is_object()) throw Skip();
    for (const auto& [name, value] : headers->items()) {
        // The first header that matches decides, and later ones are not looked at. Its value may
        // be a text or a list holding exactly one text; a longer list leaves open which host is
        // meant and skips the record.
        if (QString::fromStdString(name).compare(QLatin1String("host"), Qt::CaseInsensitive) != 0) continue;
        QString text;
        if (value.is_string()) text = jsonText(value);
        else if (value.is_array() && value.size() == 1 && value.front().is_string()) text = jsonText(value.front());
        else throw Skip();
        if (text.isEmpty()) return std::nullopt;
        if (!validHostName(text)) throw Skip();
        return text;
    }
    return std::nullopt;
}

Json readWebSocket(const Json& in) {
    Json out = Json::object();
    out["type"] = "ws";
    if (const auto path = optionalText(in, "path", validPath)) out["path"] = toStd(*path);
    if (const auto host = hostHeader(in)) out["headers"] = Json::object({{"Host", toStd(*host)}});
    if (member(in, "max_early_data")) {
        const auto size = integerOf(in, "max_early_data", 0, 65536);
        if (!size) throw Skip();
        // Zero means no early data and leaves both keys out. The header name is read just for a
        // positive size, so a bad name beside a size of 0 does no harm.
        if (*size > 0) {
            static const QRegularExpression headerForm(QStringLiteral("\\A[A-Za-z0-9-]{1,64}\\z"));
            out["max_early_data"] = *size;
            const auto header = textOf(in, "early_data_header_name");
            if (header && !header->isEmpty()) {
                if (!fullMatch(headerForm, *header)) throw Skip();
                out["early_data_header_name"] = toStd(*header);
            }
        }
    }
    return out;
}

Json readGrpc(const Json& in) {
    Json out = Json::object();
    out["type"] = "grpc";
    // Has no captures, so it converts to the plain function pointer that `optionalText` takes.
    static const auto validName = [](const QString& text) {
        static const QRegularExpression form(QStringLiteral("\\A[A-Za-z0-9._~/-]{1,256}\\z"));
        return fullMatch(form, text);
    };
    if (const auto name = optionalText(in, "service_name", validName)) out["service_name"] = toStd(*name);
    return out;
}

Json readHttpUpgrade(const Json& in) {
    Json out = Json::object();
    out["type"] = "httpupgrade";
    if (const auto host = optionalText(in, "host", validHostName)) out["host"] = toStd(*host);
    if (const auto path = optionalText(in, "path", validPath)) out["path"] = toStd(*path);
    // The transport's own "host" wins over a "Host" header. The header is still read and checked
    // first, so a malformed one skips the record even when it would not be used.
    if (const auto host = hostHeader(in); host && !out.contains("host")) out["host"] = toStd(*host);
    return out;
}

Json readHttpTransport(const Json& in) {
    Json out = Json::object();
    out["type"] = "http";
    if (const Json* hosts = member(in, "host"); hosts && !hosts->is_null()) {
        Json list = Json::array();
        // A single host is wrapped, so the loop below handles one form. An empty list writes no
        // "host" key, and one bad host skips the record.
        const Json items = hosts->is_array() ? *hosts : Json::array({*hosts});
        if (items.size() > 8) throw Skip();
        for (const Json& item : items) {
            if (!item.is_string() || !validHostName(jsonText(item))) throw Skip();
            list.push_back(item);
        }
        if (!list.empty()) out["host"] = std::move(list);
    }
    if (const auto path = optionalText(in, "path", validPath)) out["path"] = toStd(*path);
    // HTTP/1.1 with a header block, as the links' "tcp" with "http" header
    // type gives it.
    if (const auto method = textOf(in, "method"); method && !method->isEmpty()) {
        // Three to seven capital letters, enough for "GET" through "OPTIONS"; "get" is refused and
        // not converted.
        static const QRegularExpression methodForm(QStringLiteral("\\A[A-Z]{3,7}\\z"));
        if (!fullMatch(methodForm, *method)) throw Skip();
        out["method"] = toStd(*method);
    }
    return out;
}

// Takes the transport object only to match the signature of the table below; no option of it is
// carried over.
Json readQuic(const Json&) {
    Json out = Json::object();
    out["type"] = "quic";
    return out;
}

// A row of the transport table. `read` gets the record's transport object and returns a newly
// built one, so a new transport needs a reader and a row and no change in `readTransport`.
struct TransportReader {
    QLatin1StringView type;
    Json (*read)(const Json&);
    bool needsTls;
};

constexpr TransportReader kTransportReaders[] = {
    {QLatin1StringView("ws"), readWebSocket, false},
    {QLatin1StringView("grpc"), readGrpc, false},
    {QLatin1StringView("httpupgrade"), readHttpUpgrade, false},
    {QLatin1StringView("http"), readHttpTransport, false},
    // The core refuses QUIC without TLS.
    {QLatin1StringView("quic"), readQuic, true},
};

// The record's transport, validated and rebuilt; none without one. An
// unknown transport, or one that needs TLS on a profile without it, skips
// the record.
std::optional<Json> readTransport(const Json& record, bool hasTls) {
    const Json* transport = member(record, "transport");
    if (!transport || transport->is_null()) return std::nullopt;
    // A transport that is not an object has no type either, so it is skipped as unusable settings.
    // A type in text form that no row knows is reported below as an unsupported transport, which
    // is a different reason to the user.
    const auto type = textOf(*transport, "type");
    if (!type) throw Skip();
    for (const TransportReader& reader : kTransportReaders) {
        if (reader.type != *type) continue;
        if (reader.needsTls && !hasTls) throw Skip();
        return reader.read(*transport);
    }
    throw Skip{LinkFault::transport};
}

// Shadowsocks plug-in options "name=value;flag;…" by name, in their order;
// none when a part is malformed (an escaped ";" included).
std::optional<QList<std::pair<QString, QString>>> pluginOptions(const QString& text) {
    QList<std::pair<QString, QString>> options;
    if (text.contains(QLatin1Char('\\')) || text.size() > 1024) return std::nullopt;
    // "tls;mux=4;;" gives ("tls", "") and ("mux", "4"), with empty parts ignored. The split is at
    // the first "=", so "path=/a?x=1" keeps "/a?x=1" as its value. A part such as "=4" has no name
    // and makes the whole text malformed.
    for (const QString& part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const QString name = (equals < 0 ? part : part.left(equals)).trimmed();
        const QString value = equals < 0 ? QString() : part.mid(equals + 1).trimmed();
        if (name.isEmpty()) return std::nullopt;
        options.append({name, value});
    }
    return options;
}

// simple-obfs: obfs=http|tls, obfs-host=<host>.
QString obfsLocalOptions(const QList<std::pair<QString, QString>>& options) {
    // A repeated option overwrites the earlier one. "obfs-uri" is accepted but not carried:
    // "obfs-uri=/;obfs=http" becomes "obfs=http". An unknown option skips the record, as does a
    // missing "obfs", because the mode has no default here.
    QString mode;
    QString host;
    for (const auto& [name, value] : options) {
        if (name == QLatin1String("obfs")) mode = value;
        else if (name == QLatin1String("obfs-host")) host = value;
        else if (name != QLatin1String("obfs-uri")) throw Skip();
    }
    if (mode != QLatin1String("http") && mode != QLatin1String("tls")) throw Skip();
    if (!host.isEmpty() && !validHostName(host)) throw Skip();
    QString out = QStringLiteral("obfs=") + mode;
    if (!host.isEmpty()) out += QStringLiteral(";obfs-host=") + host;
    return out;
}

// v2ray-plugin: WebSocket, optionally with TLS; host, path and mux.
QString v2rayPluginOptions(const QList<std::pair<QString, QString>>& options) {
    bool tls = false;
    QString host;
    QString path;
    QString mux;
    for (const auto& [name, value] : options) {
        if (name == QLatin1String("mode")) {
            if (value != QLatin1String("websocket")) throw Skip();  // QUIC mode is not run by the core
        } else if (name == QLatin1String("tls")) {
            tls = true;
        } else if (name == QLatin1String("host")) {
            host = value;
        } else if (name == QLatin1String("path")) {
            path = value;
        } else if (name == QLatin1String("mux")) {
            mux = value;
        } else {
            throw Skip();
        }
    }
    if (!host.isEmpty() && !validHostName(host)) throw Skip();
    if (!path.isEmpty() && !validPath(path)) throw Skip();
    static const QRegularExpression muxForm(QStringLiteral("\\A[0-9]{1,3}\\z"));
    if (!mux.isEmpty() && !fullMatch(muxForm, mux)) throw Skip();
    // Written from the checked values in a fixed order, so the order in the record does not
    // matter: "mux=4;tls" becomes "mode=websocket;tls;mux=4". With no options at all the result is
    // "mode=websocket".
    QString out = QStringLiteral("mode=websocket");
    if (tls) out += QStringLiteral(";tls");
    if (!host.isEmpty()) out += QStringLiteral(";host=") + host;
    if (!path.isEmpty()) out += QStringLiteral(";path=") + path;
    if (!mux.isEmpty()) out += QStringLiteral(";mux=") + mux;
    return out;
}

struct PluginReader {
    QLatin1StringView name;
    QString (*options)(const QList<std::pair<QString, QString>>&);
};

// The plug-ins the core runs itself.
constexpr PluginReader kPluginReaders[] = {
    {QLatin1StringView("obfs-local"), obfsLocalOptions},
    {QLatin1StringView("v2ray-plugin"), v2rayPluginOptions},
};

void addShadowsocksPlugin(const Json& record, Json& profile) {
    const Json* plugin = member(record, "plugin");
    if (!plugin || plugin->is_null()) return;
    const auto name = textOf(record, "plugin");
    if (!name) throw Skip();
    if (name->isEmpty()) return;
    // Missing options are read as an empty text, while options of another kind skip the record.
    // What empty options mean is up to the plug-in: v2ray-plugin falls back to WebSocket,
    // obfs-local needs a mode and skips the record.
    const auto optionsText = member(record, "plugin_opts") ? textOf(record, "plugin_opts") : std::optional<QString>(QString());
    if (!optionsText) throw Skip();
    const auto options = pluginOptions(*optionsText);
    if (!options) throw Skip();
    for (const PluginReader& reader : kPluginReaders) {
        if (reader.name != *name) continue;
        profile["plugin"] = toStd(*name);
        profile["plugin_opts"] = toStd(reader.options(*options));
        return;
    }
    // The plug-in is not in the table. Listing the server without it would give a profile that
    // does not speak what the server expects.
    throw Skip();
}

// A plain WireGuard record (the core's endpoint form: "address", "private_key",
// one peer) as a profile: local_address, private_key, peer_public_key,
// pre_shared_key, reserved, mtu. The configuration builder turns it back
// into an endpoint.
void readPlainWireGuard(const Json& record, Json& profile) {
    const Json* addresses = member(record, "address");
    if (!addresses || !addresses->is_array() || addresses->empty() || addresses->size() > 4) throw Skip();
    Json local = Json::array();
    for (const Json& address : *addresses) {
        if (!address.is_string()) throw Skip();
        // The normalized text is stored, not the record's own spelling. One address that cannot be
        // normalized skips the record.
        const auto cidr = SingBoxValidators::normalizeCidr(jsonText(address));
        if (!cidr) throw Skip();
        local.push_back(toStd(*cidr));
    }
    const Json* peers = member(record, "peers");
    // The profile has room for a single peer's key and settings, so a record with two peers cannot
    // be represented and is skipped.
    if (!peers || !peers->is_array() || peers->size() != 1 || !peers->front().is_object()) throw Skip();
    const Json& peer = peers->front();

    const auto privateKey = textOf(record, "private_key");
    const auto privateBytes = canonicalKey(privateKey);
    const auto publicKey = textOf(peer, "public_key");
    const auto publicBytes = canonicalKey(publicKey);
    if (!privateBytes || !publicBytes || *privateBytes == QByteArray(32, '\0') || *publicBytes == QByteArray(32, '\0'))
        throw Skip();
    profile["local_address"] = std::move(local);
    profile["private_key"] = toStd(*privateKey);
    profile["peer_public_key"] = toStd(*publicKey);
    if (member(peer, "pre_shared_key")) {
        const auto sharedKey = textOf(peer, "pre_shared_key");
        // An empty shared key means none. Any other text has to be a canonical key, or the record
        // is skipped.
        if (sharedKey && !sharedKey->isEmpty()) {
            if (!canonicalKey(sharedKey)) throw Skip();
            profile["pre_shared_key"] = toStd(*sharedKey);
        }
    }
    if (const Json* reserved = member(peer, "reserved"); reserved && !reserved->is_null()) {
        // Exactly three numbers from 0 to 255, kept as a list. Two or four of them skip the
        // record.
        if (!reserved->is_array() || reserved->size() != 3) throw Skip();
        Json bytes = Json::array();
        for (qsizetype i = 0; i < 3; ++i) {
            const Json& value = (*reserved)[size_t(i)];
            if (!value.is_number_integer() || value.get<qint64>() < 0 || value.get<qint64>() > 255) throw Skip();
            bytes.push_back(value.get<qint64>());
        }
        profile["reserved"] = std::move(bytes);
    }
    if (member(record, "mtu")) {
        // An MTU that is given has to lie in 1280 to 1500; one outside skips the record and is not
        // clamped. Without one the key is left out.
        const auto mtu = integerOf(record, "mtu", 1280, 1500);
        if (!mtu) throw Skip();
        profile["mtu"] = *mtu;
    }
}

// ---- Protocol readers ------------------------------------------------------
//
// Each reader adds its protocol's own keys, validated, in a fixed order, after
// "type", "tag", "server" and "server_port"; it throws Skip for a record it
// cannot turn into a profile that connects.

struct ReadContext {
    // The references point to locals of `buildProfile` and to its record, so a reader must not
    // keep the context after it returns. `access` is empty for a server without a management
    // block.
    const Json& record;
    const QString& type;
    const QString& server;
    const std::optional<ManagedAccess>& access;
    bool submarineSupported;
    bool http2Supported;
};

using ProfileReader = void (*)(const ReadContext&, Json&);

const QRegularExpression& uuidForm() {
    static const QRegularExpression form(
        QStringLiteral("\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    return form;
}

// The password is required, with 1 to 4096 code points, and is stored unchanged. `readShadowsocks`
// reads it back out of the profile, so it has to call this first.
void addPassword(const ReadContext& in, Json& profile) {
    const auto password = textOf(in.record, "password");
    if (!password || password->isEmpty() || characters(*password) > 4096) throw Skip();
    profile["password"] = toStd(*password);
}

void addUuid(const ReadContext& in, Json& profile) {
    // The dashed form of 8-4-4-4-12 hex digits is required, in either case, and the text is stored
    // as written.
    const auto uuid = textOf(in.record, "uuid");
    if (!uuid || !fullMatch(uuidForm(), *uuid)) throw Skip();
    profile["uuid"] = toStd(*uuid);
}

// A user name and password pair of SOCKS and HTTP: both optional, each at
// most 255 characters (the SOCKS5 limit).
void addUserPassword(const ReadContext& in, Json& profile) {
    for (const char* key : {"username", "password"}) {
        // A missing key is fine and an empty text is left out, but a key that is present without a
        // text, null included, skips the record.
        if (!member(in.record, key)) continue;
        const auto text = textOf(in.record, key);
        if (!text || characters(*text) > 255) throw Skip();
        if (!text->isEmpty()) profile[key] = toStd(*text);
    }
}

// The strict question: TLS counts only with "enabled" set to a JSON true. An empty "tls" object
// gives false here and true in `recordAsksForTls`, so swapping the two would change which servers
// get TLS.
bool recordHasTls(const Json& record) {
    const Json* tls = member(record, "tls");
    const Json* enabled = tls ? member(*tls, "enabled") : nullptr;
    return enabled && enabled->is_boolean() && enabled->get<bool>();
}

// Reads the REALITY switch whether or not TLS itself is on. `readVless` needs that to notice a
// record that asks for REALITY with its TLS turned off.
bool realityOn(const Json& record) {
    const Json* tls = member(record, "tls");
    const Json* reality = tls ? member(*tls, "reality") : nullptr;
    const Json* enabled = reality ? member(*reality, "enabled") : nullptr;
    return enabled && enabled->is_boolean() && enabled->get<bool>();
}

// Without a transport a record's TLS object asks for TLS unless it turns it
// off ("enabled": false): records of this form have long been read so, and
// only a record with no TLS object at all, or one turned off, has none.
bool recordAsksForTls(const Json& record) {
    const Json* tls = member(record, "tls");
    if (!tls || !tls->is_object()) return false;
    // {} and {"enabled": 1} ask for TLS, as neither holds a JSON false; {"enabled": false} does
    // not.
    const Json* enabled = member(*tls, "enabled");
    return !enabled || !enabled->is_boolean() || enabled->get<bool>();
}

void addTransportIfAny(const ReadContext& in, Json& profile) {
    // Has to run after the reader has added "tls", because a QUIC transport is refused when the
    // profile has none. The ALPN step comes last, when both the TLS block and the transport are in
    // place, and runs for profiles without a transport too.
    if (auto transport = readTransport(in.record, profile.contains("tls"))) profile["transport"] = std::move(*transport);
    singbox_internal::fitAlpnToTransport(profile);
}

void readHysteria2(const ReadContext& in, Json& profile) {
    addPassword(in, profile);
    // Built without asking the record whether TLS is on, so a record with no "tls" object gets the
    // defaults with the server's address as the name.
    profile["tls"] = buildTls(in.record, in.server, in.type);
    addHysteria2Extras(in.record, profile);
}

void readVless(const ReadContext& in, Json& profile) {
    addUuid(in, profile);
    const Json* transport = member(in.record, "transport");
    const bool hasTransport = transport && !transport->is_null();
    if (const Json* flow = member(in.record, "flow")) {
        // A flow that is not a text becomes "?", which matches nothing below and so skips the
        // record. An empty flow counts as none. Vision combined with a transport also ends in the
        // skip, since the first condition fails and the text is not empty.
        const QString value = flow->is_string() ? jsonText(*flow) : QStringLiteral("?");
        // Vision runs over plain TCP only.
        if (value == QLatin1String("xtls-rprx-vision") && !hasTransport) profile["flow"] = "xtls-rprx-vision";
        else if (!value.isEmpty()) throw Skip();
    }
    // TLS as the record says, with a transport or without: TLS added to a
    // server that has none never connects. VLESS has no encryption of its
    // own, so such a server is marked as one that does not encrypt
    // (ServerProfile::unencrypted).
    if (hasTransport ? recordHasTls(in.record) : recordAsksForTls(in.record))
        profile["tls"] = buildTls(in.record, in.server, in.type);
    // Vision runs inside TLS, and a REALITY block whose TLS is off cannot
    // be followed without dropping the check it asks for.
    if (!profile.contains("tls") && (profile.contains("flow") || realityOn(in.record))) throw Skip();
    addTransportIfAny(in, profile);
}

void readTrojan(const ReadContext& in, Json& profile) {
    addPassword(in, profile);
    profile["tls"] = buildTls(in.record, in.server, in.type);
    addTransportIfAny(in, profile);
}

void readShadowsocks(const ReadContext& in, Json& profile) {
    addPassword(in, profile);
    // The method has to match a name of the list exactly, capitals included; there is no default
    // for a missing one.
    const auto method = textOf(in.record, "method");
    if (!method || !shadowsocksMethods().contains(*method)) throw Skip();
    // Some methods put demands on the key, so the password is checked together with the method. It
    // is read from the profile, where `addPassword` has just put it.
    if (singbox_internal::shadowsocks2022KeyProblem(*method, jsonText(profile["password"]))) throw Skip();
    profile["method"] = toStd(*method);
    addShadowsocksPlugin(in.record, profile);
}

void readTuic(const ReadContext& in, Json& profile) {
    addPassword(in, profile);
    addUuid(in, profile);
    profile["tls"] = buildTls(in.record, in.server, in.type);
    // Fixed for all TUIC profiles; a value in the record is not read.
    profile["congestion_control"] = "bbr";
}

void readAmnezia(const ReadContext& in, Json& profile) {
    // Only servers with a management block are accepted, and that is asked first. A failed read
    // may already have written keys to `profile`; the throw discards the whole profile, so they
    // are not seen.
    if (!in.access || !readAmneziaWG(in.record, profile)) throw Skip();
}

void readSubmarine(const ReadContext& in, Json& profile) {
    if (!in.submarineSupported) throw Skip();
    addSubmarine(in.record, profile, in.http2Supported, in.access.has_value());
}

void readVmess(const ReadContext& in, Json& profile) {
    static const QStringList securities = {QStringLiteral("auto"), QStringLiteral("none"), QStringLiteral("zero"),
                                           QStringLiteral("aes-128-gcm"), QStringLiteral("chacha20-poly1305")};
    addUuid(in, profile);
    // Applies when the record does not name a cipher. A name that is given but not in the list
    // skips the record and does not fall back to "auto".
    QString security = QStringLiteral("auto");
    if (member(in.record, "security")) {
        const auto given = textOf(in.record, "security");
        if (!given || !securities.contains(*given)) throw Skip();
        security = *given;
    }
    profile["security"] = toStd(security);
    // Only AEAD VMess (alter id 0), whatever alter id the record gives:
    // servers that publish one almost always take AEAD too, and current
    // servers take nothing else.
    if (const auto encoding = textOf(in.record, "packet_encoding"); encoding && !encoding->isEmpty()) {
        if (*encoding != QLatin1String("packetaddr") && *encoding != QLatin1String("xudp")) throw Skip();
        profile["packet_encoding"] = toStd(*encoding);
    }
    // TLS only when the record turns it on explicitly. Unlike VLESS without a transport, a bare
    // "tls" object is not enough here. It still has to come before the transport is added.
    if (recordHasTls(in.record)) profile["tls"] = buildTls(in.record, in.server, in.type);
    addTransportIfAny(in, profile);
}

void readAnyTls(const ReadContext& in, Json& profile) {
    addPassword(in, profile);
    profile["tls"] = buildTls(in.record, in.server, in.type);
}

void readHysteria(const ReadContext& in, Json& profile) {
    // The sender's rates are required by the protocol; records without them
    // get the share links' defaults.
    for (const auto& [key, fallback] : {std::pair{"up_mbps", 10}, std::pair{"down_mbps", 50}}) {
        // Without "up_mbps" the profile gets 10, and without "down_mbps" 50. A rate that is given
        // must be 1 to 100000, so 0 skips the record and does not mean the default.
        qint64 rate = fallback;
        if (member(in.record, key)) {
            const auto value = integerOf(in.record, key, 1, 100000);
            if (!value) throw Skip();
            rate = *value;
        }
        profile[key] = rate;
    }
    if (member(in.record, "obfs")) {
        const auto obfs = textOf(in.record, "obfs");
        if (!obfs || characters(*obfs) > 256) throw Skip();
        if (!obfs->isEmpty()) profile["obfs"] = toStd(*obfs);
    }
    // "auth" (Base64 bytes) is not carried: the share links give auth_str.
    if (member(in.record, "auth")) throw Skip();
    if (member(in.record, "auth_str")) {
        const auto auth = textOf(in.record, "auth_str");
        if (!auth || characters(*auth) > 4096) throw Skip();
        if (!auth->isEmpty()) profile["auth_str"] = toStd(*auth);
    }
    profile["tls"] = buildTls(in.record, in.server, in.type);
    addPortHopping(in.record, profile);
}

void readWireGuard(const ReadContext& in, Json& profile) { readPlainWireGuard(in.record, profile); }

void readSocks(const ReadContext& in, Json& profile) {
    // A missing version is taken as SOCKS5. One that is given has to be the text "5"; the number 5
    // is refused like "4".
    if (const Json* version = member(in.record, "version")) {
        // SOCKS4 carries no UDP and no names; only SOCKS5 is offered.
        if (!version->is_string() || jsonText(*version) != QLatin1String("5")) throw Skip();
    }
    addUserPassword(in, profile);
}

void readHttp(const ReadContext& in, Json& profile) {
    addUserPassword(in, profile);
    // A record without TLS turned on explicitly gives a plain HTTP proxy, which
    // `ServerProfile::unencrypted` then reports as not encrypted.
    if (recordHasTls(in.record)) profile["tls"] = buildTls(in.record, in.server, in.type);
}

// A row of the protocol table. The identifier is compared with the record's type exactly, so a
// record under any other spelling counts as unsupported.
struct ProtocolReader {
    QLatin1StringView id;
    ProfileReader read;
};

// One reader per entry of the protocol table, under the same identifier.
constexpr ProtocolReader kReaders[] = {
    {QLatin1StringView("hysteria2"), readHysteria2}, {QLatin1StringView("vless"), readVless},
    {QLatin1StringView("trojan"), readTrojan},       {QLatin1StringView("shadowsocks"), readShadowsocks},
    {QLatin1StringView("tuic"), readTuic},           {QLatin1StringView("amneziawg"), readAmnezia},
    {QLatin1StringView("submarine"), readSubmarine}, {QLatin1StringView("vmess"), readVmess},
    {QLatin1StringView("anytls"), readAnyTls},       {QLatin1StringView("hysteria"), readHysteria},
    {QLatin1StringView("wireguard"), readWireGuard}, {QLatin1StringView("socks"), readSocks},
    {QLatin1StringView("http"), readHttp},
};

// Turns one record into a profile or throws. The type, address and port are checked here, the
// management block next, and the protocol's own keys by the reader last, which by then can rely on
// a valid server and on `access` being set or truly absent.
ServerProfile buildProfile(const SingBoxOutbound& record, bool submarineSupported, bool http2Supported,
                           const std::optional<QUrl>& url) {
    const QString type = record.type();
    const ProtocolReader* entry = nullptr;
    for (const ProtocolReader& candidate : kReaders)
        if (candidate.id == type) entry = &candidate;
    if (!entry) throw Skip{LinkFault::unsupported};
    const QString server = record.server().value_or(QString());
    if (!record.server() || !validServer(server)) throw Skip{LinkFault::malformed};
    // A record that gives no port gets 443. Values outside 1 to 65535 count as a malformed record,
    // not as unusable settings.
    const qint64 port = record.serverPort().value_or(443);
    if (port < 1 || port > 65535) throw Skip{LinkFault::malformed};

    const Json& in = record.json();
    Json profile = Json::object();
    profile["type"] = toStd(type);
    // The record's name is preferred for display, and its tag stands in when it has none.
    profile["tag"] = toStd(record.name().value_or(record.tag()));
    profile["server"] = toStd(server);
    profile["server_port"] = port;

    std::optional<ManagedAccess> access;
    if (const Json* block = member(in, "_quorvel")) {
        // A management block that breaks a rule skips the record. Going on without it would list a
        // server that needs a lease as one that does not.
        access = ManagedAccess::parse(*block, url);
        if (!access) throw Skip();
    }
    entry->read(ReadContext{in, type, server, access, submarineSupported, http2Supported}, profile);
    // The management block travels beside the outbound and is not written into it, so the object
    // stays what the core accepts.
    return ServerProfile(std::move(profile), access);
}

}  // namespace

QStringList profileReaderTypes() {
    // Listed in the order of the reader table.
    QStringList types;
    for (const ProtocolReader& entry : kReaders) types << QString(entry.id);
    return types;
}

// Checks an AmneziaWG record and copies its keys into `profile`. It reports failure by returning
// false and does not throw `Skip`, so it can be called from outside this namespace. On false
// `profile` may already hold one or both keys, so the caller has to discard it.
bool readAmneziaWG(const Json& record, Json& profile) {
    static const QRegularExpression addressForm(QStringLiteral("\\A10\\.77\\.(?:[0-9]|1[0-5])\\.([0-9]{1,3})/32\\z"));
    const auto address = textOf(record, "local_address");
    if (!address) return false;
    const auto match = addressForm.match(*address);
    if (!match.hasMatch()) return false;
    const int last = match.captured(1).toInt();
    // The last number must be 2, 6, 10 and so on up to 254: 6 % 4 is 2 and passes, 7 gives 3 and
    // does not. The pattern lets three digits through, so 258, which also leaves 2, needs the
    // upper bound.
    if (last > 254 || last % 4 != 2) return false;

    for (const char* key : {"private_key", "peer_public_key"}) {
        const auto text = textOf(record, key);
        const auto bytes = canonicalKey(text);
        if (!bytes || *bytes == QByteArray(32, '\0')) return false;
        profile[key] = toStd(*text);
    }

    static const std::pair<const char*, qint64> limits[] = {
        {"jc", 128},          {"jmin", 1280},       {"jmax", 1280},       {"s1", 512},
        {"s2", 512},          {"s3", 512},          {"s4", 512},          {"h1", 4294967295LL},
        {"h2", 4294967295LL}, {"h3", 4294967295LL}, {"h4", 4294967295LL},
    };
    const Json* given = member(record, "obfuscation");
    if (!given || !given->is_object()) return false;
    Json obfuscation = Json::object();
    for (const auto& [key, maximum] : limits) {
        // All eleven numbers are required. A missing one, a negative one or one above its limit
        // fails the record, so the two checks below can read them without looking for their
        // presence.
        const auto value = integerOf(*given, key, 0, maximum);
        if (!value) return false;
        obfuscation[key] = *value;
    }
    if (obfuscation["jmax"].get<qint64>() < obfuscation["jmin"].get<qint64>()) return false;
    // A set keeps equal values once, so four entries mean that the four headers differ: 1, 2, 3, 3
    // gives a size of 3 and fails. Zero is refused separately.
    const QSet<qint64> headers = {obfuscation["h1"].get<qint64>(), obfuscation["h2"].get<qint64>(),
                                  obfuscation["h3"].get<qint64>(), obfuscation["h4"].get<qint64>()};
    if (headers.size() != 4 || headers.contains(0)) return false;

    profile["local_address"] = toStd(*address);
    profile["obfuscation"] = std::move(obfuscation);
    return true;
}

namespace {

// The reasons a user is told, in the order they are listed.
struct SkipText {
    std::optional<LinkFault> fault;  // none: settings the client cannot use
    const char* text;
};
// The row order is the order in which reasons are shown, and `SkipTally` counts by row index. Rows
// can be moved or added freely, as the counters take their size from this table.
constexpr SkipText kSkipTexts[] = {
    {LinkFault::unsupported, "Протокол или его параметр не поддерживается: {0}"},
    {LinkFault::transport, "Транспорт не поддерживается: {0}"},
    {LinkFault::certificateCheck, "Нужна проверка сертификата, которую клиент не выполняет: {0}"},
    {std::nullopt, "Параметры сервера не подходят для подключения: {0}"},
    {LinkFault::malformed, "Ссылка повреждена или неполна: {0}"},
    {LinkFault::notLink, "Строка не является сервером: {0}"},
};

// Counts of left-out records by reason.
class SkipTally {
public:
    void add(std::optional<LinkFault> fault) {
        // Outbounds such as "direct" come with every document of the core's
        // form: they are no servers that were left out.
        if (fault == LinkFault::notProxy) return;
        // A record without a fault matches the row with none, since two empty optionals are equal.
        // A fault that has no row here is not counted, so a new one needs its own text to be
        // reported.
        for (size_t i = 0; i < std::size(kSkipTexts); ++i)
            if (kSkipTexts[i].fault == fault) ++counts_[i];
    }
    QList<SkippedServers> groups() const {
        QList<SkippedServers> out;
        for (size_t i = 0; i < std::size(kSkipTexts); ++i)
            if (counts_[i] > 0) out.append(SkippedServers{QString::fromUtf8(kSkipTexts[i].text), counts_[i]});
        return out;
    }

private:
    int counts_[std::size(kSkipTexts)] = {};
};

// Avoids converting to UTF-8 where the length alone decides. More units than the limit is too
// large for certain, and up to a third of the limit fits for certain; just the lengths in between
// are converted and measured.
void checkSize(const QString& text) {
    // Every UTF-16 unit takes at least one byte and at most three.
    if (text.size() > kSubscriptionLimit || (text.size() * 3 > kSubscriptionLimit && text.toUtf8().size() > kSubscriptionLimit))
        throw FormatError(kTooLarge);
}

SubscriptionRead readServers(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                             const std::optional<QUrl>& subscriptionUrl, bool tally) {
    QList<SkippedEntry> unread;
    // Entries that could not be split into records are collected only when `tally` is set; with
    // null they are not reported back. A failure of the split itself is not caught here and
    // reaches the caller.
    const QList<SingBoxOutbound> records = parseSubscriptionContent(text, tally ? &unread : nullptr);
    SkipTally skipped;
    for (const SkippedEntry& entry : unread) skipped.add(entry.fault);
    SubscriptionRead read;
    QList<ServerProfile>& profiles = read.profiles;
    profiles.reserve(records.size());
    std::unordered_set<ServerProfile::Digest, ServerProfile::DigestHash> ids;
    ids.reserve(std::size_t(records.size()));
    for (const SingBoxOutbound& record : records) {
        std::optional<ServerProfile> profile;
        // Each record has its own handler, so one bad record does not cost the others. Faults
        // found by shared code arrive as `FormatError` and are mapped to a reason; an error of the
        // JSON library counts as a malformed record. Other exceptions pass through.
        try {
            profile = buildProfile(record, submarineSupported, submarineHttp2Supported, subscriptionUrl);
        } catch (const Skip& skip) {
            skipped.add(skip.fault);
            continue;
        } catch (const FormatError& e) {
            skipped.add(faultOf(e));
            continue;
        } catch (const nlohmann::json::exception&) {
            skipped.add(LinkFault::malformed);
            continue;
        }
        // The first record of an identity is kept, and the order of the text with it. A repeated
        // one is dropped without being counted, because the server it describes is already in the
        // list.
        if (!ids.insert(profile->idDigest()).second) continue;
        profiles << *profile;
    }
    // The groups are taken before the check for an empty list, so the error carries the reasons
    // why nothing was left.
    read.skipped = skipped.groups();
    if (profiles.isEmpty()) throw NoServersError(kNoServers, read.skipped);
    return read;
}

}  // namespace

QList<ServerProfile> parseSubscription(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                       const std::optional<QUrl>& subscriptionUrl) {
    // The limit is applied before any parsing, so an oversized body costs no work. After that the
    // text is read like a stored list and the reasons for left-out servers are not returned.
    checkSize(text);
    return parseStoredServers(text, submarineSupported, submarineHttp2Supported, subscriptionUrl);
}

SubscriptionRead readSubscription(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                  const std::optional<QUrl>& subscriptionUrl) {
    checkSize(text);
    // Passing true also collects the entries that never became records, so the groups returned
    // cover both those and the records refused later.
    return readServers(text, submarineSupported, submarineHttp2Supported, subscriptionUrl, true);
}

QList<ServerProfile> parseStoredServers(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                        const std::optional<QUrl>& subscriptionUrl) {
    // The size limit is not applied here: it is meant for a subscription body, and the two
    // functions above check it themselves. A text without a usable server still throws
    // `NoServersError` and does not give an empty list.
    return readServers(text, submarineSupported, submarineHttp2Supported, subscriptionUrl, false).profiles;
}

}  // namespace quorvel
