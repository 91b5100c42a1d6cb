// The desktop program as a whole, started as a separate process offscreen
// with a fresh home folder:
//   BM_FirstFrame   time from starting the process to the first frame of the
//                   home screen (the program reports it on standard error
//                   when QUORVEL_STARTUP_REPORT is set)
//   BM_IdleMemory   resident memory after 10 s idle (with its anonymous part:
//                   heaps, the window's picture; the rest is mapped files,
//                   mostly the Qt libraries), then the CPU the idle program
//                   uses over the next 20 s (per cent of one core)
// Run it inside a D-Bus session with an unlocked keyring (see the README),
// so protected storage answers as on a desktop.

#include "process_stats.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

namespace {

#ifdef QUORVEL_PROGRAM

void stop(QProcess* process) {
    if (!process) return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(2000);
    }
}

// A started program; it is stopped when this goes.
struct Started {
    Started() = default;
    Started(Started&&) = default;
    ~Started() { stop(process.get()); }

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QProcess> process;
    qint64 firstFrameMs = -1;
};

Started startProgram() {
    Started s;
    s.home = std::make_unique<QTemporaryDir>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = s.home->path();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUORVEL_STARTUP_REPORT", "1");
    s.process = std::make_unique<QProcess>();
    s.process->setProcessEnvironment(env);
    s.process->setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    s.process->start(QStringLiteral(QUORVEL_PROGRAM), {});
    if (!s.process->waitForStarted(10000)) return s;
    QByteArray seen;
    while (clock.elapsed() < 20000) {
        if (s.process->waitForReadyRead(50)) seen += s.process->readAll();
        if (seen.contains("quorvel: first frame")) {
            s.firstFrameMs = clock.elapsed();
            break;
        }
        if (s.process->state() != QProcess::Running) break;
    }
    return s;
}

using quorvel::bench::cpuSeconds;
using quorvel::bench::residentBytes;

// The anonymous part of the resident memory in bytes (-1 when the process is
// gone).
double residentAnonymousBytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').first().toDouble() * 1024;
    }
    return -1;
}

void BM_FirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        const Started s = startProgram();
        if (s.firstFrameMs < 0) {
            state.SkipWithError("the program showed no first frame");
            return;
        }
        state.SetIterationTime(double(s.firstFrameMs) / 1000.0);
    }
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleMemory(benchmark::State& state) {
    for (auto _ : state) {
        const Started s = startProgram();
        if (s.firstFrameMs < 0) {
            state.SkipWithError("the program showed no first frame");
            return;
        }
        const qint64 pid = s.process->processId();
        QThread::sleep(10);
        state.counters["rss_MiB"] = residentBytes(pid) / 1048576.0;
        state.counters["rss_anon_MiB"] = residentAnonymousBytes(pid) / 1048576.0;
        // Once settled, the CPU the idle program uses over 20 s.
        const double cpuBefore = cpuSeconds(pid);
        QThread::sleep(20);
        const double cpuAfter = cpuSeconds(pid);
        state.counters["idle_cpu_percent"] = (cpuAfter - cpuBefore) / 20.0 * 100.0;
    }
}
BENCHMARK(BM_IdleMemory)->Unit(benchmark::kSecond)->Iterations(1);

#endif

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
