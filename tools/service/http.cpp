/*
 * Turns the bytes of a socket into requests and writes the handler's responses back. Incoming data
 * collects in buffer_, the parser consumes it from the front, and each response passes through
 * startResponse, sendHead and sendMore to finishResponse, which either queues the next parse or
 * closes. While responding_ is set nothing is parsed, so requests sent ahead wait in the buffer.
 * Delay, stall and throttle share one single-shot timer with one stored action, so only one of
 * them can be pending at a time.
 */
#include "http.h"

#include <QUrl>

namespace standin {

namespace {
constexpr qsizetype kMaxHead = 64 * 1024;
}

QByteArray headerValue(const HeaderList& headers, QByteArrayView name) {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

// An escaped slash becomes a real one here, so the result can have more segments than the raw
// path.
QString HttpRequest::pathText() const { return QUrl::fromPercentEncoding(path); }

// HTTP/1.0 closes unless keep-alive is asked for; later versions stay open unless close is. The
// substring test also finds the word in a list such as "keep-alive, Upgrade".
bool HttpRequest::wantsClose() const {
    const QByteArray connection = header("Connection").toLower();
    if (version == "HTTP/1.0") return !connection.contains("keep-alive");
    return connection.contains("close");
}

RequestParser::Result RequestParser::fail(int status) {
    errorStatus_ = status;
    return Result::error;
}

// Called again with the same growing buffer until it is complete. haveHead_ keeps a parsed head
// across calls, and take() must follow a complete result, or the next call would reuse that head.
RequestParser::Result RequestParser::feed(QByteArray& buffer) {
    if (!haveHead_) {
        // Tolerate empty lines between requests.
        while (buffer.startsWith("\r\n")) buffer.remove(0, 2);
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        // Bounds the buffer for a peer that never sends the blank line; the next line applies the
        // same limit to a finished head.
        if (end < 0) return buffer.size() > kMaxHead ? fail(431) : Result::needMore;
        if (end > kMaxHead) return fail(431);
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);

        current_ = HttpRequest{};
        const QList<QByteArray> lines = head.split('\n');
        // Two spaces in a row produce an empty fourth part and so a 400. Trimming removes the
        // carriage return left by the split.
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3) return fail(400);
        current_.method = requestLine[0];
        current_.target = requestLine[1];
        current_.version = requestLine[2];
        if (!current_.version.startsWith("HTTP/1.")) return fail(505);
        if (current_.method.isEmpty() || current_.target.isEmpty()) return fail(400);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines[i];
            if (line.endsWith('\r')) line.chop(1);
            if (line.isEmpty()) continue;
            if (line.startsWith(' ') || line.startsWith('\t')) return fail(400);  // folded lines are obsolete
            const qsizetype colon = line.indexOf(':');
            // Refuses a line without a colon and one with an empty name. Only the first colon
            // separates, so "Host: a:80" keeps "a:80" as its value.
            if (colon <= 0) return fail(400);
            current_.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // Without this, the chunks of such a body would be read as the next request.
        if (!current_.header("Transfer-Encoding").isEmpty()) return fail(501);
        bodyLength_ = 0;
        const QByteArray length = current_.header("Content-Length");
        if (!length.isEmpty()) {
            bool ok = false;
            const qlonglong n = length.toLongLong(&ok);
            if (!ok || n < 0) return fail(400);
            // Decided from the announced length, without waiting for the body to arrive.
            if (n > maxBody_) return fail(413);
            bodyLength_ = qsizetype(n);
        }
        const qsizetype q = current_.target.indexOf('?');
        current_.path = q < 0 ? current_.target : current_.target.left(q);
        current_.query = q < 0 ? QByteArray() : current_.target.mid(q + 1);
        haveHead_ = true;
    }
    // Without a Content-Length the length is 0 and the request is complete at once. Bytes after
    // the body stay in the buffer for the next request.
    if (buffer.size() < bodyLength_) return Result::needMore;
    current_.body = buffer.left(bodyLength_);
    buffer.remove(0, bodyLength_);
    return Result::complete;
}

HttpRequest RequestParser::take() {
    haveHead_ = false;
    bodyLength_ = 0;
    return std::exchange(current_, HttpRequest{});
}

// Changes the first header of that name, whatever its case, and keeps its spelling and position;
// otherwise appends a new one.
void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& [key, v] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            v = value;
            return;
        }
    }
    headers.append({name, value});
}

void HttpResponse::removeHeader(QByteArrayView name) {
    headers.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

HttpResponse HttpResponse::text(int status, const QByteArray& body, const QByteArray& type) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.setHeader("Content-Type", type);
    return r;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// A Content-Length set by the handler wins over the body size. Any Connection header it set is
// dropped, because the flag passed in decides that.
QByteArray serializeHead(const HttpResponse& response, bool close) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool haveLength = false;
    for (const auto& [key, value] : response.headers) {
        if (key.compare("Content-Length", Qt::CaseInsensitive) == 0) haveLength = true;
        if (key.compare("Connection", Qt::CaseInsensitive) == 0) continue;
        out += key + ": " + value + "\r\n";
    }
    const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    if (!haveLength && !bodyless) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

HttpConnection::HttpConnection(QTcpSocket* socket, qsizetype maxBody, Handler handler, QObject* parent)
    : QObject(parent), socket_(socket), parser_(maxBody), handler_(std::move(handler)) {
    // The socket becomes a child and is destroyed together with this object.
    socket->setParent(this);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The action is taken out before it runs, because sendMore may store the next one while it
        // is still running.
        if (auto action = std::exchange(timerAction_, nullptr)) action();
    });
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        timer_.stop();
        emit finished();
        deleteLater();
    });
    // Data that came in before the connect above may raise no further signal. The call is queued
    // so that the creator can first set the error logger and connect to finished().
    if (socket->bytesAvailable() > 0) QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::onReadyRead() {
    if (!socket_) return;
    buffer_ += socket_->readAll();
    if (!responding_ && !closing_) process();
}

void HttpConnection::process() {
    // Tested again because this also runs as a queued call, and the state may have changed since
    // then.
    if (responding_ || closing_ || !socket_) return;
    const auto result = parser_.feed(buffer_);
    if (result == RequestParser::Result::needMore) return;
    if (result == RequestParser::Result::error) {
        const int status = parser_.errorStatus();
        if (errorLogger_) errorLogger_(status);
        // After a parse error the start of the next request is unknown, so the connection has to
        // close.
        startResponse(HttpResponse::text(status, reasonPhrase(status) + '\n'), true);
        return;
    }
    const HttpRequest request = parser_.take();
    startResponse(handler_(request), request.wantsClose());
}

void HttpConnection::startResponse(HttpResponse response, bool close) {
    responding_ = true;
    response_ = std::move(response);
    closeAfter_ = close;
    if (response_.drop) {
        // Set before the abort, which can emit disconnected at once.
        closing_ = true;
        if (socket_) socket_->abort();
        return;
    }
    if (response_.delayMs > 0) {
        timerAction_ = [this] { sendHead(); };
        timer_.start(response_.delayMs);
    } else {
        sendHead();
    }
}

void HttpConnection::sendHead() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    // With a body of 100 bytes and a limit of 40, the head announces 100, 40 are sent and the
    // connection closes. A limit equal to the body size does not count as truncation.
    const bool truncated = response_.truncateAfter >= 0 && response_.truncateAfter < response_.body.size();
    socket_->write(serializeHead(response_, closeAfter_ || truncated));
    sent_ = 0;
    limit_ = truncated ? qsizetype(response_.truncateAfter) : response_.body.size();
    stalled_ = false;
    sendMore();
}

// Resumes at sent_ each time the timer fires. With a stall and 1000 bytes, 500 go out, the timer
// runs once, and the rest follows; a body truncated to 500 or fewer ends before the stall.
void HttpConnection::sendMore() {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
    const qsizetype half = response_.body.size() / 2;
    while (sent_ < limit_) {
        if (response_.stallMs > 0 && !stalled_ && sent_ >= half) {
            stalled_ = true;
            timerAction_ = [this] { sendMore(); };
            timer_.start(response_.stallMs);
            return;
        }
        qsizetype end = limit_;
        if (response_.stallMs > 0 && !stalled_) end = qMin(end, half);
        // One slice covers 50 ms, a twentieth of a second: 1000 bytes per second gives slices of
        // 50. The minimum of 1 keeps rates below 20 from sending nothing forever.
        if (response_.throttleBps > 0) end = qMin(end, sent_ + qMax<qsizetype>(1, qsizetype(response_.throttleBps / 20)));
        socket_->write(response_.body.constData() + sent_, end - sent_);
        sent_ = end;
        if (response_.throttleBps > 0 && sent_ < limit_) {
            timerAction_ = [this] { sendMore(); };
            timer_.start(50);
            return;
        }
    }
    finishResponse();
}

void HttpConnection::finishResponse() {
    // Has to be worked out before the response is cleared, as it needs the body size.
    const bool truncated = limit_ < response_.body.size();
    response_ = HttpResponse{};
    if (truncated || closeAfter_) {
        closeSoon();
        return;
    }
    responding_ = false;
    // Queued and not called directly, so a run of waiting requests does not nest ever deeper on
    // the stack.
    QMetaObject::invokeMethod(this, &HttpConnection::process, Qt::QueuedConnection);
}

void HttpConnection::closeSoon() {
    closing_ = true;
    // Unlike abort, this lets data already written go out first.
    if (socket_) socket_->disconnectFromHost();
}

}  // namespace standin
