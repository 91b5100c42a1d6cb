#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QProcess;
class QTemporaryDir;
class QTimer;

namespace quorvel {

// One server of a latency check: the key its result is filed under and the
// outbound of the profile that is measured.
struct LatencyTarget {
    QString key;
    Json outbound;
};

// How many delay tests run at once.
inline constexpr int kLatencyParallel = 8;

// Measures many servers' delays through a core of its own: the core the
// engine runs (same search, same version gate) but started as the user, with
// no inbounds and no TUN (latencyConfig), in a fresh temporary folder. Each
// server's delay is the core's URL test through that server to the probe
// target (settings().probeUrl), at most kLatencyParallel at a time, each
// within timing().latencyProbe, the whole check within timing().latencyCheck.
// The tunnel and its core are never touched.
//
// One check at a time: run() while one runs starts over. The core is killed
// and its folder removed when the check ends, is cancelled, runs out of time,
// fails, and when this object goes.
class LatencyCheck : public QObject {
    Q_OBJECT
public:
    explicit LatencyCheck(QObject* parent = nullptr);
    ~LatencyCheck() override;

    // Completes when the check has ended (or was cancelled or started over);
    // never throws: a failure is kept in error().
    QCoro::Task<void> run(QList<LatencyTarget> targets);
    // Stops a running check; the results so far stay.
    void cancel();
    // Stops a running check and forgets every result and the error.
    void clear();

    bool running() const { return running_; }
    // Key to the delay in milliseconds; none: the server did not answer in
    // time (or the test through it failed). Servers not measured (yet) are
    // not listed.
    const QHash<QString, std::optional<qint64>>& results() const { return results_; }
    // Why the last check could not run, in the user's words (a source text).
    const std::optional<QString>& error() const { return error_; }
    // Tests: the running core's process id (0: none) and folder.
    qint64 coreProcessId() const;
    QString coreFolder() const;

    // Texts of the failures.
    // The check's core did not start, did not answer or ended early.
    static QString failedMessage();  // "Не удалось проверить задержку."

signals:
    // Results, running state or error changed.
    void changed();
    // The pause between two looks at a starting core is over, or the check
    // was stopped (private: the start waits on it).
    void pollEnded();

private:
    bool current(int check) const { return !closed_ && generation_ == check && running_; }
    QCoro::Task<void> start(int check, QList<LatencyTarget> targets);
    // One of the kLatencyParallel workers: tests servers one after another
    // until none is left.
    QCoro::Task<void> probeNext(int check, QList<LatencyTarget> targets, int worker);
    // GET on the check's control API through the worker's manager: the
    // status (0 without an answer) and the body.
    QCoro::Task<std::pair<int, QByteArray>> api(QString path, std::chrono::milliseconds limit, int worker = 0);
    // Ends the running check: replies aborted, core killed, folder removed.
    void stop();
    void fail(int check, const QString& message);
    void finish(int check);

    // A network manager opens at most six connections to one host and
    // queues the rest, so the eight workers share out over two of them.
    std::vector<QNetworkAccessManager*> networks_;
    QTimer* limit_;
    // The pause between two looks at a starting core. Stopping the check
    // ends it at once, so that no start stays suspended on a timer after
    // the check (or the whole application) has gone.
    QTimer* poll_;
    QPointer<QProcess> core_;
    std::unique_ptr<QTemporaryDir> folder_;
    int port_ = 0;
    QString secret_;
    qsizetype next_ = 0;
    int generation_ = 0;
    bool running_ = false;
    bool closed_ = false;
    QHash<QString, std::optional<qint64>> results_;
    std::optional<QString> error_;
};

}  // namespace quorvel
