#include "app/profiles/profile_builder.h"

#include "singbox/link_blocks.h"
#include "singbox/outbound.h"
#include "singbox/subscription_content.h"

#include <QRegularExpression>
#include <QSet>

namespace quorvel {

namespace {

// Skips one record; caught per record.
struct Skip {};

const QString kNoServers = QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN.");
const QString kTooLarge = QStringLiteral("Подписка слишком большая.");
const QLatin1String kCertificateHeader("-----BEGIN CERTIFICATE-----");

const QStringList& supportedTypes() {
    static const QStringList types = {QStringLiteral("hysteria2"),   QStringLiteral("vless"), QStringLiteral("shadowsocks"),
                                      QStringLiteral("trojan"),      QStringLiteral("tuic"),  QStringLiteral("amneziawg")};
    return types;
}

const QStringList& shadowsocksMethods() {
    static const QStringList methods = {QStringLiteral("2022-blake3-aes-128-gcm"), QStringLiteral("2022-blake3-aes-256-gcm"),
                                        QStringLiteral("aes-128-gcm"),             QStringLiteral("aes-256-gcm"),
                                        QStringLiteral("chacha20-ietf-poly1305"),  QStringLiteral("2022-blake3-chacha20-poly1305")};
    return methods;
}

bool fullMatch(const QRegularExpression& re, const QString& text) { return re.match(text).hasMatch(); }

// Characters as the user counts them (code points).
qsizetype characters(const QString& text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

const Json* member(const Json& object, const char* key) {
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
    const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32 || QString::fromLatin1(decoded.decoded.toBase64()) != *text) return std::nullopt;
    return decoded.decoded;
}

bool isOneCertificate(const QString& text) {
    static const QRegularExpression block(QStringLiteral(
        "\\A\\s*-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\\s]*-----END CERTIFICATE-----\\s*\\z"));
    return text.size() < 65536 && fullMatch(block, text);
}

Json buildTls(const Json& record, const QString& server, const QString& type) {
    const Json* given = member(record, "tls");
    const Json in = given && given->is_object() ? *given : Json::object();
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = toStd(textOf(in, "server_name").value_or(server));
    const Json* insecure = member(in, "insecure");
    tls["insecure"] = insecure && insecure->is_boolean() && insecure->get<bool>();

    if (const Json* certificate = member(in, "certificate")) {
        Json list = Json::array();
        if (certificate->is_string()) list.push_back(*certificate);
        else if (certificate->is_array()) list = *certificate;
        if (list.empty() || list.size() > 8) throw Skip();
        for (const Json& entry : list)
            if (!entry.is_string() || !isOneCertificate(jsonText(entry))) throw Skip();
        tls["certificate"] = std::move(list);
    }

    if (const Json* alpn = member(in, "alpn"); alpn && alpn->is_array() && alpn->size() <= 8) {
        bool usable = true;
        for (const Json& entry : *alpn)
            if (!entry.is_string() || characters(jsonText(entry)) > 32) usable = false;
        if (usable) tls["alpn"] = *alpn;
    }

    if (type == QLatin1String("vless")) {
        const Json* reality = member(in, "reality");
        const Json* enabled = reality ? member(*reality, "enabled") : nullptr;
        if (enabled && enabled->is_boolean() && enabled->get<bool>()) {
            static const QRegularExpression publicKeyForm(QStringLiteral("\\A[A-Za-z0-9_-]{43}\\z"));
            static const QRegularExpression shortIdForm(QStringLiteral("\\A(?:[0-9A-Fa-f]{2}){0,8}\\z"));
            const auto publicKey = textOf(*reality, "public_key");
            if (!publicKey || !fullMatch(publicKeyForm, *publicKey)) throw Skip();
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
            utls["fingerprint"] = "chrome";
            tls["utls"] = std::move(utls);
        }
    }
    return tls;
}

void addHysteria2Extras(const Json& record, Json& profile) {
    static const QRegularExpression portForm(QStringLiteral("\\A[0-9]{1,5}(?::[0-9]{1,5})?\\z"));
    static const QRegularExpression intervalForm(QStringLiteral("\\A[0-9]{1,5}(?:ms|s|m)\\z"));
    if (const Json* ports = member(record, "server_ports"); ports && ports->is_array() && ports->size() <= 64) {
        bool usable = true;
        for (const Json& entry : *ports)
            if (!entry.is_string() || !fullMatch(portForm, jsonText(entry))) usable = false;
        if (usable) profile["server_ports"] = *ports;
    }
    if (const auto interval = textOf(record, "hop_interval"); interval && fullMatch(intervalForm, *interval))
        profile["hop_interval"] = toStd(*interval);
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

void addSubmarine(const Json& record, Json& profile, bool http2Supported, bool managed) {
    static const QRegularExpression serverNameForm(QStringLiteral("\\A[A-Za-z0-9:._-]{1,253}\\z"));
    if (textOf(record, "transport") != QStringLiteral("h2") || !http2Supported) throw Skip();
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
    if (!certificate || certificate->size() > 16384 || !certificate->startsWith(kCertificateHeader) ||
        certificate->contains(QLatin1String("PRIVATE KEY")))
        throw Skip();
    profile["device_seed"] = toStd(*seed);
    profile["server_name"] = toStd(*serverName);
    profile["certificate"] = toStd(*certificate);
    profile["transport"] = "h2";
    profile["http2_connections"] = connections;
}

std::optional<ServerProfile> buildProfile(const SingBoxOutbound& record, bool submarineSupported, bool http2Supported,
                                          const std::optional<QUrl>& url) {
    const QString type = record.type();
    const bool submarine = type == QLatin1String("submarine");
    if (!supportedTypes().contains(type) && !(submarine && submarineSupported)) return std::nullopt;
    const QString server = record.server().value_or(QString());
    if (!record.server() || !validServer(server)) return std::nullopt;
    const qint64 port = record.serverPort().value_or(443);
    if (port < 1 || port > 65535) return std::nullopt;

    const Json& in = record.json();
    Json profile = Json::object();
    profile["type"] = toStd(type);
    profile["tag"] = toStd(record.name().value_or(record.tag()));
    profile["server"] = toStd(server);
    profile["server_port"] = port;

    std::optional<ManagedAccess> access;
    if (const Json* block = member(in, "_quorvel")) {
        access = ManagedAccess::parse(*block, url);
        if (!access) return std::nullopt;
    }

    if (submarine) {
        addSubmarine(in, profile, http2Supported, access.has_value());
    } else if (type == QLatin1String("amneziawg")) {
        if (!access || !readAmneziaWG(in, profile)) return std::nullopt;
    } else {
        static const QRegularExpression uuidForm(
            QStringLiteral("\\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
        if (type != QLatin1String("vless")) {
            const auto password = textOf(in, "password");
            if (!password || password->isEmpty() || characters(*password) > 4096) return std::nullopt;
            profile["password"] = toStd(*password);
        }
        if (type == QLatin1String("vless") || type == QLatin1String("tuic")) {
            const auto uuid = textOf(in, "uuid");
            if (!uuid || !fullMatch(uuidForm, *uuid)) return std::nullopt;
            profile["uuid"] = toStd(*uuid);
        }
        if (type == QLatin1String("shadowsocks")) {
            const auto method = textOf(in, "method");
            if (!method || !shadowsocksMethods().contains(*method)) return std::nullopt;
            if (singbox_internal::shadowsocks2022KeyProblem(*method, jsonText(profile["password"]))) return std::nullopt;
            const Json* plugin = member(in, "plugin");
            if (plugin && !plugin->is_null()) return std::nullopt;
            profile["method"] = toStd(*method);
        } else {
            // The profiles carry no transport: a record that needs one
            // (WebSocket, gRPC, ...) could never connect.
            if (type == QLatin1String("vless") || type == QLatin1String("trojan")) {
                const Json* transport = member(in, "transport");
                if (transport && !transport->is_null()) return std::nullopt;
            }
            if (type == QLatin1String("vless")) {
                if (const Json* flow = member(in, "flow")) {
                    const QString value = flow->is_string() ? jsonText(*flow) : QStringLiteral("?");
                    if (value == QLatin1String("xtls-rprx-vision")) profile["flow"] = "xtls-rprx-vision";
                    else if (!value.isEmpty()) return std::nullopt;
                }
            }
            profile["tls"] = buildTls(in, server, type);
            if (type == QLatin1String("hysteria2")) addHysteria2Extras(in, profile);
            if (type == QLatin1String("tuic")) profile["congestion_control"] = "bbr";
        }
    }
    return ServerProfile(std::move(profile), access);
}

}  // namespace

bool readAmneziaWG(const Json& record, Json& profile) {
    static const QRegularExpression addressForm(QStringLiteral("\\A10\\.77\\.(?:[0-9]|1[0-5])\\.([0-9]{1,3})/32\\z"));
    const auto address = textOf(record, "local_address");
    if (!address) return false;
    const auto match = addressForm.match(*address);
    if (!match.hasMatch()) return false;
    const int last = match.captured(1).toInt();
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
        const auto value = integerOf(*given, key, 0, maximum);
        if (!value) return false;
        obfuscation[key] = *value;
    }
    if (obfuscation["jmax"].get<qint64>() < obfuscation["jmin"].get<qint64>()) return false;
    const QSet<qint64> headers = {obfuscation["h1"].get<qint64>(), obfuscation["h2"].get<qint64>(),
                                  obfuscation["h3"].get<qint64>(), obfuscation["h4"].get<qint64>()};
    if (headers.size() != 4 || headers.contains(0)) return false;

    profile["local_address"] = toStd(*address);
    profile["obfuscation"] = std::move(obfuscation);
    return true;
}

QList<ServerProfile> parseSubscription(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                       const std::optional<QUrl>& subscriptionUrl) {
    // Every UTF-16 unit takes at least one byte and at most three.
    if (text.size() > kSubscriptionLimit || (text.size() * 3 > kSubscriptionLimit && text.toUtf8().size() > kSubscriptionLimit))
        throw FormatError(kTooLarge);
    return parseStoredServers(text, submarineSupported, submarineHttp2Supported, subscriptionUrl);
}

QList<ServerProfile> parseStoredServers(const QString& text, bool submarineSupported, bool submarineHttp2Supported,
                                        const std::optional<QUrl>& subscriptionUrl) {
    QList<ServerProfile> profiles;
    QSet<QString> ids;
    for (const SingBoxOutbound& record : parseSubscriptionContent(text)) {
        std::optional<ServerProfile> profile;
        try {
            profile = buildProfile(record, submarineSupported, submarineHttp2Supported, subscriptionUrl);
        } catch (const Skip&) {
            continue;
        } catch (const FormatError&) {
            continue;
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        if (!profile) continue;
        const QString id = profile->id();
        if (ids.contains(id)) continue;
        ids.insert(id);
        profiles << *profile;
    }
    if (profiles.isEmpty()) throw FormatError(kNoServers);
    return profiles;
}

}  // namespace quorvel
