/*
 * Produces what the account channel needs before its core can run: a fresh secret, the core's
 * configuration, and the watcher script with its PowerShell arguments. It also turns transport
 * errors and log text into failure words for diagnostics. The port and secret placed in the
 * configuration must be the ones the client later gives its proxy. Both scripts look for
 * config.json and a file named stop in the channel folder, so these names are shared with the code
 * that writes them.
 */
#include "account/client/account_channel.h"

#include "common/bounded_log.h"
#include "common/crypto.h"
#include "common/settings.h"

namespace quorvel {

// URL-safe Base64 is plain ASCII and has no colon, quote or backslash, so the secret can follow
// "user:" in a Basic credential and stand in JSON without escaping.
QString newAccountChannelSecret() {
    return QString::fromLatin1(secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding));
}

Json accountProxyConfig(int port, const QString& secret) {
    const Settings& s = settings();
    Json config = Json::object();
    Json log = Json::object();
    log["disabled"] = true;
    config["log"] = std::move(log);

    Json user = Json::object();
    user["username"] = kAccountChannelUser;
    user["password"] = toStd(secret);
    Json inbound = Json::object();
    inbound["type"] = "http";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = port;
    inbound["users"] = Json::array({std::move(user)});
    config["inbounds"] = Json::array({std::move(inbound)});

    Json tls = Json::object();
    tls["enabled"] = true;
    // The certificate is checked against this name and not against the address dialled below, so
    // the gateway can be listed by a bare address.
    tls["server_name"] = toStd(s.gatewayServerName);
    Json outbound = Json::object();
    outbound["type"] = "http";
    outbound["tag"] = "account";
    // Only the first address is used; value(0) gives an empty text for an empty list where an
    // index would be out of range.
    outbound["server"] = toStd(s.gatewayAddresses.value(0));
    outbound["server_port"] = s.gatewayPort;
    outbound["tls"] = std::move(tls);
    outbound["connect_timeout"] = "8s";
    config["outbounds"] = Json::array({std::move(outbound)});

    Json forward = Json::object();
    forward["domain"] = Json::array({toStd(s.serviceHost())});
    forward["port"] = Json::array({443});
    forward["outbound"] = "account";
    Json reject = Json::object();
    reject["action"] = "reject";
    Json route = Json::object();
    // Binds outgoing connections to the real network interface, so the channel does not loop into
    // a tunnel that holds the default route.
    route["auto_detect_interface"] = true;
    // Rules are tried in order and the second has no condition, so it must stay last: the service
    // host on port 443 is forwarded, the same host on port 80 falls through to the reject.
    route["rules"] = Json::array({std::move(forward), std::move(reject)});
    config["route"] = std::move(route);
    return config;
}

Json accountProxyFileConfig(int port, const QString& secret) {
    Json config = accountProxyConfig(port, secret);
    Json log = Json::object();
    log["level"] = "warn";
    log["timestamp"] = true;
    config["log"] = std::move(log);  // same position: the key exists already
    return config;
}

// The first matching row wins and the text is lowered beforehand, so fragments must be lower case.
// "Connection closed during handshake" gives gateway_tls, because "handshake" stands above
// "connection closed".
QString accountChannelFailure(const QString& errorText) {
    static const std::pair<const char*, const char*> table[] = {
        {"certificate", "gateway_tls"},          {"handshake", "gateway_tls"},
        {"connection reset", "gateway_reset"},   {"connection closed", "gateway_reset"},
        {"unexpected eof", "gateway_reset"},     {"connection refused", "gateway_refused"},
        {"timed out", "gateway_timeout"},        {"timeout", "gateway_timeout"},
        {"failed host lookup", "gateway_dns"},   {"name or service not known", "gateway_dns"},
    };
    const QString text = errorText.toLower();
    for (const auto& [fragment, word] : table)
        if (text.contains(QLatin1String(fragment))) return QLatin1String(word);
    return QStringLiteral("network");
}

// Matches with case, unlike the function above, and a busy answer outranks the other words. The
// same "unexpected EOF" that is gateway_reset in an error text is gateway_eof here.
QString accountChannelLogFailure(const QString& logTail) {
    if (logTail.contains(QLatin1String("429 Too Many Requests"))) return QStringLiteral("gateway_busy");
    if (logTail.contains(QLatin1String("x509:"))) return QStringLiteral("gateway_tls");
    if (logTail.contains(QLatin1String("unexpected EOF"))) return QStringLiteral("gateway_eof");
    return {};
}

// A cut by bytes can split the first character; that does no harm, as the fragments searched for
// are ASCII.
QString readAccountChannelLogTail(const QString& path) {
    return QString::fromUtf8(readLogTail(path, kAccountChannelLogTail));
}


QString powerShellWatcherScript(const ChannelWatcher& w) {
    const QString folder = powerShellLiteral(w.folder);
    const QString stop = powerShellLiteral(w.folder + QStringLiteral("/stop"));
    // ProcessStartInfo takes its arguments as one command line, so the path needs double quotes of
    // its own to survive spaces, inside the PowerShell literal.
    const QString arguments =
        powerShellLiteral(QStringLiteral("run -c \"%1/config.json\" --disable-color").arg(w.folder));
    QStringList lines;
    // 'Stop' turns a failed start of the core into the end of the script instead of a loop over
    // nothing. In the loop condition the process id is filled in before the stop path, so a
    // percent sign and digit in that path are not taken for a place marker.
    lines << QStringLiteral("$ErrorActionPreference = 'Stop'")
          << QStringLiteral("if (Test-Path -LiteralPath %1) { exit }").arg(stop)
          << QStringLiteral("$start = New-Object System.Diagnostics.ProcessStartInfo")
          << QStringLiteral("$start.FileName = %1").arg(powerShellLiteral(w.core))
          << QStringLiteral("$start.Arguments = %1").arg(arguments)
          << QStringLiteral("$start.WorkingDirectory = %1").arg(folder)
          << QStringLiteral("$start.UseShellExecute = $false")
          << QStringLiteral("$start.CreateNoWindow = $true")
          // With one stream redirected, .NET gives the core this script's
          // own output and error handles for the other two: the pipe the
          // application reads the core's log from. The input is closed at
          // once, as the POSIX watcher's /dev/null.
          << QStringLiteral("$start.RedirectStandardInput = $true")
          << QStringLiteral("$core = [System.Diagnostics.Process]::Start($start)")
          << QStringLiteral("$core.StandardInput.Close()")
          << QStringLiteral("try {")
          << QStringLiteral("  while (-not $core.HasExited -and (Get-Process -Id %1 -ErrorAction SilentlyContinue) "
                            "-and -not (Test-Path -LiteralPath %2)) {")
                 .arg(w.applicationPid)
                 .arg(stop)
          << QStringLiteral("    Start-Sleep -Milliseconds %1").arg(qint64(w.poll.count()))
          << QStringLiteral("    $core.Refresh()")
          << QStringLiteral("  }")
          << QStringLiteral("} finally {")
          << QStringLiteral("  if (-not $core.HasExited) { Stop-Process -Id $core.Id -Force -ErrorAction SilentlyContinue }")
          << QStringLiteral("}");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}


// The encoded form spares the script a further layer of command line quoting, and -NoProfile keeps
// the user's profile from printing into the core's log.
QStringList powerShellWatcherArguments(const QString& script) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-WindowStyle"),
            QStringLiteral("Hidden"),     QStringLiteral("-EncodedCommand"), powerShellEncodedCommand(script)};
}

// The inner quotes are replaced before the outer ones are added, or those would be escaped as
// well: it's becomes 'it'\''s'. Within single quotes the shell expands nothing, so $ and backticks
// in a path stay as they are.
QString shellLiteral(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString shellWatcherScript(const ChannelWatcher& w) {
    // At least one millisecond, because "sleep 0.000" would make the poller spin.
    const qint64 ms = qMax<qint64>(1, w.poll.count());
    // The remainder is padded to three digits: 250 gives 0.250 and 1005 gives 1.005, where
    // unpadded digits would read 1.5.
    const QString poll = QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
    QStringList lines;
    // The shell waits for the core while a background poller checks the stop conditions; kill -0
    // sends no signal and only tests that a process exists. The poller's streams go to /dev/null
    // so that it does not hold the application's pipe open after the shell has ended.
    lines << QStringLiteral("stop=%1").arg(shellLiteral(w.folder + QStringLiteral("/stop")))
          << QStringLiteral("[ -e \"$stop\" ] && exit 0")
          << QStringLiteral("cd %1 || exit 1").arg(shellLiteral(w.folder))
          // The core's log (its standard error) and output go to this
          // shell's standard output, which the application reads and keeps
          // bounded.
          << QStringLiteral("%1 run -c %2 --disable-color </dev/null 2>&1 &")
                 .arg(shellLiteral(w.core), shellLiteral(w.folder + QStringLiteral("/config.json")))
          << QStringLiteral("core=$!")
          // The poller ends the core when the application has gone or the
          // stop file appears; it outlives this shell if the shell is killed.
          << QStringLiteral("(")
          << QStringLiteral("  while kill -0 \"$core\" 2>/dev/null && kill -0 %1 2>/dev/null && [ ! -e \"$stop\" ]; do")
                 .arg(w.applicationPid)
          << QStringLiteral("    sleep %1").arg(poll)
          << QStringLiteral("  done")
          << QStringLiteral("  kill \"$core\" 2>/dev/null")
          << QStringLiteral(") </dev/null >/dev/null 2>&1 &")
          << QStringLiteral("watch=$!")
          << QStringLiteral("trap 'kill \"$core\" 2>/dev/null; kill \"$watch\" 2>/dev/null; exit 0' TERM INT HUP")
          << QStringLiteral("wait \"$core\"")
          << QStringLiteral("kill \"$watch\" 2>/dev/null")
          << QStringLiteral("exit 0");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace quorvel
