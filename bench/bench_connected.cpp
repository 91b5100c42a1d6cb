// The application while connected, run in this process offscreen as the
// runner hosts it: the tray controller with its end of the desktop channel,
// the root screen in a QML engine, and the application's own controller and
// engine. The stored servers come from a list of share links read by the
// application's subscription reader; the connection runs through the real
// root helper and the core stand-in (separate processes), whose delay probes
// reach a local HTTPS target and whose synthetic download makes the
// once-a-second traffic samples carry real numbers.
//   BM_ConnectedHidden  CPU time of this process while connected with the
//                       main window hidden (the application sits in the
//                       tray), per cent of one core
//   BM_ConnectedShown   the same with the main window shown
// Each measures QUORVEL_BENCH_SECONDS (default 60) after a few seconds to
// settle; the helper's CPU over the same time is given beside it, and the
// sum of both (the core, a stand-in here, is not counted). Needs
// no keyring: the protected storage is held in memory.

#include "app/main/app_main.h"
#include "app/controller/app_controller.h"
#include "app/profiles/profile_builder.h"
#include "app/vault/protected_storage.h"
#include "common/json.h"
#include "common/settings.h"
#include "desktop/local_channel.h"
#include "runner/desktop_settings.h"
#include "runner/tray_controller.h"
#include "runtime/engine/desktop_engine.h"

#include "event_loop.h"
#include "process_stats.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>

using namespace quorvel;

namespace {

#ifdef QUORVEL_CORE_STANDIN

using bench::runTask;
using bench::spin;
using bench::spinUntil;

// User plus system CPU time of this process (all its threads), in seconds.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the root helper (one thread, asleep in poll) in seconds: the
// scheduler's own sum in nanoseconds where /proc has it (a few milliseconds
// a minute are below the clock ticks of the stat line), else the stat line's.
double helperCpuSeconds(qint64 pid) {
    QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (pid > 0 && schedstat.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const double nanoseconds = schedstat.readAll().split(' ').value(0).toDouble(&ok);
        if (ok) return nanoseconds / 1e9;
    }
    return quorvel::bench::cpuSeconds(pid);
}

// A throw-away certificate authority and a certificate for 127.0.0.1.
struct Pki {
    QString caFile;
    QSslConfiguration server;
    bool ok = false;
};

Pki makePki(const QString& folder) {
    Pki pki;
    auto openssl = [&](const QStringList& args) {
        QProcess process;
        process.setWorkingDirectory(folder);
        process.start(QStringLiteral("openssl"), args);
        return process.waitForFinished(30000) && process.exitCode() == 0;
    };
    QFile ext(folder + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly)) return pki;
    ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    const bool made =
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
                 "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quorvel Bench CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
                 "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "server.ext"});
    if (!made) return pki;
    QFile key(folder + QStringLiteral("/server.key"));
    if (!key.open(QIODevice::ReadOnly)) return pki;
    pki.caFile = folder + QStringLiteral("/ca.pem");
    pki.server = QSslConfiguration::defaultConfiguration();
    pki.server.setLocalCertificate(QSslCertificate::fromPath(folder + QStringLiteral("/server.pem")).value(0));
    pki.server.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
    pki.server.setPeerVerifyMode(QSslSocket::VerifyNone);
    pki.ok = !pki.server.localCertificate().isNull() && !pki.server.privateKey().isNull();
    return pki;
}

// The probe target: answers every request over TLS with 204.
class ProbeTarget : public QTcpServer {
public:
    explicit ProbeTarget(QSslConfiguration configuration) : configuration_(std::move(configuration)) {
        listen(QHostAddress::LocalHost, 0);
    }

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setSslConfiguration(configuration_);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QIODevice::readyRead, socket, [socket, buffer] {
            *buffer += socket->readAll();
            qsizetype end;
            while ((end = buffer->indexOf("\r\n\r\n")) >= 0) {
                buffer->remove(0, end + 4);
                socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            }
        });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration configuration_;
};

// The servers as a user pastes them: share links, one a line.
const char* const kShareLinks =
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@203.0.113.10:443?security=tls&sni=www.example.com&type=tcp"
    "#Amsterdam\n"
    "vless://bf000d23-0752-40b4-affe-68f7707a9662@203.0.113.11:443?security=tls&sni=www.example.com&type=tcp"
    "#Helsinki\n"
    "hysteria2://pw-3@203.0.113.12:8443?sni=hy.example.com#Frankfurt\n";

// The connected application; built once for both benchmarks.
struct Connected {
    QTemporaryDir root;
    std::unique_ptr<ProbeTarget> target;
    MemoryStorage storage;
    LocalChannelPair channel;
    std::unique_ptr<runner::DesktopSettingsStore> desktopSettings;
    std::unique_ptr<runner::AutostartStore> autostart;
    std::unique_ptr<runner::TrayController> tray;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<Application> app;
    QQuickWindow* window = nullptr;
    QString failure;

    ~Connected() {
        if (app && app->controller) runTask(app->controller->disconnect());
        app.reset();
        engine.reset();
        tray.reset();
        setPlatformStorageForTesting(nullptr);
    }

    bool start() {
        const QString home = root.path();
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
        qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
        qputenv("XDG_STATE_HOME", (home + QStringLiteral("/.local/state")).toUtf8());
        qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
        QDir().mkpath(home + QStringLiteral("/tmp"));
        qputenv("TMPDIR", (home + QStringLiteral("/tmp")).toUtf8());
        QDir().mkpath(home + QStringLiteral("/pki"));
        const Pki pki = makePki(home + QStringLiteral("/pki"));
        if (!pki.ok) return fail(QStringLiteral("no test certificates (openssl)"));
        target = std::make_unique<ProbeTarget>(pki.server);

        // The core stand-in with a steady download of 300 kB/s.
        const QString faults = home + QStringLiteral("/core-faults.txt");
        QFile faultFile(faults);
        if (!faultFile.open(QIODevice::WriteOnly)) return fail(QStringLiteral("no fault file"));
        faultFile.write("QUORVEL_CORE_TRAFFIC=300000\n");
        faultFile.close();
        qputenv("QUORVEL_CORE", QUORVEL_CORE_STANDIN);
        qputenv("QUORVEL_CORE_CA_FILE", pki.caFile.toUtf8());
        qputenv("QUORVEL_CORE_FAULTS_FILE", faults.toUtf8());
        qunsetenv("QUORVEL_TEST_SETTINGS");
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target->serverPort());
        settings().traceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(target->serverPort());
        // No service: the account stays signed out and nothing leaves the machine.
        settings().serviceBaseUrl = QStringLiteral("https://127.0.0.1:9");
        settings().countryUrl = QStringLiteral("https://127.0.0.1:9/country");
        settings().gatewayAddresses = {QStringLiteral("127.0.0.1")};
        settings().gatewayPort = 9;

        // The stored servers, read from the share links by the application's reader.
        QList<ServerProfile> servers;
        try {
            servers = parseSubscription(QString::fromLatin1(kShareLinks), false, false, std::nullopt);
        } catch (const std::exception& e) {
            return fail(QStringLiteral("share links rejected: ") + QString::fromUtf8(e.what()));
        }
        Json list = Json::array();
        for (const ServerProfile& server : servers) list.push_back(server.toStorage());
        Json document = Json::object();
        document["routingMode"] = "full";
        document["servers"] = list;
        storage.values.insert(QStringLiteral("quorvel_profile_v1"), compactJsonText(document));
        setPlatformStorageForTesting(&storage);

        // As the runner: tray controller, its channel end, the main window.
        channel = createLocalChannel(QStringLiteral("quorvel/desktop"));
        desktopSettings = runner::createDesktopSettings();
        autostart = runner::createAutostart();
        tray = std::make_unique<runner::TrayController>(channel.runner.get(), desktopSettings.get(), autostart.get());
        tray->addTrayIcon();
        engine = std::make_unique<QQmlApplicationEngine>();
        QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreated, tray.get(), [this](QObject* object, const QUrl&) {
            auto* created = qobject_cast<QQuickWindow*>(object);
            if (!created || window) return;
            window = created;
            window->setTitle(QStringLiteral("Quorvel"));
            window->setPosition(10, 10);
            window->resize(1280, 720);
            tray->setMainWindow(window);
        });
        app = startApplication(*engine, static_cast<DesktopChannel&>(*channel.application));
        if (!app || !window) return fail(QStringLiteral("the root screen did not load"));
        AppController* controller = app->controller.get();
        if (!spinUntil([&] { return controller->initialized(); }, 30000))
            return fail(QStringLiteral("the application did not initialise"));
        if (controller->servers().isEmpty()) return fail(QStringLiteral("no servers after start"));

        if (!runTask(controller->toggle()) || controller->update().phase != VpnPhase::connected)
            return fail(QStringLiteral("not connected: ") + controller->errorText());
        // Samples arrive and carry the synthetic download.
        if (!spinUntil([&] { return !controller->history().isEmpty() && controller->history().last() > 0; }, 15000))
            return fail(QStringLiteral("no traffic samples"));
        return true;
    }

    bool fail(const QString& text) {
        failure = text;
        return false;
    }

    qint64 helperPid() const { return app ? app->engine->helperProcessId() : 0; }
};

std::unique_ptr<Connected>& instanceSlot() {
    static std::unique_ptr<Connected> instance;
    return instance;
}

Connected* connected() {
    std::unique_ptr<Connected>& instance = instanceSlot();
    static bool tried = false;
    if (!tried) {
        tried = true;
        instance = std::make_unique<Connected>();
        if (!instance->start()) std::fprintf(stderr, "connected start failed: %s\n", qPrintable(instance->failure));
    }
    return instance->failure.isEmpty() ? instance.get() : nullptr;
}

int measuredSeconds() {
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("QUORVEL_BENCH_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 60;
}

void measure(benchmark::State& state, bool shown) {
    Connected* c = connected();
    if (!c) {
        state.SkipWithError("the application did not connect to the core stand-in");
        return;
    }
    for (auto _ : state) {
        if (shown) {
            c->window->show();
            c->window->raise();
        } else {
            c->window->hide();
        }
        spin(5000);
        const int seconds = measuredSeconds();
        const int generationBefore = c->app->engine->generation();
        const double ownBefore = ownCpuSeconds();
        const double helperBefore = helperCpuSeconds(c->helperPid());
        QElapsedTimer clock;
        clock.start();
        spin(seconds * 1000);
        const double wall = double(clock.elapsed()) / 1000.0;
        const double own = ownCpuSeconds() - ownBefore;
        const double helper = helperCpuSeconds(c->helperPid()) - helperBefore;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = own / wall * 100.0;
        state.counters["helper_cpu_percent"] = helperBefore < 0 ? -1 : helper / wall * 100.0;
        // Every Quorvel process while connected: the application and the root helper.
        state.counters["total_cpu_percent"] = helperBefore < 0 ? -1 : (own + helper) / wall * 100.0;
        state.counters["still_connected"] =
            c->app->controller->update().phase == VpnPhase::connected && c->app->engine->generation() == generationBefore;
    }
}

void BM_ConnectedHidden(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_ConnectedHidden)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ConnectedShown(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_ConnectedShown)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

#endif

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef QUORVEL_CORE_STANDIN
    // The connection ends while the event loop still runs.
    instanceSlot().reset();
#endif
    return 0;
}
