#include "account_client/client_test_support.h"

#include "common/settings.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <csignal>

namespace quorvel::test {

// ---- the service environment -------------------------------------------------

ServiceEnvironment::ServiceEnvironment() {
    // Both values are read before anything is overwritten, because the destructor puts them back.
    // qgetenv gives a null array for an unset variable, which differs from an empty one.
    oldHome_ = qgetenv("HOME");
    oldState_ = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", home_.filePath(QStringLiteral("state")).toUtf8());
    qunsetenv("LOCALAPPDATA");
    // Has to follow the change of XDG_STATE_HOME, here and again in the destructor:
    // diagnosticsFile() looks for the log below the new folder.
    forgetVpnDiagnosticsPath();
    // The channel runs on the real core; the stand-in only where the real
    // one has not been built.
    const QString core = requiredRealCore();
    qputenv("QUORVEL_CORE", core.isEmpty() ? QByteArray(QUORVEL_CORE_STANDIN) : core.toUtf8());
    // After a failed start ok_ stays false and settings() keeps its old values, so a suite must
    // check ok() before it sends anything.
    if (!standin_.start({QStringLiteral("--quiet")})) return;
    Settings& s = settings();
    s.serviceBaseUrl = standin_.baseUrl();
    s.gatewayAddresses = {QStringLiteral("127.0.0.1")};
    s.gatewayPort = standin_.gatewayPort();
    s.gatewayServerName = standin_.gatewayName();
    s.extraCaFile = standin_.caFile();
    ok_ = true;
}

ServiceEnvironment::~ServiceEnvironment() {
    standin_.stop();
    qputenv("HOME", oldHome_);
    // A null array means the variable was not set before; writing back an empty string would leave
    // it set.
    if (oldState_.isNull()) qunsetenv("XDG_STATE_HOME");
    else qputenv("XDG_STATE_HOME", oldState_);
    forgetVpnDiagnosticsPath();
}

void ServiceEnvironment::reset() { standin_.admin("POST", QStringLiteral("/admin/reset")); }

QString ServiceEnvironment::certificateFolder() const { return QFileInfo(standin_.caFile()).absolutePath(); }

QString ServiceEnvironment::diagnosticsFile() const { return home_.filePath(QStringLiteral("state/quorvel/vpn-diagnostics.jsonl")); }

QList<Json> ServiceEnvironment::diagnostics() const {
    // Records are written from a queue, so reading at once could miss the latest. The wait ends
    // after five seconds at most, and the file is then read as it stands.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, std::chrono::seconds(5));
    QList<Json> out;
    QFile file(diagnosticsFile());
    // No file means no records: this is the normal state after clearDiagnostics().
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        if (const auto doc = tryParseJson(line)) out << *doc;
    }
    return out;
}

void ServiceEnvironment::clearDiagnostics() const {
    // The queue must drain before the file goes, or a record still waiting would recreate it and
    // turn up in the next test.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, std::chrono::seconds(5));
    QFile::remove(diagnosticsFile());
}

QList<Json> ServiceEnvironment::serviceRequests(const QString& pathPrefix) {
    QList<Json> out;
    const Json log = standin_.admin("GET", QStringLiteral("/admin/requests"));
    for (const Json& entry : log["requests"]) {
        // An entry without a listener field falls back to the empty string and so counts as a
        // service request.
        if (entry.value("listener", "") == "gateway") continue;
        if (!pathPrefix.isEmpty() && !jsonText(entry.value("path", Json())).startsWith(pathPrefix)) continue;
        out << entry;
    }
    return out;
}

QList<Json> ServiceEnvironment::gatewayRequests() {
    QList<Json> out;
    const Json log = standin_.admin("GET", QStringLiteral("/admin/requests"));
    for (const Json& entry : log["requests"])
        if (entry.value("listener", "") == "gateway") out << entry;
    return out;
}

QString ServiceEnvironment::subscriptionLink(const QString& email) {
    Json body = Json::object();
    body["email"] = toStd(email);
    body["active"] = true;
    Json device = Json::object();
    device["installation_id"] = std::string(32, 'a');
    device["name"] = "test";
    body["device"] = device;
    const Json answer = standin_.admin("POST", QStringLiteral("/admin/accounts"), body);
    // Points into answer and stays null if the link is absent. That case is reported as a test
    // failure with the whole answer, and the caller gets an empty string.
    const Json* found = nullptr;
    if (answer.contains("device") && answer["device"].contains("subscription_url")) found = &answer["device"];
    EXPECT_TRUE(found) << answer.dump();
    return found ? jsonText((*found)["subscription_url"]) : QString();
}

QString ServiceEnvironment::serviceHost() const { return standin_.serviceHost(); }

// ---- the HTTPS test server ----------------------------------------------------

namespace {

// One connection: reads one request, answers it as scripted, closes.
class Exchange : public QObject {
public:
    // The socket owns the Exchange, so the deleteLater() on disconnect also ends the Exchange and
    // cancels its timers.
    Exchange(QSslSocket* socket, HttpsTestServer* server) : QObject(socket), socket_(socket), server_(server) {
        connect(socket, &QSslSocket::readyRead, this, &Exchange::onRead);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
    }

private:
    void onRead() {
        // Whatever arrives after the first complete request is drained and dropped, so a
        // connection gets one answer.
        if (answered_) {
            socket_->readAll();
            return;
        }
        buffer_ += socket_->readAll();
        const qsizetype end = buffer_.indexOf("\r\n\r\n");
        // A request may come in pieces; nothing is parsed until the blank line that ends the
        // headers is in the buffer.
        if (end < 0) return;
        TestRequest request;
        const QList<QByteArray> lines = buffer_.left(end).split('\n');
        // value() gives an empty array when an index is out of range, so a malformed request line
        // yields an empty method or target.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qint64 length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.insert(name, value);
            if (name == "content-length") length = value.toLongLong();
        }
        // Waits for the whole body. With the blank line found at offset 60 and a Content-Length of
        // 10, 60 + 4 + 10 = 74 bytes are needed.
        if (buffer_.size() < end + 4 + length) return;
        request.body = buffer_.mid(end + 4, length);
        answered_ = true;
        server_->requests << request;
        reply_ = server_->handler ? server_->handler(request) : TestReply{404, {}, "no handler"};
        if (reply_.headDelayMs > 0) QTimer::singleShot(reply_.headDelayMs, this, &Exchange::sendHead);
        else sendHead();
    }

    void sendHead() {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply_.status) + " Status\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : reply_.headers) {
            head += name + ": " + value + "\r\n";
            if (name.toLower() == "content-length") hasLength = true;
        }
        // Announces the full body size even if the stall sends less. With 100 bytes announced and
        // 10 sent, closing at the stall is a truncated answer to the client.
        if (!hasLength) head += "Content-Length: " + QByteArray::number(reply_.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket_->write(head);
        // The default of -1, or a value not below the body size, means no pause.
        if (reply_.stallAfter >= 0 && reply_.stallAfter < reply_.body.size()) {
            socket_->write(reply_.body.left(reply_.stallAfter));
            const QByteArray rest = reply_.body.mid(reply_.stallAfter);
            QPointer<QSslSocket> socket = socket_;
            const bool close = reply_.closeAtStall;
            QTimer::singleShot(reply_.stallMs, this, [socket, rest, close] {
                if (!socket) return;
                // abort() drops the connection at once, while disconnectFromHost() first sends
                // what is still buffered.
                if (close) {
                    socket->abort();
                    return;
                }
                socket->write(rest);
                socket->disconnectFromHost();
            });
            return;
        }
        socket_->write(reply_.body);
        socket_->disconnectFromHost();
    }

    QSslSocket* socket_;
    HttpsTestServer* server_;
    QByteArray buffer_;
    bool answered_ = false;
    TestReply reply_;
};

}  // namespace

bool HttpsTestServer::start(const QString& folder) {
    chain_ = QSslCertificate::fromPath(folder + QStringLiteral("/service.pem"));
    chain_ << QSslCertificate::fromPath(folder + QStringLiteral("/ca.pem"));
    QFile keyFile(folder + QStringLiteral("/service.key"));
    // The server's own certificate comes first and the CA after it, as TLS expects; fewer than two
    // certificates means one could not be loaded.
    if (chain_.size() < 2 || !keyFile.open(QIODevice::ReadOnly)) return false;
    key_ = QSslKey(keyFile.readAll(), QSsl::Ec);
    if (key_.isNull()) return false;
    // Port 0 lets the system pick a free port, so url() is meaningful only from here on.
    return listen(QHostAddress::LocalHost, 0);
}

QString HttpsTestServer::url(const QString& pathAndQuery) const { return originText() + pathAndQuery; }

QString HttpsTestServer::originText() const { return QStringLiteral("https://localhost:%1").arg(serverPort()); }

void HttpsTestServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificateChain(chain_);
    socket->setPrivateKey(key_);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // Connected before the handshake starts, so no signal of the socket is missed.
    new Exchange(socket, this);
    socket->startServerEncryption();
}

// ---- processes -------------------------------------------------------------------

QList<qint64> descendantsOf(qint64 pid) {
    // Breadth-first walk, so nearer generations come first; the starting pid itself is not put in
    // the result.
    QList<qint64> out;
    QList<qint64> queue{pid};
    while (!queue.isEmpty()) {
        const qint64 current = queue.takeFirst();
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(current));
        // The kernel lists children under the thread that created them, so each thread of a
        // process is read.
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& child : children.readAll().split(' ')) {
                bool ok = false;
                const qint64 id = child.trimmed().toLongLong(&ok);
                // The list ends with a space, so "12 34 " also yields an empty piece, which fails
                // the conversion.
                if (ok && !out.contains(id)) {
                    out << id;
                    queue << id;
                }
            }
        }
    }
    return out;
}

qint64 descendantRunning(qint64 pid, const QByteArray& program) {
    for (const qint64 child : descendantsOf(pid)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(child));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        // Arguments are separated by NUL bytes. "/opt/x/sing-box" matches "sing-box", but
        // "my-sing-box" does not, because a slash must precede the name.
        const QByteArray first = cmdline.readAll().split('\0').value(0);
        if (first == program || first.endsWith("/" + program)) return child;
    }
    return 0;
}

bool processAlive(qint64 pid) {
    if (pid <= 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself contain spaces or parentheses, so the last one is taken:
    // in "12 (a) b) S 1" the state is S, two characters on.
    const qsizetype close = text.lastIndexOf(')');
    // A zombie has ended and only waits to be reaped, so it counts as not alive.
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

}  // namespace quorvel::test
