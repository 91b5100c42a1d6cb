#pragma once

// The pure parts of the account channel: its core configuration, its secret,
// the failure words, and the watcher that runs the channel's core next to the
// application (a PowerShell script on Windows, a POSIX shell script
// elsewhere). Nothing here starts a process or touches the network.

#include "common/json.h"
#include "common/powershell.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>

namespace quorvel {

// The user name of the channel's HTTP inbound.
inline constexpr char kAccountChannelUser[] = "quorvel";
// Prefix of the channel's temporary folder.
inline constexpr char kAccountChannelFolderPrefix[] = "quorvel-account-";
// The channel core's log in its folder: what the core writes to its standard
// error, which the watcher passes on to the application, kept bounded there
// (common/bounded_log.h).
inline constexpr char kAccountChannelLog[] = "proxy.log";
// At most this many bytes of the end of the log are scanned.
inline constexpr qint64 kAccountChannelLogTail = 8192;

// 32 bytes from the secure random source in URL-safe Base64 with padding
// (44 characters). A new one for every channel start.
QString newAccountChannelSecret();

// The channel's core configuration with its log disabled: an authenticated
// HTTP inbound on 127.0.0.1 and the port, the "account" outbound to the
// service gateway (HTTP proxy over TLS with the gateway's server name), and a
// route that forwards only the service host on port 443 and rejects
// everything else. Addresses come from settings().
Json accountProxyConfig(int port, const QString& secret);

// The configuration as the channel writes it: "log" (in its place) set to
// level warn with timestamps, on the core's standard error. The core never
// writes a file of its own: one it keeps open would grow for as long as the
// channel runs.
Json accountProxyFileConfig(int port, const QString& secret);

// A short failure word for an error text: gateway_tls, gateway_reset,
// gateway_refused, gateway_timeout, gateway_dns, or network.
QString accountChannelFailure(const QString& errorText);

// The failure word that the end of the core's log shows: gateway_busy,
// gateway_tls, gateway_eof, or an empty text.
QString accountChannelLogFailure(const QString& logTail);

// The last kAccountChannelLogTail bytes of a log (all of it when shorter,
// reaching into its rotated file), decoded as UTF-8 with malformed sequences
// replaced. Empty when nothing can be read.
QString readAccountChannelLogTail(const QString& path);

// What the watcher needs to know.
struct ChannelWatcher {
    QString folder;       // the channel folder (holds config.json, stop; the application keeps proxy.log there)
    QString core;         // the core program
    qint64 applicationPid = 0;
    std::chrono::milliseconds poll{250};
};

// The watcher for Windows: exits when the stop file exists; otherwise starts
// the core without a window in its folder with "run -c", the configuration
// and "--disable-color", its output and errors on the watcher's own, then
// refreshes its state every poll interval while the core runs, the
// application's process exists and there is no stop file; finally (also on
// any error) stops the core when it has not exited.
QString powerShellWatcherScript(const ChannelWatcher& watcher);
// The arguments for powershell.exe.
QStringList powerShellWatcherArguments(const QString& script);

// POSIX shell: the text in single quotes, each single quote written as '\''.
QString shellLiteral(const QString& text);
// The same watcher for /bin/sh, with the same three stop conditions; the
// core's output and errors go to the watcher's standard output.
QString shellWatcherScript(const ChannelWatcher& watcher);

}  // namespace quorvel
