#pragma once

// The file side of updates: the updates folder in the per-user support
// folder, the downloaded package (".part" file named by its digest), the
// highest build ever accepted, the installation session handed to the
// updater program, and the receipt a freshly installed version writes.

#include "common/json.h"
#include "update/manifest/release_manifest.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace quorvel {

class UpdaterProcess;

// "quorvel-updater.exe" on Windows, "quorvel-updater" elsewhere.
QString updaterProgramName();
// The application's per-user support folder: %LOCALAPPDATA%\Quorvel on
// Windows, ~/Library/Application Support/Quorvel on macOS, and
// $XDG_DATA_HOME/quorvel (~/.local/share/quorvel) elsewhere. Empty when the
// environment names no home.
QString supportFolderPath();
// "updates" inside the support folder (not created).
QString updatesFolderPath();

class UpdateBackend {
public:
    virtual ~UpdateBackend() = default;

    // Creates the updates folder with its parents, resolves links, finds the
    // installation folder and the updater beside the program, decides
    // `supported` and reads the highest build. Throws on a folder that cannot
    // be prepared.
    virtual void initialize() = 0;

    virtual QString root() const = 0;
    virtual QString target() const = 0;
    virtual QString helper() const = 0;
    virtual bool supported() const = 0;
    virtual qint64 highestBuild() const = 0;

    // The "os" and "format" of the package this installation takes.
    virtual QString packageOs() const = 0;
    virtual QString packageFormat() const = 0;

    // The "result.json" object of the last installation session, or none.
    virtual std::optional<Json> lastResult() = 0;
    // Once the last outcome is read: every finished session (it has its
    // "result.json") keeps only that file, and sessions that never started
    // or were given up are removed; the session still in progress stays
    // whole. A session whose outcome leaves the installation possibly
    // broken ("rollback_failed", or an error that is not one of the
    // updater's words) keeps its back-up and installer until an update
    // finished after it succeeds.
    virtual void pruneSessions() = 0;
    // Removes the ".part" files of every package other than the offered one
    // (none: all of them), unless an installation is in progress.
    virtual void removeOtherPackages(const std::optional<UpdateAsset>& offered) = 0;
    // Remembers the larger of the stored highest build and this one
    // ("state.json", replaced whole).
    virtual void saveHighest(qint64 build) = 0;

    // Size of the asset's ".part" file when it is a regular file, else 0.
    virtual qint64 partialSize(const UpdateAsset& asset) = 0;
    // True when the ".part" file has the asset's size and SHA-256. The file
    // (up to 512 MiB) is read and hashed on a pool thread, so the event loop
    // goes on meanwhile.
    virtual QCoro::Task<bool> verifyDownload(UpdateAsset asset) = 0;
    // Replaces (first) or extends the ".part" file; "storage_failed" when the
    // path is not a regular file or cannot be written.
    virtual void writeChunk(const UpdateAsset& asset, const QByteArray& bytes, bool first) = 0;
    virtual void discard(const UpdateAsset& asset) = 0;

    // Creates an installation session, writes its plan, starts the updater
    // copy and waits until it accepts the plan ("install_failed" otherwise).
    virtual QCoro::Task<void> prepare(UpdateRelease release, UpdateAsset asset,
                                      std::optional<Json> rollbackEnvelope = std::nullopt,
                                      std::optional<UpdateAsset> rollbackAsset = std::nullopt) = 0;
    // Undoes a prepared session whose hand-off did not happen: ends the
    // updater copy it started (so nothing installs when the application
    // exits later) if that process still runs, waits for it to end without
    // holding up the event loop, and removes the session. Nothing without
    // one.
    virtual QCoro::Task<void> abandon() = 0;
};

// The backend on the local file system.
class NativeUpdates : public UpdateBackend {
public:
    // Empty values mean the real ones: the support folder above, and the
    // running program file.
    explicit NativeUpdates(QString supportFolder = {}, QString programFile = {}, qint64 currentBuild = -1);

    void initialize() override;
    QString root() const override { return root_; }
    QString target() const override { return target_; }
    QString helper() const override { return helper_; }
    bool supported() const override { return supported_; }
    qint64 highestBuild() const override { return highestBuild_; }
    QString packageOs() const override;
    QString packageFormat() const override;

    std::optional<Json> lastResult() override;
    void pruneSessions() override;
    void removeOtherPackages(const std::optional<UpdateAsset>& offered) override;
    void saveHighest(qint64 build) override;
    qint64 partialSize(const UpdateAsset& asset) override;
    QCoro::Task<bool> verifyDownload(UpdateAsset asset) override;
    void writeChunk(const UpdateAsset& asset, const QByteArray& bytes, bool first) override;
    void discard(const UpdateAsset& asset) override;
    QCoro::Task<void> prepare(UpdateRelease release, UpdateAsset asset, std::optional<Json> rollbackEnvelope = std::nullopt,
                              std::optional<UpdateAsset> rollbackAsset = std::nullopt) override;
    QCoro::Task<void> abandon() override;

    // The ".part" path of an asset.
    QString partPath(const UpdateAsset& asset) const;

private:
    QString supportFolder_;
    QString programFile_;
    qint64 currentBuild_;
    QString root_;
    QString target_;
    QString helper_;
    bool supported_ = false;
    qint64 highestBuild_ = 0;
    // The session named by "active.json" when it has no result yet.
    QString sessionInProgress() const;
    // The session prepared last and the updater started for it.
    QString preparedSession_;
    std::shared_ptr<UpdaterProcess> preparedUpdater_;
};

// The backend of this installation, with every field unset until initialize.
std::unique_ptr<UpdateBackend> createUpdateBackend();

// When QUORVEL_UPDATE_RECEIPT names "receipt.json" in an installation session
// folder of the updates folder and no receipt is there yet, writes the
// receipt that tells the updater this version runs. Anything else is ignored.
// Returns whether a receipt was written.
bool acknowledgeUpdateStartup(const QString& version, qint64 build, const QString& updatesFolder = updatesFolderPath());
bool acknowledgeUpdateStartup();

}  // namespace quorvel
