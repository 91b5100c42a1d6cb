/*
 * Gives tests their shared footing: waiting on a live event loop, finding the project folders and
 * the real core, searching files for leaked secrets, and shortening the program's timings. Paths
 * and the no-skip switch are read from the environment on each call, with the paths compiled into
 * the build as fallback. The core functions build on each other: requiredRealCore() takes the path
 * from realCore() and, where skips are forbidden, reports the text of realCoreMissing() as a
 * failure.
 */
#include "support/testsupport.h"
#include "support/secret_files.h"

#include "common/timing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

namespace quorvel::test {

// The condition is checked before the clock, so it runs at least once even with a limit of zero,
// and once more after the last round of events. A slow condition or event handler can push the
// return past the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending; without this pause the loop
        // would keep a processor core busy.
        QThread::msleep(1);
    }
    return true;
}

// A variable that is set wins over the compiled-in path, even when it is empty.
QString sourceDir() { return qEnvironmentVariable("QUORVEL_SOURCE_DIR", QStringLiteral(QUORVEL_TEST_SOURCE_DIR)); }
QString binaryDir() { return qEnvironmentVariable("QUORVEL_BINARY_DIR", QStringLiteral(QUORVEL_TEST_BINARY_DIR)); }

QString realCore() {
    const QString path = qEnvironmentVariable("QUORVEL_REAL_CORE", QStringLiteral(QUORVEL_REAL_CORE));
    return QFileInfo(path).isExecutable() ? path : QString();
}

QString realCoreMissing() {
    const QString path = qEnvironmentVariable("QUORVEL_REAL_CORE", QStringLiteral(QUORVEL_REAL_CORE));
    return QStringLiteral("the real proxy core is not at %1 (scripts/build-core.sh builds it; it needs Go)").arg(path);
}

bool skipsForbidden() { return qEnvironmentVariable("QUORVEL_NO_SKIPS") == QLatin1String("1"); }

QString requiredRealCore() {
    const QString core = realCore();
    // ADD_FAILURE() marks the test as failed but does not leave it, so the caller still gets the
    // empty path and must stop by itself.
    if (core.isEmpty() && skipsForbidden()) ADD_FAILURE() << "this test must run here (QUORVEL_NO_SKIPS): " << realCoreMissing().toStdString();
    return core;
}

// Entries of `leftOut` must match the full path as the iterator builds it, starting with `folder`
// as passed. A file with two of the secrets gives two entries.
QStringList filesHolding(const QString& folder, const QMap<QString, QString>& secrets, const QStringList& leftOut) {
    QStringList holding;
    // Without Hidden, files whose names start with a dot would go unsearched.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (leftOut.contains(path)) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        for (auto secret = secrets.begin(); secret != secrets.end(); ++secret)
            if (bytes.contains(secret.value().toUtf8())) holding << path + QStringLiteral(": ") + secret.key();
    }
    return holding;
}

// Writes through the reference from timing(), so a test that needs another value sets it after
// this call.
void useFastTiming() {
    using namespace std::chrono_literals;
    Timing& t = timing();
    t.subscriptionRefresh = 3600s;  // never fires inside a test
    t.firstFrameWait = 100ms;
    t.subscriptionHead = 2s;
    t.subscriptionGap = 2s;
    t.leaseHeartbeat = 200ms;
    t.activatePoll = 1500ms;
    t.releaseDeadline = 2s;
    t.leasePoll = 50ms;
    t.heartbeatRetry = 100ms;
    t.accessRetry = 20ms;
    t.sampling = 100ms;
    t.coreReady = 5s;
    t.probeRequest = 2s;
    t.coreVersion = 5s;
    t.coreCheck = 10s;
    t.coreReadyPoll = 50ms;
    t.coreApi = 1s;
    t.coreStopWait = 3s;
    t.helperEndWait = 3s;
    t.healthProbe = 400ms;
    t.trafficWindow = 400ms;
    t.recoveryWindow = 2s;
    t.recoveryBackoff = 50ms;
    t.recoveryBackoffMax = 200ms;
    t.networkSettle = 50ms;
    t.latencyCoreReady = 5s;
    t.latencyProbe = 1s;
    t.latencyCheck = 20s;
    t.serviceHead = 3s;
    t.serviceSilence = 2s;
    t.accountChannelReady = 8s;  // a real core process starts; keep room for a loaded machine
    t.accountChannelProbe = 20ms;
    t.accountChannelWatch = 50ms;
    t.accountChannelStopWait = 3s;
    t.countryExchange = 1s;
    t.countryConnect = 1s;
    t.countryReuse = 60s;
    t.dnsProbe = 300ms;
    t.dnsServersQuery = 1s;
    t.nativeIpv6Check = 300ms;
    t.accountClock = 100ms;
    t.paymentRefresh = 200ms;
    t.accountImportPoll = 20ms;
    t.accountImportWait = 1s;
    t.mobileRefresh = 200ms;
    t.updateCheck = 3600s;
    t.updateHead = 3s;
    t.updateManifestSilence = 2s;
    t.updateDownloadSilence = 2s;
    t.updateRetryUnit = 20ms;
    t.updateReadyWait = 5s;
    t.updateReadyPoll = 20ms;
    t.updaterParentExit = 3s;
    t.updaterParentPoll = 20ms;
    t.updaterParentGrace = 20ms;
    t.updaterHealthWait = 3s;
    t.updaterHealthPoll = 20ms;
    t.updaterInstallerLimit = 10s;
    t.desktopStatus = 100ms;
    t.popupHover = 20ms;
    t.quitFallback = 300ms;
    t.quitLinger = 300ms;
    t.keychainWatchdog = 5s;
    t.screenRefresh = 50ms;
}

}  // namespace quorvel::test
