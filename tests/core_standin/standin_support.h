#pragma once

// Helpers for the stand-in tests: the program as a child process, small
// local servers (an HTTP CONNECT proxy that can also play the TLS gateway, an
// HTTP target), a throw-away certificate authority, and HTTP calls.

#include "common/json.h"

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

namespace quorvel::test {

QString standinPath();

// A free TCP port on 127.0.0.1 (bound and released at once).
quint16 freePort();

// Writes the binary rule-set example of the format notes (domain_suffix "ru"
// and 1.2.3.0/24, version 2) to the path.
void writeExampleRuleSet(const QString& path);

// The core stand-in as a separate process; killed when the object goes away.
class CoreProcess {
public:
    CoreProcess() = default;
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    // Starts "sing-box <args>" in the folder with extra environment variables;
    // standard output and error go to files there.
    void start(const QStringList& args, const QString& folder, const QHash<QString, QString>& env = {});
    // Runs to completion (at most 10 s); returns the exit code (-1 on time-out).
    int runToEnd(const QStringList& args, const QString& folder, const QHash<QString, QString>& env = {});
    bool waitForExit(int ms);
    int exitCode() const { return process_.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    QByteArray standardOutput() const;
    QByteArray standardError() const;

private:
    QProcess process_;
    QString folder_;
};

// Reply of an HTTP call.
struct HttpResult {
    int status = 0;  // 0: no HTTP answer
    QByteArray body;
    QByteArray contentType;
    QString error;
};

// GET (or another method) on http://127.0.0.1:port + path with the Bearer
// secret when given, directly (no proxy), waiting on the event loop.
HttpResult apiCall(quint16 port, const QString& path, const QString& secret = {}, const QByteArray& method = "GET",
                   int timeoutMs = 10000);

// Waits until "/version" answers 200 on the port.
bool waitForApi(quint16 port, const QString& secret, int limitMs = 10000);

// A certificate authority and one server certificate for "gw.test",
// "api.test" and 127.0.0.1, made with openssl once per test run.
struct TestPki {
    QString caFile;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QSslConfiguration serverConfiguration() const;
    QSslConfiguration clientConfiguration() const;  // trusts only the test authority
};
const TestPki& testPki();

// Answers every request with 204 (plain or TLS), and counts them.
class TestTarget : public QTcpServer {
public:
    explicit TestTarget(bool tls = false);
    quint16 port() const { return serverPort(); }
    int requests = 0;
    QList<QByteArray> methods;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool tls_;
};

// An HTTP CONNECT proxy (optionally spoken over TLS, like the service's
// gateway). It records the targets and credentials it sees, can send
// targets elsewhere, and can answer with a chosen status instead.
class TestProxy : public QTcpServer {
public:
    explicit TestProxy(bool tls = false);
    quint16 port() const { return serverPort(); }
    QHash<QString, QString> redirects;  // "api.test:443" → "127.0.0.1:1234"
    int answerStatus = 200;
    QStringList targets;
    QList<QByteArray> credentials;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool tls_;
};

// A scratch folder for one test.
struct Scratch {
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    void write(const QString& name, const QByteArray& content) const;
    void writeJson(const QString& name, const Json& doc) const;
    QByteArray read(const QString& name) const;
};

}  // namespace quorvel::test
