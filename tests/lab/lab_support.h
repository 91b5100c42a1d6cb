#pragma once

// The client side of the network lab: this test process runs inside the lab's
// client namespace (tests/lab/lab.sh starts it there), with the application
// controller, the real engine, root helper and the real proxy core. The lab's
// folder (certificates, logs, the subscription of the lab's servers) is named
// by QUORVEL_LAB_DIR.

#include "app/controller/app_controller.h"
#include "app/vault/protected_storage.h"
#include "common/settings.h"
#include "routing/assets/routing_assets.h"
#include "runtime/engine/desktop_engine.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::lab {

// Lab addresses (tests/lab/lab.sh sets them up).
inline constexpr char kClientAddress[] = "198.18.1.2";
// What the internet sees of traffic that left through the server (every
// server address of the lab is one machine with this address outward).
inline constexpr char kServerEgress[] = "198.18.2.2";
inline constexpr char kTunnelledSite[] = "198.18.3.10";
inline constexpr char kDnsServer[] = "198.18.3.53";
// The user the helper runs the core as in the lab (nobody).
inline constexpr int kCoreUser = 65534;

// True inside the lab's client namespace (its link qvl-c is there). The
// tests send nothing anywhere unless this holds: outside the lab, the lab's
// addresses would be looked for on the machine's own network.
bool insideLab();

// The lab's folder, and one file in it.
QString labDir();
QString labFile(const QString& name);
// Runs tests/lab/lab.sh with the arguments; true when it succeeded.
bool labCommand(const QStringList& arguments);

// A plain HTTP GET from this process (inside the client namespace), with no
// proxy; the body, or none after a failure or the time limit.
std::optional<QByteArray> httpGet(const QString& url, std::chrono::milliseconds limit = std::chrono::seconds(10));
// What the lab's echo server saw as the source of a request to the host.
QString sourceSeenBy(const QString& host);

// Lines of a text file (empty when it cannot be read).
QStringList fileLines(const QString& path);

// The output of a program (ip …), trimmed; empty when it fails.
QString commandOutput(const QString& program, const QStringList& arguments);

// The network state the tunnel may change: links, addresses, rules and every
// routing table of this namespace, as text.
QString networkState();

// Routing assets for the lab's country: the network rule set of "NL" holds
// only the lab's country network 198.18.6.0/24, written with the project's
// rule-set writer into the folder with a manifest, pinned by its digest.
RoutingAssetStore labCountryAssets(const QString& folder);
inline constexpr char kLabCountry[] = "NL";
inline constexpr char kCountryNetwork[] = "198.18.6.0/24";

// One application with the real engine, its own HOME, temporary and state
// folders, the lab's servers in its store, probes and endpoints at the lab's
// HTTP server, and shrunk time limits that still suit a real core.
class LabApp {
public:
    LabApp();
    ~LabApp();
    LabApp(const LabApp&) = delete;
    LabApp& operator=(const LabApp&) = delete;

    // The routing assets the engine uses (default: the installation's).
    void setRoutingStore(RoutingAssetStore store) { routingStore_ = std::move(store); }
    // Starts the controller with the subscription's servers and the given
    // preferences (routingMode, directSites, ...) in the stored document.
    void start(const Json& preferences = Json::object());
    // Selects the server group at the address and the protocol ("auto" or a
    // type); false when there is no such server or protocol.
    bool choose(const QString& serverAddress, const QString& protocol);

    AppController& controller() { return *controller_; }
    DesktopEngine& engine() { return *engine_; }
    const QTemporaryDir& root() const { return root_; }
    // The protocols whose start the diagnostics saw, in order.
    QStringList attemptedProtocols() const;

private:
    QTemporaryDir root_;
    Settings savedSettings_;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> savedEnvironment_;
    MemoryStorage storage_;
    std::optional<RoutingAssetStore> routingStore_;
    std::unique_ptr<DesktopEngine> engine_;
    std::unique_ptr<AppController> controller_;
};

}  // namespace quorvel::lab
