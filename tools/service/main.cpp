// quorvel-service-standin: the Quorvel service and its access gateway on
// 127.0.0.1, for tests and the demo. See README.md beside this file.

#include "net.h"
#include "standin.h"

#include "common/json.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace standin;

namespace {

// The signal handler writes to end 1 and the notifier in main watches end 0. Both stay -1 until
// main makes the socket pair, which it does before installing the handlers, so onSignal finds an
// open descriptor.
int signalPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions; write is one, QCoreApplication::quit
// is not. The handler therefore sends a single byte, and the event loop does the real work when
// the notifier fires.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "quorvel-service-standin: %s\n", message.toUtf8().constData());
    std::exit(2);
}

// A file that cannot be opened ends the process, so callers have no error value to test. An empty
// file comes back as an empty array, which they must judge themselves: secretKeyFromFile refuses
// it for its length.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot read %1").arg(path));
    return f.readAll();
}

// A release key file holds the Base64 of a 32-byte Ed25519 seed or of a
// 64-byte libsodium secret key.
QByteArray secretKeyFromFile(const QString& path) {
    // Trimming takes off the newline that keygen writes after the Base64. The decoded length alone
    // then decides which of the two forms the file holds.
    const QByteArray raw = QByteArray::fromBase64(readFile(path).trimmed());
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, 0);
    QByteArray sk(crypto_sign_SECRETKEYBYTES, 0);
    if (raw.size() == crypto_sign_SEEDBYTES) {
        // libsodium expands the seed into a 64-byte secret key, and the same seed gives the same
        // pair each time. That is why the public key printed by keygen matches the key loaded
        // here. The public half is a required output of the call and is dropped.
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()),
                                 reinterpret_cast<const unsigned char*>(raw.constData()));
        return sk;
    }
    if (raw.size() == crypto_sign_SECRETKEYBYTES) return raw;
    fail(QStringLiteral("%1 does not hold a Base64 Ed25519 seed (32 bytes) or secret key (64 bytes)").arg(path));
}

// The file receives just the seed, 32 bytes as 44 Base64 characters and a newline, while stdout
// receives just the public key, so a script can capture it. The file can be passed back with
// --release-key. An existing file at the path is overwritten.
int keygen(const QString& path) {
    QByteArray seed(crypto_sign_SEEDBYTES, 0);
    randombytes_buf(seed.data(), size_t(seed.size()));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("cannot write %1").arg(path));
    // The mode is narrowed to the owner while the file is still empty, before the seed is written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(seed.toBase64() + '\n');
    f.close();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // The pair is computed here for its public half, which the seed fully determines.
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.constData()));
    sodium_memzero(sk, sizeof sk);
    std::printf("%s\n", QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toBase64().constData());
    return 0;
}

// Builds the TLS settings of one listener from NAME.pem and NAME.key. ensureCertificates must have
// run first, because a missing or unreadable file here ends the process.
QSslConfiguration serverConfiguration(const QString& dir, const QString& name, const QSslCertificate& ca) {
    const auto certs = QSslCertificate::fromPath(dir + QLatin1Char('/') + name + QStringLiteral(".pem"));
    if (certs.isEmpty()) fail(QStringLiteral("no certificate in %1/%2.pem").arg(dir, name));
    const QByteArray keyPem = readFile(dir + QLatin1Char('/') + name + QStringLiteral(".key"));
    // The key's algorithm is not known beforehand. QSslKey is null when the PEM does not fit the
    // algorithm asked for, so EC is tried first and RSA second; other kinds of key are refused.
    QSslKey key(keyPem, QSsl::Ec);
    if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa);
    if (key.isNull()) fail(QStringLiteral("cannot read the private key %1/%2.key").arg(dir, name));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // TLS wants the server's own certificate first and its issuer after it, so the order of this
    // list matters.
    conf.setLocalCertificateChain({certs.first(), ca});
    conf.setPrivateKey(key);
    // On the server side this means that no certificate is requested from the client. It does not
    // change how clients check the server.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    return conf;
}

// One missing file is enough to run the script for the whole set. Presence is all that is tested:
// when the five files exist, serviceHost and gatewayName go unused and the folder is taken as it
// stands.
void ensureCertificates(const QString& dir, const QString& serviceHost, const QString& gatewayName) {
    const QStringList needed{QStringLiteral("ca.pem"), QStringLiteral("service.pem"), QStringLiteral("service.key"),
                             QStringLiteral("gateway.pem"), QStringLiteral("gateway.key")};
    bool complete = true;
    for (const auto& f : needed) complete = complete && QFileInfo::exists(dir + QLatin1Char('/') + f);
    if (complete) return;
    QString script = qEnvironmentVariable("QUORVEL_STANDIN_CERT_SCRIPT");
    // applicationDirPath needs a QCoreApplication, so main has to create it before calling this
    // function.
    if (script.isEmpty()) script = QCoreApplication::applicationDirPath() + QStringLiteral("/make-certs.sh");
    if (!QFileInfo::exists(script)) fail(QStringLiteral("certificates missing in %1 and no %2").arg(dir, script));
    QProcess p;
    // The script's error output goes straight to the terminal, but its standard output is
    // captured. That keeps it out of this program's stdout, where a caller expects the JSON line.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/bin/bash"), {script, dir, serviceHost, gatewayName});
    // waitForFinished returns false both after 60 seconds and when bash could not be started. The
    // other two tests catch a crash and a non-zero exit code.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        fail(QStringLiteral("making the test certificates failed"));
}

// Binds to the IPv4 loopback address, so other machines cannot connect. Port 0 lets the system
// choose a free port, which main reads back with serverPort.
bool listen(QTcpServer& server, int port) {
    return server.listen(QHostAddress::LocalHost, quint16(port));
}

}  // namespace

// The order is fixed: options and certificates, then the StandIn with its config, downloads and
// release, then the listeners, the signal handlers and last the JSON line on stdout. A caller that
// waits for that line finds the ports open and the start data loaded. Checks that fail on the way
// end in fail with exit status 2.
int main(int argc, char** argv) {
    // This must come before the other libsodium calls, including those in keygen. A positive
    // result means the library was already initialised and is not an error.
    if (sodium_init() < 0) fail(QStringLiteral("libsodium failed to start"));
    // keygen is a subcommand the option parser does not know, so it is handled before the parser
    // and the application object exist.
    if (argc == 3 && QByteArray(argv[1]) == "keygen") return keygen(QString::fromLocal8Bit(argv[2]));

    // The clock starts before the certificates are made, so the logged start time includes a run
    // of the script.
    QElapsedTimer started;
    started.start();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-service-standin"));

    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Test stand-in of the Quorvel service and its access gateway."));
    cli.addHelpOption();
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("HTTPS service port (0: free port)."),
                                     QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption gatewayPortOpt(QStringLiteral("gateway-port"),
                                            QStringLiteral("Access gateway port (0: free port)."), QStringLiteral("port"),
                                            QStringLiteral("0"));
    const QCommandLineOption adminPortOpt(QStringLiteral("admin-port"),
                                          QStringLiteral("Plain-HTTP admin port (0: free port)."),
                                          QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption baseOpt(QStringLiteral("base-url"),
                                     QStringLiteral("Service base URL the client uses (https origin, port 443)."),
                                     QStringLiteral("url"), QStringLiteral("https://api.quorvel.test"));
    const QCommandLineOption gatewayNameOpt(QStringLiteral("gateway-name"),
                                            QStringLiteral("TLS server name of the access gateway."),
                                            QStringLiteral("name"), QStringLiteral("gw.quorvel.test"));
    const QCommandLineOption certsOpt(QStringLiteral("certs"),
                                      QStringLiteral("Certificate folder; made with make-certs.sh when incomplete "
                                                     "(default: a temporary folder removed at exit)."),
                                      QStringLiteral("dir"));
    const QCommandLineOption keyOpt(QStringLiteral("release-key"),
                                    QStringLiteral("File with the Base64 Ed25519 seed or secret key that signs "
                                                   "releases (default: a key made for this run)."),
                                    QStringLiteral("file"));
    const QCommandLineOption keyIdOpt(QStringLiteral("release-key-id"), QStringLiteral("Key id of signed envelopes."),
                                      QStringLiteral("id"), QStringLiteral("desktop-2026"));
    const QCommandLineOption configOpt(QStringLiteral("config"),
                                       QStringLiteral("JSON file merged into the knobs at start."),
                                       QStringLiteral("file"));
    const QCommandLineOption downloadOpt(QStringLiteral("download"),
                                         QStringLiteral("Publish a file under /downloads/NAME (repeatable)."),
                                         QStringLiteral("name=file"));
    const QCommandLineOption releaseOpt(QStringLiteral("release"),
                                        QStringLiteral("JSON file with a release to publish at start "
                                                       "(as POST /admin/release)."),
                                        QStringLiteral("file"));
    const QCommandLineOption countryOpt(QStringLiteral("country"),
                                        QStringLiteral("Country code the trace and country endpoints answer."),
                                        QStringLiteral("code"), QStringLiteral("DE"));
    const QCommandLineOption quietOpt(QStringLiteral("quiet"),
                                      QStringLiteral("Do not log requests (sign-in codes are still printed)."));
    cli.addOptions({portOpt, gatewayPortOpt, adminPortOpt, baseOpt, gatewayNameOpt, certsOpt, keyOpt, keyIdOpt, configOpt,
                    downloadOpt, releaseOpt, countryOpt, quietOpt});
    // Prints help or an error and exits by itself on --help or an unknown option, so the code
    // below sees a command line that parsed.
    cli.process(app);

    Options options;
    const QUrl base(cli.value(baseOpt), QUrl::StrictMode);
    if (!base.isValid() || base.scheme() != QLatin1String("https") || base.host().isEmpty() ||
        !base.userInfo().isEmpty() || (base.port() != -1 && base.port() != 443) ||
        (!base.path().isEmpty() && base.path() != QLatin1String("/")) || base.hasQuery() || base.hasFragment())
        fail(QStringLiteral("--base-url must be an https origin on port 443 without a path"));
    options.baseUrl = QStringLiteral("https://") + base.host(QUrl::FullyEncoded);
    options.gatewayName = cli.value(gatewayNameOpt);
    options.releaseKeyId = cli.value(keyIdOpt);
    options.quiet = cli.isSet(quietOpt);
    options.country = cli.value(countryOpt).toUpper();
    if (cli.isSet(keyOpt)) {
        options.releaseSecretKey = secretKeyFromFile(cli.value(keyOpt));
    } else {
        // Without a key file each run signs with a new key. Clients learn the matching public key
        // from release_public_key in the JSON line.
        QByteArray pk(crypto_sign_PUBLICKEYBYTES, 0);
        options.releaseSecretKey = QByteArray(crypto_sign_SECRETKEYBYTES, 0);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()),
                            reinterpret_cast<unsigned char*>(options.releaseSecretKey.data()));
    }

    // Declared outside the branch so that the folder lasts as long as main does: QTemporaryDir
    // deletes it when destroyed. The pointer stays null when --certs names a folder.
    std::unique_ptr<QTemporaryDir> tempCerts;
    QString certDir = cli.value(certsOpt);
    if (certDir.isEmpty()) {
        tempCerts = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorvel-standin-certs-XXXXXX"));
        if (!tempCerts->isValid()) fail(QStringLiteral("cannot create a temporary folder"));
        certDir = tempCerts->path();
    } else {
        QDir().mkpath(certDir);
        // The path is reported as ca_file to a caller that may have another working directory, so
        // it has to be absolute.
        certDir = QFileInfo(certDir).absoluteFilePath();
    }
    ensureCertificates(certDir, options.serviceHost(), options.gatewayName);
    const QString caFile = certDir + QStringLiteral("/ca.pem");
    const auto caCerts = QSslCertificate::fromPath(caFile);
    if (caCerts.isEmpty()) fail(QStringLiteral("no CA certificate in %1").arg(caFile));
    // Records of the submarine protocol carry this certificate, and StandIn::record gives none for
    // that protocol when the text is empty.
    options.caPem = QString::fromLatin1(caCerts.first().toPem());

    // Declared before the listeners and so destroyed after them, because their callbacks hold a
    // reference to this object.
    StandIn standIn(options);
    if (cli.isSet(configOpt)) {
        const auto config = quorvel::tryParseJson(readFile(cli.value(configOpt)));
        if (!config) fail(QStringLiteral("%1 is not JSON").arg(cli.value(configOpt)));
        // Text that is not JSON was caught above; this handles JSON that mergeConfig rejects by
        // throwing, and turns the exception into a plain message and exit status.
        try {
            standIn.mergeConfig(*config);
        } catch (const std::exception& e) {
            fail(QString::fromUtf8(e.what()));
        }
    }
    for (const QString& item : cli.values(downloadOpt)) {
        // The first equals sign splits the item, so the file path may contain more of them:
        // app=/tmp/a=b publishes /tmp/a=b as app. A missing sign gives -1 and an empty name gives
        // 0, and both are refused.
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq <= 0) fail(QStringLiteral("--download takes NAME=FILE"));
        standIn.putDownload(item.left(eq), readFile(item.mid(eq + 1)));
    }
    if (cli.isSet(releaseOpt)) {
        const auto release = quorvel::tryParseJson(readFile(cli.value(releaseOpt)));
        if (!release) fail(QStringLiteral("%1 is not JSON").arg(cli.value(releaseOpt)));
        try {
            standIn.publishRelease(*release);
        } catch (const std::exception& e) {
            fail(QString::fromUtf8(e.what()));
        }
    }

    // Both listeners present certificates sent with the same CA, so one ca_file serves a client
    // for the service and the gateway.
    TlsServer service(serverConfiguration(certDir, QStringLiteral("service"), caCerts.first()));
    TlsServer gateway(serverConfiguration(certDir, QStringLiteral("gateway"), caCerts.first()));
    QTcpServer admin;
    if (!listen(service, cli.value(portOpt).toInt()))
        fail(QStringLiteral("cannot listen on the service port: %1").arg(service.errorString()));
    if (!listen(gateway, cli.value(gatewayPortOpt).toInt()))
        fail(QStringLiteral("cannot listen on the gateway port: %1").arg(gateway.errorString()));
    if (!listen(admin, cli.value(adminPortOpt).toInt()))
        fail(QStringLiteral("cannot listen on the admin port: %1").arg(admin.errorString()));
    // This can be read only after listen has succeeded, since with --port 0 the number is not
    // known earlier.
    const quint16 servicePort = service.serverPort();

    QObject::connect(&service, &TlsServer::encrypted, &standIn, [&standIn](QSslSocket* socket) {
        auto* c = new HttpConnection(socket, 1024 * 1024,
                                     [&standIn](const HttpRequest& r) { return standIn.handleService(r); }, &standIn);
        c->setErrorLogger([&standIn](int status) { standIn.log(QStringLiteral("malformed request -> %1").arg(status)); });
    });
    // Each session gets the local service port from here, so the tunnel's destination port does
    // not come from the client's request.
    QObject::connect(&gateway, &TlsServer::encrypted, &standIn, [&standIn, servicePort](QSslSocket* socket) {
        new GatewaySession(socket, &standIn, servicePort, &standIn);
    });
    QObject::connect(&admin, &QTcpServer::newConnection, &standIn, [&admin, &standIn] {
        // One newConnection signal may stand for several waiting clients, so the queue is drained
        // until it returns null.
        while (QTcpSocket* socket = admin.nextPendingConnection())
            new HttpConnection(socket, 768LL * 1024 * 1024,
                               [&standIn](const HttpRequest& r) { return standIn.handleAdmin(r); }, &standIn);
    });

    // SIGTERM and SIGINT end the event loop; the listeners and the temporary
    // certificate folder are cleaned up on the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) fail(QStringLiteral("socketpair failed"));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        // The byte must be taken out, or the descriptor stays readable and the notifier fires
        // again.
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        standIn.log(QStringLiteral("stopping"));
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls resume where the system supports it, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the peer has closed raises SIGPIPE, which ends a process by default.
    // With the signal ignored, the write reports an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    quorvel::Json ready = quorvel::Json::object();
    ready["https_port"] = servicePort;
    ready["gateway_port"] = gateway.serverPort();
    ready["admin_port"] = admin.serverPort();
    ready["base_url"] = options.baseUrl.toStdString();
    ready["service_host"] = options.serviceHost().toStdString();
    ready["gateway_server_name"] = options.gatewayName.toStdString();
    ready["ca_file"] = caFile.toStdString();
    ready["release_key_id"] = options.releaseKeyId.toStdString();
    ready["release_public_key"] = options.releasePublicKeyBase64().toStdString();
    ready["pid"] = qint64(QCoreApplication::applicationPid());
    std::printf("%s\n", quorvel::compactJson(ready).c_str());
    // When stdout is a pipe it is block-buffered. Without the flush, a parent waiting for this
    // line would not receive it while the event loop runs.
    std::fflush(stdout);
    standIn.log(QStringLiteral("ready in %1 ms: service https://127.0.0.1:%2 (as %3), gateway 127.0.0.1:%4 (%5), "
                               "admin http://127.0.0.1:%6")
                    .arg(started.elapsed())
                    .arg(servicePort)
                    .arg(options.baseUrl)
                    .arg(gateway.serverPort())
                    .arg(options.gatewayName)
                    .arg(admin.serverPort()));

    const int code = app.exec();
    // Listening stops first, so no new client arrives during shutdown. The locals are then
    // destroyed in reverse order: the listeners, the StandIn and finally the temporary folder.
    service.close();
    gateway.close();
    admin.close();
    return code;
}
