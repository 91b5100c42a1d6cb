// The installation routes: the lock, waiting for the application, the
// archive replacement with its backup, the Windows installer with its
// restore, the Linux package through the elevated helper, starting the new
// version and waiting for its receipt.

#include "updater/updater.h"

#include "common/crypto.h"
#include "common/timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <string>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace quorvel::updater {

namespace {

// A failure travels up as an UpdateFailure with a code. Callers may swallow or replace it on the
// way, and the code that reaches run is what result.json holds. Codes are compared by value there,
// so renaming rollback_failed also means changing that comparison.
[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }
[[noreturn]] void fail(const QString& code) { throw UpdateFailure(code); }

// The session's last path element makes the sibling names below unique to one update. This relies
// on loadPlan having cleaned the path, because QFileInfo::fileName gives an empty name for a path
// with a trailing slash.
QString sessionName(const Plan& plan) { return QFileInfo(plan.Session).fileName(); }
QString receiptPath(const Plan& plan) { return plan.Session + QStringLiteral("/receipt.json"); }
QString failedPath(const Plan& plan) { return plan.Target + QStringLiteral(".failed-") + sessionName(plan); }

// Clamped at zero because a negative count cast to unsigned long would become an enormous sleep.
void sleepFor(std::chrono::milliseconds duration) { QThread::msleep(static_cast<unsigned long>(std::max<qint64>(0, duration.count()))); }

// Launches the installation again without a release to wait for; used after
// a failed step left the installation as it was, or after a restore.
void launchQuietly(const Plan& plan) {
    try {
        launch(plan);
    } catch (const UpdateFailure&) {
    }
}

// Puts `backup` back in place of the installation: the installation moves to
// its ".failed-" name, the backup takes its place, the failed copy goes.
void swapBack(const Plan& plan, const QString& backup) {
    const QString failed = failedPath(plan);
    if (pathPresent(failed)) removeTree(failed);
    renamePath(plan.Target, failed);
    try {
        renamePath(backup, plan.Target);
    } catch (...) {
        // When the backup cannot take its place, the installation moves back so that the target
        // path is not left empty. An error in this second rename is dropped, and the caller sees
        // the first one.
        try {
            renamePath(failed, plan.Target);
        } catch (...) {
        }
        throw;
    }
    try {
        removeTree(failed);
    } catch (...) {
    }
}

// After the new version failed: restore with `restore`, start what is then
// installed, and end with the outcome word.
template <typename Restore>
[[noreturn]] void rollBack(const Plan& plan, Restore&& restore) {
    // A failed restore ends here with rollback_failed and starts nothing, since it is then
    // uncertain what lies at the target. After a good restore the old version is started, and the
    // code is install_rolled_back even if that start fails.
    try {
        restore();
    } catch (const UpdateFailure&) {
        fail("rollback_failed");
    }
    launchQuietly(plan);
    fail("install_rolled_back");
}

// Starts the new version and waits for its receipt.
bool startAndCheck(const Plan& plan, const Release& release) {
    qint64 pid = 0;
    try {
        pid = launch(plan);
    } catch (const UpdateFailure&) {
        return false;
    }
    return healthy(pid, plan, release);
}

void runArchiveRoute(const LoadedPlan& loaded) {
    const Plan& plan = loaded.plan;
    try {
        installTree(plan, loaded.asset, loaded.release);
    } catch (const UpdateFailure&) {
        // Nothing was replaced unless both renames went wrong; then there is
        // no installation left to start and the user needs the recovery path.
        if (!QFileInfo(plan.Target).isDir()) fail("rollback_failed");
        launchQuietly(plan);
        throw;
    }
    // On success the backup made by installTree stays beside the installation. A later installTree
    // removes it once its build is not above the one then being replaced.
    if (startAndCheck(plan, loaded.release)) return;
    rollBack(plan, [&] { restoreTree(plan, loaded.release); });
}

void runWindowsRoute(const LoadedPlan& loaded, const Options& options) {
    const Plan& plan = loaded.plan;
    const Release& release = loaded.release;
    const QString previous = plan.Session + QStringLiteral("/previous");
    const QString installer = plan.Session + QStringLiteral("/verified-installer.exe");

    // 5, 6. Back-up and the checked copy; on failure the installation is
    // untouched and started again.
    try {
        copyTree(plan.Target, previous);
        verifiedCopy(plan.Package, installer, loaded.asset);
    } catch (const UpdateFailure&) {
        launchQuietly(plan);
        throw;
    }

    // 7, 8.
    const auto restore = [&] { restoreWin(plan, options); };
    try {
        if (options.runInstaller) options.runInstaller(installer, plan.Target);
        else runNSIS(installer, plan.Target);
    } catch (const UpdateFailure&) {
        // An installer that failed may have written part of its files, so this path restores the
        // backup instead of just restarting as the copy step above does. rollBack does not return.
        rollBack(plan, restore);
    }

    // 9. The installed build must be the release.
    bool isRelease = false;
    try {
        const BuildInfo installed = readBuild(plan.Target);
        isRelease = installed.build == release.Build && installed.version == release.Version;
    } catch (const UpdateFailure&) {
    }
    if (!isRelease) rollBack(plan, restore);

    // 10, 11.
    if (startAndCheck(plan, release)) {
        try {
            removeTree(previous);
        } catch (const UpdateFailure&) {
        }
        return;
    }
    rollBack(plan, restore);
}

}  // namespace

// --- Lock ---

InstallLock::InstallLock(const QString& path) : path_(path) {
    const auto create = [&](QFile& file) {
        // NewOnly makes open fail when the file exists, so checking and creating are one step and
        // not two.
        return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    };
    QFile file(path);
    if (!create(file)) {
        if (!pathPresent(path)) fail(QStringLiteral("create %1: %2").arg(path, file.errorString()));
        qint64 owner = 0;
        try {
            const auto existing = regular(path);
            // An unreadable lock leaves owner at 0, and toLongLong also gives 0 for text that is
            // no number. Only a positive id of a living process blocks the update.
            owner = readAtMost(*existing, 64).trimmed().toLongLong();
        } catch (const UpdateFailure&) {
        }
        if (owner > 0 && pidAlive(owner)) fail("update_in_progress");
        // A lock left by an updater that no longer runs is taken over.
        QFile::remove(path);
        if (!create(file)) fail(QStringLiteral("create %1: %2").arg(path, file.errorString()));
    }
    file.write(QByteArray::number(QCoreApplication::applicationPid()));
    file.close();
}

// C++ runs no destructor when the constructor throws, so an updater refused with
// update_in_progress leaves the other one's lock file alone.
InstallLock::~InstallLock() { QFile::remove(path_); }

// --- Waiting, starting, health ---

void waitForParent(qint64 pid) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() <= timing().updaterParentExit.count()) {
        if (!pidAlive(pid)) {
            sleepFor(timing().updaterParentGrace);
            return;
        }
        sleepFor(timing().updaterParentPoll);
    }
    fail("parent_did_not_exit");
}

qint64 launch(const Plan& plan) {
    const QString receipt = receiptPath(plan);
    // healthy accepts a matching receipt at this path without asking who wrote it, so one from an
    // earlier start must be gone before the new process runs.
    QFile::remove(receipt);
    QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const QString& entry) { return entry.startsWith(QLatin1String("QUORVEL_UPDATE_RECEIPT=")); }),
                      environment.end());
    environment << QStringLiteral("QUORVEL_UPDATE_RECEIPT=") + QDir::toNativeSeparators(receipt);
    const QString program = plan.Target + QLatin1Char('/') + desktopProgramName();
    return startDetached(program, {}, plan.Target, environment);
}

bool healthy(qint64 pid, const Plan& plan, const Release& release) {
    const QString receipt = receiptPath(plan);
    // A receipt counts only when both build and version match the release. A missing or unreadable
    // file is simply not valid yet, and the next poll looks again.
    const auto valid = [&] {
        try {
            const auto file = regular(receipt);
            const auto info = decodeBuild(readAtMost(*file, kBuildReadLimit));
            return info && info->build == release.Build && info->version == release.Version;
        } catch (const UpdateFailure&) {
            return false;
        }
    };
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (valid()) return true;
        // The process may write its receipt and exit between the two checks, so the file is read
        // once more before its end counts as a failure.
        if (!pidAlive(pid)) return valid();
        if (timer.elapsed() > timing().updaterHealthWait.count()) break;
        sleepFor(timing().updaterHealthPoll);
    }
    // Ended before returning false, because a rollback follows that replaces the files this
    // process runs from.
    killProcess(pid);
    return false;
}

// --- Archive packages ---

QString backupPath(const Plan& plan) {
    // The name must keep matching the pattern in installTree that begins with
    // .Quorvel-previous-install-, which is how later updates find old backups. restoreTree
    // rebuilds the same name from the plan, so a separate run can find the backup too.
    QString path = QFileInfo(plan.Target).path() + QStringLiteral("/.Quorvel-previous-") + sessionName(plan);
#ifdef Q_OS_MACOS
    path += QStringLiteral(".app");
#endif
    return path;
}

// Copying, checking, unpacking and merging happen in a staging folder while plan.Target is only
// read. The two renames at the end are what changes it, so a failure before them leaves the old
// version ready to start.
void installTree(const Plan& plan, const Asset& asset, const Release& release) {
    const QString parent = QFileInfo(plan.Target).path();
    const QString ownBackup = backupPath(plan);

    // 1. Older backups of builds not above the one being replaced go.
    const QStringList older = QDir(parent).entryList({QStringLiteral(".Quorvel-previous-install-*")},
                                                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : older) {
        const QString path = parent + QLatin1Char('/') + name;
        if (path == ownBackup) continue;
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isDir()) continue;
        try {
            // When plan.OldBuild is 110, a backup of build 100 or 110 is deleted and one of build
            // 115 stays. Links, plain files and folders without a readable build are left alone.
            if (readBuild(path).build > plan.OldBuild) continue;
        } catch (const UpdateFailure&) {
            continue;
        }
        removeTree(path);
    }

    // 2. The staging folder, removed at the end in every case.
    QString staging;
    // mkdir fails on a name already taken, so up to 16 random names are tried. The folder lies in
    // the target's parent, not in a system temp folder that may be on another volume, because the
    // merged tree is later renamed into place.
    for (int attempt = 0; attempt < 16 && staging.isEmpty(); ++attempt) {
        const QString candidate = parent + QStringLiteral("/.quorvel-stage-") + randomHexId().left(16);
        if (QDir().mkdir(candidate, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) staging = candidate;
    }
    if (staging.isEmpty()) fail(QStringLiteral("mkdir %1/.quorvel-stage-*: cannot create").arg(parent));
    struct Cleanup {
        QString path;
        ~Cleanup() {
            try {
                removeTree(path);
            } catch (...) {
            }
        }
    } cleanup{staging};

    // 3, 4. The checked copy, unpacked.
    const QString copy = staging + QLatin1Char('/') + asset.Name;
    verifiedCopy(plan.Package, copy, asset);
    const QString unpack = staging + QStringLiteral("/unpack");
    if (!QDir().mkdir(unpack, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        fail(QStringLiteral("mkdir %1: cannot create").arg(unpack));
    extract(copy, unpack, plan.Format);

    // 5. The package is the release it claims to be.
    try {
        const BuildInfo unpacked = readBuild(unpack);
        if (unpacked.build != release.Build || unpacked.version != release.Version) fail("package_version_mismatch");
    } catch (const UpdateFailure&) {
        fail("package_version_mismatch");
    }

    // 6. The new tree: the old installation with the package over it.
    const QString merged = staging + QStringLiteral("/merged");
    copyTree(plan.Target, merged);
    // The order matters: the package is copied second so that its files win, while files that only
    // the old installation has are kept.
    copyTree(unpack, merged);

    // 7, 8.
    if (pathPresent(ownBackup)) fail("backup_exists");
    renamePath(plan.Target, ownBackup);
    try {
        renamePath(merged, plan.Target);
    } catch (...) {
        try {
            renamePath(ownBackup, plan.Target);
        } catch (...) {
        }
        throw;
    }
}

void restoreTree(const Plan& plan, const Release& release) {
    const QString backup = backupPath(plan);
    try {
        // Both ends are checked before anything moves: the backup must hold OldBuild and the
        // target the release's build. If something else was installed since, the restore stops
        // with installation_changed instead of discarding it.
        if (readBuild(backup).build != plan.OldBuild) fail("invalid_backup");
    } catch (const UpdateFailure&) {
        fail("invalid_backup");
    }
    try {
        if (readBuild(plan.Target).build != release.Build) fail("installation_changed");
    } catch (const UpdateFailure&) {
        fail("installation_changed");
    }
    swapBack(plan, backup);
}

// --- Windows installer package ---

void restoreWin(const Plan& plan, const Options& options) {
    const QString previous = plan.Session + QStringLiteral("/previous");
    BuildInfo restored;
    try {
        restored = readBuild(previous);
    } catch (const UpdateFailure&) {
        fail("invalid_backup");
    }
    // Unlike in restoreTree, the target's build is not checked, because an installer that stopped
    // half way may have left no readable one. The backup's build must still match.
    if (restored.build != plan.OldBuild) fail("invalid_backup");
    swapBack(plan, previous);
    if (options.setDisplayVersion) options.setDisplayVersion(restored.version);
    else setDisplayVersion(restored.version);
}

// --- Linux package ---

void runDeb(const Plan& plan, const Release& release, const Asset& asset, const Options& options) {
    Q_UNUSED(asset);
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The two halves talk over pipes. The helper loads the plan for itself, prints
    // QUORVEL_INSTALLED once the package is in, then waits for healthy or rollback on its input.
    helper.start(options.debHelper, QStringList(options.debHelperArguments)
                                        << QStringLiteral("--plan") << QFileInfo(plan.path).absoluteFilePath());
    bool installed = false;
    bool wasHealthy = false;
    if (helper.waitForStarted(30000)) {
        QElapsedTimer timer;
        timer.start();
        QByteArray line;
        bool overlong = false;
        const qint64 lineLimit = 64 * 1024;
        for (;;) {
            // Buffered bytes are used up before the process state is looked at, so a marker
            // printed just before the helper exited is still read.
            if (helper.bytesAvailable() == 0) {
                if (helper.state() == QProcess::NotRunning) break;
                if (timer.elapsed() > timing().updaterInstallerLimit.count()) {
                    helper.kill();
                    helper.waitForFinished(5000);
                    break;
                }
                helper.waitForReadyRead(100);
                continue;
            }
            char c = 0;
            if (!helper.getChar(&c)) continue;
            if (c != '\n') {
                // Bytes past 65,536 in one line are dropped and the line is marked overlong.
                // Output without a newline therefore cannot grow the buffer further, and a cut
                // line cannot pass as the marker.
                if (line.size() < lineLimit) line.append(c);
                else overlong = true;
                continue;
            }
            if (line.endsWith('\r')) line.chop(1);
            const bool marker = !overlong && line == "QUORVEL_INSTALLED";
            line.clear();
            overlong = false;
            if (!marker || installed) continue;
            installed = true;
            wasHealthy = startAndCheck(plan, release);
            helper.write(wasHealthy ? "healthy\n" : "rollback\n");
            helper.waitForBytesWritten(5000);
            helper.closeWriteChannel();
        }
        helper.waitForFinished(5000);
    }
    if (wasHealthy && helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0) return;

    // The old version is in place again when its build description says so.
    bool oldInPlace = false;
    try {
        oldInPlace = readBuild(plan.Target).build == plan.OldBuild;
    } catch (const UpdateFailure&) {
    }
    if (!oldInPlace) fail("rollback_failed");
    launchQuietly(plan);
    // Without the marker no installation was announced and the old build is still there, so the
    // code is install_failed. After the marker, finding the old build means that it was put back.
    fail(installed ? "install_rolled_back" : "install_failed");
}

void debRoot(const LoadedPlan& loaded, const Options& options) {
#ifdef Q_OS_WIN
    Q_UNUSED(loaded);
    Q_UNUSED(options);
    fail("root_required");
#else
    const Plan& plan = loaded.plan;
    if (options.debRootNeedsRoot && ::geteuid() != 0) fail("root_required");
    if (plan.Format != QLatin1String("DEB")) fail("invalid_plan");

    // The package is copied and checked into a folder only this process can
    // write, so the file handed to the package manager cannot change.
    QByteArray work = QFile::encodeName(QDir::tempPath() + QStringLiteral("/quorvel-deb-XXXXXX"));
    // mkdtemp replaces the six X characters in work itself and creates the folder with access for
    // its owner alone, so the path has to be read from work after this call.
    if (!::mkdtemp(work.data())) fail(QStringLiteral("mkdtemp: cannot create a work folder"));
    struct Cleanup {
        QString path;
        ~Cleanup() {
            try {
                removeTree(path);
            } catch (...) {
            }
        }
    } cleanup{QFile::decodeName(work)};
    const QString package = cleanup.path + QLatin1Char('/') + loaded.asset.Name;
    verifiedCopy(plan.Package, package, loaded.asset);

    // The installed files are kept next to the installation until the new
    // version has proved that it runs.
    const QString backup = QFileInfo(plan.Target).path() + QStringLiteral("/.quorvel-deb-previous-") + sessionName(plan);
    if (pathPresent(backup)) removeTree(backup);
    copyTree(plan.Target, backup);

    QProcess dpkg;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    // This replaces the inherited environment, so dpkg and the package scripts it runs do not see
    // variables from the user's session.
    dpkg.setProcessEnvironment(environment);
    dpkg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dpkg.setStandardOutputFile(QProcess::nullDevice());
    dpkg.start(options.dpkg, {QStringLiteral("-i"), package});
    const bool finished = dpkg.waitForStarted(30000) && dpkg.waitForFinished(int(timing().updaterInstallerLimit.count()));
    // A dpkg that did not start, timed out, crashed or returned an error is treated alike. One
    // still running is killed first, so that it is not writing while swapBack moves the folder.
    if (!finished || dpkg.exitStatus() != QProcess::NormalExit || dpkg.exitCode() != 0) {
        if (dpkg.state() != QProcess::NotRunning) {
            dpkg.kill();
            dpkg.waitForFinished(5000);
        }
        swapBack(plan, backup);
        fail("install_failed");
    }

    const auto announce = options.announce ? options.announce : [](const QString& line) {
        std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
        std::fflush(stdout);
    };
    const auto readAnswer = options.readAnswer ? options.readAnswer : [] {
        std::string line;
        // End of input gives a null string, which is not equal to healthy. If the user half ends
        // without answering, its pipe closes and the old files return.
        if (!std::getline(std::cin, line)) return QString();
        return QString::fromUtf8(line).trimmed();
    };
    announce(QStringLiteral("QUORVEL_INSTALLED"));
    if (readAnswer() == QLatin1String("healthy")) {
        try {
            removeTree(backup);
        } catch (const UpdateFailure&) {
        }
        return;
    }
    // Anything but "healthy" (also a closed input) puts the old files back.
    swapBack(plan, backup);
    fail("install_rolled_back");
#endif
}

// --- The standard installation and the modes ---

void standardInstall(const LoadedPlan& loaded, const Options& options) {
    const Plan& plan = loaded.plan;
    // 1. One update at a time per updates folder.
    InstallLock lock(QFileInfo(plan.Session).path() + QStringLiteral("/install.lock"));
    // 2, 3.
    putJSON(plan.Session + QStringLiteral("/ready.json"), Json{{"ready", true}});
    // ready.json is written once the lock is held and before this wait, so an updater refused by
    // the lock does not announce itself as ready. Nothing in the installation is changed until the
    // parent has gone.
    waitForParent(plan.Parent);

    if (plan.Format == QLatin1String("DEB")) runDeb(plan, loaded.release, loaded.asset, options);
    else if (plan.Format == QLatin1String("EXE")) runWindowsRoute(loaded, options);
    else runArchiveRoute(loaded);
}

// The installed build is the one the plan replaces, and the release is newer.
void requireNewerRelease(const LoadedPlan& loaded) {
    BuildInfo installed;
    try {
        installed = readBuild(loaded.plan.Target);
    } catch (const UpdateFailure&) {
        fail("downgrade_rejected");
    }
    // With build 110 installed and OldBuild 110, release build 111 passes only if its version is
    // higher too: 2.4.1 over 2.4.0 does, 2.4.0 over 2.4.0 does not.
    if (installed.build != loaded.plan.OldBuild || installed.build >= loaded.release.Build ||
        versionCompare(loaded.release.Version, installed.version) < 1)
        fail("downgrade_rejected");
}

void execute(const Invocation& invocation, const Options& options) {
    const LoadedPlan loaded = loadPlan(invocation.planPath, options);
    if (invocation.verifyOnly) return;
    // Restoring comes before the newer-release check because the installed build is then the
    // release itself and not OldBuild, so that check would refuse it.
    if (invocation.restore) {
        restoreTree(loaded.plan, loaded.release);
        return;
    }
    // Every installing mode checks for itself, the root half of the package
    // route included: it must not trust the user half to have checked.
    requireNewerRelease(loaded);
    if (invocation.debRoot) {
        debRoot(loaded, options);
        return;
    }
    if (invocation.apply) {
        // This mode does not wait for the application as standardInstall does: a parent still
        // alive is an error at once. It also takes no lock and does not start the new version.
        if (pidAlive(loaded.plan.Parent)) fail("parent_still_running");
        installTree(loaded.plan, loaded.asset, loaded.release);
        return;
    }
    standardInstall(loaded, options);
}

int run(const QStringList& arguments, const Options& options) {
    bool help = false;
    const auto invocation = parseArguments(arguments, &help);
    if (!invocation) {
        std::fputs(usageText().toUtf8().constData(), stderr);
        return help ? 0 : 2;
    }
    std::optional<QString> error;
    try {
        execute(*invocation, options);
    } catch (const UpdateFailure& failure) {
        error = failure.code();
    } catch (const std::exception& failure) {
        error = QString::fromLocal8Bit(failure.what());
    }

    if (!invocation->anyMode()) {
        // The outcome goes to the session folder named by the plan.
        QFile file(invocation->planPath);
        if (file.open(QIODevice::ReadOnly)) {
            const auto doc = tryParseJson(file.readAll(), 64);
            const auto session = doc && doc->is_object() && doc->contains("session") ? jsonText((*doc)["session"]) : QString();
            const QString folder = QDir::cleanPath(session);
            // The plan is read again here because loadPlan may have failed and returned nothing.
            // It may thus be one that did not pass its checks, so the folder name must have the
            // session form before anything is written there.
            if (!session.isEmpty() && isSessionName(QFileInfo(folder).fileName())) {
                const Json result = error ? Json{{"state", "failed"}, {"code", toStd(*error)}} : Json{{"state", "installed"}, {"code", ""}};
                try {
                    putJSON(folder + QStringLiteral("/result.json"), result);
                } catch (const UpdateFailure&) {
                }
                if (error && *error == QLatin1String("rollback_failed")) {
                    if (options.recovery) options.recovery(folder);
                    else showRecovery(folder);
                }
            }
        }
    }
    if (error) {
        std::fputs("Quorvel update failed\n", stderr);
        return 1;
    }
    return 0;
}

}  // namespace quorvel::updater
