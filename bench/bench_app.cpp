// The desktop program as a whole, started as a separate process with a fresh
// home folder:
//   BM_FirstUsableFrame  time from starting the process (offscreen) to the
//                        first usable frame: the home screen with its
//                        content, once the controller has started (the
//                        program reports it on standard error when
//                        QUORVEL_STARTUP_REPORT is set); first_frame_ms is
//                        its first frame of all, the start-up view
//   BM_IdleMemory/...    resident memory after 10 s idle with the window
//                        shown (with its anonymous part: heaps, the window's
//                        picture; the rest is mapped files, mostly the Qt
//                        libraries), then the CPU the idle program uses over
//                        the next 20 s (per cent of one core), and the
//                        start's first frame, for each way of drawing:
//     offscreen          the offscreen platform (Qt Quick's software renderer)
//     xcb                an X display as the program finds it (under Xvfb:
//                        Mesa's software OpenGL, for which the program picks
//                        the software renderer)
//     xcb_opengl         the same display with OpenGL as the user's choice
//                        (QSG_RHI_BACKEND=opengl)
// The xcb runs need an X display: run the benchmark under `xvfb-run -a -s
// "-screen 0 1280x800x24"`; without one they are skipped.
// QUORVEL_BENCH_PROGRAM measures another build of the program (an older one
// reports no usable frame; its idle figures still come).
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
    qint64 firstFrameMs = -1;   // the start-up view
    qint64 usableFrameMs = -1;  // the home screen with its content
    QByteArray output;
};

// How the program draws.
struct Display {
    const char* platform;        // QT_QPA_PLATFORM
    const char* rhiBackend;      // QSG_RHI_BACKEND, or none
};

QString program() {
    const QString other = qEnvironmentVariable("QUORVEL_BENCH_PROGRAM");
    return other.isEmpty() ? QStringLiteral(QUORVEL_PROGRAM) : other;
}

// Started, with the times of its report lines (-1: not seen within 20 s).
Started startProgram(const Display& display) {
    Started s;
    s.home = std::make_unique<QTemporaryDir>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = s.home->path();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("QT_QPA_PLATFORM", display.platform);
    env.remove("QT_QUICK_BACKEND");
    env.remove("QSG_RHI_BACKEND");
    if (display.rhiBackend) env.insert("QSG_RHI_BACKEND", display.rhiBackend);
    env.insert("QUORVEL_STARTUP_REPORT", "1");
    s.process = std::make_unique<QProcess>();
    s.process->setProcessEnvironment(env);
    s.process->setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    s.process->start(program(), {});
    if (!s.process->waitForStarted(10000)) return s;
    while (clock.elapsed() < 20000) {
        if (s.process->waitForReadyRead(50)) s.output += s.process->readAll();
        if (s.firstFrameMs < 0 && s.output.contains("quorvel: first frame\n")) s.firstFrameMs = clock.elapsed();
        if (s.usableFrameMs < 0 && s.output.contains("quorvel: first usable frame\n")) {
            s.usableFrameMs = clock.elapsed();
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

void BM_FirstUsableFrame(benchmark::State& state) {
    double firstFrames = 0;
    for (auto _ : state) {
        const Started s = startProgram({"offscreen", nullptr});
        if (s.usableFrameMs < 0) {
            state.SkipWithError("the program showed no usable frame");
            return;
        }
        firstFrames += double(s.firstFrameMs);
        state.SetIterationTime(double(s.usableFrameMs) / 1000.0);
    }
    state.counters["first_frame_ms"] = benchmark::Counter(firstFrames, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstUsableFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void idleMemory(benchmark::State& state, Display display) {
    if (QByteArrayView(display.platform) == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    for (auto _ : state) {
        const Started s = startProgram(display);
        // An older build reports only its first frame.
        if (s.usableFrameMs < 0 && s.firstFrameMs < 0) {
            state.SkipWithError("the program showed no frame");
            return;
        }
        const QByteArray renderer = s.output.mid(s.output.indexOf("quorvel: renderer "));
        if (renderer.startsWith("quorvel: renderer ")) state.SetLabel(renderer.left(renderer.indexOf('\n')).mid(9).toStdString());
        // One start's first frame on this display (the start-up view).
        state.counters["first_frame_ms"] = double(s.firstFrameMs);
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
BENCHMARK_CAPTURE(idleMemory, offscreen, Display{"offscreen", nullptr})->Name("BM_IdleMemory/offscreen")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(idleMemory, xcb, Display{"xcb", nullptr})->Name("BM_IdleMemory/xcb")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(idleMemory, xcb_opengl, Display{"xcb", "opengl"})->Name("BM_IdleMemory/xcb_opengl")->Unit(benchmark::kSecond)->Iterations(1);

#endif

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
