/*
 * Runs an installation's routing assets through the steps a connection needs and records how far
 * it got. runRoutingSelfTest verifies each file the manifest lists, probes the bundle on the side,
 * then copies three countries' rule sets into a temporary folder. Report keeps one JSON document
 * that is saved at each stage, so even a run that dies midway leaves its last stage on disk.
 * maybeRunRoutingSelfTest fills the setup from the environment and supplies the hard process exit.
 */
#include "routing/assets/routing_self_test.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace quorvel {

namespace {

// The pointer must not be null, so callers test it first. Rethrowing is how the stored type is
// recovered; Error comes before std::exception so that its own QString message is used.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The report, rewritten whole (and synced to disk) at every checkpoint.
class Report {
public:
    // Starting at false means that a report left by an interrupted run reads as a failure.
    explicit Report(std::optional<QString> path) : path_(std::move(path)) { doc_["ok"] = false; }

    Json& doc() { return doc_; }
    void checkpoint(const char* stage) {
        doc_["stage"] = stage;
        write();
    }
    void write() const {
        if (!path_) return;
        // A report that cannot be written is not reported further.
        QSaveFile file(*path_);
        // QSaveFile writes to a temporary file and replaces the target on commit, so a reader sees
        // either the previous report or the new one, not half of one.
        if (file.open(QIODevice::WriteOnly)) {
            file.write(compactJsonBytes(doc_));
            file.commit();
        }
    }

private:
    std::optional<QString> path_;
    Json doc_ = Json::object();
};

QCoro::Task<void> checkBundle(RoutingAssetStore bundle) {
    const Json manifest = co_await bundle.manifest();
    co_await bundle.verified(QStringLiteral("geoip/ru.srs"), manifest);
    co_await bundle.verified(QStringLiteral("geosite/ru.srs"), manifest);
}

QCoro::Task<void> copyCountries(RoutingAssetStore store, QString folder) {
    for (const QString& country : {QStringLiteral("RU"), QStringLiteral("DE"), QStringLiteral("KG")}) {
        const MaterializedRuleSets copies = co_await store.materialize(country, folder);
        // QFileInfo gives size 0 for a file that does not exist, so this catches a missing copy as
        // well as an empty one. A country without a site rule set passes with geosite unset.
        if (QFileInfo(copies.geoip).size() <= 0) throw Error(QStringLiteral("Empty GeoIP"));
        if (copies.geosite && QFileInfo(*copies.geosite).size() <= 0) throw Error(QStringLiteral("Empty geosite"));
    }
}

}  // namespace

bool routingSelfTestRequested() { return qEnvironmentVariable("QUORVEL_ROUTING_SELF_TEST") == QLatin1String("1"); }

QCoro::Task<Json> runRoutingSelfTest(RoutingSelfTestSetup setup) {
    Report report(setup.reportPath);
    report.checkpoint("started");
    std::optional<QTemporaryDir> folder;
    std::exception_ptr failure;
    try {
        if (!setup.installed) setup.installed = co_await RoutingAssetStore::installed();
        const RoutingAssetStore& installed = *setup.installed;
        report.doc()["source"] = installed.source() == RoutingAssetStore::Source::Files ? "files" : "bundle";
        report.checkpoint("installed");

        const Json manifest = co_await installed.manifest();
        int verifiedCount = 0;
        const auto files = manifest.find("files");
        if (files != manifest.end() && files->is_object()) {
            for (const auto& [name, digest] : files->items()) {
                co_await installed.verified(toQ(name), manifest);
                ++verifiedCount;
            }
        }
        report.doc()["verified_count"] = verifiedCount;
        report.checkpoint("verified");

        // The packaged bundle is checked on its own; its failure is only
        // reported.
        std::exception_ptr bundleFailure;
        try {
            co_await checkBundle(setup.bundle);
        } catch (...) {
            // Kept apart from the outer failure, so a bad bundle shows up in asset_bundle while ok
            // can still become true.
            bundleFailure = std::current_exception();
        }
        report.doc()["asset_bundle"] = bundleFailure ? toStd(errorText(bundleFailure)) : std::string("ok");

        folder.emplace(QDir::tempPath() + QStringLiteral("/quorvel-routing-тест XXXXXX")); // l10n-ignore
        if (!folder->isValid()) throw Error(folder->errorString());
        co_await copyCountries(installed, folder->path());

        report.doc()["materialized"] = Json::array({"RU", "DE", "KG"});
        // Last step of the try block, so any earlier exception leaves ok false. If copying fails,
        // the report has stage "verified", ok false and an error text; a full success also ends at
        // stage "verified", with ok true.
        report.doc()["ok"] = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) report.doc()["error"] = toStd(errorText(failure));
    // Removed by hand because endProcess may end the process without running destructors.
    if (folder) folder->remove();
    report.write();

    const bool ok = report.doc()["ok"].get<bool>();
    bool quitSent = false;
    if (setup.desktopChannel) {
        try {
            co_await setup.desktopChannel->invokeMethod(QStringLiteral("quit"));
            quitSent = true;
        } catch (...) {
        }
    }
    // The quit call carries no result, so after it succeeds the outcome is found in the report;
    // the exit code tells it just on this fallback path.
    if (!quitSent && setup.endProcess) setup.endProcess(ok ? 0 : 1);
    co_return report.doc();
}

QCoro::Task<bool> maybeRunRoutingSelfTest(MethodChannel* desktopChannel) {
    if (!routingSelfTestRequested()) co_return false;
    RoutingSelfTestSetup setup;
    if (const QString path = qEnvironmentVariable("QUORVEL_ROUTING_SELF_TEST_REPORT"); !path.isEmpty()) {
        setup.reportPath = path;
    }
    setup.bundle = RoutingAssetStore::bundle();
    setup.desktopChannel = desktopChannel;
    setup.endProcess = [](int code) {
        // std::_Exit does not flush stdio buffers, so pending output would be lost without this.
        std::fflush(nullptr);
        std::_Exit(code);
    };
    co_await runRoutingSelfTest(std::move(setup));
    co_return true;
}

}  // namespace quorvel
