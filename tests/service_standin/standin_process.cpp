#include "standin_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <gtest/gtest.h>
#include <csignal>

namespace quorvel::test {

// A body that does not parse gives a null Json rather than an exception.
Json HttpResult::json() const {
    const auto parsed = tryParseJson(body);
    return parsed ? *parsed : Json();
}

// The first match wins when a header repeats, and a missing header looks the same as an empty one.
QByteArray HttpResult::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

HttpResult runRequest(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& method,
                      const QByteArray& body) {
    // A redirect comes back to the caller as its own 3xx result instead of being followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The loop would miss a finished signal emitted before it runs and sit until the timer fires,
    // hence the check first.
    if (!reply->isFinished()) loop.exec();
    HttpResult result;
    if (!reply->isFinished()) {
        reply->abort();
        // Set by hand because abort() makes the reply report a cancelled operation, which would
        // hide that time ran out.
        result.error = QNetworkReply::TimeoutError;
        result.errorText = QStringLiteral("no answer within 10 s");
    } else {
        result.error = reply->error();
        result.errorText = reply->errorString();
    }
    // Stays 0 when no HTTP response arrived, for example on a refused connection or a TLS failure.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    reply->deleteLater();
    return result;
}

StandinProcess::StandinProcess() = default;

StandinProcess::~StandinProcess() { stop(); }

bool StandinProcess::start(const QStringList& extraArgs, bool ownCerts) {
    process_ = std::make_unique<QProcess>();
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--gateway-port"), QStringLiteral("0"),
                     QStringLiteral("--admin-port"), QStringLiteral("0")};
    // Without ownCerts no --certs argument is passed at all.
    if (ownCerts) args << QStringLiteral("--certs") << dir_.filePath(QStringLiteral("certs"));
    args << extraArgs;
    process_->start(QStringLiteral(QUORVEL_SERVICE_STANDIN), args);
    if (!process_->waitForStarted(5000)) return false;
    QElapsedTimer timer;
    timer.start();
    // The first complete line signals readiness. Waiting in 100 ms slices lets the loop notice an
    // early exit or the 20 s limit.
    while (!process_->canReadLine()) {
        if (process_->state() == QProcess::NotRunning || timer.elapsed() > 20000) {
            stderr_ += process_->readAllStandardError();
            ADD_FAILURE() << "the stand-in did not start: " << stderr_.toStdString();
            return false;
        }
        process_->waitForReadyRead(100);
    }
    const auto parsed = tryParseJson(process_->readLine().trimmed());
    if (!parsed || !parsed->is_object()) return false;
    info_ = *parsed;
    return true;
}

int StandinProcess::stop() {
    if (!process_) return -1;
    int code = -1;
    // processId() is 0 once the child has ended, and kill() with pid 0 would signal the test's
    // whole process group.
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGTERM);
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
            stderr_ += process_->readAllStandardError();
            process_.reset();
            return -1;
        }
    }
    stderr_ += process_->readAllStandardError();
    // A crash exit, including death by an unhandled signal, leaves code at -1.
    if (process_->exitStatus() == QProcess::NormalExit) code = process_->exitCode();
    process_.reset();
    return code;
}

QByteArray StandinProcess::consoleOutput() {
    // Reading drains the pipe, so new output is appended and each call returns the text from the
    // beginning.
    if (process_) stderr_ += process_->readAllStandardError();
    return stderr_;
}

QString StandinProcess::url(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(info_["https_port"].get<int>()).arg(path);
}

QString StandinProcess::adminUrl(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(info_["admin_port"].get<int>()).arg(path);
}

QSslConfiguration StandinProcess::tls() const {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list instead of adding to it.
    conf.setCaCertificates(QSslCertificate::fromPath(caFile()));
    return conf;
}

HttpResult StandinProcess::call(const QByteArray& method, const QString& url, const std::optional<Json>& body,
                                const QList<QPair<QByteArray, QByteArray>>& headers) {
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(tls());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("User-Agent", "Quorvel-Client/0.6.26");
    if (body) request.setRawHeader("Content-Type", "application/json");
    // Applied after the defaults, so a caller's Accept or User-Agent replaces the one set above.
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    return runRequest(network_, request, method, body ? compactJsonBytes(*body) : QByteArray());
}

Json StandinProcess::admin(const QByteArray& method, const QString& path, const std::optional<Json>& body) {
    QNetworkRequest request{QUrl(adminUrl(path))};
    if (body) request.setRawHeader("Content-Type", "application/json");
    const HttpResult r = runRequest(network_, request, method, body ? compactJsonBytes(*body) : QByteArray());
    // EXPECT does not end the test, so the parsed body is still returned after a failure.
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << method.constData() << ' ' << path.toStdString() << " -> "
                                                   << r.status << ' ' << r.body.toStdString();
    return r.json();
}

}  // namespace quorvel::test
