// The secrets of a connection in the lab, with the real core and the real
// engine: the control API secret and the server's credentials are in the
// core's configuration and nowhere else the client side wrote while
// connected (the core's own output as the helper passes it on, the engine's
// diagnostics, the temporary and state folders), and nowhere at all once
// disconnected. The stand-in's output and a quiet engine's diagnostics
// (tests/engine) say less than the real ones do.

#include "common/json.h"
#include "lab/lab_support.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "support/secret_files.h"
#include "support/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::lab;
using namespace std::chrono_literals;
using quorvel::test::filesHolding;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

// The credentials in one object of a core configuration (and the objects
// inside it), named by where they are.
void collectCredentials(const Json& object, const std::string& where, QMap<QString, QString>& secrets) {
    for (const auto& [key, value] : object.items()) {
        if (value.is_object()) {
            collectCredentials(value, where + "." + key, secrets);
        } else if (value.is_string() && (key == "uuid" || key == "password" || key == "private_key" || key == "pre_shared_key")) {
            secrets.insert(QString::fromStdString(where + "." + key), toQ(value.get<std::string>()));
        }
    }
}

// The secret values of a core configuration: the control API secret and
// every credential of the outbounds and endpoints.
QMap<QString, QString> secretsOf(const Json& config) {
    QMap<QString, QString> secrets;
    secrets.insert(QStringLiteral("control API secret"), toQ(config["experimental"]["clash_api"]["secret"].get<std::string>()));
    for (const char* section : {"outbounds", "endpoints"})
        for (const Json& entry : config.value(section, Json::array()))
            collectCredentials(entry, std::string(section) + "[" + entry.value("tag", std::string()) + "]", secrets);
    return secrets;
}

TEST(Secrets, StayInTheCoreConfigurationWithTheRealCore) {
    LabApp app;
    ASSERT_NO_FATAL_FAILURE(app.start());
    ASSERT_TRUE(app.choose(QStringLiteral("198.18.2.2"), QStringLiteral("vless")));
    runSync(app.controller().toggle());
    ASSERT_EQ(app.controller().update().phase, VpnPhase::connected) << app.controller().errorText().toStdString();
    ASSERT_TRUE(app.engine().stateFolder());
    ASSERT_TRUE(app.engine().stateFolder()->startsWith(app.root().path())) << "the search would miss the core's folder";
    const QString config = *app.engine().stateFolder() + QStringLiteral("/config.json");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto document = tryParseJson(file.readAll());
    ASSERT_TRUE(document && document->is_object());
    const QMap<QString, QString> secrets = secretsOf(*document);
    ASSERT_GE(secrets.size(), 2) << "no server credential in " << config.toStdString();

    // Traffic through the tunnel, a sample and a probe, so that the core and
    // the engine have something to say.
    EXPECT_EQ(sourceSeenBy(QLatin1String(kTunnelledSite)), QLatin1String(kServerEgress));
    EXPECT_TRUE(waitUntil([&] { return !app.controller().history().isEmpty() && app.controller().history().last() > 0; }, 10s));
    EXPECT_EQ(filesHolding(app.root().path(), secrets, {config}), QStringList());
    // What the core said, as the helper passed it on, and the core's own
    // folder (the helper's: rule sets only).
    for (auto it = secrets.begin(); it != secrets.end(); ++it)
        EXPECT_FALSE(app.engine().coreOutput().contains(it.value())) << it.key().toStdString();
    const qint64 core = app.engine().coreProcessId();
    ASSERT_GT(core, 0);
    const QString coreFolder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(core)).symLinkTarget();
    EXPECT_EQ(filesHolding(coreFolder, secrets, {}), QStringList());

    runSync(app.controller().toggle());
    EXPECT_EQ(app.controller().update().phase, VpnPhase::disconnected);
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
    EXPECT_EQ(filesHolding(app.root().path(), secrets, {}), QStringList());
}

}  // namespace
