// The tunnel in the network lab (tests/lab/lab.sh): the application
// controller with the real engine, root helper and core inside the lab's client
// namespace, the lab's server core on the other end, and the product's own
// time limits and network probes. Run it through the lab:
//   bash tests/lab/lab.sh run "$(bash scripts/build-core.sh --path)" /tmp/qvlab -- build/bench/bench_lab
//
//   BM_ClickToTraffic/<protocol>  from the click (toggle) to the first request
//                                 that arrives through the server, one
//                                 iteration per repetition (median of 10)
//   BM_Transfer/<protocol>        a 50 MB download through the tunnel;
//                                 bytes_per_second, and "vs_direct": that rate
//                                 divided by the same download without the
//                                 tunnel
//   BM_TransferDirect             the same download without the tunnel

#include "app/controller/app_controller.h"
#include "app/profiles/profile_builder.h"
#include "app/vault/protected_storage.h"
#include "common/json.h"
#include "common/settings.h"
#include "runtime/engine/desktop_engine.h"

#include "event_loop.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoroNetworkReply>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace quorvel;

namespace {

constexpr char kSite[] = "198.18.3.10";
// The address the site must name as the sender when a request came through the tunnel. It is the
// same for all rows of kProtocols, whichever of the two servers they use.
constexpr char kServerEgress[] = "198.18.2.2";
// 52,428,800 bytes. The number is both asked for in the request and compared with the size of the
// body, so one constant has to serve both.
constexpr qint64 kTransferBytes = 50LL * 1024 * 1024;

// The name just labels the benchmark. The server is matched against the host of a stored profile,
// and the type is then given to setProtocol(), since several rows share one server.
struct Protocol {
    const char* name;
    const char* server;
    const char* type;
};
// The lab's servers (tests/lab/lab_config.py).
constexpr Protocol kProtocols[] = {
    {"hysteria2", "198.18.2.2", "hysteria2"},        {"vless_vision", "198.18.2.2", "vless"},
    {"trojan", "198.18.2.2", "trojan"},              {"shadowsocks_aead", "198.18.2.2", "shadowsocks"},
    {"tuic", "198.18.2.2", "tuic"},                  {"vless_reality", "198.18.2.3", "vless"},
    {"shadowsocks_2022", "198.18.2.3", "shadowsocks"},
};

using bench::spin;

bool spinUntil(const std::function<bool()>& condition, int limitMs) { return bench::spinUntil(condition, limitMs, 5); }
bool runTask(QCoro::Task<void> task) { return bench::runTask(std::move(task), 120000); }

// A plain GET from this process; the body, or none.
std::optional<QByteArray> get(const QString& url) {
    // A new manager for each request means a new connection: none opened before the tunnel went up
    // or down can be used again. Without a proxy, the system's proxy settings can't change the
    // path either.
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    // This limit ends a download that has stalled for 60 s; the wait below bounds the whole
    // request at 120 s, even while bytes still trickle in.
    request.setTransferTimeout(60000);
    // Declared after the manager, so the reply is destroyed first, while the manager that made it
    // still exists.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    spinUntil([&] { return reply->isFinished(); }, 120000);
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) return std::nullopt;
    return reply->readAll();
}

// Asks the site which address the request came from. A failed request gives an empty string, which
// never equals kServerEgress and so counts as no traffic.
QString source() {
    const auto body = get(QStringLiteral("http://%1/ip").arg(QLatin1String(kSite)));
    return body ? QString::fromUtf8(*body).trimmed() : QString();
}

// Seconds for the 50 MB download, or none.
std::optional<double> transferSeconds() {
    QElapsedTimer clock;
    clock.start();
    const auto body = get(QStringLiteral("http://%1/bytes?n=%2").arg(QLatin1String(kSite)).arg(kTransferBytes));
    // A short body is a failure, because the rates are worked out from the full size and would
    // come out too high.
    if (!body || body->size() != kTransferBytes) return std::nullopt;
    return double(clock.nsecsElapsed()) / 1e9;
}

// The application with the lab's servers, kept for the whole run.
struct LabApplication {
    QTemporaryDir root;
    MemoryStorage storage;
    std::unique_ptr<DesktopEngine> engine;
    std::unique_ptr<AppController> controller;
    bool ok = false;

    // The environment, the settings and the stored servers are in place before the engine and the
    // controller are built. If the folder or the subscription can't be opened, it returns early
    // with ok false and both pointers null, so callers must test ok before choose() or
    // connected().
    LabApplication() {
        QFile subscription(qEnvironmentVariable("QUORVEL_LAB_DIR") + QStringLiteral("/subscription.json"));
        if (!root.isValid() || !subscription.open(QIODevice::ReadOnly)) return;
        qputenv("HOME", root.path().toUtf8());
        qputenv("XDG_STATE_HOME", root.filePath(QStringLiteral("state")).toUtf8());
        qputenv("QUORVEL_CORE", QByteArray(QUORVEL_LAB_CORE));
        qputenv("SSL_CERT_FILE", (qEnvironmentVariable("QUORVEL_LAB_DIR") + QStringLiteral("/trust.pem")).toUtf8());
        settings().probeUrl = QStringLiteral("https://%1/generate_204").arg(QLatin1String(kSite));
        settings().traceUrl = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(kSite));
        Json doc = Json::object();
        doc["routingMode"] = "full";
        Json servers = Json::array();
        // The servers go through the subscription reader and into the storage in their stored
        // form, rather than being handed to the controller.
        for (const ServerProfile& profile : parseSubscription(QString::fromUtf8(subscription.readAll()), false, false, std::nullopt))
            servers.push_back(profile.toStorage());
        doc["servers"] = servers;
        storage.values.insert(QStringLiteral("quorvel_profile_v1"), compactJsonText(doc));
        setPlatformStorageForTesting(&storage);
        engine = std::make_unique<DesktopEngine>();
        controller = std::make_unique<AppController>(nullptr, nullptr, engine.get());
        controller->setSubscriptionReader(parseSubscription);
        ok = runTask(controller->initialize());
    }
    // The order matters: the controller holds a plain pointer to the engine and goes first, then
    // the engine disconnects and goes. The storage is withdrawn last, before the member it points
    // to is destroyed. The engine is null after an early return from the constructor.
    ~LabApplication() {
        controller.reset();
        if (engine) runTask(engine->disconnect());
        engine.reset();
        setPlatformStorageForTesting(nullptr);
    }

    // Takes the first profile whose host matches, then sets the protocol on top of that choice.
    // False means that no stored server has this host.
    bool choose(const Protocol& protocol) {
        for (const ServerProfile& profile : controller->servers()) {
            if (profile.host() != QLatin1String(protocol.server)) continue;
            runTask(controller->select(profile));
            runTask(controller->setProtocol(QLatin1String(protocol.type)));
            return true;
        }
        return false;
    }
    bool connected() const { return controller->update().phase == VpnPhase::connected; }
};

std::unique_ptr<LabApplication>& labSlot() {
    static std::unique_ptr<LabApplication> application;
    return application;
}

// Built at the first call, when the QApplication already exists. A failed start stays in the slot
// with ok false, so later benchmarks skip at once instead of trying again.
LabApplication& lab() {
    if (!labSlot()) labSlot() = std::make_unique<LabApplication>();
    return *labSlot();
}

// Measured once and kept, even when it failed. The first call must come while the tunnel is down,
// or the base for vs_direct would itself go through it.
std::optional<double> directSeconds() {
    static const std::optional<double> seconds = transferSeconds();
    return seconds;
}

void BM_ClickToTraffic(benchmark::State& state, Protocol protocol) {
    LabApplication& app = lab();
    if (!app.ok || !app.choose(protocol)) {
        state.SkipWithError("the lab is not there: run through tests/lab/lab.sh");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        runTask(app.controller->toggle());
        // Being connected is not enough: the request must also arrive from the server's address.
        // The clock stops after that answer, and the toggle that disconnects is not timed.
        const bool through = app.connected() && source() == QLatin1String(kServerEgress);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        runTask(app.controller->toggle());
        if (!through) {
            state.SkipWithError("no traffic through the tunnel");
            break;
        }
    }
}

void BM_Transfer(benchmark::State& state, Protocol protocol) {
    LabApplication& app = lab();
    // Called before the toggle below, so the direct download runs without the tunnel.
    const auto direct = directSeconds();
    if (!app.ok || !app.choose(protocol) || !direct) {
        state.SkipWithError("the lab is not there: run through tests/lab/lab.sh");
        return;
    }
    runTask(app.controller->toggle());
    if (!app.connected()) {
        state.SkipWithError("did not connect");
        return;
    }
    for (auto _ : state) {
        const auto seconds = transferSeconds();
        if (!seconds) {
            state.SkipWithError("the download failed");
            break;
        }
        state.SetIterationTime(*seconds);
        // Both downloads have the same size, so the rates divide as the times do, turned round:
        // 0.5 s direct and 2 s through the tunnel give 0.25. Each pass overwrites the counter, so
        // the last one is reported.
        state.counters["vs_direct"] = *direct / *seconds;
    }
    state.SetBytesProcessed(state.iterations() * kTransferBytes);
    // Also reached after a failed download, so the tunnel doesn't stay up for the benchmarks that
    // follow.
    runTask(app.controller->toggle());
}

// Doesn't touch the application, and relies on the earlier benchmarks having taken their tunnel
// down. It measures afresh rather than using the time kept by directSeconds().
void BM_TransferDirect(benchmark::State& state) {
    for (auto _ : state) {
        const auto seconds = transferSeconds();
        if (!seconds) {
            state.SkipWithError("the lab is not there: run through tests/lab/lab.sh");
            break;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(state.iterations() * kTransferBytes);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the QApplication is built, which reads it; a platform chosen by the
    // caller is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Outside the lab's client namespace its addresses would be looked for on
    // the machine's own network: measure nothing there.
    if (qEnvironmentVariableIsEmpty("QUORVEL_LAB_DIR") || !QNetworkInterface::interfaceFromName(QStringLiteral("qvl-c")).isValid()) {
        std::fputs("bench_lab: run it through tests/lab/lab.sh (README, \"Network lab\")\n", stderr);
        return 0;
    }
    // Registered at run time, as the names come from the table. Ten repetitions of one iteration
    // make each click a sample of its own, which the median needs; a single run of ten iterations
    // would give just their mean.
    for (const Protocol& protocol : kProtocols)
        benchmark::RegisterBenchmark((std::string("BM_ClickToTraffic/") + protocol.name).c_str(), BM_ClickToTraffic, protocol)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(10)
            ->ReportAggregatesOnly(true);
    for (const Protocol& protocol : kProtocols) {
        if (QLatin1String(protocol.name) != QLatin1String("hysteria2") && QLatin1String(protocol.name) != QLatin1String("vless_vision"))
            continue;
        benchmark::RegisterBenchmark((std::string("BM_Transfer/") + protocol.name).c_str(), BM_Transfer, protocol)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RegisterBenchmark("BM_TransferDirect", BM_TransferDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The connection ends while the event loop still runs.
    labSlot().reset();
    return 0;
}
