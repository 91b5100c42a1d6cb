/*
 * Takes the core from configuration text to exit status. runCore() reads and checks the text, sets
 * up the log and the signal handlers, then queues startCore() for the event loop. startCore()
 * opens the inbounds in their configured order, then the control API, and last arms the timed exit
 * and the artificial traffic. Listeners work on the config inside one RunState through a pointer,
 * so that object must stay in place and outlive them. Failures inside startCore() go through
 * fatalExit(), which logs and stops the loop.
 */
#include "core/core_run.h"

#include "core/config_check.h"
#include "core/control_api.h"
#include "core/core_log.h"
#include "core/faults.h"
#include "core/proxy_inbound.h"
#include "core/router.h"
#include "core/tracker.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::standin {

namespace {

// The signal handler writes to end 1 and the event loop reads from end 0. A handler gets no user
// argument, so the pair has to be global.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where logging and Qt calls are not allowed, while write() is
// async-signal-safe. The signal number travels as one byte, SIGTERM as 15.
void onSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Parent of the notifier and timers made during the run, so destroying it takes them down too.
// config is filled before its address is handed out and is not replaced afterwards.
struct RunState : QObject {
    Json config;
    QString workingDir;
    QElapsedTimer started;
    QString trafficId;
};

// Serves the time before the log is usable, so it writes the log's line shape itself, with the
// seconds fixed at 0000. A warning comes first, as an ERROR line.
void printProblem(const CheckProblem& problem) {
    QByteArray out;
    if (!problem.warning.isEmpty()) out += "ERROR[0000] " + problem.warning.toUtf8() + '\n';
    out += "FATAL[0000] " + problem.message.toUtf8() + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

void installSignals(RunState* state) {
    // Without the pair no handler is installed, and the signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, state);
    QObject::connect(notifier, &QSocketNotifier::activated, state, [] {
        char byte = 0;
        // One byte per activation is enough, as the notifier fires again while more signals wait
        // in the socket.
        if (::read(signalPipe[0], &byte, 1) != 1) return;
        switch (int(byte)) {
        case SIGUSR1:
            coreLog().write(LogLevel::Info, QStringLiteral("counters restarted"));
            tracker().resetCounters();
            break;
        case SIGHUP:
            coreLog().write(LogLevel::Warn, QStringLiteral("reload is not supported by this core, ignored"));
            break;
        default:
            coreLog().write(LogLevel::Info, QStringLiteral("sing-box closed"));
            QCoreApplication::exit(0);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(number, &action, nullptr);
}

// Only asks the event loop to stop and then returns, so the caller must leave by itself, as
// startCore() does with co_return.
void fatalExit(const QString& message, int code = 1) {
    coreLog().fatal(message);
    QCoreApplication::exit(code);
}

// An absent or empty "listen" means all interfaces.
QHostAddress listenAddress(const Json& inbound) {
    const QString text = QString::fromStdString(inbound.value("listen", std::string()));
    return text.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(text);
}

// Feeds the tracker made-up bytes ten times a second while QUORVEL_CORE_TRAFFIC is positive. The
// switch is read on each tick, so a change in the faults file shows within about 100 ms. Setting
// it back to 0 stops the bytes, but nothing here closes the tracked connection.
void startTraffic(RunState* state) {
    auto* timer = new QTimer(state);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, state, [state] {
        const qint64 rate = Faults::integer("QUORVEL_CORE_TRAFFIC", 0);
        if (rate <= 0) return;
        // Opened on the first tick with a positive rate; the kept id makes later ticks add to the
        // same connection.
        if (state->trafficId.isEmpty()) {
            nlohmann::json m;
            m["destinationIP"] = "";
            m["destinationPort"] = "443";
            m["dnsMode"] = "normal";
            m["host"] = "traffic.invalid";
            m["network"] = "tcp";
            m["processPath"] = "";
            m["sourceIP"] = "198.18.0.1";
            m["sourcePort"] = "40000";
            m["type"] = "tun/tun-in";
            state->trafficId = tracker().open({finalOutbound(state->config)}, m, QStringLiteral("final"));
        }
        // With a rate of 10000 each tick adds 100 and 1000, which makes 1000 and 10000 per second.
        // The floor of 1 keeps small rates moving: a rate of 5 still adds 1 and 1 per tick.
        tracker().add(state->trafficId, std::max<qint64>(1, rate / 100), std::max<qint64>(1, rate / 10));
    });
    timer->start();
}

// Takes a QPointer because the start delay suspends the coroutine, and the RunState may be gone
// when it resumes. That co_await is the only suspension, so the one check after it also covers the
// config reference used from there on.
QCoro::Task<> startCore(QPointer<RunState> state) {
    if (const auto failure = Faults::value("QUORVEL_CORE_START_FAIL")) {
        fatalExit(QStringLiteral("start service: ") + *failure);
        co_return;
    }
    if (const qint64 delay = Faults::integer("QUORVEL_CORE_START_DELAY_MS", 0); delay > 0)
        co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
    if (!state) co_return;
    const Json& config = state->config;

    if (config.contains("inbounds")) {
        for (size_t i = 0; i < config["inbounds"].size(); ++i) {
            const Json& inbound = config["inbounds"][i];
            InboundSetup setup;
            setup.type = QString::fromStdString(inbound.value("type", std::string()));
            setup.tag = QString::fromStdString(inbound.value("tag", std::string()));
            // The position counts skipped inbounds too, so an untagged third entry is tagged "2".
            if (setup.tag.isEmpty()) setup.tag = QString::number(i);
            if (setup.type == QLatin1String("tun")) {
                coreLog().write(LogLevel::Info, QStringLiteral("%1: no TUN device is created by this core").arg(setup.label()));
                continue;
            }
            if (setup.type != QLatin1String("http") && setup.type != QLatin1String("mixed")) {
                coreLog().write(LogLevel::Warn, QStringLiteral("%1: inbound type is not served by this core").arg(setup.label()));
                continue;
            }
            if (inbound.contains("users"))
                for (const auto& user : inbound["users"])
                    setup.users.append({QString::fromStdString(user.value("username", std::string())),
                                       QString::fromStdString(user.value("password", std::string()))});
            auto* listener = new ProxyInbound(setup, &state->config, state);
            const QString error = listener->listen(listenAddress(inbound), quint16(inbound.value("listen_port", 0)));
            if (!error.isEmpty()) {
                fatalExit(QStringLiteral("start service: start %1: %2").arg(setup.label(), error));
                co_return;
            }
            coreLog().write(LogLevel::Info, QStringLiteral("%1: tcp server started at %2").arg(setup.label()).arg(listener->port()));
        }
    }

    const QString controller = QString::fromStdString(
        config.value("experimental", Json::object()).value("clash_api", Json::object()).value("external_controller", std::string()));
    // With the switch "off" the controller stays configured but is not opened, and the start still
    // succeeds.
    if (!controller.isEmpty() && Faults::text("QUORVEL_CORE_API") != QLatin1String("off")) {
        auto* api = new ControlApi(&state->config, state);
        const QString error = api->listen(controller);
        if (!error.isEmpty()) {
            fatalExit(QStringLiteral("start service: start clash-server: ") + error);
            co_return;
        }
        coreLog().write(LogLevel::Info, QStringLiteral("clash-api: restful api listening at %1").arg(controller));
    }

    // The time runs from the entry into runCore(), so it includes the artificial start delay.
    coreLog().write(LogLevel::Info, QStringLiteral("sing-box started (%1s)").arg(double(state->started.elapsed()) / 1000.0, 0, 'f', 2));
    if (const auto lines = Faults::value("QUORVEL_CORE_LOG_LINES"))
        for (const QString& line : lines->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) coreLog().writeRaw(line);

    // A negative value, like the default, means no timed exit; 0 exits as soon as the loop gets to
    // it, and 1.5 becomes 1500 ms. The delay is read once here, but the log line and exit code
    // only when the timer fires.
    if (const double after = Faults::number("QUORVEL_CORE_EXIT_AFTER", -1); after >= 0) {
        QTimer::singleShot(int(after * 1000), state, [] {
            if (const auto line = Faults::value("QUORVEL_CORE_EXIT_LOG")) coreLog().fatal(*line);
            QCoreApplication::exit(int(Faults::integer("QUORVEL_CORE_EXIT_CODE", 1)));
        });
    }
    startTraffic(state);
}

}  // namespace

int runCore(const QString& configPath, const QString& workingDir) {
    // The run state (listeners, relays, the control API) lives until the
    // event loop ends, and goes before the process does: the exit status is
    // the one asked for, also where leaks are reported at exit.
    const auto owner = std::make_unique<RunState>();
    RunState* state = owner.get();
    state->started.start();
    state->workingDir = workingDir;

    QFile file(configPath);
    QByteArray text;
    if (configPath == QLatin1String("stdin")) {
        if (!file.open(stdin, QIODevice::ReadOnly)) return 1;
        text = file.readAll();
    } else if (!file.open(QIODevice::ReadOnly)) {
        printProblem({QStringLiteral("read config at %1: open %1: no such file or directory").arg(configPath), {}});
        return 1;
    } else {
        text = file.readAll();
    }
    const auto checked = checkConfigText(text, checkSettingsFromEnvironment(configPath, workingDir));
    if (const auto* problem = std::get_if<CheckProblem>(&checked)) {
        printProblem(*problem);
        return 1;
    }
    state->config = std::get<Json>(checked);
    if (const QString error = coreLog().configure(state->config.value("log", Json::object()), workingDir); !error.isEmpty()) {
        printProblem({QStringLiteral("create service: ") + error, {}});
        return 1;
    }
    // Installed before startCore() runs, so a SIGTERM during the start delay already ends the run
    // with status 0.
    installSignals(state);
    // Deferred into the loop because QCoreApplication::exit() has no effect before exec(), and a
    // failed start would leave the process running. Dropping the returned task does not cancel the
    // coroutine; QCoro lets it run on.
    QTimer::singleShot(0, state, [state] { startCore(QPointer<RunState>(state)); });
    return QCoreApplication::exec();
}

}  // namespace quorvel::standin
