#pragma once

#include <chrono>

namespace quorvel {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Every time limit and interval of the application in one place. The values
// are the product's; tests shrink them through timing() so that no test waits
// for a real 90 s or 35 s limit.
struct Timing {
    // Application controller and subscriptions
    milliseconds subscriptionRefresh = 3600s;
    milliseconds firstFrameWait = 2s;
    milliseconds subscriptionHead = 15s;
    milliseconds subscriptionGap = 15s;
    milliseconds subscriptionEndNotice = 72h;  // the tray tells of the end this long before it

    // Connection flow and leases
    milliseconds leaseHeartbeat = 15s;
    milliseconds activatePoll = 35s;
    milliseconds releaseDeadline = 95s;
    milliseconds leasePoll = 1s;             // between "access" polls
    milliseconds heartbeatRetry = 2s;        // after a transient heartbeat failure
    milliseconds accessRetry = 250ms;        // before the one retry of "activate"/"access"

    // Engine, root helper, probes
    milliseconds sampling = 1s;
    milliseconds coreReady = 90s;
    milliseconds probeRequest = 8s;
    milliseconds coreVersion = 5s;          // "version" run of the core
    milliseconds coreCheck = 60s;           // "check" run of the core
    milliseconds coreReadyPoll = 500ms;     // between readiness passes while the core starts
    milliseconds coreApi = 3s;              // default limit of a control API call
    milliseconds coreStopWait = 8s;         // the helper must report the core's end within this after "stop"
    milliseconds helperEndWait = 5s;        // the helper must end within this once its input closes
    milliseconds healthProbe = 30s;         // delay probe interval while connected
    milliseconds trafficWindow = 30s;       // a failed probe this soon after traffic is deferred
    milliseconds recoveryWindow = 300s;     // a lost connection is tried again for this long, under the block
    milliseconds recoveryBackoff = 1s;      // first pause between recovery rounds, doubled each round
    milliseconds recoveryBackoffMax = 30s;  // longest pause between recovery rounds
    milliseconds networkSettle = 500ms;     // a change of the network is reported once it has been quiet this long

    // Latency check of the servers (its own core beside the tunnel's)
    milliseconds latencyCoreReady = 15s;    // its core must answer the control API within this
    milliseconds latencyProbe = 5s;         // one server's delay test
    milliseconds latencyCheck = 120s;       // the whole check

    // Service client
    milliseconds serviceHead = 25s;
    milliseconds serviceSilence = 15s;
    milliseconds accountChannelReady = 18s;       // the channel's core must accept connections within this
    milliseconds accountChannelProbe = 100ms;     // pause between readiness probes of the channel
    milliseconds accountChannelWatch = 250ms;     // the channel watcher's poll interval
    milliseconds accountChannelStopWait = 4s;     // wait for the channel watcher to end after "stop"

    // Country detection and network probes
    milliseconds countryExchange = 3s;
    milliseconds countryConnect = 2s;
    milliseconds countryReuse = 60s;
    milliseconds dnsProbe = 650ms;
    milliseconds dnsServersQuery = 4s;
    milliseconds nativeIpv6Check = 2s;    // listing the network interfaces for native IPv6

    // Account
    milliseconds accountClock = 1s;
    milliseconds paymentRefresh = 15s;
    milliseconds accountImportPoll = 100ms;   // while the application controller still fetches servers
    milliseconds accountImportWait = 20s;     // give up waiting for that fetch after this
    milliseconds mobileRefresh = 15s;         // sharing information while the phone dialog is open

    // Updates
    milliseconds updateCheck = 21600s;
    milliseconds updateHead = 25s;            // manifest and package requests: response head
    milliseconds updateManifestSilence = 15s; // longest pause while the manifest arrives
    milliseconds updateDownloadSilence = 20s; // longest pause while the package arrives
    milliseconds updateRetryUnit = 1s;        // a failed download attempt waits this times the attempt count
    milliseconds updateReadyWait = 25s;       // the updater must accept the plan within this
    milliseconds updateReadyPoll = 100ms;     // how often the session folder is looked at meanwhile
    milliseconds updaterEndWait = 2s;         // an abandoned hand-off: its updater must end within this
    milliseconds updaterParentExit = 120s;    // updater: the application must exit within this
    milliseconds updaterParentPoll = 250ms;   // updater: how often it looks whether the application still runs
    milliseconds updaterParentGrace = 1500ms; // updater: pause after the application has gone
    milliseconds updaterHealthWait = 45s;     // updater: the new version must write its receipt within this
    milliseconds updaterHealthPoll = 250ms;   // updater: how often it reads the receipt
    milliseconds updaterInstallerLimit = 1800s; // updater: installer or elevated package helper

    // Desktop shell
    milliseconds desktopStatus = 1s;
    milliseconds popupHover = 150ms;
    milliseconds quitFallback = 12s;
    milliseconds quitLinger = 15s;  // the application still runs this long after the runner was told to quit: it goes on

    // Storage
    milliseconds keychainWatchdog = 20s;

    // Interface
    milliseconds screenRefresh = 1s;  // home screen rebuild while connected (duration, rates)
};

// The process's timing settings (mutable so tests can shrink them).
Timing& timing();

}  // namespace quorvel
