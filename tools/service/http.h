#pragma once

// A small HTTP/1.1 server side: an incremental request parser, a response
// with timing controls (delay, stall, throttle, truncation) and one
// connection object that serves requests one after another on a socket.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <functional>

namespace standin {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Case-insensitive lookup; the first value, or an empty array.
QByteArray headerValue(const HeaderList& headers, QByteArrayView name);

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent: path and query
    QByteArray path;    // percent-encoded path without the query
    QByteArray query;   // text after "?", without it
    QByteArray version; // "HTTP/1.1"
    HeaderList headers;
    QByteArray body;

    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    QUrlQuery queryItems() const { return QUrlQuery(QString::fromUtf8(query)); }
    // The decoded path.
    QString pathText() const;
    bool wantsClose() const;
};

// Parses requests from a byte stream. Bodies are read by Content-Length
// only; a chunked request body is refused with 501.
class RequestParser {
public:
    enum class Result { needMore, complete, error };

    explicit RequestParser(qsizetype maxBody) : maxBody_(maxBody) {}

    // Consumes bytes from the front of `buffer`.
    Result feed(QByteArray& buffer);
    HttpRequest take();
    int errorStatus() const { return errorStatus_; }

private:
    Result fail(int status);

    qsizetype maxBody_;
    bool haveHead_ = false;
    qsizetype bodyLength_ = 0;
    HttpRequest current_;
    int errorStatus_ = 400;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    QByteArray body;

    // Timing controls, applied by the connection.
    int delayMs = 0;           // before the head is sent
    int stallMs = 0;           // after the head and half of the body
    qint64 throttleBps = 0;    // body bytes per second; 0 = as fast as possible
    qint64 truncateAfter = -1; // close after this many body bytes (head announces the full length)
    bool drop = false;         // close the connection without answering

    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(QByteArrayView name) const { return headerValue(headers, name); }
    void removeHeader(QByteArrayView name);

    static HttpResponse text(int status, const QByteArray& body, const QByteArray& type = "text/plain; charset=utf-8");
};

QByteArray reasonPhrase(int status);
QByteArray serializeHead(const HttpResponse& response, bool close);

// Serves one socket. The handler is called once per request; responses are
// written in order, and the next request is only parsed once the previous
// answer has been sent completely.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using ErrorLogger = std::function<void(int status)>;

    HttpConnection(QTcpSocket* socket, qsizetype maxBody, Handler handler, QObject* parent = nullptr);
    ~HttpConnection() override;

    void setErrorLogger(ErrorLogger logger) { errorLogger_ = std::move(logger); }

signals:
    void finished();

private:
    void onReadyRead();
    void process();
    void startResponse(HttpResponse response, bool close);
    void sendHead();
    void sendMore();
    void finishResponse();
    void closeSoon();

    QPointer<QTcpSocket> socket_;
    RequestParser parser_;
    Handler handler_;
    ErrorLogger errorLogger_;
    QByteArray buffer_;
    bool responding_ = false;
    bool closing_ = false;

    // The response being written.
    HttpResponse response_;
    bool closeAfter_ = false;
    qsizetype sent_ = 0;
    qsizetype limit_ = 0;
    bool stalled_ = false;
    QTimer timer_;
    std::function<void()> timerAction_;
};

}  // namespace standin
