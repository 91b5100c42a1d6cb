#pragma once

// The little HTTP/1.1 the stand-in speaks: request and response heads, and
// response text. Bodies are only ever short and sized by Content-Length.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <optional>

namespace quorvel::standin {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpHead {
    // Request line, or for a response: version, status and reason.
    QByteArray method;
    QByteArray target;
    QByteArray version;
    int status = 0;
    QByteArray reason;
    HeaderList headers;

    // First value of a header, matched without regard to case.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Whether the client wants the connection kept open after the answer.
    bool keepAlive() const;
};

// Parses a head (up to and including the empty line).
std::optional<HttpHead> parseRequestHead(const QByteArray& head);
std::optional<HttpHead> parseResponseHead(const QByteArray& head);

QByteArray reasonPhrase(int status);

// A complete response with Content-Length (and Connection: close when the
// connection ends after it).
QByteArray httpResponse(int status, const HeaderList& headers, const QByteArray& body, bool keepAlive);

}  // namespace quorvel::standin
