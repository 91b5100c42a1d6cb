/*
 * Drives a real client from inside the lab's network namespace and observes what it does to the
 * network. The free functions run the lab script, fetch pages past any proxy and turn command
 * output or files into text that tests compare before and after a tunnel. LabApp redirects
 * process-wide state (environment, settings, time limits, profile storage) to a temporary folder
 * when constructed, builds the engine and controller in start(), and puts environment, settings
 * and storage back when destroyed. So start() comes before choose(), controller() or engine(), and
 * two LabApp objects must not overlap.
 */
#include "lab/lab_support.h"

#include "app/profiles/profile_builder.h"
#include "common/crypto.h"
#include "common/json.h"
#include "rulesets/asset_sources.h"
#include "common/timing.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "support/testsupport.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <gtest/gtest.h>

namespace quorvel::lab {

using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

bool insideLab() {
    return !qEnvironmentVariableIsEmpty("QUORVEL_LAB_DIR") && QNetworkInterface::interfaceFromName(QStringLiteral("qvl-c")).isValid();
}

namespace {

// Stops the whole run before its first test when it is not inside the lab.
class LabEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(insideLab()) << "run the lab's tests through tests/lab/lab.sh (see README)"; }
};
// Registered during static initialisation, so it is in place before the tests run in any test
// program that links this code. GoogleTest owns the object and deletes it. The variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const labEnvironment = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

}  // namespace

QString labDir() { return qEnvironmentVariable("QUORVEL_LAB_DIR"); }
QString labFile(const QString& name) { return QDir(labDir()).filePath(name); }

bool labCommand(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("bash"), QStringList{qEnvironmentVariable("QUORVEL_LAB_SCRIPT")} + arguments);
    // False both when the program could not start and when 60 seconds pass. The second wait
    // collects the killed process before its QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

namespace {

// The parameters are taken by value because the coroutine suspends at co_await: its frame then
// holds its own copies, whatever happens to the caller's.
QCoro::Task<std::optional<QByteArray>> fetch(QString url, std::chrono::milliseconds limit) {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(int(limit.count()));
    // Declared after the manager, so destroyed before it. The manager is the reply's parent and
    // would otherwise delete it first, leaving this pointer to delete it again.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await reply.get();
    // HTTP error statuses such as 404 count as errors here too, so a body comes back only from a
    // successful request.
    if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
    co_return reply->readAll();
}

}  // namespace

std::optional<QByteArray> httpGet(const QString& url, std::chrono::milliseconds limit) { return runSync(fetch(url, limit)); }

QString sourceSeenBy(const QString& host) {
    const auto body = httpGet(QStringLiteral("http://%1/ip").arg(host), 8s);
    // The placeholder can't equal an address, so a test can also expect it, as the lockdown test
    // does to show that nothing gets out.
    return body ? QString::fromUtf8(*body).trimmed() : QStringLiteral("(no answer)");
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Blank lines are dropped: "a\n\nb\n" gives two lines. Positions therefore count non-empty
    // lines, which suits logs that are read on from an earlier count.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString commandOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString networkState() {
    QStringList parts;
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("-br"), QStringLiteral("link")});
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("-br"), QStringLiteral("addr")});
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("rule")});
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("rule")});
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"), QStringLiteral("all")});
    parts << commandOutput(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
                                                  QStringLiteral("table"), QStringLiteral("all")});
    // The firewall: the block goes with the helper unless in lockdown.
    parts << commandOutput(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
    // A command that failed leaves an empty part between its separators, so the other parts keep
    // their places when two snapshots are compared.
    return parts.join(QStringLiteral("\n--\n"));
}

RoutingAssetStore labCountryAssets(const QString& folder) {
    const auto range = srs::IpRange::parseCidr(QString::fromLatin1(kCountryNetwork));
    // The digests form a chain: the rule set's hash goes into the manifest, and the manifest's
    // hash is handed to the store. Changing either file afterwards breaks the chain.
    const QByteArray ruleSet = srs::writeRuleSet(rulesets::networkRuleSet(std::vector<srs::IpRange>{*range}));
    // The code is lowered for the file name, so "NL" gives geoip/nl.srs. The same relative name is
    // the key in the manifest.
    const QString name = QStringLiteral("geoip/%1.srs").arg(QString::fromLatin1(kLabCountry).toLower());
    QDir().mkpath(folder + QStringLiteral("/geoip"));
    rulesets::writeFileWhole(folder + u'/' + name, ruleSet);
    Json manifest = Json::object();
    manifest["files"] = Json::object();
    manifest["files"][toStd(name)] = toStd(sha256Hex(ruleSet));
    // Serialised once, so that the bytes written and the bytes hashed below are the same.
    const QByteArray manifestBytes = compactJsonBytes(manifest);
    rulesets::writeFileWhole(folder + QStringLiteral("/manifest.json"), manifestBytes);
    return RoutingAssetStore::fromFolder(folder, sha256Hex(manifestBytes));
}

// ---- the application ----------------------------------------------------------

LabApp::LabApp() {
    // Comes first because it sets the shared limits as a whole; the assignments below then replace
    // those a real core needs longer.
    quorvel::test::useFastTiming();
    // A real core starts in about a second and its probes cross real links:
    // keep the limits shrunk, but with room for a loaded machine.
    Timing& t = timing();
    t.sampling = 200ms;
    t.coreReady = 20s;
    t.coreCheck = 20s;
    t.coreReadyPoll = 100ms;
    t.coreApi = 2s;
    t.probeRequest = 6s;
    t.coreStopWait = 8s;
    t.helperEndWait = 8s;
    t.healthProbe = 2s;
    t.trafficWindow = 2s;
    t.recoveryWindow = 60s;
    t.recoveryBackoff = 500ms;
    t.recoveryBackoffMax = 4s;
    t.dnsProbe = 1s;

    savedSettings_ = settings();
    EXPECT_TRUE(root_.isValid());
    const QString temp = root_.filePath(QStringLiteral("tmp"));
    QDir().mkpath(temp);
    // Notes the old value before overwriting it, and keeps "not set" apart from "set but empty" so
    // the destructor can restore either.
    auto set = [this](const char* name, const QByteArray& value) {
        savedEnvironment_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, value);
    };
    set("TMPDIR", temp.toUtf8());
    set("HOME", root_.path().toUtf8());
    set("XDG_STATE_HOME", root_.filePath(QStringLiteral("state")).toUtf8());
    set("QUORVEL_CORE", QByteArray(QUORVEL_LAB_CORE));
    // As when pkexec starts the helper from a desktop session: the core runs
    // as that (here an unprivileged) user with only the tunnel's
    // capabilities, so every row proves that TUN, auto_route and
    // strict_route work that way.
    set("PKEXEC_UID", QByteArray::number(kCoreUser));
    // The probe targets and the tunnelled DNS server (DNS over HTTPS at
    // 1.1.1.1, which the lab's server hands to the lab's DoH front) have
    // certificates of the lab's CA, which the core (a Go program) trusts
    // through SSL_CERT_FILE.
    set("SSL_CERT_FILE", labFile(QStringLiteral("trust.pem")).toUtf8());
    // Has to follow the change of XDG_STATE_HOME: attemptedProtocols() looks for the diagnostics
    // under this object's own state folder.
    forgetVpnDiagnosticsPath();
    // The connectivity check and the trace endpoint are the lab's HTTPS server
    // (the core's delay test takes only HTTPS targets).
    settings().probeUrl = QStringLiteral("https://%1/generate_204").arg(QLatin1String(kTunnelledSite));
    settings().traceUrl = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(kTunnelledSite));
    setPlatformStorageForTesting(&storage_);
}

LabApp::~LabApp() {
    // The controller holds a plain pointer to the engine, so it goes first. The engine is then
    // disconnected to the end before it is destroyed, while the lab's environment still applies.
    controller_.reset();
    if (engine_) {
        runSync(engine_->disconnect());
        engine_.reset();
    }
    // Gives outstanding diagnostics up to 3 seconds to finish before the path is forgotten and the
    // temporary folder is removed with the members.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
    forgetVpnDiagnosticsPath();
    setPlatformStorageForTesting(nullptr);
    settings() = savedSettings_;
    // Undone in reverse order, so if a name had been set twice, its oldest value would be restored
    // last and win.
    for (auto it = savedEnvironment_.rbegin(); it != savedEnvironment_.rend(); ++it) {
        if (it->second) qputenv(it->first.constData(), *it->second);
        else qunsetenv(it->first.constData());
    }
}

// The assertions here only leave this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void LabApp::start(const Json& preferences) {
    QFile subscription(labFile(QStringLiteral("subscription.json")));
    ASSERT_TRUE(subscription.open(QIODevice::ReadOnly)) << "no lab subscription: run the test through tests/lab/lab.sh";
    const QList<ServerProfile> profiles = parseSubscription(QString::fromUtf8(subscription.readAll()), false, false, std::nullopt);
    Json doc = Json::object();
    doc["routingMode"] = "full";
    // Preferences are merged over the default, so a given routingMode replaces "full". The servers
    // are written afterwards and always come from the subscription.
    for (const auto& [key, value] : preferences.items()) doc[key] = value;
    Json servers = Json::array();
    for (const ServerProfile& profile : profiles) servers.push_back(profile.toStorage());
    doc["servers"] = servers;
    storage_.values.insert(QStringLiteral("quorvel_profile_v1"), compactJsonText(doc));

    DesktopEngineOptions options;
    // Starts the helper without pkexec, which is why the constructor sets PKEXEC_UID itself.
    options.helper.elevation = HelperElevation::direct;
    // The network's DNS server is the lab's; the DNS and IPv6 probes are the
    // real ones.
    RoutingProbes probes = RoutingProbes::system();
    probes.dnsServers = []() -> QCoro::Task<QStringList> { co_return QStringList{QString::fromLatin1(kDnsServer)}; };
    options.routingProbes = probes;
    // Read only here, so setRoutingStore() has an effect only when called before start(). Left
    // empty, the engine uses its default.
    options.routingStore = routingStore_;
    engine_ = std::make_unique<DesktopEngine>(options);
    controller_ = std::make_unique<AppController>(nullptr, nullptr, engine_.get());
    controller_->setSubscriptionReader(parseSubscription);
    runSync(controller_->initialize());
    ASSERT_FALSE(controller_->engineError()) << controller_->engineErrorText().toStdString();
    // Catches servers lost between parsing, storing and loading, which would otherwise show up
    // later as a failed choose().
    ASSERT_EQ(controller_->servers().size(), profiles.size());
}

bool LabApp::choose(const QString& serverAddress, const QString& protocol) {
    for (const ServerProfile& profile : controller_->servers()) {
        // The first server with this address wins; a later one with the same address is never
        // reached.
        if (profile.host() != serverAddress) continue;
        runSync(controller_->select(profile));
        runSync(controller_->setProtocol(protocol));
        return controller_->selectedServer() == profile.serverKey();
    }
    return false;
}

QStringList LabApp::attemptedProtocols() const {
    // Records may still be on their way to the file when a connect returns, so reading at once
    // could miss the last attempt.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
    QStringList out;
    for (const QString& line : fileLines(root_.filePath(QStringLiteral("state/quorvel/vpn-diagnostics.jsonl")))) {
        const auto record = tryParseJson(line.toUtf8());
        // Lines that don't parse, and records of other events or stages, are skipped. Repeated
        // starts stay in the list: a fallback from hysteria2 to vless gives exactly those two, in
        // that order.
        if (!record || record->value("event", "") != "stage" || record->value("stage", "") != "start_transport") continue;
        out << toQ(record->value("protocol", std::string()));
    }
    return out;
}

}  // namespace quorvel::lab
