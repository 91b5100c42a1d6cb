#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel {

// The building blocks from which share links are read: link and authority
// splitting, percent and Base64 decoding, query parameters, and the TLS,
// transport and port-range blocks of the outbound object. Malformed input is
// a FormatError with a fixed English text.

// An authority split into host and port.
struct HostPort {
    QString host;             // percent-decoded, trimmed, no brackets, no single trailing "."
    std::optional<int> port;  // 1..65535
    QString portText;         // the trimmed text after ":", empty without one
};

// Query parameters by name, in link order; see parseQuery. The map keeps
// its own copy of the query text and refers into it, so reading a link does
// not allocate a string per parameter. Small maps are searched in order;
// large ones get a hash index, so links with thousands of parameters stay
// linear.
class QueryMap {
public:
    QueryMap() = default;
    // Parses "a=1&b=2".
    explicit QueryMap(QString text);

    // The value of a parameter; none when the name is absent.
    std::optional<QStringView> find(QStringView name) const;
    bool contains(QStringView name) const { return find(name).has_value(); }
    QString value(QStringView name, const QString& fallback = {}) const;
    qsizetype size() const { return qsizetype(entries_.size()); }

private:
    QString text_;
    QStringList decoded_;  // names and values that needed decoding
    std::vector<std::pair<QStringView, QStringView>> entries_;
    QHash<QStringView, qsizetype> index_;
};

// A share link split into its parts.
struct LinkParts {
    std::optional<QString> userInfo;  // raw text before "@", not decoded
    HostPort hostPort;
    QString path;                     // from the first "/" after the host up to "?", not decoded
    QueryMap query;                   // see parseQuery
    std::optional<QString> name;      // fragment, percent-decoded and trimmed; none when blank

    // The first of the named parameters (names given in lower case) whose
    // value is not blank, trimmed.
    std::optional<QString> param(std::initializer_list<QStringView> names) const;
    // The same as a view into this object's storage, for values that are only
    // compared.
    std::optional<QStringView> paramView(std::initializer_list<QStringView> names) const;
    // The parameter lower-cased is 1, true, yes or on.
    bool flag(std::initializer_list<QStringView> names) const;
};

// Splits "scheme://userinfo@host:port/path?query#name". With allowPortList a
// port text that is no single port is kept in portText for parsePortRanges.
LinkParts splitLink(QStringView text, bool allowPortList = false);
HostPort splitHostPort(QStringView text, bool allowPortList = false);

// Decodes %XX runs as UTF-8 (malformed sequences become U+FFFD); every other
// character, "+" included, stays as it is.
QString percentDecode(QStringView text);

// "a=1&b=2": names percent-decoded, trimmed and lower-cased, values
// percent-decoded; the first occurrence of a name wins.
QueryMap parseQuery(QStringView text);

// Lenient Base64 (standard or URL-safe alphabet, padding optional,
// whitespace ignored) of strict UTF-8 text; none on any failure.
std::optional<QString> tryDecodeBase64(QStringView text);

// Buffers that decodeBase64Into keeps between calls, so a reader of many
// Base64 blocks does not allocate for every block.
struct Base64Buffers {
    QByteArray bytes;
    QString text;  // the decoded text after a successful call
};
// tryDecodeBase64 into `buffers.text`; false on any failure.
bool decodeBase64Into(QStringView text, Base64Buffers& buffers);

// Named arguments of buildTls.
struct TlsOptions {
    QStringList alpn;
    bool disableSni = false;
    std::optional<QString> fallbackSni;
    std::optional<QString> fingerprint;
    std::optional<QString> publicKey;
    std::optional<QString> shortId;
};

// The "tls" block for a security word ("", none, tls, xtls or reality); none
// when the link has no TLS.
std::optional<Json> buildTls(bool insecure, const QString& link, const QString& security,
                             const std::optional<QString>& sni, const TlsOptions& options = {});

// The "transport" block for a network; none for plain TCP without an HTTP
// header.
std::optional<Json> buildTransport(std::optional<QStringView> headerType, const std::optional<QString>& host,
                                   const QString& link, QStringView network, const std::optional<QString>& path,
                                   const std::optional<QString>& serviceName,
                                   const std::optional<QString>& earlyData = std::nullopt);

// A uTLS fingerprint name the core knows, "chrome" for unknown names, none
// for blank, "none" or "disable".
std::optional<QString> normalizeFingerprint(const std::optional<QString>& text);

// "443,20000-30000" → ["443:443", "20000:30000"].
QStringList parsePortRanges(QStringView text, const QString& link);

namespace singbox_internal {

// True when the text, lower-cased, is exactly the (lower-case ASCII) word.
bool equalsLower(QStringView text, QLatin1StringView word);

// An empty object with room for `keys` keys.
Json objectWithRoom(size_t keys);

// Appends a key the object does not have yet. The object's own operator[]
// first searches the keys; building a fresh object needs no search.
template <typename V>
void put(Json& object, const char* key, V&& value) {
    Q_ASSERT(object.is_object() && !object.contains(key));
    object.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<V>(value)));
}

// Items of a comma-separated list, trimmed, blank ones dropped.
QStringList splitList(const std::optional<QString>& text);
// The trimmed text; none when blank or absent.
std::optional<QString> nonEmpty(const std::optional<QString>& text);
// User name and password of SOCKS and HTTP user info (plain or Base64).
std::pair<std::optional<QString>, std::optional<QString>> credentials(const std::optional<QString>& userInfo);
// The validated server address of a link.
QString requireHost(const QString& host, const QString& link);
std::optional<Json> tlsFromParams(const LinkParts& parts, const QString& security, const QString& link);
// Refuses (LinkError, certificateCheck) a link whose parameters ask for a
// check of the server's certificate the core cannot make: a pin of the
// certificate or its chain (the core pins only public keys), a CA of its
// own, or a name to verify other than the one sent. Connecting with less
// checking than the link asked for would accept a server it meant to refuse.
void refuseUncheckableCertificate(const LinkParts& parts);
// Drops "h2" from the ALPN of a WebSocket or HTTP upgrade transport over
// TLS: both are HTTP/1.1 upgrades, which fail on a connection the server
// turned into HTTP/2; without other entries the ALPN goes, and the core
// asks for HTTP/1.1 itself.
void fitAlpnToTransport(Json& object);
std::optional<Json> transportFromParams(const LinkParts& parts, const QString& link);
// True when some "start:end" range holds the port.
bool portCovered(qint64 port, const QStringList& ranges);
// Leading digits of a bandwidth value; none for none or 0.
std::optional<qint64> mbps(std::optional<QStringView> text);
// "30" → "30s"; "500ms", "30s", "5m", "1h" as they are; none otherwise.
std::optional<QString> durationParam(const std::optional<QString>& text);
QString vmessSecurity(std::optional<QStringView> text);
std::optional<QString> packetEncoding(std::optional<QStringView> text);
// The VLESS flow for the core; none when the link has no flow or has a
// transport.
std::optional<QString> flow(std::optional<QStringView> value, const std::optional<Json>& transport);
// One of the eighteen Shadowsocks methods the core runs.
bool isShadowsocksMethod(const QString& method);
// Why the core would refuse this password for a Shadowsocks 2022 method
// (every ':'-separated part must be padded Base64 of the method's key
// length: 16 bytes for 2022-blake3-aes-128-gcm, 32 for the others); none
// when it is fine or the method is not a 2022 one.
std::optional<QString> shadowsocks2022KeyProblem(const QString& method, const QString& password);
// WireGuard "reserved" bytes from "1,2,3" or Base64 of three bytes.
std::optional<Json> reserved(const std::optional<QString>& text);

}  // namespace singbox_internal

}  // namespace quorvel
