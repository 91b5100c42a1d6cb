/*
 * Runs the desktop tunnel by handing a checked configuration to a helper process, which starts the
 * core, and then watching that core over its control API on 127.0.0.1. connect() stops the
 * previous core, prepares routing, has the core check the document, makes sure a helper is ready,
 * asks it for the firewall block and starts the core; success leads into a sampling timer. The
 * helper's messages become member flags in takeEvents(), and the waiting loops test those flags
 * after each nextEvent(). Every new connect or stop raises generation_, so a coroutine that wakes
 * up must first test that the engine still exists and, where it can be superseded, that its
 * generation is current.
 */
#include "runtime/engine/desktop_engine.h"

#include "common/errors.h"
#include "common/settings.h"
#include "common/timing.h"
#include "routing/config/desktop_config.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "runtime/diagnostics/startup_failure.h"
#include "runtime/engine/core_process.h"
#include "runtime/engine/core_support.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

using std::chrono::milliseconds;

// Bounds the kept output twice: takeEvents() drops whole old lines above it, and coreOutput() cuts
// the joined text to this many characters from the end.
constexpr qsizetype kOutputChars = 16384;
// The document the core's check reads, and its reason for refusing one,
// in the engine's private state folder.
constexpr char kConfigFile[] = "/config.json";
// Written when the check fails and removed with the folder, so after a full disconnect the reason
// remains in lastCoreRejection_ alone.
constexpr char kCheckErrorFile[] = "/check.err";

// _get() gives this one text for a refused connection, a wrong status and an unreadable answer
// alike, so callers can tell that a call failed but not why.
QString coreApiUnavailable() { return QStringLiteral("Core API unavailable"); }

// "deferred" marks a failure that the health rules did not yet hold against the connection;
// "failure" is one that makes _sample() stop the core.
Json probeRecord(const char* action, bool counts) {
    Json event = Json::object();
    event["event"] = "probe";
    event["action"] = action;
    event["result"] = counts ? "failure" : "deferred";
    return event;
}

// Runs a sample that nobody waits for; whatever escapes it is dropped.
QCoro::Task<void> detachedSample(QPointer<DesktopEngine> engine, QCoro::Task<void> sample) {
    // A failed sample has already done its own reporting, and no caller is left to receive an
    // exception, so it must end here.
    try {
        co_await std::move(sample);
    } catch (...) {
    }
    Q_UNUSED(engine);
}

// The reason the helper refused a document, for the user: the helper's
// words stay in the diagnostics.
CoreError helperRefusedError() {
    return CoreError(QStringLiteral("VPN-модуль отказался запускать эту конфигурацию. Обновите приложение."), "helper_refused");
}

QString helperInstallPromptMessage() { return QStringLiteral("Разрешите установку службы VPN в системном окне."); }

CoreError helperMissingError() {
    return CoreError(QStringLiteral("Служба VPN не может работать с правами администратора. Переустановите приложение."),
                     "helper_missing");
}

}  // namespace

// Makes the document independent of the engine's folder: each rule set's path shrinks to its file
// name and the content travels beside it as Base64. For example, "/tmp/quorvel-a1b2c3/ads.srs"
// becomes path "ads.srs" plus files["ads.srs"]. The name is the key, so the sets of one document
// need different file names. A document without a rule set array comes back unchanged with no
// files.
std::pair<Json, Json> helperDocument(Json document) {
    Json files = Json::object();
    auto route = document.find("route");
    if (route == document.end() || !route->is_object()) return {std::move(document), std::move(files)};
    auto sets = route->find("rule_set");
    if (sets == route->end() || !sets->is_array()) return {std::move(document), std::move(files)};
    for (Json& set : *sets) {
        const QString path = jsonText(set.value("path", Json()));
        QFile file(path);
        // One unreadable set, or one without a path, ends the whole attempt: the core would
        // otherwise be given a name with no content behind it.
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read a rule set of the routing");
        const std::string name = toStd(QFileInfo(path).fileName());
        files[name] = file.readAll().toBase64().toStdString();
        set["path"] = name;
    }
    return {std::move(document), std::move(files)};
}

// ---- life -------------------------------------------------------------------

DesktopEngine::DesktopEngine(QObject* parent) : DesktopEngine(DesktopEngineOptions{}, parent) {}

// probeUrl_ is read once here, so a later change of that setting does not reach this engine, while
// the trace address is read again at each probe.
DesktopEngine::DesktopEngine(DesktopEngineOptions options, QObject* parent)
    : VpnEngine(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)),
      probeUrl_(settings().probeUrl) {
    // The control API lives on 127.0.0.1: never through a proxy.
    network_->setProxy(QNetworkProxy::NoProxy);
}

// The order matters. QPointers to the engine are still set while this body runs, so coroutines
// woken from here are stopped by the raised generation_, not by their test of self, and closed_
// keeps them from emitting updates.
DesktopEngine::~DesktopEngine() {
    closed_ = true;
    ++generation_;
    stopSampling();
    // Closing the helper's input ends its core and the helper itself.
    helper_.reset();
    if (stateFolder_) QDir(*stateFolder_).removeRecursively();
    // Pending control API calls end here, while the engine is still whole;
    // their callers see a newer generation and stop.
    for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) reply->abort();
    // As a child object it would otherwise live until QObject's own destructor, after the members
    // that its callbacks use are gone. The null pointer makes a late _get() throw.
    delete network_;
    network_ = nullptr;
}

std::unique_ptr<DesktopEngine> createEngine(QObject* parent) { return std::make_unique<DesktopEngine>(parent); }

QCoro::Task<void> DesktopEngine::initialize() {
    network_->setProxy(QNetworkProxy::NoProxy);
    co_return;
}

void DesktopEngine::publish(const VpnUpdate& update) {
    if (!closed_) emit updated(update);
}

// The helper's own words come first and the cut keeps the end, so they are the first to go. With
// 100 characters of them, a line break and 16383 characters of core output, the total is 16484 and
// the first 100 are dropped.
QString DesktopEngine::coreOutput() const {
    QString text = outputLines_.join(QLatin1Char('\n'));
    if (helper_) {
        const QString own = helper_->diagnostics();
        if (!own.isEmpty()) text = own + QLatin1Char('\n') + text;
    }
    return text.size() > kOutputChars ? text.right(kOutputChars) : text;
}

bool DesktopEngine::sampleTimerActive() const { return sampleTimer_ && sampleTimer_->isActive(); }

// ---- the core program --------------------------------------------------------

QCoro::Task<QString> DesktopEngine::findBundledCore() { co_return findBundledCorePath(); }

// A core that cannot be run, gives no answer in time or exits with an error counts as not
// supporting it; a missing core throws instead, from the search.
QCoro::Task<bool> DesktopEngine::supportsSubmarine() {
    const QString core = findBundledCorePath();
    const QStringList arguments{QStringLiteral("version")};
    const auto outcome = co_await runToEnd(core, arguments, timing().coreVersion);
    if (!outcome || !outcome->normalExit || outcome->exitCode != 0) co_return false;
    co_return submarineVersion(decodeLossy(outcome->standardOutput));
}

QCoro::Task<bool> DesktopEngine::supportsSubmarineHTTP2() {
    const QString core = findBundledCorePath();
    const QStringList arguments{QStringLiteral("version")};
    const auto outcome = co_await runToEnd(core, arguments, timing().coreVersion);
    if (!outcome || !outcome->normalExit || outcome->exitCode != 0) co_return false;
    co_return submarineHTTP2Version(decodeLossy(outcome->standardOutput));
}

// Runs the version check once per core file, remembered by path, modification time and size, so a
// core replaced in place is checked again. The entry is stored after the check has returned
// without throwing, so a failed check is repeated at the next connect.
QCoro::Task<void> DesktopEngine::requireSupportedCore(QString core) {
    const QFileInfo info(core);
    if (coreChecked_ && coreChecked_->path == core && coreChecked_->modified == info.lastModified() &&
        coreChecked_->size == info.size())
        co_return;
    co_await requireCoreVersion(core);
    coreChecked_ = CheckedCore{core, info.lastModified(), info.size()};
}

// ---- the helper ----------------------------------------------------------------

QCoro::Task<void> DesktopEngine::ensureHelper(QString corePath, int attempt) {
    // Returns at once when a helper is alive. Otherwise it starts one but does not wait for
    // ready(), which is the caller's part. If the attempt is superseded during the installation it
    // returns without having started any helper, so callers test the generation or helper_ before
    // using it.
    QPointer<DesktopEngine> self(this);
    if (helper_ && !helper_->ended()) co_return;
    HelperLocation location = findHelper();
#ifdef Q_OS_LINUX
    const QString source = helperSource();
    if (location.path.isEmpty() && !source.isEmpty()) {
        // A folder installation: root may run neither its helper nor its
        // core. With the user's consent in the system's prompt, copies owned
        // by root go where findHelper() looks next.
        VpnUpdate installing = VpnUpdate::connecting();
        installing.message = helperInstallPromptMessage();
        publish(installing);
        const HelperCommand install = helperInstallCommand(source, corePath, options_.helper);
        const auto outcome = co_await runToEnd(install.program, install.arguments, timing().coreReady, true);
        if (!self || !current(attempt)) co_return;
        // pkexec gives 126 when the prompt is dismissed and 127 when authorization fails. Any
        // other outcome is judged by its effect: the second findHelper() either finds the
        // installed copy or leaves the path empty, which throws below.
        if (outcome && outcome->normalExit && (outcome->exitCode == 126 || outcome->exitCode == 127))
            throw VpnFailure(vpnStartupMessage(1));
        location = findHelper();
    }
#endif
    if (location.path.isEmpty()) {
        helperFailure_ = location.reason;
        throw helperMissingError();
    }
    QStringList arguments;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    // Tests start the helper of the build and hand it the core they chose
    // (the stand-in or the real one); it checks that one as strictly as its
    // own.
    if (qEnvironmentVariableIsSet("QUORVEL_HELPER") && location.path == QFileInfo(qEnvironmentVariable("QUORVEL_HELPER")).absoluteFilePath())
        arguments << QStringLiteral("--core") << corePath;
    // A local inbound is no tunnel: the test runs in the machine's own
    // network, whose firewall is not the test's to change.
    if (options_.testLocalInboundPort > 0) arguments << QStringLiteral("--allow-local-inbound") << QStringLiteral("--no-firewall");
#endif
    helper_ = std::make_unique<HelperClient>();
    // These flags describe the core of the previous helper. They are cleared before start(), so
    // nothing the new helper reports can be overwritten, and haltCore() does not ask it to stop a
    // core it never had.
    corePid_ = 0;
    apiListening_ = false;
    coreStopped_ = false;
    // A new helper holds no block yet (a lockdown block of an earlier one
    // may be left: the next hold replaces it).
    heldProtection_.reset();
    helper_->start(helperCommand(location.path, arguments, options_.helper));
}

// Empties the helper's queue into the member flags and never waits. Messages with a missing or
// unknown event name are skipped. The ended() test comes after the loop, so the last messages of a
// dying helper still count.
void DesktopEngine::takeEvents() {
    if (!helper_) return;
    while (auto message = helper_->takeEvent()) {
        const std::string name = helper::textMember(*message, "event").value_or(std::string());
        if (name == helper::event::started) {
            corePid_ = message->value("pid", qint64(0));
            apiListening_ = false;
            coreStopped_ = false;
        } else if (name == helper::event::api) {
            // True just for the port chosen by the current attempt. An announcement with another
            // port leaves the flag false, and connect() then sends no request, and so no secret.
            apiListening_ = message->value("port", 0) == apiPort_;
        } else if (name == helper::event::output) {
            const QString line = toQ(helper::textMember(*message, "line").value_or(std::string()));
            outputLines_.append(line);
            // The extra 1 stands for the line break. Three lines of 8000 characters count 24003,
            // so the oldest goes and 16002 remain. A single line longer than the limit is dropped
            // as a whole.
            outputChars_ += line.size() + 1;
            while (outputChars_ > kOutputChars && !outputLines_.isEmpty()) outputChars_ -= outputLines_.takeFirst().size() + 1;
        } else if (name == helper::event::stopped) {
            corePid_ = 0;
            apiListening_ = false;
            // Ends the waits in connect() and haltCore(), and lets _sample() report a lost
            // connection without waiting for more failed requests.
            coreStopped_ = true;
        } else if (name == helper::event::refused) {
            helperRefusal_ = toQ(helper::textMember(*message, "reason").value_or(std::string()));
        } else if (name == helper::event::blocked) {
            // Records what was asked for rather than protection_ as it is now, which may differ by
            // the time the answer arrives. Without a pending request the current settings are
            // assumed.
            heldProtection_ = askedProtection_.value_or(protection_);
            blockFailure_.clear();
            blockAnswered_ = true;
        } else if (name == helper::event::unblocked) {
            heldProtection_.reset();
            blockFailure_.clear();
            blockAnswered_ = true;
        } else if (name == helper::event::blockFailed) {
            // heldProtection_ is left alone: a refused change does not mean that the earlier block
            // is gone.
            blockFailure_ = toQ(helper::textMember(*message, "reason").value_or(std::string()));
            blockAnswered_ = true;
        } else if (name == helper::event::failed) {
            helperFailure_ = toQ(helper::textMember(*message, "reason").value_or(std::string()));
            // A failure counts as a stop too, so waiting loops end at once; the text in
            // helperFailure_ lets connect() tell it from a core that started and then exited.
            coreStopped_ = true;
        }
    }
    if (helper_->ended()) {
        corePid_ = 0;
        apiListening_ = false;
        // Its block went with it, unless it was a lockdown one.
        heldProtection_.reset();
    }
}

// ---- the firewall block --------------------------------------------------------

QCoro::Task<void> DesktopEngine::holdBlock(Clock::time_point deadline) {
    // Sends the wanted block and waits for the answer until the deadline. Nothing is thrown: the
    // outcome is left in heldProtection_ and blockFailure_, so connect() goes on either way.
    // Without a ready helper the call does nothing.
    QPointer<DesktopEngine> self(this);
    if (!helper_ || !helper_->ready() || helper_->ended()) co_return;
    Json request = Json::object();
    request["op"] = helper::op::block;
    request["local_network"] = protection_.allowLocalNetwork;
    request["lockdown"] = protection_.lockdown;
    Json service = Json::array();
    for (const auto& [address, port] : protection_.service) {
        Json endpoint = Json::object();
        endpoint["address"] = toStd(address);
        endpoint["port"] = port;
        service.push_back(std::move(endpoint));
    }
    request["service"] = std::move(service);
    // Taken before the first wait, so that settings assigned meanwhile are not recorded as held.
    askedProtection_ = protection_;
    // The answer flag and the refusal must be cleared before sending, or an older answer would end
    // the loop below at once.
    blockAnswered_ = false;
    helperRefusal_.clear();
    helper_->send(request);
    while (self && helper_ && !blockAnswered_ && helperRefusal_.isEmpty() && !helper_->ended() && Clock::now() < deadline)
        co_await nextEvent(deadline);
    if (!self) co_return;
    askedProtection_.reset();
    // Neither "blocked" nor "block failed" came, so the reason is the helper's refusal or its
    // silence. heldProtection_ still differs from protection_, which makes the next connect ask
    // again.
    if (!blockAnswered_) {
        blockFailure_ = helperRefusal_.isEmpty() ? QStringLiteral("the helper did not answer the block request") : helperRefusal_;
        helperRefusal_.clear();
    }
    Json record = Json::object();
    record["event"] = "block";
    record["result"] = blockFailure_.isEmpty() ? "held" : "failed";
    if (!blockFailure_.isEmpty()) record["reason"] = toStd(blockFailure_);
    recordVpnDiagnostic(record);
}

// Asks the helper to drop the block and waits until the deadline. Nothing is thrown on silence;
// the state changes when the "unblocked" event arrives or the helper ends.
QCoro::Task<void> DesktopEngine::liftBlock(Clock::time_point deadline) {
    QPointer<DesktopEngine> self(this);
    if (!helper_ || !helper_->ready() || helper_->ended()) co_return;
    Json request = Json::object();
    request["op"] = helper::op::unblock;
    blockAnswered_ = false;
    helper_->send(request);
    while (self && helper_ && !blockAnswered_ && !helper_->ended() && Clock::now() < deadline) co_await nextEvent(deadline);
    if (!self) co_return;
    Json record = Json::object();
    record["event"] = "block";
    record["result"] = heldProtection_ ? "kept" : "lifted";
    recordVpnDiagnostic(record);
}

QCoro::Task<void> DesktopEngine::applyProtection() {
    // Replaces a block that is already held. With none held, the new settings wait for the next
    // connect, which asks for them itself.
    if (!heldProtection_ || *heldProtection_ == protection_) co_return;
    co_await holdBlock(Clock::now() + timing().coreStopWait);
}

// Lifts the block for good. With no helper running there is normally nothing to lift; `leftOver`
// says that an earlier session may have left one, and then a helper is started just for this.
QCoro::Task<void> DesktopEngine::releaseProtection(bool leftOver) {
    QPointer<DesktopEngine> self(this);
    blockFailure_.clear();
    const bool running = helper_ && !helper_->ended();
    if (!running && !leftOver) {
        heldProtection_.reset();
        co_return;
    }
    const auto deadline = Clock::now() + timing().coreReady;
    if (!running) {
        // A lockdown block of an earlier session: only a helper can lift it.
        const int attempt = generation_;
        // The generation is read but not raised: this call does not end a connect attempt, while a
        // newer connect or disconnect ends this one. If no helper can be started, the block stays
        // and the caller gets no exception.
        try {
            co_await ensureHelper(findBundledCorePath(), attempt);
        } catch (...) {
            co_return;
        }
        // ensureHelper() can return without a helper when the generation moved on during its
        // prompt.
        if (!self || !helper_) co_return;
    }
    while (self && helper_ && !helper_->ready() && !helper_->ended() && Clock::now() < deadline) co_await nextEvent(deadline);
    if (!self) co_return;
    co_await liftBlock(deadline);
}

// Handles what is queued, then sleeps until the helper sends something or the deadline passes. The
// return does not say which it was, so callers loop on their own conditions.
QCoro::Task<void> DesktopEngine::nextEvent(Clock::time_point deadline) {
    takeEvents();
    if (!helper_ || helper_->ended() || Clock::now() >= deadline) co_return;
    QPointer<HelperClient> client(helper_.get());
    // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 makes that a real
    // wait of 1 ms. Without it the caller's loop would spin through the last moment before the
    // deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()) + milliseconds(1);
    co_await qCoro(client.data(), &HelperClient::arrived, left);
    // `client` is tested first because the engine owns the helper: if the engine went away during
    // the wait, the pointer is null and no member is touched.
    if (client && helper_.get() == client) takeEvents();
}

// ---- connect ----------------------------------------------------------------

QCoro::Task<void> DesktopEngine::connect(ServerProfile profile, RoutingPolicy policy) {
    // Ends in one of three ways: connected and sampling, an exception with a message for the user,
    // or a quiet return because the engine is gone or a newer call took over. Callers cannot read
    // a normal return as "connected"; the published update says that.
    QPointer<DesktopEngine> self(this);
    // The attempt's generation is taken before the previous core is stopped:
    // a disconnect (or a newer connect) during that wait ends this attempt.
    const int attempt = ++generation_;
    // Both calls stop the old core without raising generation_. Using disconnect() or
    // pauseForRotation() here would make this very attempt outdated. The first keeps the state
    // folder for reuse, the second deletes it.
    if (keepLauncher_) {
        co_await pauseConnection();
    } else {
        co_await endConnection();
    }
    if (!self || !current(attempt)) co_return;

    const QString core = findBundledCorePath();
    co_await requireSupportedCore(core);
    if (!self || !current(attempt)) co_return;
    // Chosen anew for each attempt and before the configuration is built: the document, the "api"
    // event and the requests must all agree on this pair.
    apiPort_ = freeLocalPort();
    apiSecret_ = newApiSecret();
    if (!stateFolder_) {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quorvel-XXXXXX"));
        if (!folder.isValid()) throw std::runtime_error("cannot create the engine's state folder");
        // `folder` goes out of scope at the end of this block and would take the directory with
        // it. endConnection() or the destructor removes it instead.
        folder.setAutoRemove(false);
        stateFolder_ = folder.path();
    }
    const QString folder = *stateFolder_;

    // Asks through the guarded pointer, so routing preparation can call it even after the engine
    // has been deleted; it then answers true.
    CancellationTest cancelled = [self, attempt] { return !self || self->generation_ != attempt; };
    const bool submarine = profile.protocolType() == QLatin1String("submarine");
    const RoutingProbes probes = options_.routingProbes ? *options_.routingProbes : RoutingProbes::system();
    const DesktopRouting routing = co_await prepareDesktopRouting(policy.country(), folder, cancelled, policy.directSites(),
                                                                  submarine, probes, options_.routingStore);
    if (!self || !current(attempt)) co_return;

    Json config = desktopConfig(profile, apiPort_, routing, apiSecret_);
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    if (options_.testLocalInboundPort > 0) {
        for (Json& inbound : config["inbounds"]) {
            if (inbound.value("type", "") != "tun") continue;
            Json mixed = Json::object();
            mixed["type"] = "mixed";
            // Keeping the tag lets routing rules that name this inbound still match after the
            // exchange.
            mixed["tag"] = inbound.value("tag", "tun-in");
            mixed["listen"] = "127.0.0.1";
            mixed["listen_port"] = options_.testLocalInboundPort;
            inbound = std::move(mixed);
        }
    }
#endif
    // Converted before the check, so the core checks the same document that the helper will start.
    // The bare file names resolve there because "-D" sets the folder that holds the rule sets.
    auto [document, files] = helperDocument(std::move(config));
    if (!writeCoreFile(folder + QLatin1String(kConfigFile), compactJsonBytes(document)))
        throw std::runtime_error("cannot write the core configuration");

    // The core's own check, with the user's rights, in the engine's folder
    // (where the rule sets are): its reason is kept for whoever looks.
    const QStringList checkArguments{QStringLiteral("check"), QStringLiteral("-D"), folder, QStringLiteral("-c"),
                                     folder + QLatin1String(kConfigFile)};
    const auto check = co_await runToEnd(core, checkArguments, timing().coreCheck, true);
    if (!self || !current(attempt)) co_return;
    // An absent result means the time limit passed; a crash and a non-zero exit code are refusals
    // as well.
    if (!check || !check->normalExit || check->exitCode != 0) {
        lastCoreRejection_ = check ? coreErrorLine(decodeLossy(check->standardOutput)) : QStringLiteral("no answer in time");
        writeCoreFile(folder + QLatin1String(kCheckErrorFile), lastCoreRejection_.toUtf8() + '\n');
        throw coreRejectedError();
    }

    VpnUpdate connecting = VpnUpdate::connecting();
    connecting.message = allowVpnPromptMessage();
    publish(connecting);

    // One time budget for everything that follows: installing and starting the helper, its system
    // prompt, the block, the core's start and its API. Time spent at a prompt is not added back.
    const auto deadline = Clock::now() + timing().coreReady;
    co_await ensureHelper(core, attempt);
    if (!self || !current(attempt)) co_return;
    while (!helper_->ready() && !helper_->ended() && Clock::now() < deadline && current(attempt)) {
        co_await nextEvent(deadline);
        if (!self) co_return;
    }
    if (!current(attempt)) co_return;

    bool apiAnswered = false;
    bool stopped = false;
    QString status;
    if (!helper_->ready()) {
        // The helper never came up: the prompt was refused or dismissed
        // (pkexec ends with 126 or 127), or it could not start.
        const int code = helper_->exitCode();
        status = helper_->ended() && (code == 126 || code == 127) ? QStringLiteral("authorization-denied")
                                                                  : QStringLiteral("start-failed");
        stopped = helper_->ended();
    } else {
        // The block first: from the first attempt on, nothing goes out past
        // the tunnel, also while this core starts. A block the firewall
        // refuses does not stop the tunnel; the reason is shown.
        if (!heldProtection_ || *heldProtection_ != protection_) co_await holdBlock(deadline);
        if (!self || !current(attempt)) co_return;
        // Cleared after the block request and before the start request, so an earlier refusal,
        // failure or output line is not blamed on this core.
        helperRefusal_.clear();
        helperFailure_.clear();
        outputLines_.clear();
        outputChars_ = 0;
        corePid_ = 0;
        apiListening_ = false;
        coreStopped_ = false;
        Json request = Json::object();
        request["op"] = helper::op::start;
        request["document"] = std::move(document);
        request["files"] = std::move(files);
        helper_->send(request);
        status = QStringLiteral("core-started");

        // Each pass looks for a refusal, then a stop, then waits for the API to listen, and then
        // asks it. An unanswered "/version" is retried after a pause, but a failed probe ends the
        // attempt at once.
        while (Clock::now() < deadline && current(attempt)) {
            if (!helperRefusal_.isEmpty()) {
                lastCoreRejection_ = helperRefusal_;
                throw helperRefusedError();
            }
            if (coreStopped_ || helper_->ended()) {
                stopped = true;
                if (!helperFailure_.isEmpty()) status = QStringLiteral("start-failed");
                break;
            }
            if (!apiListening_) {
                co_await nextEvent(deadline);
                if (!self) co_return;
                continue;
            }
            // The core itself listens: the secret may go there.
            bool versionAnswered = true;
            try {
                co_await _api(QStringLiteral("/version"), timing().coreApi);
            } catch (...) {
                versionAnswered = false;
            }
            if (!self) co_return;
            if (!current(attempt)) break;
            if (versionAnswered) {
                std::optional<qint64> delay;
                try {
                    delay = co_await _probeDelay();
                } catch (...) {
                }
                if (!self || !current(attempt)) co_return;
                if (delay) {
                    // A new core counts its bytes from 0, so the totals restart as well. The probe
                    // that just passed counts as the latest, which puts the next one a full
                    // healthProbe interval away.
                    lastSampleAt_.reset();
                    lastProbeAt_ = Clock::now();
                    health_.reset();
                    previousDownloadTotal_ = 0;
                    previousUploadTotal_ = 0;
                    VpnUpdate connected = VpnUpdate::withPhase(VpnPhase::connected);
                    connected.delay = *delay;
                    publish(connected);
                    startSampling(attempt);
                    co_return;
                }
                // Separates "the core runs but the server gives no answer" from "the core never
                // came up" in the message built below.
                apiAnswered = true;
                break;
            }
            co_await QCoro::sleepFor(timing().coreReadyPoll);
            if (!self) co_return;
            takeEvents();
        }
    }
    if (!current(attempt)) co_return;

    // Collected before stopCore(), which may drop the helper and its diagnostics with it.
    QString log = coreOutput();
    if (!helperFailure_.isEmpty()) log += QLatin1Char('\n') + helperFailure_;
    const QString message = startupFailureMessage(apiAnswered, stopped, status, log, profile.protocolType());

    // This raises generation_, so a test of current(attempt) would fail from here on; the
    // existence of the engine is all that is tested before the error is thrown.
    co_await stopCore();
    if (!self) co_return;
    throw VpnFailure(message);
}

// ---- stopping ---------------------------------------------------------------

QCoro::Task<void> DesktopEngine::stopCore() {
    if (keepLauncher_) {
        co_await pauseForRotation();
    } else {
        co_await disconnect();
    }
}

// Stops the core but keeps the helper, and with it the block and the user's consent, for the next
// connect. It returns at once when no core is known to run.
QCoro::Task<void> DesktopEngine::haltCore() {
    QPointer<DesktopEngine> self(this);
    // A stop already waiting in the queue clears corePid_ here, and the request below is then not
    // sent.
    takeEvents();
    if (!helper_ || helper_->ended() || !helper_->ready() || corePid_ == 0) co_return;
    // Reset before sending, so that the loop waits for this stop and not an earlier one.
    coreStopped_ = false;
    Json request = Json::object();
    request["op"] = helper::op::stop;
    helper_->send(request);
    const auto deadline = Clock::now() + timing().coreStopWait;
    while (self && helper_ && !coreStopped_ && !helper_->ended() && Clock::now() < deadline) co_await nextEvent(deadline);
    if (!self || !helper_) co_return;
    if (!coreStopped_ && !helper_->ended()) {
        // A helper that does not stop its core is not trusted with the next
        // one: ending it ends the core too.
        helper_.reset();
    }
    corePid_ = 0;
    apiListening_ = false;
}

QCoro::Task<void> DesktopEngine::pauseForRotation() {
    ++generation_;
    co_await pauseConnection();
}

// Unlike endConnection() it leaves the state folder in place. It does not raise generation_
// itself: connect() and pauseForRotation() have done so before calling.
QCoro::Task<void> DesktopEngine::pauseConnection() {
    QPointer<DesktopEngine> self(this);
    stopSampling();
    lastProbeAt_.reset();
    health_.reset();
    co_await haltCore();
    if (!self) co_return;
    publish(VpnUpdate::disconnected());
}

QCoro::Task<void> DesktopEngine::disconnect() {
    ++generation_;
    co_await endConnection();
}

QCoro::Task<void> DesktopEngine::endConnection() {
    QPointer<DesktopEngine> self(this);
    lastProbeAt_.reset();
    health_.reset();
    stopSampling();
    co_await haltCore();
    if (!self) co_return;
    // The member is emptied before the update goes out, so a connect started by a listener makes a
    // new folder instead of using the deleted path.
    if (const std::optional<QString> folder = std::exchange(stateFolder_, std::nullopt)) QDir(*folder).removeRecursively();
    publish(VpnUpdate::disconnected());
}

// ---- control API, probes, samples --------------------------------------------

QCoro::Task<Json> DesktopEngine::_api(QString path, milliseconds timeout) {
    Json answer = co_await _get(controlApiRequest(apiPort_, apiSecret_, path, timeout));
    co_return answer;
}

QCoro::Task<Json> DesktopEngine::_get(QNetworkRequest request) {
    if (closed_ || !network_) throw Error(coreApiUnavailable());
    QNetworkReply* reply = network_->get(request);
    // deleteLater() rather than delete: the coroutine can resume from within the reply's own
    // finished signal, where deleting it directly is not allowed.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 || reply->error() != QNetworkReply::NoError) throw Error(coreApiUnavailable());
    // The parser takes the bytes as they came: it refuses text that is not
    // UTF-8 (and skips a leading byte order mark) by itself.
    const QByteArray body = reply->readAll();
    std::optional<Json> answer = tryParseJson(std::string_view(body.constData(), size_t(body.size())));
    // Callers use find() and named members on the result, so an array or a bare value is refused
    // here.
    if (!answer || !answer->is_object()) throw Error(coreApiUnavailable());
    Json result = std::move(*answer);
    co_return result;
}

// Tries the probe address, then the trace address, and returns the first numeric delay. A failed
// request or an answer without a number moves on to the next target, so the call can take two
// request limits before it throws.
QCoro::Task<qint64> DesktopEngine::_probeDelay() {
    QPointer<DesktopEngine> self(this);
    const QStringList targets{probeUrl_, settings().traceUrl};
    for (const QString& target : targets) {
        Json answer;
        bool answered = true;
        try {
            answer = co_await _api(delayProbePath(target), timing().probeRequest);
        } catch (...) {
            answered = false;
        }
        // With the engine gone, the loop must end before _api() touches a member; the error below
        // needs none, and callers test their own pointer.
        if (!self) break;
        if (!answered) continue;
        const auto delay = answer.find("delay");
        if (delay != answer.end() && delay->is_number()) {
            // A fraction is dropped: 153.7 becomes 153.
            const qint64 value = delay->is_number_float() ? qint64(delay->get<double>()) : delay->get<qint64>();
            co_return value;
        }
    }
    throw Error(probeFailedMessage());
}

void DesktopEngine::startSampling(int generation) {
    stopSampling();
    // The same request every second: made once per connection.
    sampleRequest_ = controlApiRequest(apiPort_, apiSecret_, QStringLiteral("/connections"), timing().coreApi);
    sampleTimer_ = std::make_unique<QTimer>();
    sampleTimer_->setInterval(timing().sampling);
    // The timer carries the generation it was started for, so a tick after a newer connect or a
    // stop ends at the first line of _sample().
    QObject::connect(sampleTimer_.get(), &QTimer::timeout, this, [this, generation] {
        detachedSample(QPointer<DesktopEngine>(this), _sample(generation));
    });
    sampleTimer_->start();
}

// Does nothing unless a connection is being sampled. If a sample is already running, the new one
// returns at once.
void DesktopEngine::checkNow() {
    if (!sampleTimerActive()) return;
    // The next sample probes; it runs now rather than at the timer.
    lastProbeAt_.reset();
    detachedSample(QPointer<DesktopEngine>(this), _sample(generation_));
}

// Stops further ticks but not a sample that is already waiting; that one ends by itself when it
// sees a newer generation.
void DesktopEngine::stopSampling() {
    if (sampleTimer_) sampleTimer_->stop();
    sampleTimer_.reset();
}

// One round of watching: read the counters, probe the tunnel when due, publish the rates. Failures
// follow two paths, one for the server not answering through the tunnel and one for the core's API
// not answering. sampling_ keeps a slow round from overlapping the next tick.
QCoro::Task<void> DesktopEngine::_sample(int generation) {
    if (sampling_ || !current(generation)) co_return;
    sampling_ = true;
    QPointer<DesktopEngine> self(this);
    // Runs on every way out, including after the engine was deleted during a wait, hence the
    // guarded pointer instead of `this`.
    const auto clear = qScopeGuard([self] {
        if (self) self->sampling_ = false;
    });

    Json answer;
    bool failed = false;
    try {
        answer = co_await _get(sampleRequest_);
    } catch (...) {
        failed = true;
    }
    if (!self || !current(generation)) co_return;

    if (!failed) {
        const auto connections = answer.find("connections");
        health_.observeConnections(connections != answer.end() ? *connections : Json(), Clock::now());

        if (!lastProbeAt_ || Clock::now() - *lastProbeAt_ >= timing().healthProbe) {
            // Set before the probe, so a failed one also waits the whole interval before it is
            // tried again.
            lastProbeAt_ = Clock::now();
            bool probed = true;
            try {
                co_await _probeDelay();
            } catch (...) {
                probed = false;
            }
            if (!self || !current(generation)) co_return;
            if (probed) {
                health_.successfulProbe();
            } else {
                // health_ decides whether this failure counts. If it does not, the round goes on
                // and still publishes the traffic figures.
                const bool counts = health_.failedProbe(Clock::now());
                recordVpnDiagnostic(probeRecord("transport_health", counts));
                if (counts) {
                    // stopCore() publishes "disconnected" first; the recoverable failure must
                    // follow it, so that it is the state listeners end up with.
                    co_await stopCore();
                    if (!self) co_return;
                    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
                    lost.message = connectionCheckFailedMessage();
                    lost.recoverable = true;
                    publish(lost);
                    co_return;
                }
            }
        }

        try {
            const qint64 uploadTotal = counterValue(answer, "uploadTotal");
            const qint64 downloadTotal = counterValue(answer, "downloadTotal");
            const auto at = Clock::now();
            // Used for the first sample, which has no earlier time: its rate is then simply the
            // bytes counted so far.
            double seconds = 1.0;
            if (lastSampleAt_) {
                const auto ms = std::chrono::duration_cast<milliseconds>(at - *lastSampleAt_).count();
                // Uses the measured time, since ticks can be late: 500000 more bytes after 2000 ms
                // make 250000 per second. The lower bound keeps two samples within one millisecond
                // from dividing by zero.
                seconds = std::max(0.001, double(ms) / 1000.0);
            }
            VpnUpdate sample = VpnUpdate::withPhase(VpnPhase::connected);
            sample.download = trafficRate(downloadTotal, previousDownloadTotal_, seconds);
            sample.upload = trafficRate(uploadTotal, previousUploadTotal_, seconds);
            sample.downloadTotal = downloadTotal;
            sample.uploadTotal = uploadTotal;
            publish(sample);
            // Stored after both counters were read, so a sample with a bad value leaves the
            // earlier totals and time as the base for the next rate.
            previousDownloadTotal_ = downloadTotal;
            previousUploadTotal_ = uploadTotal;
            lastSampleAt_ = at;
            co_return;
        } catch (...) {
            // A counter that cannot be read is handled below like an API call that failed.
            failed = true;
        }
    }

    if (!current(generation)) co_return;
    const bool counts = health_.failedApi();
    recordVpnDiagnostic(probeRecord("core_api", counts));
    // Picks up a stop that has just arrived. The test below can then act on the first failed
    // request when the core or the helper is really gone, instead of waiting until health_ counts
    // it.
    takeEvents();
    if (!counts && !coreStopped_ && !helperEnded()) co_return;
    co_await stopCore();
    if (!self) co_return;
    VpnUpdate lost = VpnUpdate::withPhase(VpnPhase::failed);
    lost.message = coreStoppedMessage();
    lost.recoverable = true;
    publish(lost);
}

}  // namespace quorvel
