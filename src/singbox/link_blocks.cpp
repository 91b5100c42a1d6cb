#include "singbox/link_blocks.h"

#include "common/errors.h"
#include "singbox/outbound.h"
#include "singbox/text_numbers.h"
#include "singbox/validators.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>

namespace quorvel {

using namespace singbox_internal;

namespace {

QString literal(QStringView name) { return QString::fromRawData(name.data(), name.size()); }

QString quoted(const QString& prefix, QStringView value) {
    QString text = prefix;
    text += value;
    text += u'"';
    return text;
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

std::string std8(const QString& text) { return text.toStdString(); }

Json stringArray(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) list.push_back(std8(item));
    return list;
}

}  // namespace

std::optional<QString> LinkParts::param(std::initializer_list<QStringView> names) const {
    for (QStringView name : names) {
        const auto it = query.constFind(literal(name).toLower());
        if (it == query.constEnd()) continue;
        const QString value = it->trimmed();
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

bool LinkParts::flag(std::initializer_list<QStringView> names) const {
    const auto value = param(names);
    if (!value) return false;
    const QString word = value->toLower();
    return word == u"1" || word == u"true" || word == u"yes" || word == u"on";
}

LinkParts splitLink(QStringView text, bool allowPortList) {
    text = text.trimmed();
    const qsizetype schemeEnd = text.indexOf(u"://");
    if (schemeEnd < 1) throw FormatError(QStringLiteral("Missing \"://\" in link"));
    QStringView rest = text.mid(schemeEnd + 3);

    LinkParts parts;
    if (const qsizetype hash = rest.indexOf(u'#'); hash >= 0) {
        const QString name = percentDecode(rest.mid(hash + 1)).trimmed();
        if (!name.isEmpty()) parts.name = name;
        rest = rest.left(hash);
    }

    qsizetype q = rest.indexOf(u'?');
    if (q < 0) q = rest.size();
    if (q > 0) {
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
    if (const qsizetype mark = remainder.indexOf(u'?'); mark >= 0) {
        parts.path = remainder.left(mark).toString();
        query = remainder.mid(mark + 1);
    } else {
        parts.path = remainder.toString();
    }
    parts.hostPort = splitHostPort(authority, allowPortList);
    parts.query = parseQuery(query);
    return parts;
}

HostPort splitHostPort(QStringView text, bool allowPortList) {
    text = text.trimmed();
    QStringView host;
    QStringView portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0) throw FormatError(QStringLiteral("Unclosed \"[\" in host"));
        host = text.mid(1, close - 1);
        const QStringView after = text.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':')) throw FormatError(QStringLiteral("Unexpected text after IPv6 address"));
            portText = after.mid(1);
        }
    } else if (const qsizetype colon = text.indexOf(u':'); colon >= 0 && text.indexOf(u':', colon + 1) < 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
    } else {
        host = text;
    }

    HostPort result;
    result.host = percentDecode(host).trimmed();
    if (result.host.size() > 1 && result.host.endsWith(u'.')) result.host.chop(1);
    portText = portText.trimmed();
    result.portText = portText.toString();
    if (!portText.isEmpty()) {
        const auto port = readWholeNumber(portText);
        if (port && *port >= 1 && *port <= 65535) {
            result.port = int(*port);
        } else if (!allowPortList) {
            throw FormatError(quoted(QStringLiteral("Invalid port \""), portText));
        }
    }
    return result;
}

QString percentDecode(QStringView text) {
    if (!text.contains(u'%')) return text.toString();
    QString out;
    out.reserve(text.size());
    QByteArray pending;
    const auto flush = [&] {
        if (pending.isEmpty()) return;
        out += QString::fromUtf8(pending);
        pending.clear();
    };
    qsizetype i = 0;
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
        flush();
        out += text[i];
        ++i;
    }
    flush();
    return out;
}

QueryMap parseQuery(QStringView text) {
    QueryMap query;
    for (QStringView item : text.tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(u'=');
        const QStringView rawName = eq < 0 ? item : item.left(eq);
        const QString name = percentDecode(rawName).trimmed().toLower();
        if (query.contains(name)) continue;
        query.insert(name, eq < 0 ? QString() : percentDecode(item.mid(eq + 1)));
    }
    return query;
}

std::optional<QString> tryDecodeBase64(QStringView text) {
    QByteArray data;
    data.reserve(text.size() + 3);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'+' || u == u'/') {
            data.append(char(u));
        } else if (u == u'-') {
            data.append('+');
        } else if (u == u'_') {
            data.append('/');
        } else if (u == u'=') {
            // Padding is dropped and restored below.
        } else if (!c.isSpace()) {
            return std::nullopt;
        }
    }
    if (data.isEmpty() || data.size() % 4 == 1) return std::nullopt;
    while (data.size() % 4 != 0) data.append('=');
    auto decoded = QByteArray::fromBase64Encoding(std::move(data), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString result = utf8.decode(decoded.decoded);
    if (utf8.hasError()) return std::nullopt;
    return result;
}

std::optional<Json> buildTls(bool insecure, const QString& link, const QString& security,
                             const std::optional<QString>& sni, const TlsOptions& options) {
    Q_UNUSED(link);
    if (security.isEmpty() || security == u"none") return std::nullopt;
    const bool reality = security == u"reality";
    if (!reality && security != u"tls" && security != u"xtls")
        throw FormatError(quoted(QStringLiteral("Unsupported security \""), security));

    std::optional<QString> serverName;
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
        if (!fingerprint) fingerprint = QStringLiteral("chrome");
    }

    Json tls = Json::object();
    tls["enabled"] = true;
    if (serverName) tls["server_name"] = std8(*serverName);
    if (options.disableSni) tls["disable_sni"] = true;
    if (insecure && !reality) tls["insecure"] = true;
    if (!options.alpn.isEmpty()) tls["alpn"] = stringArray(options.alpn);
    if (fingerprint) {
        Json utls = Json::object();
        utls["enabled"] = true;
        utls["fingerprint"] = std8(*fingerprint);
        tls["utls"] = std::move(utls);
    }
    if (reality) {
        Json block = Json::object();
        block["enabled"] = true;
        block["public_key"] = std8(publicKey);
        const QString shortId = options.shortId.value_or(QString()).trimmed();
        if (!shortId.isEmpty()) block["short_id"] = std8(shortId);
        tls["reality"] = std::move(block);
    }
    return tls;
}

namespace {

// WebSocket early data: the size and the path without its "ed" parameter.
struct EarlyData {
    std::optional<qint64> size;
    std::optional<QString> path;
};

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
    const auto it = query.constFind(QStringLiteral("ed"));
    if (it == query.constEnd()) return result;
    const auto fromPath = readWholeNumber(*it);
    if (!fromPath) return result;
    result.size = fromLink ? fromLink : fromPath;
    QStringList kept;
    for (QStringView item : pathQuery.split(u'&')) {
        if (item.isEmpty() || item.startsWith(u"ed=", Qt::CaseInsensitive)) continue;
        kept.append(item.toString());
    }
    QString newPath = path->left(mark);
    if (!kept.isEmpty()) newPath += u'?' + kept.join(u'&');
    result.path = newPath.isEmpty() ? std::nullopt : std::optional<QString>(newPath);
    return result;
}

}  // namespace

std::optional<Json> buildTransport(const std::optional<QString>& headerType, const std::optional<QString>& host,
                                   const QString& link, const QString& network, const std::optional<QString>& path,
                                   const std::optional<QString>& serviceName, const std::optional<QString>& earlyData) {
    Q_UNUSED(link);
    const std::optional<QString> hostText = nonEmpty(host);
    const std::optional<QString> pathText = nonEmpty(path);
    const QString net = network.trimmed().toLower();
    Json transport = Json::object();

    if (net.isEmpty() || net == u"tcp" || net == u"raw" || net == u"none") {
        if (headerType.value_or(QString()).trimmed().toLower() != u"http") return std::nullopt;
        transport["type"] = "http";
        if (hostText) transport["host"] = stringArray(splitList(hostText));
        transport["path"] = std8(pathText.value_or(QStringLiteral("/")));
        transport["method"] = "GET";
        return transport;
    }
    if (net == u"ws" || net == u"websocket") {
        const EarlyData early = webSocketEarlyData(pathText, earlyData);
        transport["type"] = "ws";
        if (early.path) transport["path"] = std8(*early.path);
        if (hostText) transport["headers"] = Json::object({{"Host", std8(*hostText)}});
        if (early.size && *early.size > 0) {
            transport["max_early_data"] = *early.size;
            transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
        }
        return transport;
    }
    if (net == u"grpc" || net == u"gun") {
        QString name = nonEmpty(serviceName).value_or(pathText.value_or(QString()));
        if (name.startsWith(u'/')) name.remove(0, 1);
        transport["type"] = "grpc";
        if (!name.isEmpty()) transport["service_name"] = std8(name);
        return transport;
    }
    if (net == u"http" || net == u"h2") {
        transport["type"] = "http";
        if (hostText) transport["host"] = stringArray(splitList(hostText));
        if (pathText) transport["path"] = std8(*pathText);
        return transport;
    }
    if (net == u"httpupgrade") {
        transport["type"] = "httpupgrade";
        if (hostText) transport["host"] = std8(*hostText);
        if (pathText) transport["path"] = std8(*pathText);
        return transport;
    }
    if (net == u"quic") {
        transport["type"] = "quic";
        return transport;
    }
    if (net == u"xhttp" || net == u"splithttp")
        throw FormatError(QStringLiteral("XHTTP transport is not supported by sing-box"));
    if (net == u"kcp" || net == u"mkcp") throw FormatError(QStringLiteral("mKCP transport is not supported by sing-box"));
    throw FormatError(quoted(QStringLiteral("Unsupported transport \""), network));
}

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
    for (const char* prefix : {"randomized", "random", "chrome", "firefox", "safari", "edge"}) {
        if (value.startsWith(QLatin1String(prefix))) return QString::fromLatin1(prefix);
    }
    return QStringLiteral("chrome");
}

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
        if (!first || !last || *first < 1 || *last > 65535 || *last < *first)
            throw FormatError(quoted(QStringLiteral("Invalid port range \""), item));
        ranges.append(QString::number(*first) + u':' + QString::number(*last));
    };
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u',' || text[i] == u'/') {
            takeItem(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return ranges;
}

namespace singbox_internal {

QStringList splitList(const std::optional<QString>& text) {
    QStringList items;
    if (!text) return items;
    for (QStringView item : QStringView(*text).tokenize(u',')) {
        item = item.trimmed();
        if (!item.isEmpty()) items.append(item.toString());
    }
    return items;
}

std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QString value = text->trimmed();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

std::pair<std::optional<QString>, std::optional<QString>> credentials(const std::optional<QString>& userInfo) {
    if (!userInfo) return {};
    QString text = percentDecode(*userInfo);
    if (!text.contains(u':')) {
        if (const auto decoded = tryDecodeBase64(text); decoded && decoded->contains(u':')) text = *decoded;
    }
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) return {nonEmpty(text), std::nullopt};
    return {nonEmpty(text.left(colon)), nonEmpty(text.mid(colon + 1))};
}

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
    if (forbidden || (ascii && !hasColon && !SingBoxValidators::isIp(host) && !SingBoxValidators::isDomain(host)))
        throw FormatError(quoted(QStringLiteral("Invalid server address \""), host));
    if (hasColon && !SingBoxValidators::isIpv6(host))
        throw FormatError(quoted(QStringLiteral("Invalid IPv6 server address \""), host));
    return host;
}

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

std::optional<Json> transportFromParams(const LinkParts& parts, const QString& link) {
    return buildTransport(parts.param({u"headertype", u"header_type"}), parts.param({u"host"}), link,
                          parts.param({u"type", u"network", u"net"}).value_or(QStringLiteral("tcp")),
                          parts.param({u"path"}), parts.param({u"servicename", u"service_name"}), parts.param({u"ed"}));
}

bool portCovered(qint64 port, const QStringList& ranges) {
    for (const QString& range : ranges) {
        const qsizetype colon = range.indexOf(u':');
        const auto start = readWholeNumber(QStringView(range).left(colon));
        const auto end = readWholeNumber(QStringView(range).mid(colon + 1));
        if (start && end && *start <= port && port <= *end) return true;
    }
    return false;
}

std::optional<qint64> mbps(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    QStringView value(*text);
    qsizetype i = 0;
    while (i < value.size() && value[i].isSpace()) ++i;
    qsizetype end = i;
    while (end < value.size() && value[end].unicode() >= u'0' && value[end].unicode() <= u'9') ++end;
    const auto number = readWholeNumber(value.mid(i, end - i));
    if (!number || *number == 0) return std::nullopt;
    return number;
}

std::optional<QString> durationParam(const std::optional<QString>& text) {
    const auto value = nonEmpty(text);
    if (!value) return std::nullopt;
    if (isAsciiDigits(*value)) return *value + u's';
    static const QRegularExpression re(QStringLiteral(R"(^[0-9]+(ms|s|m|h)\z)"));
    if (re.match(*value).hasMatch()) return value;
    return std::nullopt;
}

QString vmessSecurity(const std::optional<QString>& text) {
    const QString value = text.value_or(QString()).trimmed().toLower();
    for (const char* known : {"auto", "none", "zero", "aes-128-gcm", "aes-128-ctr", "chacha20-poly1305"}) {
        if (value == QLatin1String(known)) return value;
    }
    return QStringLiteral("auto");
}

std::optional<QString> packetEncoding(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString value = text->trimmed().toLower();
    if (value == u"xudp" || value == u"packetaddr") return value;
    if (value == u"none") return QStringLiteral("");
    return std::nullopt;
}

std::optional<QString> flow(const std::optional<QString>& value, const std::optional<Json>& transport) {
    const QString word = value.value_or(QString()).trimmed().toLower();
    if (word.isEmpty() || word == u"none") return std::nullopt;
    if (word == u"xtls-rprx-vision" || word == u"xtls-rprx-vision-udp443") {
        if (transport) return std::nullopt;
        return QStringLiteral("xtls-rprx-vision");
    }
    throw FormatError(quoted(QStringLiteral("Unsupported VLESS flow \""), value.value_or(QString())));
}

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

std::optional<Json> reserved(const std::optional<QString>& text) {
    const auto value = nonEmpty(text);
    if (!value) return std::nullopt;
    Json bytes = Json::array();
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
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        const auto decoded = QByteArray::fromBase64Encoding(raw, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) continue;
        if (decoded.decoded.size() != 3) return std::nullopt;
        for (char b : decoded.decoded) bytes.push_back(int(static_cast<unsigned char>(b)));
        return bytes;
    }
    return std::nullopt;
}

}  // namespace singbox_internal

}  // namespace quorvel
