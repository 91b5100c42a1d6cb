// A small stand-in for the desktop program in the hand-off test. It is copied
// into a test installation as "Quorvel" and reads its version and build from
// the "update-build.json" beside it, so the same program serves as the old
// and the new version.
//
//   Quorvel                       start as a version: write the receipt when
//                                 the updater asks for one, log the version
//                                 to QUORVEL_TEST_LAUNCH_LOG, and end
//   Quorvel --update --key ID=K   check, download and install the offered
//                                 release; the quit action ends the program
//
// Settings come from QUORVEL_TEST_SETTINGS, the updates folder from
// XDG_DATA_HOME. Exit status 0 when the program quit for the update.

#include "account/client/service_client.h"
#include "common/json.h"
#include "common/settings.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"
#include "update/manifest/update_keys.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>

using namespace quorvel;

namespace {

QCoro::Task<void> runUpdate(UpdateController* controller) {
    co_await controller->initialize();
    while (controller->checking()) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    co_await controller->check(false);
    if (!controller->hasRelease()) {
        std::fprintf(stdout, "no release: %s\n", qPrintable(controller->failureCode()));
        QCoreApplication::exit(3);
        co_return;
    }
    co_await controller->download();
    if (!controller->downloaded()) {
        std::fprintf(stdout, "download: %s\n", qPrintable(controller->failureCode()));
        QCoreApplication::exit(4);
        co_return;
    }
    co_await controller->install();
    if (controller->installing()) co_return;  // handed over; the quit action ends the program
    std::fprintf(stdout, "install: %s\n", qPrintable(controller->failureCode()));
    QCoreApplication::exit(5);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    applyTestSettingsFromEnvironment();

    QString version = QStringLiteral("0.0.0");
    qint64 build = 0;
    QFile description(QCoreApplication::applicationDirPath() + QStringLiteral("/update-build.json"));
    if (description.open(QIODevice::ReadOnly)) {
        if (const auto doc = tryParseJson(description.readAll()); doc && doc->is_object()) {
            version = jsonText(doc->value("version", Json()));
            build = doc->value("build", Json(0)).get<qint64>();
        }
    }
    acknowledgeUpdateStartup(version, build);
    const QString log = qEnvironmentVariable("QUORVEL_TEST_LAUNCH_LOG");
    if (!log.isEmpty()) {
        QFile file(log);
        if (file.open(QIODevice::Append)) file.write(version.toUtf8() + '\n');
    }

    const QStringList arguments = application.arguments();
    if (!arguments.contains(QStringLiteral("--update"))) return 0;
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != QLatin1String("--key")) continue;
        const QString pair = arguments[i + 1];
        const int equals = pair.indexOf(QLatin1Char('='));
        if (equals > 0) addUpdateKeyForTesting(pair.left(equals), pair.mid(equals + 1));
    }

    auto client = createServiceClient();
    UpdateController::QuitAction quit = [&client]() -> QCoro::Task<void> {
        co_await shutdownServiceClient(client.get());
        QCoreApplication::exit(0);
    };
    UpdateController controller(createUpdateBackend(), client.get(), std::move(quit), nullptr, version, build);
    auto task = runUpdate(&controller);
    const int code = application.exec();
    std::fflush(stdout);
    return code;
}
