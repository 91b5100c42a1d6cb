/*
 * Turns the text of one share link into a SingBoxOutbound. parseShareLink trims the text and finds
 * the scheme, dispatch picks the parser for it, and the parser splits the link, checks the values
 * it requires and builds the JSON object key by key. The parser returns a Parsed whose "tag" is
 * still null; parseShareLink fills it from the display name or the fallback and passes the object
 * to fromJson. Within an object the TLS block must be added before putTransport runs, because that
 * step inspects it. Failures leave as exceptions: a plain FormatError for malformed input, a
 * LinkError where a particular fault is to be reported, and faultOf tells them apart.
 */
#include "singbox/share_link.h"

#include "common/errors.h"
#include "singbox/json_document.h"
#include "singbox/link_blocks.h"
#include "singbox/outbound.h"
#include "singbox/text_numbers.h"
#include "singbox/validators.h"

#include <QRegularExpression>

namespace quorvel {

using namespace singbox_internal;

namespace {

// What a scheme parser hands back: the object ("type" first, then a "tag"
// slot filled in by parseShareLink), the display name, and the tag to use
// when there is no name.
struct FallbackTag {
    // Not owned: the parsers pass string literals, which outlive the record.
    const char* type;
    QString server;
    qint64 port;

    // For example "vless-example.com-443". parseShareLink calls this only for a link without a
    // name, so named links do not pay for building it.
    QString text() const { return QLatin1String(type) + u'-' + server + u'-' + QString::number(port); }
};

// The name is kept apart from the tag because it may stay none in the finished record, while the
// tag needs a text in every case.
struct Parsed {
    Json object;
    std::optional<QString> name;
    FallbackTag fallback;
};

std::string std8(QStringView text) { return utf8String(text); }

// Opens an object with its first two keys, to which the parsers append with put. put does not
// search for an existing key, so a parser must add each key once. The reserved room only avoids
// moving entries while the object grows and is no limit.
Json startObject(const char* type) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(10);
    put(object, "type", type);
    // The null holds the second position; parseShareLink later overwrites the value in place, so
    // the tag stays right after the type.
    put(object, "tag", nullptr);
    return object;
}

Json stringArray(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) list.push_back(std8(item));
    return list;
}

// Adds the transport after the TLS block; QUIC without TLS is refused by the
// core, so such a link fails here with its reason.
void putTransport(Json& object, std::optional<Json> transport) {
    // The TLS block, if there is one, has to be in the object by now: the QUIC check looks for it,
    // and the ALPN list that fitAlpnToTransport adjusts belongs to it. Without a transport the
    // ALPN stays as the link gave it.
    if (!transport) return;
    if ((*transport)["type"] == "quic" && !object.contains("tls"))
        throw FormatError(QStringLiteral("QUIC transport needs TLS"));
    put(object, "transport", std::move(*transport));
    fitAlpnToTransport(object);
}

// The name must be given in lower case, as parseQuery stores it. The result is a copy and may
// outlive the map. Unlike LinkParts::param this returns an empty value as present, so "gost=" is
// still seen as given; callers that want blank to mean absent add nonEmpty.
std::optional<QString> queryValue(const QueryMap& query, const char* name) {
    const auto value = query.find(QString::fromLatin1(name));
    if (!value) return std::nullopt;
    return value->toString();
}

QString message(const char* prefix, const QString& value, const char* suffix) {
    return QLatin1String(prefix) + value + QLatin1String(suffix);
}

// The text after "://" with its "#" name cut off.
struct Body {
    QString text;
    std::optional<QString> name;
};

// Used for the schemes whose body may be Base64 as a whole and so cannot go through splitLink at
// first. The link must contain "://", which parseShareLink has checked before any parser runs.
Body bodyAfterScheme(const QString& link) {
    Body body;
    QStringView rest = QStringView(link).mid(findSchemeSeparator(link) + 3);
    // The fragment is cut before any decoding, because it is plain percent-encoded text even when
    // the body before it is Base64.
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        const QString name = percentDecode(rest.mid(hash + 1)).trimmed();
        // A fragment that is blank once decoded, such as "#%20", leaves the name unset, so the tag
        // falls back to type, server and port.
        if (!name.isEmpty()) body.name = name;
        rest = rest.left(hash);
    }
    body.text = rest.toString();
    return body;
}

// ---- VLESS ---------------------------------------------------------------

Parsed parseVless(const QString& link) {
    // All blocks are read before the object is started, because the order of the keys differs from
    // the order in which the values depend on each other: "flow" is written before "transport" but
    // is worked out from it.
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(443);
    // The UUID is trimmed after decoding, so user info made of "%20" alone counts as missing.
    const QString uuid = percentDecode(parts.userInfo.value_or(QString())).trimmed();
    if (uuid.isEmpty()) throw FormatError(QStringLiteral("VLESS link has no UUID"));
    // The value of any other encryption carries the server's key: the
    // reason does not repeat it.
    if (const auto encryption = parts.paramView({u"encryption"});
        encryption && !equalsLower(*encryption, QLatin1StringView("none")))
        throw LinkError(LinkFault::unsupported, QStringLiteral("VLESS encryption other than \"none\" is not supported by sing-box"));
    auto transport = transportFromParams(parts, link);
    // Without a "security" parameter a VLESS link is read as having no TLS, whereas parseTrojan
    // assumes it.
    auto tls = tlsFromParams(parts, parts.param({u"security"}).value_or(QStringLiteral("none")).toLower(), link);
    // The transport is passed in because a flow applies only to a plain connection: a link with
    // both a flow and a WebSocket transport ends up without the flow.
    const auto flowValue = flow(parts.paramView({u"flow"}), transport);
    const auto encoding = packetEncoding(parts.paramView({u"packetencoding"}));

    Json object = startObject("vless");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "uuid", std8(uuid));
    if (flowValue) put(object, "flow", std8(*flowValue));
    if (encoding) put(object, "packet_encoding", std8(*encoding));
    if (tls) put(object, "tls", std::move(*tls));
    putTransport(object, std::move(transport));
    return {std::move(object), parts.name, FallbackTag{"vless", server, port}};
}

// ---- VMess ---------------------------------------------------------------

Parsed parseVmessJson(const QString& text, const std::optional<QString>& linkName, const QString& link) {
    // The document must be a JSON object; any other JSON value is refused in the same way as text
    // that does not parse.
    const std::optional<Json> document = readJsonDocument(text.toStdString());
    if (!document || !document->is_object()) throw FormatError(QStringLiteral("Malformed VMess JSON"));
    const Json& v = *document;

    const QString server = requireHost(readString(v, "add").value_or(QString()), link);
    // A missing port, or one that does not read as a number, leaves 443. The text "8443" is taken
    // as 8443, while a readable value out of range, such as 0 or 70000, is an error and not
    // replaced by the default.
    qint64 port = 443;
    if (const auto it = v.find("port"); it != v.end()) {
        if (const auto read = readInt(*it)) {
            if (*read < 1 || *read > 65535)
                throw FormatError(QStringLiteral("Invalid VMess port ") + readString(*it).value_or(QString::number(*read)));
            port = *read;
        }
    }
    const auto uuid = readString(v, "id");
    if (!uuid) throw FormatError(QStringLiteral("VMess link has no UUID"));

    const QString network = readString(v, "net").value_or(QStringLiteral("tcp")).toLower();
    const auto path = readString(v, "path");
    // In this document "net" names the network and "type" the header type. There is no separate
    // key for the gRPC service name, so for that network the path is passed as the service name
    // too.
    auto transport = buildTransport(readString(v, "type"), readString(v, "host"), link, network, path,
                                          network == u"grpc" ? path : std::nullopt);

    // readString gives a JSON true as "true" and a JSON 1 as "1", so the comparison with words
    // covers texts, numbers and booleans alike.
    const QString tlsWord = readString(v, "tls").value_or(QString()).toLower();
    const bool tlsOn = tlsWord == u"tls" || tlsWord == u"1" || tlsWord == u"true";
    // "sni" goes before "peer"; the host of the transport is handed over separately as the
    // fallback, so buildTls can tell a name the link asked for from one that is only derived.
    auto sni = readString(v, "sni");
    if (!sni) sni = readString(v, "peer");
    TlsOptions options;
    options.fallbackSni = readString(v, "host");
    options.alpn = splitList(readString(v, "alpn"));
    options.fingerprint = readString(v, "fp");
    // The first key with a readable boolean decides, even when it says false: with "allowInsecure"
    // false, a true "insecure" is not looked at. When none is readable, certificates are checked.
    auto insecure = readBool(v, "allowInsecure");
    if (!insecure) insecure = readBool(v, "insecure");
    if (!insecure) insecure = readBool(v, "skip-cert-verify");
    auto tls = buildTls(insecure.value_or(false), link, tlsOn ? QStringLiteral("tls") : QStringLiteral("none"),
                              sni, options);

    Json object = startObject("vmess");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "uuid", std8(*uuid));
    put(object, "security", std8(vmessSecurity(readString(v, "scy"))));
    // An alter ID of 0 or less is the same as none, so the key is left out.
    if (const auto aid = readInt(v, "aid"); aid && *aid >= 1) put(object, "alter_id", *aid);
    if (tls) put(object, "tls", std::move(*tls));
    putTransport(object, std::move(transport));
    // The name inside the document goes before the one in the link's fragment.
    auto name = readString(v, "ps");
    if (!name) name = linkName;
    return {std::move(object), name, FallbackTag{"vmess", server, port}};
}

// "security:uuid@host:port" with Shadowrocket's query parameters.
Parsed parseVmessShadowrocket(const QString& text, QStringView queryText, const std::optional<QString>& linkName,
                              const QString& link) {
    const qsizetype at = text.lastIndexOf(u'@');
    const QStringView credentials = QStringView(text).left(at);
    const qsizetype colon = credentials.indexOf(u':');
    const QString security = credentials.left(colon).toString();
    const QString uuid = credentials.mid(colon + 1).toString();
    const HostPort hostPort = splitHostPort(QStringView(text).mid(at + 1));
    const QString server = requireHost(hostPort.host, link);
    const int port = hostPort.port.value_or(443);

    const QueryMap query = parseQuery(queryText);
    std::optional<QString> headerHost = queryValue(query, "obfsparam");
    // The parameter holds either the bare host or a JSON object with a "Host" key, as in
    // {"Host":"example.com"}. JSON that cannot be read, or that has no such key, leaves the host
    // unset and does not fail the link.
    if (headerHost && headerHost->trimmed().startsWith(u'{')) {
        const auto document = readJsonDocument(headerHost->trimmed().toStdString());
        headerHost = document && document->is_object() ? readString(*document, "Host") : std::nullopt;
    }
    // This one parameter covers both the network and the header: "websocket" becomes the network
    // "ws" and "h2" becomes "http", while "http" means plain TCP with an HTTP header and is
    // therefore handled through the header type. Other words leave plain TCP.
    const QString obfs = queryValue(query, "obfs").value_or(QStringLiteral("none")).toLower();
    QString network = QStringLiteral("tcp");
    if (obfs == u"websocket" || obfs == u"ws") network = QStringLiteral("ws");
    else if (obfs == u"h2" || obfs == u"http2") network = QStringLiteral("http");
    else if (obfs == u"grpc") network = QStringLiteral("grpc");
    const std::optional<QString> headerType = obfs == u"http" ? std::optional<QString>(QStringLiteral("http")) : std::nullopt;
    const auto path = queryValue(query, "path");
    // The path parameter is the only source for both the path and the gRPC service name, so it is
    // passed for each.
    auto transport = buildTransport(headerType, headerHost, link, network, path, path);

    const bool tlsOn = readBool(queryValue(query, "tls")).value_or(false);
    // Here "peer" is asked before "sni", the reverse of the order in parseVmessJson.
    auto sni = queryValue(query, "peer");
    if (!sni) sni = queryValue(query, "sni");
    TlsOptions options;
    options.fallbackSni = headerHost;
    options.alpn = splitList(queryValue(query, "alpn"));
    const bool insecure = readBool(queryValue(query, "allowinsecure")).value_or(false);
    auto tls = buildTls(insecure, link, tlsOn ? QStringLiteral("tls") : QStringLiteral("none"), sni, options);

    Json object = startObject("vmess");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "uuid", std8(uuid));
    put(object, "security", std8(vmessSecurity(security)));
    if (const auto alterId = readInt(queryValue(query, "alterid")); alterId && *alterId >= 1)
        put(object, "alter_id", *alterId);
    if (tls) put(object, "tls", std::move(*tls));
    putTransport(object, std::move(transport));
    // nonEmpty is needed because queryValue returns a blank "remarks" as present, and that would
    // hide the name from the fragment.
    auto name = nonEmpty(queryValue(query, "remarks"));
    if (!name) name = linkName;
    return {std::move(object), name, FallbackTag{"vmess", server, port}};
}

// Reads the form laid out like a VLESS link, "uuid@host:port?parameters". parseVmess gets here
// only after the Base64 forms have been ruled out.
Parsed parseVmessPlain(const QString& link) {
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(443);
    const QString uuid = percentDecode(parts.userInfo.value_or(QString())).trimmed();
    if (uuid.isEmpty()) throw FormatError(QStringLiteral("VMess link has no UUID"));
    auto transport = transportFromParams(parts, link);
    auto tls = tlsFromParams(parts, parts.param({u"security"}).value_or(QStringLiteral("none")), link);

    Json object = startObject("vmess");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "uuid", std8(uuid));
    // The cipher may come as "encryption" or "scy"; the first with a value that is not blank wins.
    put(object, "security", std8(vmessSecurity(parts.paramView({u"encryption", u"scy"}))));
    if (const auto alterId = readInt(parts.param({u"alterid", u"aid"})); alterId && *alterId >= 1)
        put(object, "alter_id", *alterId);
    if (const auto encoding = packetEncoding(parts.paramView({u"packetencoding"})); encoding && !encoding->isEmpty())
        put(object, "packet_encoding", std8(*encoding));
    if (tls) put(object, "tls", std::move(*tls));
    putTransport(object, std::move(transport));
    return {std::move(object), parts.name, FallbackTag{"vmess", server, port}};
}

// Tells three link forms apart by what the body decodes to: Base64 of a JSON object, Base64 of
// "security:uuid@host:port", or no Base64 at all. The Base64 forms are tried first; a body with a
// literal "@" does not decode, since that character is outside the alphabet, and so reaches the
// plain form. Decoded text that fits neither Base64 form falls through to the same last check.
Parsed parseVmess(const QString& link) {
    // The pattern requires a non-empty security word without a colon, a UUID part and a host part,
    // none of them with whitespace. The anchors make it cover the whole text, and being static it
    // is compiled once.
    static const QRegularExpression shadowrocket(QStringLiteral(R"(\A[^:@\s]+:[^@\s]+@\S+\z)"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    const Body body = bodyAfterScheme(link);
    const qsizetype mark = body.text.indexOf(u'?');
    // The query is cut off before decoding because it stands outside the Base64 text. Only the
    // Shadowrocket form uses it again; the JSON form carries its settings in the document.
    const QStringView base = mark < 0 ? QStringView(body.text) : QStringView(body.text).left(mark);
    // Percent-decoding goes first, since the padding may arrive as "%3D%3D".
    if (const auto decoded = tryDecodeBase64(percentDecode(base))) {
        const QString text = decoded->trimmed();
        if (text.startsWith(u'{')) return parseVmessJson(text, body.name, link);
        if (shadowrocket.match(text).hasMatch()) {
            const QStringView query = mark < 0 ? QStringView() : QStringView(body.text).mid(mark + 1);
            return parseVmessShadowrocket(text, query, body.name, link);
        }
    }
    if (body.text.contains(u'@')) return parseVmessPlain(link);
    throw FormatError(QStringLiteral("Malformed VMess link"));
}

// ---- Trojan --------------------------------------------------------------

Parsed parseTrojan(const QString& link) {
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(443);
    // A password is decoded but not trimmed, unlike a UUID, because spaces can belong to it.
    const QString password = percentDecode(parts.userInfo.value_or(QString()));
    if (password.isEmpty()) throw FormatError(QStringLiteral("Trojan link has no password"));
    auto transport = transportFromParams(parts, link);
    auto tls = tlsFromParams(parts, parts.param({u"security"}).value_or(QStringLiteral("tls")).toLower(), link);

    Json object = startObject("trojan");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "password", std8(password));
    if (tls) put(object, "tls", std::move(*tls));
    putTransport(object, std::move(transport));
    return {std::move(object), parts.name, FallbackTag{"trojan", server, port}};
}

// ---- Shadowsocks ---------------------------------------------------------

// Parameters some clients put on Shadowsocks links that send the connection
// through another host or wrap it in another protocol. Read as a plain
// server they would send the password to the link's host and never work, so
// such a link fails with the reason.
struct RedirectingParameter {
    // In lower case, because parseQuery lower-cases the names it stores and the lookup is exact.
    const char* name;
    const char* reason;
};
constexpr RedirectingParameter kShadowsocksRedirectingParameters[] = {
    {"shadow-tls", "Shadowsocks over ShadowTLS (\"shadow-tls\" parameter) is not supported"},
    {"gost", "Shadowsocks over GOST (\"gost\" parameter) is not supported"},
    {"obfs", "Shadowsocks \"obfs\" parameter is not supported (obfuscation is given with \"plugin\")"},
    {"v2ray-plugin", "Shadowsocks \"v2ray-plugin\" parameter is not supported (the plugin is given with \"plugin\")"},
};

// Accepts two layouts: user info followed by a readable "@host:port", where the user info is plain
// or Base64, and a body that is Base64 as a whole. Both are reduced to the same "method:password"
// text and a HostPort, after which the checks and the query parameters are shared.
Parsed parseShadowsocks(const QString& link) {
    const Body body = bodyAfterScheme(link);
    const qsizetype mark = body.text.indexOf(u'?');
    QStringView main = mark < 0 ? QStringView(body.text) : QStringView(body.text).left(mark);
    const QStringView queryText = mark < 0 ? QStringView() : QStringView(body.text).mid(mark + 1);

    QString userInfo;
    HostPort hostPort;
    if (main.contains(u'@')) {
        // The last "@" separates the host, so an unescaped "@" in a password stays with the user
        // info.
        const qsizetype at = main.lastIndexOf(u'@');
        QStringView authority = main.mid(at + 1);
        // Links often have a slash before the query, as in "example.com:8388/?plugin=...", and it
        // must not reach the port text.
        if (const qsizetype slash = authority.indexOf(u'/'); slash >= 0) authority = authority.left(slash);
        hostPort = splitHostPort(authority);
        userInfo = percentDecode(main.left(at));
        // A colon cannot occur in Base64, so its presence marks plain "method:password" text. The
        // test runs after percent-decoding, so "%3A" counts as well.
        if (!userInfo.contains(u':')) {
            const auto decoded = tryDecodeBase64(userInfo);
            if (!decoded || !decoded->contains(u':')) throw FormatError(QStringLiteral("Malformed Shadowsocks user info"));
            userInfo = *decoded;
        }
    } else {
        // The slash before the query has to go before decoding: "/" belongs to the standard Base64
        // alphabet and would be read as data.
        if (main.endsWith(u'/')) main.chop(1);
        const auto decoded = tryDecodeBase64(percentDecode(main));
        // Failed decoding and a missing "@" both become -1, and the next line tests that first, so
        // `decoded` is not used when it is empty. The colon must stand at position 1 or later,
        // which refuses an empty method.
        const qsizetype at = decoded ? decoded->lastIndexOf(u'@') : -1;
        if (at < 0 || decoded->left(at).indexOf(u':') < 1) throw FormatError(QStringLiteral("Malformed Shadowsocks link"));
        userInfo = decoded->left(at);
        hostPort = splitHostPort(QStringView(*decoded).mid(at + 1).trimmed());
    }

    // The first colon ends the method, and later ones belong to the password:
    // "2022-blake3-aes-128-gcm:key1:key2" gives the password "key1:key2", as the 2022 methods need
    // with several keys.
    const qsizetype colon = userInfo.indexOf(u':');
    QString method = userInfo.left(colon).trimmed().toLower();
    const QString password = userInfo.mid(colon + 1);
    // Short names that links use are mapped to the ones the core knows before the method is
    // checked; otherwise isShadowsocksMethod would refuse them.
    if (method == u"chacha20-poly1305") method = QStringLiteral("chacha20-ietf-poly1305");
    else if (method == u"xchacha20-poly1305") method = QStringLiteral("xchacha20-ietf-poly1305");
    else if (method == u"plain") method = QStringLiteral("none");
    if (!isShadowsocksMethod(method))
        throw LinkError(LinkFault::unsupported, message("Shadowsocks method \"", method, "\" is not supported by sing-box"));
    if (password.isEmpty() && method != u"none") throw FormatError(QStringLiteral("Shadowsocks link has no password"));
    if (const auto problem = shadowsocks2022KeyProblem(method, password); problem && !password.isEmpty())
        throw FormatError(*problem);
    const QString server = requireHost(hostPort.host, link);
    // No default port is assumed for Shadowsocks, unlike for the other schemes here.
    if (!hostPort.port) throw FormatError(QStringLiteral("Shadowsocks link has no port"));
    const int port = *hostPort.port;

    const QueryMap query = parseQuery(queryText);
    for (const RedirectingParameter& parameter : kShadowsocksRedirectingParameters)
        if (queryValue(query, parameter.name)) throw LinkError(LinkFault::unsupported, QString::fromUtf8(parameter.reason));
    std::optional<QString> plugin;
    QString pluginOptions;
    // The value holds the name and the options in one text, split at the first semicolon:
    // "obfs-local;obfs=http;obfs-host=example.com" gives the plugin "obfs-local" and the options
    // "obfs=http;obfs-host=example.com". Only the name is trimmed and lower-cased, because the
    // options may hold paths or hosts.
    if (const auto value = nonEmpty(queryValue(query, "plugin"))) {
        const qsizetype semicolon = value->indexOf(u';');
        QString pluginName = (semicolon < 0 ? *value : value->left(semicolon)).trimmed().toLower();
        if (semicolon >= 0) pluginOptions = value->mid(semicolon + 1);
        if (pluginName == u"simple-obfs") pluginName = QStringLiteral("obfs-local");
        if (pluginName != u"obfs-local" && pluginName != u"v2ray-plugin")
            throw LinkError(LinkFault::unsupported, message("Shadowsocks plugin \"", pluginName, "\" is not supported by sing-box"));
        plugin = pluginName;
    }
    // The second name is asked only when the first is absent or unreadable, so an explicit "uot=0"
    // is not overridden by it.
    auto udpOverTcp = readBool(queryValue(query, "uot"));
    if (!udpOverTcp) udpOverTcp = readBool(queryValue(query, "udp-over-tcp"));

    Json object = startObject("shadowsocks");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "method", std8(method));
    put(object, "password", std8(password));
    if (plugin) put(object, "plugin", std8(*plugin));
    if (!pluginOptions.trimmed().isEmpty()) put(object, "plugin_opts", std8(pluginOptions));
    if (udpOverTcp.value_or(false)) put(object, "udp_over_tcp", true);
    return {std::move(object), body.name, FallbackTag{"shadowsocks", server, port}};
}

// ---- SOCKS and HTTP ------------------------------------------------------

Parsed parseSocks(const QString& link, const char* version) {
    QString effective = link;
    const qsizetype schemeEnd = findSchemeSeparator(link);
    const QStringView rest = QStringView(link).mid(schemeEnd + 3);
    const qsizetype hash = rest.indexOf(u'#');
    const QStringView body = hash < 0 ? rest : rest.left(hash);
    // Some links encode everything after the scheme, "user:password@host:port", as one Base64
    // text. It is taken only when the decoded text contains "@"; otherwise the link stays as it
    // was, because a bare host name may happen to decode too.
    if (!body.contains(u'@')) {
        if (const auto decoded = tryDecodeBase64(percentDecode(body)); decoded && decoded->contains(u'@')) {
            // The link is put together again with the decoded body and its original fragment, so
            // splitLink handles both forms in one way. The text of `link` itself is unchanged and
            // is still what requireHost receives.
            effective = link.left(schemeEnd) + QStringLiteral("://") + *decoded;
            if (hash >= 0) effective += rest.mid(hash);
        }
    }
    const LinkParts parts = splitLink(effective);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(1080);
    const auto [username, password] = credentials(parts.userInfo);

    Json object = startObject("socks");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    // Version 5 is the core's default, so the key is written only for "4" and "4a".
    if (qstrcmp(version, "5") != 0) put(object, "version", version);
    if (username) put(object, "username", std8(*username));
    if (password) put(object, "password", std8(*password));
    return {std::move(object), parts.name, FallbackTag{"socks", server, port}};
}

Parsed parseHttp(const QString& link, bool https) {
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(https ? 443 : 80);
    if (!parts.path.isEmpty() && parts.path != u"/")
        throw FormatError(QStringLiteral("Looks like a web address, not an HTTP proxy link"));
    const auto [username, password] = credentials(parts.userInfo);
    std::optional<Json> tls;
    if (https) {
        TlsOptions options;
        // Without an "sni" or "peer" parameter the proxy's own host is offered as the TLS server
        // name.
        options.fallbackSni = server;
        tls = buildTls(parts.flag({u"insecure", u"allowinsecure", u"skip-cert-verify"}), link, QStringLiteral("tls"),
                       parts.param({u"sni", u"peer"}), options);
    }

    Json object = startObject("http");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    if (username) put(object, "username", std8(*username));
    if (password) put(object, "password", std8(*password));
    if (tls) put(object, "tls", std::move(*tls));
    return {std::move(object), parts.name, FallbackTag{"http", server, port}};
}

// ---- Hysteria and Hysteria 2 --------------------------------------------

struct Ports {
    // Each entry is a "start:end" text as made by parsePortRanges. When the list is not empty,
    // putPorts writes it in place of the single port.
    QStringList ranges;
    // One port to stand for the whole set, also used in the fallback tag.
    qint64 port = 443;
};

// Merges the port after the host with the lists in "mport" or "ports". The link must have been
// split with allowPortList, so that a list after the host arrives in portText and does not fail
// earlier.
Ports hysteriaPorts(const LinkParts& parts, const QString& link) {
    Ports ports;
    const auto& single = parts.hostPort.port;
    if (!parts.hostPort.portText.isEmpty() && !single) ports.ranges = parsePortRanges(parts.hostPort.portText, link);
    if (const auto extra = parts.param({u"mport", u"ports"})) {
        ports.ranges += parsePortRanges(*extra, link);
        // Once there are ranges the single port is no longer written by itself, so it has to be
        // among them: "host:443?mport=20000-30000" gives "20000:30000" and "443:443". With
        // "mport=400-500" port 443 is already covered and nothing is added.
        if (single && !portCovered(*single, ports.ranges))
            ports.ranges.append(QString::number(*single) + u':' + QString::number(*single));
    }
    if (single) {
        ports.port = *single;
    } else if (!ports.ranges.isEmpty()) {
        // Without a single port the start of the first range is used: "20000:30000" gives 20000.
        const QString& first = ports.ranges.front();
        ports.port = readWholeNumber(QStringView(first).left(first.indexOf(u':'))).value_or(443);
    }
    return ports;
}

void putPorts(Json& object, const Ports& ports) {
    // Exactly one of the two keys is written, either the single port or the list.
    if (ports.ranges.isEmpty()) put(object, "server_port", ports.port);
    else put(object, "server_ports", stringArray(ports.ranges));
}

Parsed parseHysteria(const QString& link) {
    const LinkParts parts = splitLink(link, true);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const Ports ports = hysteriaPorts(parts, link);
    const QString protocol = parts.param({u"protocol"}).value_or(QStringLiteral("udp")).toLower();
    if (protocol != u"udp") throw LinkError(LinkFault::unsupported, message("Hysteria protocol \"", protocol, "\" is not supported by sing-box"));
    const auto obfs = parts.param({u"obfsparam", u"obfs-password", u"obfs_password"});
    // A query parameter goes before the user info here, while parseHysteria2 asks the user info
    // first.
    auto auth = parts.param({u"auth", u"auth_str"});
    if (!auth) {
        const QString decoded = percentDecode(parts.userInfo.value_or(QString()));
        if (!decoded.isEmpty()) auth = decoded;
    }
    TlsOptions options;
    options.alpn = splitList(parts.param({u"alpn"}));
    auto tls = buildTls(parts.flag({u"insecure", u"allowinsecure"}), link, QStringLiteral("tls"),
                              parts.param({u"peer", u"sni"}), options);

    Json object = startObject("hysteria");
    put(object, "server", std8(server));
    putPorts(object, ports);
    // Both rates are written in every case: a missing or zero value becomes 10 up and 50 down.
    // Hysteria 2 leaves the keys out instead.
    put(object, "up_mbps", mbps(parts.paramView({u"upmbps", u"up", u"up_mbps"})).value_or(10));
    put(object, "down_mbps", mbps(parts.paramView({u"downmbps", u"down", u"down_mbps"})).value_or(50));
    if (obfs) put(object, "obfs", std8(*obfs));
    if (auth) put(object, "auth_str", std8(*auth));
    if (tls) put(object, "tls", std::move(*tls));
    return {std::move(object), parts.name, FallbackTag{"hysteria", server, ports.port}};
}

Parsed parseHysteria2(const QString& link) {
    const LinkParts parts = splitLink(link, true);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    // The user info is one password as a whole, so "user:secret" keeps its colon. When no password
    // is found anywhere, the empty text is written and the link is not refused.
    QString password = percentDecode(parts.userInfo.value_or(QString()));
    if (password.isEmpty()) password = parts.param({u"auth", u"password"}).value_or(QString());
    const Ports ports = hysteriaPorts(parts, link);
    std::optional<Json> obfs;
    const QString obfsType = parts.param({u"obfs"}).value_or(QString()).toLower();
    if (obfsType == u"salamander") {
        obfs = Json::object();
        put(*obfs, "type", "salamander");
        // The salamander obfuscation is keyed by its password; without one the
        // core refuses the server, so the link cannot connect.
        const QString obfsPassword = parts.param({u"obfs-password", u"obfs_password", u"obfspassword"}).value_or(QString());
        if (obfsPassword.isEmpty()) throw FormatError("Hysteria 2 salamander obfs needs its password (obfs-password)");
        put(*obfs, "password", std8(obfsPassword));
    } else if (!obfsType.isEmpty() && obfsType != u"none" && obfsType != u"plain") {
        throw LinkError(LinkFault::unsupported, message("Unsupported Hysteria 2 obfs \"", obfsType, "\""));
    }
    TlsOptions options;
    options.alpn = splitList(parts.param({u"alpn"}));
    auto tls = buildTls(parts.flag({u"insecure", u"allowinsecure", u"skip-cert-verify"}), link,
                              QStringLiteral("tls"), parts.param({u"sni", u"peer"}), options);

    Json object = startObject("hysteria2");
    put(object, "server", std8(server));
    putPorts(object, ports);
    // A bare number is taken as seconds, so "30" is written as "30s"; a value that does not read
    // as a duration leaves the key out.
    if (const auto hop = durationParam(parts.param({u"hop_interval", u"hopinterval"}))) put(object, "hop_interval", std8(*hop));
    if (const auto up = mbps(parts.paramView({u"upmbps", u"up", u"up_mbps"}))) put(object, "up_mbps", *up);
    if (const auto down = mbps(parts.paramView({u"downmbps", u"down", u"down_mbps"}))) put(object, "down_mbps", *down);
    if (obfs) put(object, "obfs", *obfs);
    put(object, "password", std8(password));
    if (tls) put(object, "tls", std::move(*tls));
    return {std::move(object), parts.name, FallbackTag{"hysteria2", server, ports.port}};
}

// ---- TUIC and AnyTLS -----------------------------------------------------

Parsed parseTuic(const QString& link) {
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(443);
    const QString userInfo = parts.userInfo.value_or(QString());
    // The raw text is split before decoding, so an escaped colon ("%3A") stays inside the UUID or
    // the password and does not move the split.
    const qsizetype colon = userInfo.indexOf(u':');
    const QString uuid = percentDecode(colon < 0 ? QStringView(userInfo) : QStringView(userInfo).left(colon)).trimmed();
    QString password = colon < 0 ? QString() : percentDecode(QStringView(userInfo).mid(colon + 1));
    // A password in the user info wins; the parameter is used only when that part is missing or
    // empty.
    if (password.isEmpty()) password = parts.param({u"password"}).value_or(QString());
    if (uuid.isEmpty()) throw FormatError(QStringLiteral("TUIC link has no UUID"));
    if (password.isEmpty()) throw LinkError(LinkFault::unsupported, QStringLiteral("TUIC link has no password (TUIC v4 is not supported by sing-box)"));

    const QString congestion =
        parts.param({u"congestion_control", u"congestion-control", u"congestion"}).value_or(QString()).toLower();
    const QString relayMode = parts.param({u"udp_relay_mode", u"udp-relay-mode"}).value_or(QString()).toLower();
    TlsOptions options;
    options.alpn = splitList(parts.param({u"alpn"}));
    // TUIC runs over QUIC, where the server may expect an application protocol, so "h3" is offered
    // when the link names none.
    if (options.alpn.isEmpty()) options.alpn = QStringList{QStringLiteral("h3")};
    options.disableSni = parts.flag({u"disable_sni", u"disable-sni"});
    auto tls = buildTls(parts.flag({u"allow_insecure", u"allowinsecure", u"insecure"}), link,
                              QStringLiteral("tls"), parts.param({u"sni", u"peer"}), options);

    Json object = startObject("tuic");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "uuid", std8(uuid));
    put(object, "password", std8(password));
    // Unknown congestion and relay words are dropped without an error, which leaves the choice to
    // the core; both were lower-cased above, so "BBR" matches.
    if (congestion == u"cubic" || congestion == u"new_reno" || congestion == u"bbr")
        put(object, "congestion_control", std8(congestion));
    if (relayMode == u"native" || relayMode == u"quic") put(object, "udp_relay_mode", std8(relayMode));
    if (parts.flag({u"reduce_rtt", u"zero_rtt_handshake"})) put(object, "zero_rtt_handshake", true);
    if (tls) put(object, "tls", std::move(*tls));
    return {std::move(object), parts.name, FallbackTag{"tuic", server, port}};
}

Parsed parseAnyTls(const QString& link) {
    const LinkParts parts = splitLink(link);
    refuseUncheckableCertificate(parts);
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(443);
    const QString password = percentDecode(parts.userInfo.value_or(QString()));
    if (password.isEmpty()) throw FormatError(QStringLiteral("AnyTLS link has no password"));
    // This scheme has TLS in every case: "reality" selects that variant, and any other word,
    // "none" included, gives ordinary TLS.
    const bool reality = parts.param({u"security"}).value_or(QStringLiteral("tls")).toLower() == u"reality";
    TlsOptions options;
    options.alpn = splitList(parts.param({u"alpn"}));
    options.fingerprint = parts.param({u"fp"});
    options.publicKey = parts.param({u"pbk"});
    options.shortId = parts.param({u"sid"});
    auto tls = buildTls(parts.flag({u"insecure", u"allowinsecure"}), link,
                              reality ? QStringLiteral("reality") : QStringLiteral("tls"), parts.param({u"sni", u"peer"}),
                              options);

    Json object = startObject("anytls");
    put(object, "server", std8(server));
    put(object, "server_port", port);
    put(object, "password", std8(password));
    if (tls) put(object, "tls", std::move(*tls));
    return {std::move(object), parts.name, FallbackTag{"anytls", server, port}};
}

// ---- WireGuard -----------------------------------------------------------

QStringList cidrList(const std::optional<QString>& text) {
    QStringList out;
    // Items that are no valid address or prefix are dropped without an error. What an empty result
    // means is up to the caller: parseWireGuard refuses a link without a local address but
    // replaces empty allowed IPs with its defaults.
    for (const QString& item : splitList(text)) {
        if (const auto cidr = SingBoxValidators::normalizeCidr(item)) out.append(*cidr);
    }
    return out;
}

// A WireGuard key as the core takes it: 32 bytes in padded standard Base64.
// Links also carry the URL-safe alphabet and drop the padding.
QString wireGuardKey(const QString& text, const char* what) {
    QByteArray raw = text.trimmed().toLatin1();
    // The decoder below works with the standard alphabet, so the URL-safe characters are
    // translated first. Padding then fills the length to a multiple of four: 32 bytes take 43
    // characters, and one "=" makes 44.
    raw.replace('-', '+').replace('_', '/');
    while (raw.size() % 4 != 0) raw.append('=');
    // Without this option the decoder would skip characters outside the alphabet, and a mistyped
    // key could pass as a different one.
    const auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        throw FormatError(QStringLiteral("WireGuard %1 is not 32 bytes of Base64").arg(QLatin1String(what)));
    // Encoding the bytes again gives one uniform spelling, whatever form the link used.
    return QString::fromLatin1(decoded.decoded.toBase64());
}

// Unlike in the other parsers, the server and port go into a peer object and not to the top level,
// and SingBoxOutbound::fromJson reads them back from the first peer.
Parsed parseWireGuard(const QString& link) {
    const LinkParts parts = splitLink(link);
    std::optional<QString> privateKey;
    const QString decodedUser = percentDecode(parts.userInfo.value_or(QString()));
    // The blank test uses trimmed text, but the key is kept as decoded, since wireGuardKey trims
    // it. Only when the user info is blank are the parameters asked.
    if (!decodedUser.trimmed().isEmpty()) privateKey = decodedUser;
    else privateKey = parts.param({u"privatekey", u"private_key", u"secretkey", u"secret_key", u"pk"});
    if (!privateKey) throw FormatError(QStringLiteral("WireGuard link has no private key"));
    const auto publicKey =
        parts.param({u"publickey", u"public_key", u"peer_pk", u"peer_public_key", u"peerpublickey", u"pbk"});
    if (!publicKey) throw FormatError(QStringLiteral("WireGuard link has no peer public key"));
    const QStringList addresses = cidrList(parts.param({u"address", u"local_address", u"localaddress", u"ip", u"addresses"}));
    if (addresses.isEmpty()) throw FormatError(QStringLiteral("WireGuard link has no local address"));
    const QString server = requireHost(parts.hostPort.host, link);
    const int port = parts.hostPort.port.value_or(51820);
    QStringList allowedIps = cidrList(parts.param({u"allowedips", u"allowed_ips"}));
    // Without a usable list all IPv4 and IPv6 traffic goes to the peer.
    if (allowedIps.isEmpty()) allowedIps = QStringList{QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")};
    const auto keepalive = readInt(parts.param({u"keepalive", u"persistent_keepalive", u"persistentkeepalive"}));
    const auto mtu = readInt(parts.param({u"mtu"}));

    // Room for the seven keys that can follow, the three optional ones included.
    Json peer = objectWithRoom(7);
    put(peer, "address", std8(server));
    put(peer, "port", port);
    put(peer, "public_key", std8(wireGuardKey(*publicKey, "peer public key")));
    if (const auto psk = parts.param({u"presharedkey", u"pre_shared_key", u"preshared_key", u"psk"}))
        put(peer, "pre_shared_key", std8(wireGuardKey(*psk, "pre-shared key")));
    put(peer, "allowed_ips", stringArray(allowedIps));
    // Zero or less means no keepalive, and the key is left out.
    if (keepalive && *keepalive > 0) put(peer, "persistent_keepalive_interval", *keepalive);
    if (auto bytes = reserved(parts.param({u"reserved"}))) put(peer, "reserved", std::move(*bytes));

    Json object = startObject("wireguard");
    if (mtu && *mtu > 0) put(object, "mtu", *mtu);
    put(object, "address", stringArray(addresses));
    put(object, "private_key", std8(wireGuardKey(*privateKey, "private key")));
    // The single peer still goes into a list, which is the form fromJson checks for when it looks
    // up the endpoint.
    put(object, "peers", Json::array({std::move(peer)}));
    return {std::move(object), parts.name, FallbackTag{"wireguard", server, port}};
}

Parsed dispatch(QStringView scheme, const QString& link) {
    // The comparison ignores the case of the scheme and covers the whole word, so "SS" matches
    // "ss" but "ssr" does not.
    const auto is = [scheme](const char* word) { return equalsLower(scheme, QLatin1StringView(word)); };
    if (is("vless")) return parseVless(link);
    if (is("vmess")) return parseVmess(link);
    if (is("trojan")) return parseTrojan(link);
    if (is("ss")) return parseShadowsocks(link);
    if (is("hysteria2") || is("hy2")) return parseHysteria2(link);
    if (is("hysteria")) return parseHysteria(link);
    if (is("tuic")) return parseTuic(link);
    // The "socks5h" spelling gets no treatment of its own; all three words give version 5.
    if (is("socks") || is("socks5") || is("socks5h")) return parseSocks(link, "5");
    if (is("socks4")) return parseSocks(link, "4");
    if (is("socks4a")) return parseSocks(link, "4a");
    if (is("http")) return parseHttp(link, false);
    if (is("https")) return parseHttp(link, true);
    if (is("anytls")) return parseAnyTls(link);
    if (is("wireguard") || is("wg")) return parseWireGuard(link);
    // Recognised only to give a precise reason; without this line the scheme would get the general
    // message below.
    if (is("ssr")) throw LinkError(LinkFault::unsupported, QStringLiteral("ShadowsocksR is not supported by sing-box"));
    throw LinkError(LinkFault::unsupported, message("Unsupported share link scheme \"", scheme.toString().toLower(), "\""));
}

}  // namespace

LinkFault faultOf(const FormatError& error) {
    // The pointer form of dynamic_cast gives null and does not throw, so a FormatError from the
    // shared building blocks, which carries no fault of its own, counts as malformed.
    const auto* refused = dynamic_cast<const LinkError*>(&error);
    return refused ? refused->fault() : LinkFault::malformed;
}

std::optional<QString> schemeOf(QStringView text) {
    text = text.trimmed();
    const qsizetype end = findSchemeSeparator(text);
    // Covers both a text without "://" and one that begins with it, such as "://host". A scheme is
    // returned even when dispatch would not support it.
    if (end < 1) return std::nullopt;
    return text.left(end).toString().toLower();
}

SingBoxOutbound parseShareLink(QStringView input) {
    const QStringView trimmed = input.trimmed();
    if (trimmed.isEmpty()) throw LinkError(LinkFault::notLink, QStringLiteral("Share link is empty"));
    const qsizetype schemeEnd = findSchemeSeparator(trimmed);
    if (schemeEnd < 1) throw LinkError(LinkFault::notLink, QStringLiteral("Not a share link (missing \"scheme://\")"));
    // The parsers need a QString, and this trimmed copy is also the link kept in the record.
    // `schemeEnd` was found in the trimmed text, so it is valid for the copy as well.
    const QString link = trimmed.toString();
    Parsed parsed = dispatch(QStringView(link).left(schemeEnd), link);
    // The "tag" key exists since startObject, so this replaces its null and adds nothing.
    parsed.object["tag"] = std8(parsed.name ? *parsed.name : parsed.fallback.text());
    // The object is moved, not copied. The name is passed on separately and stays none for an
    // unnamed link, although its tag now has the fallback text.
    return SingBoxOutbound::fromJson(std::move(parsed.object), parsed.name, link);
}

}  // namespace quorvel
