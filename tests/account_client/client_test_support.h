#pragma once

// Shared by the service client and subscription tests: the service stand-in
// with the core stand-in as the channel's core, a plain HTTPS test server
// with scripted answers, and readers for the diagnostics log and processes.

#include "common/json.h"
#include "service_standin/standin_process.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace quorvel::test {

// The service stand-in as a separate process, with settings() pointed at it,
// the core stand-in as QUORVEL_CORE and the diagnostics log in a private
// folder. One per test suite; reset() between tests.
class ServiceEnvironment {
public:
    ServiceEnvironment();
    ~ServiceEnvironment();

    bool ok() const { return ok_; }
    StandinProcess& standin() { return standin_; }
    // Forgets accounts, rules, knobs and the request log of the stand-in.
    void reset();
    // The certificate folder (ca.pem, service.pem, service.key).
    QString certificateFolder() const;
    QString diagnosticsFile() const;
    // The records of the diagnostics log once every queued one is written.
    QList<Json> diagnostics() const;
    void clearDiagnostics() const;
    // Requests the stand-in logged on its HTTPS service port (not the gateway).
    QList<Json> serviceRequests(const QString& pathPrefix = {});
    QList<Json> gatewayRequests();
    // A subscription link of a fresh active account.
    QString subscriptionLink(const QString& email);
    QString serviceHost() const;

private:
    StandinProcess standin_;
    QTemporaryDir home_;
    QByteArray oldHome_;
    QByteArray oldState_;
    bool ok_ = false;
};

// A request seen by the HTTPS test server.
struct TestRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;
};

// What the HTTPS test server answers.
struct TestReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int headDelayMs = 0;      // wait this long before the head
    qint64 stallAfter = -1;   // send this many body bytes, then pause
    int stallMs = 0;          // length of the pause
    bool closeAtStall = false;  // close the connection instead of going on
};

// HTTPS on 127.0.0.1 with the stand-in's service certificate (it names
// 127.0.0.1 and localhost); every connection carries one request and is
// closed after the answer.
class HttpsTestServer : public QTcpServer {
public:
    using Handler = std::function<TestReply(const TestRequest&)>;

    bool start(const QString& certificateFolder);
    QString url(const QString& pathAndQuery) const;  // https://localhost:<port>...
    QString originText() const;
    Handler handler;
    QList<TestRequest> requests;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QList<QSslCertificate> chain_;
    QSslKey key_;
};

// Process ids of the descendants of a process (children first).
QList<qint64> descendantsOf(qint64 pid);
// The first descendant running the program (its first argument is the name
// or a path ending in it).
qint64 descendantRunning(qint64 pid, const QByteArray& program);
bool processAlive(qint64 pid);

}  // namespace quorvel::test
