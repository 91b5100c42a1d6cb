/*
 * Finds, downloads and installs newer releases through coroutines that share one set of state
 * fields. check() fills release_ and asset_ from a verified manifest, download() brings that
 * package to disk, and install() needs both plus downloaded_. The flags checking_, downloading_
 * and installing_ keep these operations from overlapping, and check() does nothing before
 * initialize() has finished. Inner steps throw UpdateFailure codes, which the outer operations
 * turn into failure_. Cancelling raises downloadGeneration_; a download run compares its own
 * number after it resumes and withdraws when the two differ.
 */
#include "update/client/update_controller.h"

#include "account/client/service_client.h"
#include "common/settings.h"
#include "common/tasks.h"
#include "common/timing.h"
#include "common/version.h"

#include <QCoroTimer>

namespace quorvel {
namespace {

[[noreturn]] void fail(const char* code) { throw UpdateFailure(QString::fromLatin1(code)); }

// Outcomes of an installation stay visible through silent checks.
bool isInstallOutcome(const QString& code) {
    return code == QLatin1String("install_failed") || code == QLatin1String("install_rolled_back") ||
           code == QLatin1String("rollback_failed");
}

// Failures after which another attempt cannot help.
bool endsTransfer(const QString& code) {
    return code == QLatin1String("hash_mismatch") || code == QLatin1String("invalid_download") ||
           code == QLatin1String("storage_failed");
}

}  // namespace

// The network part sits inside the try, where errors without a code of their own become
// "unreachable". An oversized body is "invalid_manifest", the same code releaseFromResponse()
// gives for one.
QCoro::Task<UpdateRelease> fetchRelease(AccountProxyClient* client, bool checkExpiry) {
    if (!client) fail("unreachable");
    int status = 0;
    QByteArray body;
    try {
        ServiceRequest request;
        request.url = QUrl(settings().serviceBaseUrl + QString::fromLatin1(kStableManifestPath), QUrl::StrictMode);
        request.method = "GET";
        request.headLimit = timing().updateHead;
        request.silenceLimit = timing().updateManifestSilence;
        request.bodyLimit = kManifestBodyLimit;
        ServiceResponse response = co_await client->send(std::move(request));
        status = response.status();
        if (status != 200) {
            try {
                co_await response.discard();
            } catch (const std::exception&) {
                // The answer is a failure either way.
            }
            fail("unreachable");
        }
        body = co_await response.readAll();
    } catch (const UpdateFailure&) {
        // Lets the code raised by fail() inside this try block pass through unchanged.
        throw;
    } catch (const ServiceBodyTooLargeError&) {
        fail("invalid_manifest");
    } catch (const std::exception&) {
        fail("unreachable");
    }
    // Runs outside the try block, so signature, manifest and expiry codes reach the caller as they
    // were thrown.
    co_return releaseFromResponse(status, body, checkExpiry);
}

// An empty version or a negative build selects the built-in value; a build of 0 is kept as given.
// The timer runs from here on, but its checks return at once until initialize() has set
// initialized_.
UpdateController::UpdateController(std::unique_ptr<UpdateBackend> backend, AccountProxyClient* client, QuitAction quit,
                                   QObject* parent, QString currentVersion, qint64 currentBuild)
    : QObject(parent),
      backend_(std::move(backend)),
      client_(client),
      quit_(std::move(quit)),
      currentVersion_(currentVersion.isEmpty() ? QString::fromLatin1(kVersion) : std::move(currentVersion)),
      currentBuild_(currentBuild < 0 ? kBuildNumber : currentBuild),
      downloads_(this) {
    checkTimer_.setInterval(timing().updateCheck);
    connect(&checkTimer_, &QTimer::timeout, this, [this] { startDetached(check(true)); });
    checkTimer_.start();
}

UpdateController::~UpdateController() {
    // A running download stops at its next step.
    ++downloadGeneration_;
    if (abortSignal_) abortSignal_->abort();
}

QVariantMap UpdateController::releaseNotes() const {
    QVariantMap notes;
    if (!release_) return notes;
    for (auto it = release_->notes.cbegin(); it != release_->notes.cend(); ++it) notes.insert(it.key(), it.value());
    return notes;
}

QVariant UpdateController::releaseValue() const {
    if (!release_) return {};
    return QVariantMap{{QStringLiteral("version"), release_->version.text()},
                       {QStringLiteral("build"), double(release_->build)},
                       {QStringLiteral("notes"), releaseNotes()}};
}

QVariant UpdateController::assetValue() const {
    if (!asset_) return {};
    // The manifest parser caps sizeBytes at 536,870,912, far below 2^53, so the conversion to
    // double is exact.
    return QVariantMap{{QStringLiteral("name"), asset_->name},
                       {QStringLiteral("os"), asset_->os},
                       {QStringLiteral("format"), asset_->format},
                       {QStringLiteral("sha256"), asset_->sha256},
                       {QStringLiteral("sizeBytes"), double(asset_->sizeBytes)}};
}

// ---- start-up ----

QCoro::Task<void> UpdateController::initialize() {
    try {
        backend_->initialize();
        const auto result = backend_->lastResult();
        if (result && result->value("state", Json()) == Json("failed")) {
            // An unknown or absent code falls back to "install_failed". The three possible values
            // are the ones isInstallOutcome() accepts, so the silent check started below cannot
            // clear the message before the user sees it.
            const QString code = jsonText(result->value("code", Json()));
            failure_ = code == QLatin1String("install_rolled_back") || code == QLatin1String("rollback_failed")
                           ? code
                           : QStringLiteral("install_failed");
        }
        backend_->pruneSessions();
    } catch (const std::exception&) {
        failure_ = QStringLiteral("storage_failed");
    }
    // Set even when the backend threw, because check() refuses to run without it. A
    // "storage_failed" from above is cleared again by a silent check that succeeds.
    initialized_ = true;
    emit changed();
    if (backend_->supported()) startDetached(check(true));
    co_return;
}

// ---- checking ----

QCoro::Task<void> UpdateController::check(bool silent) {
    // The flags are tested and checking_ is set before the first co_await, so a second call
    // arriving while this one is suspended returns here. Refusing during a download or
    // installation also keeps release_ and asset_ from changing under it.
    if (!initialized_ || !backend_->supported() || checking_ || downloading_ || installing_) co_return;
    checking_ = true;
    if (!silent) failure_.reset();
    emit changed();

    std::optional<QString> failed;
    try {
        co_await checkSteps();
    } catch (const UpdateFailure& failure) {
        failed = failure.code();
    } catch (const std::exception&) {
        failed = QStringLiteral("unreachable");
    }
    // A silent check reports no failure of its own: if it fails, failure_ stays as it was. If it
    // succeeds, it clears an older code unless that code is the outcome of an installation. A
    // requested check has already cleared failure_ at its start.
    if (!failed) {
        if (!silent || (failure_ && !isInstallOutcome(*failure_))) failure_.reset();
    } else if (!silent) {
        failure_ = *failed;
    }
    checking_ = false;
    emit changed();
}

QCoro::Task<void> UpdateController::checkSteps() {
    UpdateRelease fetched = co_await fetchRelease(client_, true);
    // An older manifest can still carry a valid signature, so the highest build accepted so far is
    // kept by the backend. With 120 stored, build 118 is rejected while 120 passes again. The new
    // value is saved before the comparison with the running build, so it counts even when nothing
    // is offered.
    if (fetched.build < backend_->highestBuild()) fail("downgrade_rejected");
    backend_->saveHighest(fetched.build);
    checkedAt_ = QDateTime::currentDateTimeUtc();

    // Both the build and the version must be newer.
    if (fetched.build <= currentBuild_ || fetched.version.compareTo(ReleaseVersion(currentVersion_)) <= 0) {
        release_.reset();
        asset_.reset();
        downloaded_ = false;
        backend_->removeOtherPackages(std::nullopt);
        co_return;
    }
    const QString os = backend_->packageOs();
    const QString format = backend_->packageFormat();
    const UpdateAsset* chosen = nullptr;
    for (const UpdateAsset& candidate : fetched.artifacts) {
        if (candidate.os == os && candidate.format == format) {
            chosen = &candidate;
            break;
        }
    }
    // The exception leaves a previously offered release_ and asset_ in place, although checkedAt_
    // and the highest build are already updated.
    if (!chosen) fail("unsupported");
    // The digest identifies the package. If it is unchanged, the progress figures of an earlier,
    // paused download survive the check.
    if (!asset_ || asset_->sha256 != chosen->sha256) {
        downloaded_ = false;
        received_ = 0;
        total_ = chosen->sizeBytes;
    }
    // chosen points into fetched.artifacts, so the entry is copied before fetched is moved into
    // release_.
    const UpdateAsset picked = *chosen;
    release_ = std::move(fetched);
    asset_ = picked;
    backend_->removeOtherPackages(picked);
    // A package fetched earlier is recognised on disk.
    downloaded_ = co_await backend_->verifyDownload(picked);
}

// ---- downloading ----

void UpdateController::requestCheck() { startDetached(check(false)); }
void UpdateController::requestDownload() { startDetached(download()); }
void UpdateController::requestInstall() { startDetached(install()); }

QCoro::Task<void> UpdateController::download() {
    // The number is raised before the run starts, so an older run that is still winding down after
    // cancel() sees itself as outdated.
    if (!release_ || !asset_ || checking_ || downloading_ || installing_) co_return;
    const quint64 generation = ++downloadGeneration_;
    downloading_ = true;
    failure_.reset();
    emit changed();
    co_await downloadRun(generation);
}

QCoro::Task<void> UpdateController::downloadRun(quint64 generation) {
    {
        // Waits until an older run has fully ended.
        SerialChain::Turn turn = co_await downloads_.turn();
        // A run cancelled while it waited for its turn does nothing. The asset is copied because a
        // check may replace asset_ once cancel() has cleared downloading_, while this run is still
        // suspended.
        if (generation == downloadGeneration_ && asset_) {
            const UpdateAsset asset = *asset_;
            std::optional<QString> failed;
            try {
                co_await transfer(asset, generation);
                if (generation == downloadGeneration_) {
                    const bool verified = co_await backend_->verifyDownload(asset);
                    if (generation == downloadGeneration_) downloaded_ = verified;
                }
            } catch (const UpdateFailure& failure) {
                failed = failure.code();
            } catch (const std::exception&) {
                failed = QStringLiteral("download_failed");
            }
            if (failed && generation == downloadGeneration_) failure_ = *failed;
        }
    }
    // An outdated run must not touch these fields: cancel() has already reset downloading_, and a
    // newer run may have set it again and own the current abort signal.
    if (generation == downloadGeneration_) {
        downloading_ = false;
        if (abortSignal_) abortSignal_->deleteLater();
        abortSignal_ = nullptr;
        emit changed();
    }
}

// Makes up to five attempts, pausing 1, 2, 3 and then 4 retry units between them; the fifth
// failure gives "download_failed". The codes in endsTransfer() skip the retries. The error is
// stored first because C++ does not allow co_await inside a catch handler, and the pause needs
// one.
QCoro::Task<void> UpdateController::transfer(UpdateAsset asset, quint64 generation) {
    const bool present = co_await backend_->verifyDownload(asset);
    if (present) {
        received_ = asset.sizeBytes;
        total_ = asset.sizeBytes;
        emit changed();
        co_return;
    }
    int attempts = 0;
    while (generation == downloadGeneration_) {
        std::optional<QString> failed;
        try {
            co_await attempt(asset, generation);
            co_return;
        } catch (const UpdateFailure& failure) {
            failed = failure.code();
        } catch (const std::exception&) {
            failed = QStringLiteral("download_failed");
        }
        if (generation != downloadGeneration_) co_return;
        if (endsTransfer(*failed)) throw UpdateFailure(*failed);
        if (++attempts > 4) fail("download_failed");
        co_await QCoro::sleepFor(timing().updateRetryUnit * attempts);
    }
}

QCoro::Task<void> UpdateController::attempt(UpdateAsset asset, quint64 generation) {
    qint64 have = backend_->partialSize(asset);
    // A partial file as long as the package has nothing left to request, and a resume from its end
    // would ask for an empty range. It is dropped and the transfer starts at byte 0.
    if (have >= asset.sizeBytes) {
        backend_->discard(asset);
        have = 0;
    }
    received_ = have;
    total_ = asset.sizeBytes;
    emit changed();

    // A fresh signal is made for this request, since the previous one may already have been
    // aborted. deleteLater() leaves the old object alive until control returns to the event loop.
    if (abortSignal_) abortSignal_->deleteLater();
    auto* abort = new ServiceAbort(this);
    abortSignal_ = abort;
    if (!client_) fail("unreachable");
    ServiceRequest request;
    request.url = asset.uri();
    request.method = "GET";
    request.acceptJson = false;
    request.headLimit = timing().updateHead;
    request.silenceLimit = timing().updateDownloadSilence;
    request.bodyLimit = kPackageSizeLimit + 1;  // the package's own size is checked piece by piece
    request.abort = abort;
    if (have > 0) request.headers.append(qMakePair(QByteArray("Range"), "bytes=" + QByteArray::number(have) + '-'));
    ServiceResponse response = co_await client_->send(std::move(request));
    if (generation != downloadGeneration_) {
        response.cancel();
        co_return;
    }

    const int status = response.status();
    if (status == 206) {
        // The answer must continue exactly where the partial file ends. With 400 of 1,000 bytes on
        // disk the request says "bytes=400-" and the only accepted header is "bytes 400-999/1000";
        // another offset or total would splice wrong data into the file.
        const QByteArray expected = "bytes " + QByteArray::number(have) + '-' + QByteArray::number(asset.sizeBytes - 1) +
                                    '/' + QByteArray::number(asset.sizeBytes);
        if (response.header("content-range") != expected) {
            response.cancel();
            fail("invalid_download");
        }
    } else if (status == 200) {
        if (have > 0) {
            // The server ignored the range: start over.
            backend_->discard(asset);
            have = 0;
            received_ = 0;
        }
    } else {
        response.cancel();
        fail("unreachable");
    }

    // True only for a transfer that begins at byte 0, and then only for its first piece. A resumed
    // transfer passes false from the start.
    bool first = have == 0;
    for (;;) {
        QByteArray piece;
        try {
            piece = co_await response.read();
        } catch (const ServiceBodyTooLargeError&) {
            fail("invalid_download");
        }
        if (piece.isEmpty()) break;
        // Tested after the read and before the write, because cancel() may have run during the
        // suspension and a newer run may be waiting for the same file.
        if (generation != downloadGeneration_) {
            response.cancel();
            co_return;
        }
        // Refused before writing, so the file cannot outgrow the size in the manifest: at 900 of
        // 1,000 bytes, a piece of 101 is rejected.
        if (received_ + piece.size() > asset.sizeBytes) {
            response.cancel();
            fail("invalid_download");
        }
        backend_->writeChunk(asset, piece, first);
        first = false;
        received_ += piece.size();
        emit changed();
    }
    if (generation != downloadGeneration_) co_return;
    // A body that ended early is worth another attempt: transfer() retries on this code, and the
    // bytes already written let the next request resume.
    if (received_ != asset.sizeBytes) fail("download_failed");
    const bool verified = co_await backend_->verifyDownload(asset);
    if (verified) co_return;
    // A run cancelled during verification leaves the file alone. Otherwise a full-length file with
    // wrong content is discarded, since resuming it could not repair it.
    if (generation != downloadGeneration_) co_return;
    backend_->discard(asset);
    fail("hash_mismatch");
}

// Resets downloading_ itself because the outdated run skips its closing block. download() can
// therefore be called again at once; the new run then waits for its turn.
void UpdateController::cancel() {
    if (!downloading_) return;
    ++downloadGeneration_;
    if (abortSignal_) abortSignal_->abort();
    downloading_ = false;
    failure_.reset();
    emit changed();
}

// ---- installing ----

QCoro::Task<void> UpdateController::install() {
    if (!release_ || !asset_ || !downloaded_ || checking_ || downloading_ || installing_) co_return;
    installing_ = true;
    failure_.reset();
    emit changed();
    std::optional<QString> failed;
    try {
        co_await installSteps();
        co_return;  // the application is ending; "installing" stays set
    } catch (const UpdateFailure& failure) {
        failed = failure.code();
    } catch (const std::exception&) {
        failed = QStringLiteral("install_failed");
    }
    failure_ = *failed;
    installing_ = false;
    emit changed();
}

// Repeats the checks instead of relying on downloaded_, since time may have passed: the manifest
// can have expired and the file on disk can have changed.
QCoro::Task<void> UpdateController::installSteps() {
    // The stored envelope must still be valid now.
    const UpdateRelease release = UpdateRelease::verify(release_->envelope, true);
    const UpdateAsset asset = *asset_;
    if (release.build <= currentBuild_) fail("hash_mismatch");
    const bool verified = co_await backend_->verifyDownload(asset);
    if (!verified) fail("hash_mismatch");
    // Whether the application can quit at all is known before an updater
    // runs: one that is started and left waiting would install whenever the
    // application exits later.
    if (!quit_ || (quitCheck_ && !quitCheck_())) fail("install_failed");
    // The exception is carried out of the handler because abandon() has to be awaited. It covers a
    // failure of quit_() too, when prepare() has already completed, and the original error is then
    // rethrown to install().
    std::exception_ptr failure;
    try {
        co_await backend_->prepare(release, asset);
        co_await quit_();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await backend_->abandon();
    std::rethrow_exception(failure);
}

}  // namespace quorvel
