/*
 * Starts a child process and surrounds it with loopback peers that live on the test's own event
 * loop. The child's output travels through two files in its working folder, so it can be read
 * while the process runs and after it has ended. HTTP calls look synchronous to the caller but go
 * through a coroutine, which lets servers in the same thread answer meanwhile. The TLS variants of
 * both servers take their certificate from testPki(), which builds its files at first use and
 * shares them afterwards. The proxy reads one request head per connection and then either answers
 * it itself or becomes a plain byte tunnel.
 */
#include "core_standin/standin_support.h"

#include "support/testsupport.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

namespace quorvel::test {

// The path is fixed at compile time: QStringLiteral needs QUORVEL_CORE_STANDIN to expand to a
// string literal.
QString standinPath() { return QStringLiteral(QUORVEL_CORE_STANDIN); }

quint16 freePort() {
    QTcpServer server;
    // Port 0 lets the system choose. The listener closes on return, so the number is not reserved
    // and should be used promptly.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

void writeExampleRuleSet(const QString& path) {
    static const unsigned char bytes[] = {0x53, 0x52, 0x53, 0x02, 0x78, 0xda, 0x63, 0x64, 0x60, 0x62, 0x60, 0x64, 0x80, 0x00,
                                          0x0e, 0x18, 0x23, 0x8b, 0xb9, 0xb4, 0x88, 0x8b, 0x0d, 0xc6, 0x63, 0x64, 0x61, 0x64,
                                          0x62, 0x66, 0x00, 0x11, 0xff, 0xff, 0x33, 0x00, 0x00, 0x2a, 0xed, 0x03, 0x86};
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // sizeof covers the whole array. The data contains zero bytes, so a length taken as for a C
    // string would cut it short.
    file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// ------------------------------------------------------------------ process

CoreProcess::~CoreProcess() {
    // A polite terminate comes first, then a kill if the child is still there after 3 s. The waits
    // block, so a stubborn child can hold the destructor for about 6 s.
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void CoreProcess::start(const QStringList& args, const QString& folder, const QHash<QString, QString>& env) {
    folder_ = folder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Settings of the machine running the tests must not reach the child. keys() returns a
    // separate list, so removing entries does not disturb the loop. The caller's variables go in
    // afterwards and may therefore use the same prefixes.
    for (const QString& key : environment.keys())
        if (key.startsWith(QLatin1String("QUORVEL_CORE_")) || key.startsWith(QLatin1String("ENABLE_DEPRECATED_")))
            environment.remove(key);
    for (auto it = env.begin(); it != env.end(); ++it) environment.insert(it.key(), it.value());
    process_.setProcessEnvironment(environment);
    process_.setWorkingDirectory(folder);
    // QProcess truncates these files by default, so a second start in the same folder begins with
    // empty output.
    process_.setStandardOutputFile(QDir(folder).filePath(QStringLiteral("core.out")));
    process_.setStandardErrorFile(QDir(folder).filePath(QStringLiteral("core.err")));
    process_.start(standinPath(), args);
    // A failed assertion marks the test as failed but leaves just this method; the caller carries
    // on.
    ASSERT_TRUE(process_.waitForStarted(5000)) << process_.errorString().toStdString();
}

// A crash also gives -1, not just a time-out. After a time-out the child is still running and is
// ended by the destructor.
int CoreProcess::runToEnd(const QStringList& args, const QString& folder, const QHash<QString, QString>& env) {
    start(args, folder, env);
    if (!waitForExit(10000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

// Polls the state through waitUntil instead of blocking in waitForFinished, so servers in this
// thread can still answer the child.
bool CoreProcess::waitForExit(int ms) {
    return waitUntil([this] { return process_.state() == QProcess::NotRunning; }, std::chrono::milliseconds(ms));
}

// A missing file and an empty one both give an empty array. While the child runs, this returns
// what it has written so far.
QByteArray CoreProcess::standardOutput() const {
    QFile f(QDir(folder_).filePath(QStringLiteral("core.out")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray CoreProcess::standardError() const {
    QFile f(QDir(folder_).filePath(QStringLiteral("core.err")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ------------------------------------------------------------------ HTTP calls

namespace {

// The arguments are taken by value so that they live in the coroutine's frame across the
// suspensions.
QCoro::Task<HttpResult> fetch(QString url, QString secret, QByteArray method, int timeoutMs) {
    QNetworkAccessManager manager;
    // Keeps a proxy configured for the system or the application away from loopback calls.
    manager.setProxy(QNetworkProxy::NoProxy);
    manager.setTransferTimeout(timeoutMs);
    QNetworkRequest request{QUrl(url)};
    if (!secret.isEmpty()) request.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
    QNetworkReply* reply = manager.sendCustomRequest(request, method);
    co_await reply;
    HttpResult result;
    // Without an HTTP answer the attribute is missing and toInt() gives 0, which makes the error
    // text below be filled in. A 401 gives status 401 and leaves the error empty.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->isOpen()) result.body = reply->readAll();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (result.status == 0) result.error = reply->errorString();
    reply->deleteLater();
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));  // out of the reply's signal before the manager goes
    co_return result;
}

}  // namespace

HttpResult apiCall(quint16 port, const QString& path, const QString& secret, const QByteArray& method, int timeoutMs) {
    return runSync(fetch(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path), secret, method, timeoutMs));
}

bool waitForApi(quint16 port, const QString& secret, int limitMs) {
    // The 500 ms cap keeps one stuck probe from using up the whole limit. Any status other than
    // 200 counts as not ready, so a rejected secret ends in false.
    return waitUntil([&] { return apiCall(port, QStringLiteral("/version"), secret, "GET", 500).status == 200; },
                     std::chrono::milliseconds(limitMs));
}

// ------------------------------------------------------------------ certificates

QSslConfiguration TestPki::serverConfiguration() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(serverCertificate);
    config.setPrivateKey(serverKey);
    // The server does not ask its clients for a certificate; this has no effect on how clients
    // check the server.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

QSslConfiguration TestPki::clientConfiguration() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Replaces the default list instead of adding to it, so certificates from the system's
    // authorities are refused.
    config.setCaCertificates(QSslCertificate::fromPath(caFile));
    return config;
}

const TestPki& testPki() {
    // Declared before pki because building pki uses the folder. It lasts until the process exits,
    // which keeps caFile usable for all tests.
    static QTemporaryDir dir;
    static TestPki pki = [] {
        TestPki p;
        auto openssl = [](const QStringList& args) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(QStringLiteral("openssl"), args);
            process.waitForFinished(30000);
            // A failing step is recorded together with openssl's own message, and the remaining
            // steps still run.
            EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        };
        QFile ext(dir.filePath(QStringLiteral("server.ext")));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:gw.test,DNS:api.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        // Closing flushes the extensions to disk before openssl reads them in the signing step.
        ext.close();
        // The order matters: signing needs the authority's key and certificate, the request and
        // the extension file. "-nodes" leaves the keys unencrypted, so nothing asks for a
        // passphrase.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
                 "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out",
                 "server.csr", "-subj", "/CN=gw.test"});
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "server.ext"});
        p.caFile = dir.filePath(QStringLiteral("ca.pem"));
        // value(0) yields a null certificate when the file could not be read, where indexing an
        // empty list would be invalid.
        p.serverCertificate = QSslCertificate::fromPath(dir.filePath(QStringLiteral("server.pem"))).value(0);
        QFile key(dir.filePath(QStringLiteral("server.key")));
        key.open(QIODevice::ReadOnly);
        p.serverKey = QSslKey(key.readAll(), QSsl::Ec);
        return p;
    }();
    return pki;
}

// ------------------------------------------------------------------ servers

namespace {

// Returns a socket without a parent; the caller takes ownership. The TLS handshake runs on
// asynchronously, and readyRead then delivers decrypted bytes, so callers parse both kinds alike.
QTcpSocket* acceptSocket(qintptr descriptor, bool tls) {
    if (!tls) {
        auto* socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        return socket;
    }
    auto* socket = new QSslSocket;
    socket->setSocketDescriptor(descriptor);
    socket->setSslConfiguration(testPki().serverConfiguration());
    socket->startServerEncryption();
    return socket;
}

// Copies bytes between two sockets until one side closes.
void pipe(QTcpSocket* a, QTcpSocket* b) {
    auto forward = [](QTcpSocket* from, QTcpSocket* to) {
        QObject::connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
        // disconnectFromHost() sends pending data before closing, so the last bytes still reach
        // the other side. Each socket deletes itself once it is disconnected.
        QObject::connect(from, &QAbstractSocket::disconnected, to, [to] { to->disconnectFromHost(); });
        QObject::connect(from, &QAbstractSocket::disconnected, from, &QObject::deleteLater);
    };
    forward(a, b);
    forward(b, a);
    // Bytes that arrived before the connections above were made raise no new readyRead and would
    // otherwise stay behind.
    if (a->bytesAvailable()) b->write(a->readAll());
}

}  // namespace

TestTarget::TestTarget(bool tls) : tls_(tls) { listen(QHostAddress::LocalHost, 0); }

void TestTarget::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = acceptSocket(descriptor, tls_);
    socket->setParent(this);
    // Owned by the lambda below, so each connection has its own buffer for as long as the handler
    // exists.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        qsizetype end;
        // One read may bring several requests or part of one. An incomplete head stays in the
        // buffer until more bytes arrive.
        while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = buffer->left(end);
            buffer->remove(0, end + 4);
            ++requests;
            methods.append(head.left(head.indexOf(' ')));
            socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        }
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
}

TestProxy::TestProxy(bool tls) : tls_(tls) { listen(QHostAddress::LocalHost, 0); }

void TestProxy::incomingConnection(qintptr descriptor) {
    QTcpSocket* client = acceptSocket(descriptor, tls_);
    client->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    // The handler needs its own connection handle to detach itself once the head is complete;
    // after that, later bytes belong to the tunnel.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(client, &QIODevice::readyRead, client, [this, client, buffer, connection] {
        *buffer += client->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        QObject::disconnect(*connection);
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
        QByteArray credentials;
        // The header name with its colon is 20 characters long, so "Proxy-Authorization: Basic
        // abc" yields "Basic abc".
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("proxy-authorization:")) credentials = line.mid(20).trimmed();
        // An entry is added even when the header is absent, and before the method check, so this
        // list can be longer than targets.
        this->credentials.append(credentials);
        if (request.size() != 3 || request[0] != "CONNECT") {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        const QString target = QString::fromUtf8(request[1]);
        targets.append(target);
        if (answerStatus != 200) {
            const QByteArray reason = answerStatus == 429 ? "Too Many Requests" : answerStatus == 403 ? "Forbidden" : "Refused";
            client->write("HTTP/1.1 " + QByteArray::number(answerStatus) + ' ' + reason + "\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        const QString mapped = redirects.value(target, target);
        const qsizetype colon = mapped.lastIndexOf(QLatin1Char(':'));
        // As a child of the client, a pending connection disappears with it. Once connected it is
        // released, because pipe() lets each socket delete itself.
        auto* upstream = new QTcpSocket(client);
        // A client may send tunnel bytes directly behind its head. They must go upstream before
        // anything pipe() forwards.
        const QByteArray rest = buffer->mid(end + 4);
        QObject::connect(upstream, &QAbstractSocket::connected, client, [client, upstream, rest] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            upstream->setParent(nullptr);
            if (!rest.isEmpty()) upstream->write(rest);
            pipe(client, upstream);
        });
        QObject::connect(upstream, &QAbstractSocket::errorOccurred, client, [client, upstream] {
            // A remote close on an open tunnel is also reported as an error, before the socket is
            // unconnected. The check keeps a 502 out of the tunnel's bytes.
            if (upstream->state() != QAbstractSocket::UnconnectedState) return;
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
        });
        upstream->connectToHost(mapped.left(colon), quint16(mapped.mid(colon + 1).toUInt()));
    });
}

// ------------------------------------------------------------------ files

void Scratch::write(const QString& name, const QByteArray& content) const {
    QFile f(path(name));
    // ASSERT_TRUE needs a function returning void, which is why no success flag is returned.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

void Scratch::writeJson(const QString& name, const Json& doc) const { write(name, compactJsonBytes(doc)); }

// A missing file reads as empty; callers that must tell the two apart have to check for the file
// themselves.
QByteArray Scratch::read(const QString& name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace quorvel::test
