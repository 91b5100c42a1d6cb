#pragma once

// Starts quorvel-service-standin as a separate process and talks to it over
// HTTPS (trusting only its test CA) and its admin port.

#include "common/json.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace quorvel::test {

struct HttpResult {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    Json json() const;
    QByteArray header(const QByteArray& name) const;
};

class StandinProcess {
public:
    StandinProcess();
    ~StandinProcess();

    // Starts the program with the given extra arguments and reads its ports.
    // Certificates go to a private folder unless `ownCerts` is false.
    bool start(const QStringList& extraArgs = {}, bool ownCerts = true);
    // SIGTERM, then waits; kills it when it does not end within 5 s.
    // Returns the exit code, or -1 when it had to be killed or crashed.
    int stop();

    const Json& info() const { return info_; }
    QString baseUrl() const { return toQ(info_["base_url"].get<std::string>()); }
    QString serviceHost() const { return toQ(info_["service_host"].get<std::string>()); }
    QString gatewayName() const { return toQ(info_["gateway_server_name"].get<std::string>()); }
    quint16 gatewayPort() const { return info_["gateway_port"].get<quint16>(); }
    QString caFile() const { return toQ(info_["ca_file"].get<std::string>()); }
    QString url(const QString& path) const;       // the HTTPS service on 127.0.0.1
    QString adminUrl(const QString& path) const;  // the admin port
    QByteArray consoleOutput();                   // standard error so far

    // The TLS settings that trust exactly the stand-in's CA.
    QSslConfiguration tls() const;

    HttpResult call(const QByteArray& method, const QString& url, const std::optional<Json>& body = std::nullopt,
                    const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // A call to the admin port; fails the test unless it answers 2xx.
    Json admin(const QByteArray& method, const QString& path, const std::optional<Json>& body = std::nullopt);

    QNetworkAccessManager& network() { return network_; }
    QProcess& process() { return *process_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    QByteArray stderr_;
    Json info_;
    QNetworkAccessManager network_;
};

// Runs one request on the given manager and waits for it (10 s at most).
HttpResult runRequest(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray& method,
                      const QByteArray& body = {});

}  // namespace quorvel::test
