/*
 * Turns raw HTTP/1.x heads into HttpHead values and builds response text. Both parsers cut the
 * head with headLines(), read the first line themselves and leave the rest to parseHeaders(). A
 * malformed first line or header line yields nothing, not a partly filled head. No socket is
 * touched here, so the caller has to collect the whole head first.
 */
#include "core/http_wire.h"

namespace quorvel::standin {

namespace {

bool parseHeaders(const QList<QByteArray>& lines, HeaderList& out) {
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty()) continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false;
        const QByteArray name = line.left(colon).trimmed();
        if (name.isEmpty() || name.contains(' ')) return false;
        out.append({name, line.mid(colon + 1).trimmed()});
    }
    return true;
}

// Accepts CRLF and bare LF, and drops the empty lines that end the head. A head of line ends alone
// gives an empty list, so the parsers test for that before calling first().
QList<QByteArray> headLines(const QByteArray& head) {
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

}  // namespace

// A missing header and one with an empty value both give empty bytes; hasHeader() tells them
// apart.
QByteArray HttpHead::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

bool HttpHead::hasHeader(const QByteArray& name) const {
    for (const auto& entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool HttpHead::keepAlive() const {
    // Both headers are searched as one text, and "close" wins over "keep-alive". With neither
    // word, HTTP/1.0 closes and other versions stay open.
    const QByteArray connection = (header("Connection") + "," + header("Proxy-Connection")).toLower();
    if (connection.contains("close")) return false;
    if (version == "HTTP/1.0") return connection.contains("keep-alive");
    return true;
}

std::optional<HttpHead> parseRequestHead(const QByteArray& head) {
    const QList<QByteArray> lines = headLines(head);
    if (lines.isEmpty()) return std::nullopt;
    // Each single space splits, so a doubled space makes a fourth part and the line is refused.
    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || !parts[2].startsWith("HTTP/1.")) return std::nullopt;
    HttpHead out;
    out.method = parts[0];
    out.target = parts[1];
    out.version = parts[2];
    if (!parseHeaders(lines, out.headers)) return std::nullopt;
    return out;
}

std::optional<HttpHead> parseResponseHead(const QByteArray& head) {
    const QList<QByteArray> lines = headLines(head);
    if (lines.isEmpty()) return std::nullopt;
    const QByteArray& first = lines.first();
    const qsizetype space = first.indexOf(' ');
    if (space <= 0 || !first.startsWith("HTTP/1.")) return std::nullopt;
    HttpHead out;
    out.version = first.left(space);
    const QByteArray rest = first.mid(space + 1);
    // The reason is optional and may hold spaces: "HTTP/1.1 404 Not Found" gives 404 and "Not
    // Found", "HTTP/1.1 204" gives 204 and an empty reason.
    const qsizetype space2 = rest.indexOf(' ');
    bool ok = false;
    out.status = (space2 < 0 ? rest : rest.left(space2)).toInt(&ok);
    if (!ok || out.status < 100 || out.status > 999) return std::nullopt;
    out.reason = space2 < 0 ? QByteArray() : rest.mid(space2 + 1);
    if (!parseHeaders(lines, out.headers)) return std::nullopt;
    return out;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// Writes the length and the closing header itself, so headers should contain neither. Nothing is
// added for keepAlive, because HTTP/1.1 connections stay open by default.
QByteArray httpResponse(int status, const HeaderList& headers, const QByteArray& body, bool keepAlive) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace quorvel::standin
