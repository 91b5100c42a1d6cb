// Large subscriptions in the running application: the application in this
// process offscreen (root screen, controllers, vault over a storage that
// notes every write), with N servers from the subscription generator
// (share_links.h), for N = 1,000, 10,000 and 50,000. Each N runs in a child
// process of its own so its memory is its own; N = 0 gives the base line.
// Steps, each with wall time, CPU time, the longest stall of the event loop
// (a 4 ms timer notes every gap over 16 ms) and resident memory after it:
//   import    the body read by the application's subscription reader (in
//             pieces of at most the body limit) and the stored document
//             written to protected storage (size and time of the write)
//   restore   the application started with that document: initialised, the
//             Servers page shown with its rows and a frame drawn
//   select    a server half-way down chosen on the Servers page (saved)
//   connect   connected and disconnected state reports, each with a frame
//   sample    ten traffic samples while connected
//   language  the language switched while the list is on screen
//   scroll    the Servers page scrolled from top to bottom in 200 steps,
//             each with a frame
// The store is laid out as on Windows: values in parts of at most 8 KiB
// (PartedStorage) over a store that counts its operations; "jobs" is the
// number of entries the step wrote and removed there, each one a job of the
// platform's store.
// Run: build/bench/bench_scale [N...]; QUORVEL_BENCH_KEYRING=1 writes to the
// platform's protected storage instead of memory (inside a D-Bus session
// with an unlocked keyring).

#include "app/controller/app_controller.h"
#include "event_loop.h"
#include "app/main/app_main.h"
#include "app/profiles/profile_builder.h"
#include "app/vault/parted_storage.h"
#include "app/vault/protected_storage.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "runtime/engine/desktop_engine.h"

#include "process_stats.h"
#include "share_links.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <malloc.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorvel;

namespace {

double cpuNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMiB() { return bench::residentBytes(getpid()) / (1024.0 * 1024.0); }

// What the program holds of the C heap (in use, small and large blocks):
// the part of the resident memory that is its own data.
double heapMiB() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

using bench::spin;

bool spinUntil(const std::function<bool()>& condition, int limitMs = 60000) { return bench::spinUntil(condition, limitMs, 1); }

// Notes the longest gap between two turns of the event loop.
class StallWatch : public QObject {
public:
    StallWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(4);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const qint64 gap = now - last_ - 4'000'000;
            if (gap > longest_) longest_ = gap;
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void reset() {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
    }
    double longestMs() const { return double(longest_) / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Protected storage that notes the size and the time of every write.
class RecordingStorage : public ProtectedStorage {
public:
    explicit RecordingStorage(ProtectedStorage* inner) : inner_(inner) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await inner_->read(key); }
    QCoro::Task<void> write(QString key, QString value) override {
        QElapsedTimer clock;
        clock.start();
        co_await inner_->write(key, value);
        lastMs = double(clock.nsecsElapsed()) / 1e6;
        lastValue_ = std::move(value);
        ++writes;
    }
    QCoro::Task<void> remove(QString key) override { co_await inner_->remove(key); }
    // The size of the last value written, worked out after the step's
    // figures are taken (counting UTF-8 bytes of megabytes is no work of the
    // application's).
    qint64 takeLastBytes() {
        const qint64 size = lastValue_.toUtf8().size();
        lastValue_ = QString();
        return size;
    }
    double lastMs = 0;
    int writes = 0;

private:
    ProtectedStorage* inner_;
    QString lastValue_;
};

// The platform's store beneath the parts: counts the entries written and
// removed.
class CountingStorage : public ProtectedStorage {
public:
    explicit CountingStorage(ProtectedStorage* inner) : inner_(inner) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await inner_->read(key); }
    QCoro::Task<void> write(QString key, QString value) override {
        ++jobs;
        co_await inner_->write(key, value);
    }
    QCoro::Task<void> remove(QString key) override {
        ++jobs;
        co_await inner_->remove(key);
    }
    qint64 jobs = 0;

private:
    ProtectedStorage* inner_;
};

struct Step {
    QString name;
    double wallMs = 0;
    double cpuMs = 0;
    double stallMs = 0;
    double rssMiB = 0;
    double heapMiB = 0;
    qint64 writeBytes = -1;
    double writeMs = 0;
    qint64 jobs = 0;
};

class Run {
public:
    // `storedFile`: with `restart`, the document the application stored in
    // the run before (this run starts from it instead of importing);
    // otherwise where to leave the document this run stores at its end.
    Run(int count, QString storedFile, bool restart) : count_(count), storedFile_(std::move(storedFile)), restart_(restart) {}

    // Measures one step: `action` starts it, `done` tells when it has ended.
    Step measure(const QString& name, const std::function<void()>& action, const std::function<bool()>& done) {
        Step step;
        step.name = name;
        const int writesBefore = storage_ ? storage_->writes : 0;
        const qint64 jobsBefore = counting_ ? counting_->jobs : 0;
        watch_.reset();
        const double cpu = cpuNow();
        QElapsedTimer clock;
        clock.start();
        action();
        if (!spinUntil(done)) failure_ = name + QStringLiteral(" did not end");
        step.wallMs = double(clock.nsecsElapsed()) / 1e6;
        step.cpuMs = (cpuNow() - cpu) * 1000;
        step.stallMs = watch_.longestMs();
        step.rssMiB = residentMiB();
        step.heapMiB = heapMiB();
        if (storage_ && storage_->writes > writesBefore) {
            step.writeBytes = storage_->takeLastBytes();
            step.writeMs = storage_->lastMs;
        }
        if (counting_) step.jobs = counting_->jobs - jobsBefore;
        steps_.append(step);
        return step;
    }

    // A frame drawn after whatever was just changed.
    bool frame() {
        if (!window_) return true;
        bool swapped = false;
        const auto connection = QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [&] { swapped = true; });
        window_->update();
        const bool ok = spinUntil([&] { return swapped; }, 10000);
        QObject::disconnect(connection);
        return ok;
    }

    bool run() {
        const QString home = root_.path();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            const QString folder = home + QLatin1Char('/') + QString::fromLatin1(name).toLower();
            QDir().mkpath(folder);
            qputenv(name, folder.toUtf8());
        }
        // Nothing leaves the machine: no service, no country lookup.
        qunsetenv("QUORVEL_TEST_SETTINGS");
        settings().serviceBaseUrl = QStringLiteral("https://127.0.0.1:9");
        settings().countryUrl = QStringLiteral("https://127.0.0.1:9/country");
        settings().traceUrl = QStringLiteral("https://127.0.0.1:9/cdn-cgi/trace");
        settings().probeUrl = QStringLiteral("https://127.0.0.1:9/generate_204");
        settings().gatewayAddresses = {QStringLiteral("127.0.0.1")};
        settings().gatewayPort = 9;

        if (qEnvironmentVariableIntValue("QUORVEL_BENCH_KEYRING") == 1) inner_ = std::make_unique<KeychainStorage>();
        else inner_ = std::make_unique<MemoryStorage>();
        counting_ = std::make_unique<CountingStorage>(inner_.get());
        parted_ = std::make_unique<PartedStorage>(counting_.get(), 8 * 1024);
        storage_ = std::make_unique<RecordingStorage>(parted_.get());
        setPlatformStorageForTesting(storage_.get());
        baseMiB_ = residentMiB();

        if (restart_) {
            // A restart: the document the application itself stored, with
            // the check of the list it had read.
            QFile file(storedFile_);
            if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("no stored document from the run before"));
            bool written = false;
            startDetached([](ProtectedStorage* storage, QString value, bool* done) -> QCoro::Task<void> {
                co_await storage->write(QStringLiteral("quorvel_profile_v1"), std::move(value));
                *done = true;
            }(parted_.get(), QString::fromUtf8(file.readAll()), &written));
            spinUntil([&] { return written; });
            parsed_ = count_;
        } else {
            importList();
        }
        // Restore: the application started with the stored list, the list shown.
        engine_ = std::make_unique<QQmlApplicationEngine>();
        QObject::connect(engine_.get(), &QQmlApplicationEngine::objectCreated, engine_.get(), [this](QObject* object, const QUrl&) {
            if (auto* created = qobject_cast<QQuickWindow*>(object); created && !window_) window_ = created;
        });
        bool listed = false;
        measure(
            restart_ ? QStringLiteral("restart") : QStringLiteral("restore"),
            [&] {
                app_ = startApplication(*engine_);
                if (!app_ || !window_) return;
                window_->resize(1280, 800);
                window_->show();
            },
            [&] {
                if (!app_ || !window_) return true;
                if (!app_->controller->initialized()) return false;
                if (!listed) {
                    screen_ = window_->findChild<QObject*>(QStringLiteral("homeScreen"));
                    if (screen_) QMetaObject::invokeMethod(screen_, "showPage", Q_ARG(QVariant, 2));
                    listed = true;
                    return false;
                }
                return frame();
            });
        if (!app_ || !window_ || !screen_) return fail(QStringLiteral("the root screen did not load"));
        AppController* controller = app_->controller.get();
        QObject* view = screen_->property("view").value<QObject*>();
        if (controller->servers().size() != parsed_) return fail(QStringLiteral("restored %1 servers").arg(controller->servers().size()));
        if (view->property("serverCount").toInt() != controller->serverGroups().size())
            return fail(QStringLiteral("the Servers page lists %1 rows").arg(view->property("serverCount").toInt()));

        // Select a server half-way down.
        if (count_ > 0) {
            const int row = int(controller->serverGroups().size() / 2);
            const QString key = controller->serverGroups()[row].key();
            const int writesBefore = storage_->writes;
            measure(
                QStringLiteral("select"), [&] { QMetaObject::invokeMethod(view, "selectServer", Q_ARG(int, row)); },
                [&] { return controller->selectedServer() == key && storage_->writes > writesBefore && frame(); });
            QMetaObject::invokeMethod(screen_, "showPage", Q_ARG(QVariant, 2));
            frame();
        }

        // Connection state reports and traffic samples, the list on screen.
        auto report = [&](VpnPhase phase, qint64 rate) {
            VpnUpdate update = VpnUpdate::withPhase(phase);
            update.download = rate;
            update.upload = rate / 10;
            update.downloadTotal = rate * 60;
            update.uploadTotal = rate * 6;
            emit app_->engine->updated(update);
        };
        measure(
            QStringLiteral("connect"),
            [&] {
                report(VpnPhase::connecting, 0);
                frame();
                report(VpnPhase::connected, 0);
            },
            [&] { return controller->update().phase == VpnPhase::connected && frame(); });
        double worstSampleMs = 0;
        measure(
            QStringLiteral("sample"),
            [&] {
                for (int i = 1; i <= 10; ++i) {
                    QElapsedTimer clock;
                    clock.start();
                    report(VpnPhase::connected, 100000 * i);
                    frame();
                    worstSampleMs = std::max(worstSampleMs, double(clock.nsecsElapsed()) / 1e6);
                }
            },
            [] { return true; });
        measure(QStringLiteral("disconnect"), [&] { report(VpnPhase::disconnected, 0); },
                [&] { return controller->update().phase == VpnPhase::disconnected && frame(); });

        measure(
            QStringLiteral("language"), [&] { QMetaObject::invokeMethod(view, "setLanguage", Q_ARG(QString, QStringLiteral("ru"))); },
            [&] { return controller->language() == QLatin1String("ru") && frame(); });

        // Scrolling from top to bottom.
        auto* scroll = window_->findChild<QQuickItem*>(QStringLiteral("pageScroll"));
        if (!scroll) return fail(QStringLiteral("no page scroll"));
        double worstStepMs = 0;
        int rowsAlive = 0;
        measure(
            QStringLiteral("scroll"),
            [&] {
                const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
                for (int i = 0; i <= 200; ++i) {
                    QElapsedTimer clock;
                    clock.start();
                    scroll->setProperty("contentY", std::max(0.0, bottom * i / 200));
                    frame();
                    worstStepMs = std::max(worstStepMs, double(clock.nsecsElapsed()) / 1e6);
                }
                auto* list = scroll->findChild<QQuickItem*>(QStringLiteral("serverList"));
                if (list) rowsAlive = int(list->property("contentItem").value<QQuickItem*>()->childItems().size());
            },
            [] { return true; });

        result_ = QJsonObject{{QStringLiteral("servers"), count_},
                              {QStringLiteral("base_MiB"), baseMiB_},
                              {QStringLiteral("worst_sample_ms"), worstSampleMs},
                              {QStringLiteral("worst_scroll_step_ms"), worstStepMs},
                              {QStringLiteral("row_items"), rowsAlive}};
        return failure_.isEmpty();
    }

    void print() const {
        std::printf("N = %d servers%s (start %.1f MiB resident)%s%s\n", count_, restart_ ? ", restarted" : "", baseMiB_,
                    failure_.isEmpty() ? "" : ": FAILED ",
                    qPrintable(failure_));
        std::printf("  %-10s %10s %10s %10s %10s %10s %12s %10s %8s\n", "step", "wall ms", "CPU ms", "stall ms", "RSS MiB", "heap MiB",
                    "written B", "write ms", "jobs");
        for (const Step& s : steps_)
            std::printf("  %-10s %10.1f %10.1f %10.1f %10.1f %10.1f %12lld %10.1f %8lld\n", qPrintable(s.name), s.wallMs, s.cpuMs,
                        s.stallMs, s.rssMiB, s.heapMiB, s.writeBytes, s.writeMs, s.jobs);
        std::printf("  worst single sample %.1f ms, worst scroll step %.1f ms, row items alive after scrolling %d\n",
                    result_.value(QStringLiteral("worst_sample_ms")).toDouble(),
                    result_.value(QStringLiteral("worst_scroll_step_ms")).toDouble(),
                    result_.value(QStringLiteral("row_items")).toInt());
        std::fflush(stdout);
    }

    void finish() {
        app_.reset();
        engine_.reset();
        setPlatformStorageForTesting(nullptr);
    }

    // The document the application stored last, for the restart run.
    void keepStored() {
        if (restart_ || storedFile_.isEmpty()) return;
        std::optional<QString> stored;
        bool read = false;
        startDetached([](ProtectedStorage* storage, std::optional<QString>* out, bool* done) -> QCoro::Task<void> {
            *out = co_await storage->read(QStringLiteral("quorvel_profile_v1"));
            *done = true;
        }(parted_.get(), &stored, &read));
        spinUntil([&] { return read; });
        QFile file(storedFile_);
        if (stored && file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(stored->toUtf8());
    }

private:
    // Import: read, build the stored document, write it.
    void importList() {
        // Links of the schemes the application connects with (the generator
        // also makes some it skips).
        QList<int> kinds;
        for (int kind = 0; kind < 20; ++kind) {
            try {
                if (!parseSubscription(bench::shareLink(kind), false, false, std::nullopt).isEmpty()) kinds.append(kind);
            } catch (const std::exception&) {
            }
        }
        QString body;
        for (int i = 0, made = 0; made < count_; ++i) {
            if (!kinds.contains(i % 20)) continue;
            body += bench::shareLink(i);
            body += u'\n';
            ++made;
        }
        measure(
            QStringLiteral("import"),
            [&] {
                QList<ServerProfile> servers;
                // The reader takes at most the body limit at a time.
                qsizetype start = 0;
                while (start < body.size()) {
                    qsizetype end = std::min(body.size(), start + kSubscriptionLimit / 2);
                    if (end < body.size()) end = body.lastIndexOf(u'\n', end) + 1;
                    servers += parseSubscription(body.mid(start, end - start), false, false, std::nullopt);
                    start = end;
                }
                parsed_ = servers.size();
                // The document as the application writes it after an import
                // of a new build: the records' texts.
                std::string text = R"({"language":"en","routingMode":"full","servers":[)";
                for (const ServerProfile& server : servers) {
                    if (text.back() != '[') text += ',';
                    text += server.storageText();
                }
                text += "]}";
                startDetached(storage_->write(QStringLiteral("quorvel_profile_v1"), toQ(text)));
            },
            [&] { return storage_->writes > 0; });
        if (count_ > 0 && parsed_ != count_) failure_ = QStringLiteral("the reader kept %1 of %2").arg(parsed_).arg(count_);
    }

    bool fail(const QString& text) {
        failure_ = text;
        return false;
    }

    int count_;
    QString storedFile_;
    bool restart_ = false;
    QTemporaryDir root_;
    std::unique_ptr<ProtectedStorage> inner_;
    std::unique_ptr<CountingStorage> counting_;
    std::unique_ptr<PartedStorage> parted_;
    std::unique_ptr<RecordingStorage> storage_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    std::unique_ptr<Application> app_;
    QQuickWindow* window_ = nullptr;
    QObject* screen_ = nullptr;
    StallWatch watch_;
    QList<Step> steps_;
    QJsonObject result_;
    double baseMiB_ = 0;
    qsizetype parsed_ = 0;
    QString failure_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // One N: this process measures it.
    if (argc == 5 && QByteArray(argv[1]) == "--servers") {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Quorvel"));
        QApplication::setOrganizationName(QStringLiteral("Quorvel"));
        QApplication::setQuitOnLastWindowClosed(false);
        Run run(QByteArray(argv[2]).toInt(), QString::fromLocal8Bit(argv[4]), QByteArray(argv[3]) == "restart");
        const bool ok = run.run();
        run.keepStored();
        run.print();
        run.finish();
        return ok ? 0 : 1;
    }
    // Otherwise one child process per N.
    QCoreApplication application(argc, argv);
    QList<int> counts;
    for (int i = 1; i < argc; ++i) counts.append(QByteArray(argv[i]).toInt());
    if (counts.isEmpty()) counts = {0, 1000, 10000, 50000};
    int failures = 0;
    QTemporaryDir folder;
    const QString stored = folder.filePath(QStringLiteral("stored.json"));
    for (int count : counts) {
        // The first run imports; the second starts from what the first one
        // stored, as the application does after a restart.
        for (const char* mode : {"import", "restart"}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--servers"), QString::number(count), QString::fromLatin1(mode), stored});
            if (!child.waitForFinished(-1) || child.exitCode() != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
