/*
 * Runs the core program for short tasks and writes the files it reads. runToEnd is a coroutine
 * that waits without blocking the event loop, and requireCoreVersion builds on it to turn a bad
 * run or a wrong version into a CoreError.
 */
#include "runtime/engine/core_process.h"

#include "common/timing.h"
#include "runtime/engine/core_support.h"

#include <QCoroProcess>
#include <QProcess>
#include <QSaveFile>
#include <QStringDecoder>

namespace quorvel {

// The parameters are taken by value because the coroutine outlives the call expression, and
// references to temporaries would dangle after the first suspension.
QCoro::Task<std::optional<ProcessOutcome>> runToEnd(QString program, QStringList arguments,
                                                     std::chrono::milliseconds limit, bool mergeErrors) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A program that reads its input gets end of file at once instead of waiting for it until the
    // limit.
    process.setStandardInputFile(QProcess::nullDevice());
    if (mergeErrors) process.setProcessChannelMode(QProcess::MergedChannels);
    else process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    const bool started = co_await qCoro(process).waitForStarted(limit);
    if (!started) co_return std::nullopt;
    // The start and the run each get the full limit.
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    if (!finished) {
        process.kill();
        // Blocks for up to a second so that the killed process has normally ended before the
        // QProcess object is destroyed.
        process.waitForFinished(1000);
        co_return std::nullopt;
    }
    ProcessOutcome outcome;
    outcome.exitCode = process.exitCode();
    outcome.normalExit = process.exitStatus() == QProcess::NormalExit;
    outcome.standardOutput = process.readAllStandardOutput();
    co_return outcome;
}

QCoro::Task<void> requireCoreVersion(QString core) {
    const QStringList arguments{QStringLiteral("version")};
    const auto outcome = co_await runToEnd(core, arguments, timing().coreVersion);
    // After a crash the exit code has no meaning, so normalExit is checked as well.
    if (!outcome || !outcome->normalExit || outcome->exitCode != 0) throw coreUnusableError();
    if (!supportedCoreVersion(decodeLossy(outcome->standardOutput))) throw coreVersionError();
}

bool writeCoreFile(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString decodeLossy(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

}  // namespace quorvel
