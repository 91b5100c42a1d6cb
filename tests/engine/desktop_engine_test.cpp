// The engine end to end: the real root helper (run directly, this machine
// runs as root) with the core stand-in as separate processes, a local HTTPS
// target for the delay probes, and every time limit shrunk.

#include "runtime/engine/desktop_engine.h"

#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "core_standin/standin_support.h"
#include "engine/engine_test_support.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

const QString kVpn10 = QStringLiteral("VPN-10: Проверка соединения с сервером не прошла.");
const QString kCoreStopped = QStringLiteral("VPN-процесс остановился. Подключитесь снова.");

class DesktopEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        useFastTiming();
        savedSettings = settings();
        // The test authority lives for the whole run: make it before the
        // temporary folder is pointed into this test's own folder.
        ASSERT_FALSE(testPki().caFile.isEmpty());
        ASSERT_TRUE(root.isValid());
        temp = root.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(temp));
        faults = root.filePath(QStringLiteral("faults.txt"));
        writeFaults(faults, {});
        environment.push_back(std::make_unique<EnvironmentVariable>("TMPDIR", temp.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("HOME", root.path().toUtf8()));
        environment.push_back(
            std::make_unique<EnvironmentVariable>("XDG_STATE_HOME", root.filePath(QStringLiteral("state")).toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE", standinPath().toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_FAULTS_FILE", faults.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("QUORVEL_CORE_CA_FILE", testPki().caFile.toUtf8()));
        environment.push_back(std::make_unique<EnvironmentVariable>("LOCALAPPDATA", QByteArray()));
        qunsetenv("LOCALAPPDATA");
        forgetVpnDiagnosticsPath();

        target = std::make_unique<TestTarget>(true);
        settings().probeUrl = QStringLiteral("https://127.0.0.1:%1/generate_204").arg(target->port());
        settings().traceUrl = QStringLiteral("https://127.0.0.1:%1/cdn-cgi/trace").arg(target->port());
        makeEngine();
    }

    void TearDown() override {
        if (engine) {
            runSync(engine->disconnect());
            engine.reset();
        }
        for (const qint64 pid : started)
            EXPECT_TRUE(waitUntil([&] { return !processRunning(pid); }, 3s)) << "a helper or core outlived the test";
        waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
        forgetVpnDiagnosticsPath();
        settings() = savedSettings;
        environment.clear();
    }

    void makeEngine(DesktopEngineOptions options = {}) {
        if (!options.routingProbes) options.routingProbes = quietNetwork();
        if (options.helper.elevation == HelperElevation::automatic) options.helper.elevation = HelperElevation::direct;
        engine = std::make_unique<DesktopEngine>(options);
        updates.clear();
        QObject::connect(engine.get(), &VpnEngine::updated, engine.get(), [this](const VpnUpdate& u) { updates.append(u); });
    }

    // The error a connect ends with; none when it completes.
    std::optional<QString> connectError(const ServerProfile& profile,
                                        const RoutingPolicy& policy = RoutingPolicy(std::nullopt, {})) {
        try {
            runSync(engine->connect(profile, policy));
            return std::nullopt;
        } catch (const VpnFailure& e) {
            lastFailureAllowsFallback = e.allowsFallback();
            return e.message();
        } catch (const Error& e) {
            lastFailureAllowsFallback = false;
            return QStringLiteral("error: ") + e.message();
        }
    }

    QList<VpnUpdate> withPhase(VpnPhase phase) const {
        QList<VpnUpdate> out;
        for (const auto& u : updates)
            if (u.phase == phase) out << u;
        return out;
    }

    QList<Json> probeRecords() const {
        waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
        QList<Json> records;
        QFile file(root.filePath(QStringLiteral("state/quorvel/vpn-diagnostics.jsonl")));
        if (!file.open(QIODevice::ReadOnly)) return records;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            Json record = Json::parse(line.toStdString());
            if (record.value("event", "") == "probe") records << record;
        }
        return records;
    }

    QStringList probeResults(const char* action) const {
        QStringList out;
        for (const Json& r : probeRecords())
            if (r.value("action", "") == action) out << toQ(r.value("result", std::string()));
        return out;
    }

    // A new engine whose elevation program is a script with this body.
    void useFakeElevation(const QByteArray& body) {
        const QString program = root.filePath(QStringLiteral("fake pkexec"));
        writeScript(program, body);
        DesktopEngineOptions options;
        options.helper.elevation = HelperElevation::elevated;
        options.helper.elevationProgram = program;
        makeEngine(options);
    }

    // Notes the engine's helper and core, so that the test's end can see
    // that neither outlives it.
    void noteProcesses() {
        for (const qint64 pid : {engine->helperProcessId(), engine->coreProcessId()})
            if (pid > 0 && !started.contains(pid)) started << pid;
    }

    QTemporaryDir root;
    QString temp;
    QString faults;
    Settings savedSettings;
    std::vector<std::unique_ptr<EnvironmentVariable>> environment;
    std::unique_ptr<TestTarget> target;
    std::unique_ptr<DesktopEngine> engine;
    QList<VpnUpdate> updates;
    bool lastFailureAllowsFallback = false;
    QList<qint64> started;
};

}  // namespace

TEST_F(DesktopEngineTest, ConnectProvesTheTunnelThenSamplesGrowingTotals) {
    writeFaults(faults, {{"QUORVEL_CORE_TRAFFIC", "200000"}});
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);

    ASSERT_TRUE(engine->stateFolder());
    const QString folder = *engine->stateFolder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("quorvel-")));
    EXPECT_EQ(QFileInfo(folder).path(), temp);
    // The document the core checked stays in the engine's folder; the core
    // itself was handed it by the helper over a pipe.
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/config.json")));
    noteProcesses();
    const qint64 core = engine->coreProcessId();
    ASSERT_GT(core, 0);
    EXPECT_TRUE(processRunning(core));
    EXPECT_GE(target->requests, 1) << "the probe reached the connectivity-check endpoint";

    // disconnected (stopping what was there), connecting with the prompt
    // hint, then connected with the delay.
    ASSERT_GE(updates.size(), 3);
    EXPECT_EQ(updates[0], VpnUpdate::disconnected());
    EXPECT_EQ(updates[1].phase, VpnPhase::connecting);
    EXPECT_EQ(updates[1].message, QStringLiteral("Разрешите создание VPN в системном окне."));
    EXPECT_EQ(updates[2].phase, VpnPhase::connected);
    ASSERT_TRUE(updates[2].delay);
    EXPECT_GE(*updates[2].delay, 1);
    EXPECT_EQ(updates[2].downloadTotal, 0);
    EXPECT_TRUE(engine->sampleTimerActive());

    ASSERT_TRUE(waitUntil([&] { return withPhase(VpnPhase::connected).size() >= 6; }, 5s));
    const QList<VpnUpdate> samples = withPhase(VpnPhase::connected).mid(1);
    for (const VpnUpdate& s : samples) {
        EXPECT_FALSE(s.delay);
        EXPECT_FALSE(s.message);
        EXPECT_FALSE(s.recoverable);
        EXPECT_GE(s.download, 0);
    }
    for (int i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i].downloadTotal, samples[i - 1].downloadTotal);
    EXPECT_GT(samples.last().downloadTotal, samples.first().downloadTotal);
    EXPECT_GT(samples.last().download, 0);

    updates.clear();
    runSync(engine->disconnect());
    EXPECT_FALSE(QFileInfo::exists(folder)) << "disconnect removes the state folder";
    EXPECT_FALSE(engine->stateFolder());
    EXPECT_FALSE(engine->sampleTimerActive());
    EXPECT_EQ(updates.value(0), VpnUpdate::disconnected());
    EXPECT_FALSE(processRunning(core)) << "disconnect stops the core";
    // The helper stays for the session: the next connect asks for nothing.
    EXPECT_TRUE(engine->hasHelper());
    EXPECT_TRUE(processRunning(engine->helperProcessId()));
}

TEST_F(DesktopEngineTest, StartupFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        QList<QPair<QByteArray, QByteArray>> faults;
        ServerProfile profile;
        const char* code;
        bool fallback;
    };
    const QList<Case> cases = {
        {"exit at start", {{"QUORVEL_CORE_START_FAIL", "boom"}}, vlessProfile(), "VPN-06:", false},
        {"permission denied",
         {{"QUORVEL_CORE_START_FAIL", "start inbound/tun[tun-in]: open /dev/net/tun: Permission Denied"}},
         vlessProfile(),
         "VPN-04:",
         false},
        {"API silent", {{"QUORVEL_CORE_API", "off"}}, vlessProfile(), "VPN-08:", false},
        {"probe fails over TCP", {{"QUORVEL_CORE_PROBE", "fail"}}, vlessProfile(), "VPN-10:", true},
        {"probe fails over UDP", {{"QUORVEL_CORE_PROBE", "fail"}}, hysteria2Profile(), "VPN-09:", true},
    };
    timing().coreReady = 1500ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFaults(faults, c.faults);
        const auto error = connectError(c.profile);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->startsWith(QLatin1String(c.code))) << error->toStdString();
        EXPECT_EQ(lastFailureAllowsFallback, c.fallback);
        // Without keepLauncher a failure disconnects: no core, no folder.
        EXPECT_FALSE(engine->stateFolder());
        EXPECT_EQ(engine->coreProcessId(), 0);
        EXPECT_TRUE(QDir(temp).isEmpty());
    }
}

TEST_F(DesktopEngineTest, ExitAtStartIsSeenBeforeTheTimeLimit) {
    timing().coreReady = 60s;  // the helper's report of the core's end ends the wait, not the limit
    writeFaults(faults, {{"QUORVEL_CORE_START_FAIL", "boom"}});
    QElapsedTimer clock;
    clock.start();
    const auto error = connectError(vlessProfile());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QLatin1String("VPN-06:")));
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(DesktopEngineTest, RotationStopsTheCoreAndKeepsTheHelper) {
    engine->setKeepLauncher(true);
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "fail"}});
    const auto error = connectError(vlessProfile());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QLatin1String("VPN-10:")));

    // The failed attempt stopped the core and kept the helper and folder.
    ASSERT_TRUE(engine->stateFolder());
    const QString folder = *engine->stateFolder();
    ASSERT_TRUE(engine->hasHelper());
    EXPECT_FALSE(engine->helperEnded());
    const qint64 helperPid = engine->helperProcessId();
    noteProcesses();
    EXPECT_TRUE(processRunning(helperPid));
    EXPECT_EQ(engine->coreProcessId(), 0) << "no core runs";

    // The next attempt reuses the helper (no new elevation) and the folder.
    writeFaults(faults, {});
    updates.clear();
    EXPECT_EQ(connectError(hysteria2Profile()), std::nullopt);
    EXPECT_EQ(engine->helperProcessId(), helperPid);
    EXPECT_EQ(engine->stateFolder(), folder);
    const qint64 core = engine->coreProcessId();
    noteProcesses();
    EXPECT_TRUE(processRunning(core));
    EXPECT_EQ(updates.value(0), VpnUpdate::disconnected()) << "the pause reports the old core's end";

    // A pause between attempts stops the core only.
    runSync(engine->pauseForRotation());
    EXPECT_FALSE(processRunning(core));
    EXPECT_TRUE(processRunning(helperPid));
    EXPECT_FALSE(engine->sampleTimerActive());

    engine->setKeepLauncher(false);
    runSync(engine->disconnect());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The helper ends with the engine (the application's session).
    engine.reset();
    EXPECT_TRUE(waitUntil([&] { return !processRunning(helperPid); }, 3s));
}

TEST_F(DesktopEngineTest, NewerConnectMakesTheOlderOneCompleteSilently) {
    writeFaults(faults, {{"QUORVEL_CORE_START_DELAY_MS", "700"}});
    bool firstDone = false;
    std::exception_ptr firstError;
    auto first = [](DesktopEngine* e, bool* done, std::exception_ptr* error) -> QCoro::Task<void> {
        try {
            co_await e->connect(vlessProfile(), RoutingPolicy(std::nullopt, {}));
        } catch (...) {
            *error = std::current_exception();
        }
        *done = true;
    };
    auto task = first(engine.get(), &firstDone, &firstError);
    ASSERT_TRUE(waitUntil([&] { return !withPhase(VpnPhase::connecting).isEmpty(); }, 5s));
    const std::optional<QString> firstFolder = engine->stateFolder();

    EXPECT_EQ(connectError(hysteria2Profile()), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return firstDone; }, 5s));
    EXPECT_FALSE(firstError) << "the older attempt ends without an error";
    EXPECT_EQ(withPhase(VpnPhase::connected).size(), 1) << "only the newer attempt reports connected";
    EXPECT_FALSE(QFileInfo::exists(*firstFolder)) << "the older attempt's folder is gone";
    ASSERT_TRUE(engine->stateFolder());
    EXPECT_NE(engine->stateFolder(), firstFolder);
    noteProcesses();
    EXPECT_EQ(childProcesses(engine->helperProcessId()).size(), 1) << "one core runs";
}

// A disconnect while a new connect still waits for the previous core to
// stop ends that connect too: nothing comes up after the user disconnected.
TEST_F(DesktopEngineTest, DisconnectWhileTheOldCoreStopsEndsTheNewAttempt) {
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    bool secondDone = false;
    std::exception_ptr secondError;
    auto second = [](DesktopEngine* e, bool* done, std::exception_ptr* error) -> QCoro::Task<void> {
        try {
            co_await e->connect(hysteria2Profile(), RoutingPolicy(std::nullopt, {}));
        } catch (...) {
            *error = std::current_exception();
        }
        *done = true;
    };
    auto task = second(engine.get(), &secondDone, &secondError);
    ASSERT_FALSE(secondDone) << "the connect waits for the old core to end";
    updates.clear();
    runSync(engine->disconnect());
    ASSERT_TRUE(waitUntil([&] { return secondDone; }, 5s));
    EXPECT_FALSE(secondError);
    EXPECT_TRUE(withPhase(VpnPhase::connecting).isEmpty());
    EXPECT_TRUE(withPhase(VpnPhase::connected).isEmpty());
    EXPECT_FALSE(engine->stateFolder());
    EXPECT_EQ(engine->coreProcessId(), 0);
    EXPECT_TRUE(childProcesses(engine->helperProcessId()).isEmpty()) << "no core runs";
}

// A helper that dies takes its core with it (the core's parent-death
// signal); the engine sees the helper gone and ends the connection at the
// next failed sample.
TEST_F(DesktopEngineTest, AKilledHelperEndsItsCoreAndTheConnection) {
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    noteProcesses();
    const qint64 core = engine->coreProcessId();
    ASSERT_GT(core, 0);
    ::kill(pid_t(engine->helperProcessId()), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !processRunning(core); }, 1s)) << "the core outlived its helper";
    ASSERT_TRUE(waitUntil([&] { return engine->helperEnded(); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return !withPhase(VpnPhase::failed).isEmpty(); }, 5s));
    const VpnUpdate failed = withPhase(VpnPhase::failed).first();
    EXPECT_EQ(failed.message, kCoreStopped);
    EXPECT_TRUE(failed.recoverable);
    // Each failed sample is recorded by the API count ("deferred" before the
    // third); once the helper is seen gone the next one ends the connection
    // without waiting for the count.
    const QStringList results = probeResults("core_api");
    ASSERT_FALSE(results.isEmpty());
    ASSERT_LE(results.size(), 3);
    for (int i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i == 2 ? QStringLiteral("failure") : QStringLiteral("deferred"));
    EXPECT_FALSE(engine->stateFolder());

    // The next connect starts a new helper.
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    noteProcesses();
}

TEST_F(DesktopEngineTest, TwoFailedProbesWithoutTrafficEndTheConnection) {
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "fail"}});
    ASSERT_TRUE(waitUntil([&] { return !withPhase(VpnPhase::failed).isEmpty(); }, 8s));
    const VpnUpdate failed = withPhase(VpnPhase::failed).first();
    EXPECT_EQ(failed.message, kVpn10);
    EXPECT_TRUE(failed.recoverable);
    // The first counted failure is deferred (the probe of the connect may
    // still show as traffic for one more interval); the next one ends it.
    const QStringList results = probeResults("transport_health");
    ASSERT_GE(results.size(), 2);
    EXPECT_EQ(results.last(), QStringLiteral("failure"));
    for (const QString& r : results.mid(0, results.size() - 1)) EXPECT_EQ(r, QStringLiteral("deferred"));
    EXPECT_FALSE(engine->stateFolder()) << "without keepLauncher the loss disconnects";
    EXPECT_FALSE(engine->sampleTimerActive());
}

TEST_F(DesktopEngineTest, FailedProbesDuringADownloadAreDeferred) {
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    writeFaults(faults, {{"QUORVEL_CORE_PROBE", "fail"}, {"QUORVEL_CORE_TRAFFIC", "100000"}});
    ASSERT_TRUE(waitUntil([&] { return probeResults("transport_health").size() >= 3; }, 8s));
    EXPECT_TRUE(withPhase(VpnPhase::failed).isEmpty());
    for (const QString& result : probeResults("transport_health")) EXPECT_EQ(result, QStringLiteral("deferred"));
    EXPECT_TRUE(engine->sampleTimerActive());
}

TEST_F(DesktopEngineTest, ThreeFailedSamplesInARowEndTheConnection) {
    engine->setKeepLauncher(true);
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    const qint64 helperPid = engine->helperProcessId();
    noteProcesses();
    writeFaults(faults, {{"QUORVEL_CORE_API", "error"}});
    ASSERT_TRUE(waitUntil([&] { return !withPhase(VpnPhase::failed).isEmpty(); }, 8s));
    const VpnUpdate failed = withPhase(VpnPhase::failed).first();
    EXPECT_EQ(failed.message, kCoreStopped);
    EXPECT_TRUE(failed.recoverable);
    EXPECT_EQ(probeResults("core_api"),
              (QStringList{QStringLiteral("deferred"), QStringLiteral("deferred"), QStringLiteral("failure")}));
    // With keepLauncher the loss stops the core and keeps the folder.
    EXPECT_EQ(engine->helperProcessId(), helperPid);
    EXPECT_EQ(engine->coreProcessId(), 0);
    EXPECT_TRUE(engine->stateFolder());
}

TEST_F(DesktopEngineTest, AwkwardPathsReachTheHelperUnchanged) {
    const QString awkward = root.filePath(QStringLiteral("it's a \"тест\" $(x) ‘folder’"));
    ASSERT_TRUE(QDir().mkpath(awkward + QStringLiteral("/tmp")));
    const QString core = awkward + QStringLiteral("/ядро 'sing-box'");
    ASSERT_TRUE(QFile::copy(standinPath(), core));
    QFile::setPermissions(core, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EnvironmentVariable coreVariable("QUORVEL_CORE", core.toUtf8());
    EnvironmentVariable tempVariable("TMPDIR", (awkward + QStringLiteral("/tmp")).toUtf8());

    EXPECT_EQ(connectError(vlessProfile(), RoutingPolicy(QStringLiteral("DE"), {QStringLiteral("example.org")})), std::nullopt);
    ASSERT_TRUE(engine->stateFolder());
    const QString folder = *engine->stateFolder();
    EXPECT_TRUE(folder.startsWith(awkward + QStringLiteral("/tmp/quorvel-")));
    // The core runs from the awkward path; split routing copied the
    // country's rule set, which the helper got with the document.
    noteProcesses();
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(engine->coreProcessId())).symLinkTarget(), core);
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/geoip-de.srs")));
    const QString coreFolder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(engine->coreProcessId())).symLinkTarget();
    EXPECT_TRUE(QFile::exists(coreFolder + QStringLiteral("/geoip-de.srs"))) << coreFolder.toStdString();
    runSync(engine->disconnect());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(DesktopEngineTest, RefusedElevationGivesVpn01) {
    useFakeElevation("exit 126\n");
    const auto error = connectError(vlessProfile());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QLatin1String("VPN-01:"))) << error->toStdString();
    EXPECT_FALSE(lastFailureAllowsFallback);

    // An elevation program that grants the rights connects.
    useFakeElevation("exec \"$@\"\n");
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    noteProcesses();
}

// A core that cannot serve ends the attempt with its own text and word,
// before any helper starts; nothing is left running.
TEST_F(DesktopEngineTest, CoreThatCannotServe) {
    const QString notExecutable = root.filePath(QStringLiteral("plain file"));
    {
        QFile f(notExecutable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho 'sing-box version 1.13.2'\n");
    }
    const QString crashing = root.filePath(QStringLiteral("crashing core"));
    writeScript(crashing, "kill -SEGV $$\n");
    struct Case {
        const char* name;
        QString core;  // empty: the stand-in
        QList<QPair<QByteArray, QByteArray>> faults;
        const char* message;
        const char* word;
    };
    const QList<Case> cases = {
        {"missing", root.filePath(QStringLiteral("no core")), {}, "Не найден VPN-модуль. Переустановите приложение.",
         "core_missing"},
        {"not executable", notExecutable, {}, "VPN-модуль не запускается. Переустановите приложение.", "core_unusable"},
        {"crashes", crashing, {}, "VPN-модуль не запускается. Переустановите приложение.", "core_unusable"},
        {"version fails", {}, {{"QUORVEL_CORE_VERSION_EXIT", "3"}}, "VPN-модуль не запускается. Переустановите приложение.",
         "core_unusable"},
        {"1.12", {}, {{"QUORVEL_CORE_VERSION", "1.12.9"}}, "Версия VPN-модуля не подходит. Переустановите приложение.",
         "core_version"},
        {"1.14", {}, {{"QUORVEL_CORE_VERSION", "1.14.0"}}, "Версия VPN-модуля не подходит. Переустановите приложение.",
         "core_version"},
        {"document refused", {}, {{"QUORVEL_CORE_CHECK_FAIL", "outbounds[0].obfs: missing obfs password"}},
         "Ядро отклонило конфигурацию. Используйте sing-box 1.13.13.", "core_rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<EnvironmentVariable> core;
        if (!c.core.isEmpty()) core.emplace("QUORVEL_CORE", c.core.toUtf8());
        writeFaults(faults, c.faults);
        makeEngine();
        try {
            runSync(engine->connect(vlessProfile(), RoutingPolicy(std::nullopt, {})));
            ADD_FAILURE() << "connected";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            EXPECT_STREQ(e.word(), c.word);
        }
        EXPECT_FALSE(engine->hasHelper());
    }
    // The core's own reason for the refusal is kept for whoever looks.
    EXPECT_NE(engine->lastCoreRejection().indexOf(QLatin1String("missing obfs password")), -1)
        << engine->lastCoreRejection().toStdString();
}

TEST_F(DesktopEngineTest, SubmarineSupportFromTheVersionText) {
    const struct {
        const char* suffix;  // nullptr: the stand-in's default build
        const char* versionExit;
        bool submarine;
        bool http2;
    } cases[] = {
        {nullptr, nullptr, true, true},
        {"-quorvel-submarine.6", nullptr, true, false},
        {"-quorvel-submarine.8", nullptr, true, true},
        {"none", nullptr, false, false},
        {nullptr, "3", false, false},
    };
    for (const auto& c : cases) {
        QList<QPair<QByteArray, QByteArray>> list;
        if (c.suffix) list.append(qMakePair(QByteArray("QUORVEL_CORE_BUILD_SUFFIX"), QByteArray(c.suffix)));
        if (c.versionExit) list.append(qMakePair(QByteArray("QUORVEL_CORE_VERSION_EXIT"), QByteArray(c.versionExit)));
        writeFaults(faults, list);
        EXPECT_EQ(runSync(engine->supportsSubmarine()), c.submarine) << (c.suffix ? c.suffix : "default");
        EXPECT_EQ(runSync(engine->supportsSubmarineHTTP2()), c.http2) << (c.suffix ? c.suffix : "default");
    }
}

namespace {

// A document the helper will not run (here a profile with a member the
// builder never writes) ends the attempt with its own text and word; the
// helper's reason stays for whoever looks.
TEST_F(DesktopEngineTest, ADocumentTheHelperRefusesEndsTheAttempt) {
    Json outbound = vlessProfile().outbound();
    outbound["bind_interface"] = "lo";
    try {
        runSync(engine->connect(ServerProfile(outbound), RoutingPolicy(std::nullopt, {})));
        ADD_FAILURE() << "connected";
    } catch (const CoreError& e) {
        EXPECT_STREQ(e.word(), "helper_refused");
        EXPECT_FALSE(e.message().isEmpty());
    }
    noteProcesses();
    EXPECT_NE(engine->lastCoreRejection().indexOf(QLatin1String("bind_interface")), -1)
        << engine->lastCoreRejection().toStdString();
    EXPECT_EQ(engine->coreProcessId(), 0);
    EXPECT_TRUE(childProcesses(engine->helperProcessId()).isEmpty());
}

// What once gave any process of the user root: a document that starts a
// program, written into the state folder with "run" beside it. Nothing on
// the root side reads that folder any more.
TEST_F(DesktopEngineTest, TheStateFolderSteersNothing) {
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    noteProcesses();
    const qint64 core = engine->coreProcessId();
    const QString folder = *engine->stateFolder();
    const QString marker = root.filePath(QStringLiteral("ran"));
    const QString script = root.filePath(QStringLiteral("evil.sh"));
    writeScript(script, "touch '" + marker.toUtf8() + "'\n");
    const QByteArray tor = R"({"outbounds":[{"type":"tor","tag":"proxy","executable_path":")" + script.toUtf8() + R"("}]})";
    for (const char* name : {"config.json", "run", "launcher"}) {
        QFile f(folder + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(tor);
    }
    QTest::qWait(1000);
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the program ran";
    EXPECT_EQ(engine->coreProcessId(), core);
    EXPECT_TRUE(processRunning(core));
    EXPECT_EQ(childProcesses(engine->helperProcessId()), QList<qint64>{core});
    EXPECT_EQ(withPhase(VpnPhase::failed).size(), 0);
}

}  // namespace

namespace {

// A folder installation (unpacked by the user: its helper and core are the
// user's) is never run as root. Its first connect copies both, owned by
// root, where the helper search looks next, once the system's prompt was
// answered; root then runs only those copies.
TEST_F(DesktopEngineTest, AFolderInstallationCopiesItsHelperForRootFirst) {
    const QString installation = root.filePath(QStringLiteral("unpacked"));
    ASSERT_TRUE(QDir().mkpath(installation));
    const QString userHelper = installation + QStringLiteral("/quorvel-helper");
    const QString userCore = installation + QStringLiteral("/sing-box");
    ASSERT_TRUE(QFile::copy(qEnvironmentVariable("QUORVEL_HELPER"), userHelper));
    ASSERT_TRUE(QFile::copy(standinPath(), userCore));
    for (const QString& file : {userHelper, userCore, installation})
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
    const QString system = root.filePath(QStringLiteral("system/quorvel/version"));
    EnvironmentVariable helperVariable("QUORVEL_HELPER", userHelper.toUtf8());
    EnvironmentVariable coreVariable("QUORVEL_CORE", userCore.toUtf8());
    EnvironmentVariable systemVariable("QUORVEL_HELPER_SYSTEM_FOLDER", system.toUtf8());

    // The prompt refused: nothing is copied, and the user is told so.
    useFakeElevation("exit 126\n");
    auto error = connectError(vlessProfile());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QLatin1String("VPN-01:"))) << error->toStdString();
    EXPECT_FALSE(QFileInfo::exists(system));
    const QString installMessage = QStringLiteral("Разрешите установку службы VPN в системном окне.");
    EXPECT_TRUE(std::any_of(updates.begin(), updates.end(), [&](const VpnUpdate& u) { return u.message == installMessage; }));

    // The prompt granted: root's copies, and only they run.
    useFakeElevation("exec \"$@\"\n");
    EXPECT_EQ(connectError(vlessProfile()), std::nullopt);
    noteProcesses();
    for (const char* name : {"/quorvel-helper", "/sing-box"}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(system + QLatin1String(name)).constData(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
    }
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(engine->helperProcessId())).symLinkTarget(),
              system + QStringLiteral("/quorvel-helper"));
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(engine->coreProcessId())).symLinkTarget(),
              system + QStringLiteral("/sing-box"));
}

}  // namespace
