#pragma once

#include "common/errors.h"
#include "common/json.h"

#include <QString>
#include <QStringList>
#include <chrono>

class QNetworkRequest;

// Small pieces of the engine that need no process or network: where the core
// is, what its version text says, and the arithmetic of samples and probes.
namespace quorvel {

// "sing-box.exe" on Windows, "sing-box" elsewhere.
QString bundledCoreFileName();

// The places searched for the core, in order. Installed builds: the running
// executable's folder and its parent's "Resources" folder (the installation)
// only. Builds with test settings first take $QUORVEL_CORE (the whole path)
// when set, and after the installation ".bin" and "core" in the current
// folder and ".bin" in the current folder's parent.
QStringList bundledCoreCandidates();

// The first candidate that exists as a file, as an absolute path. Throws
// CoreError "Не найден VPN-модуль. Переустановите приложение." ("core_missing")
// when none does. Searches again on every call.
QString findBundledCorePath();

QString coreMissingMessage();         // "Не найден VPN-модуль. ..."
QString coreRejectedConfigMessage();  // "Ядро отклонило конфигурацию. ..."
QString coreUnusableMessage();        // "VPN-модуль не запускается. ..."
QString coreVersionMessage();         // "Версия VPN-модуля не подходит. ..."
// The failures of a core that cannot serve, with their diagnostics words.
CoreError coreUnusableError();        // "core_unusable"
CoreError coreVersionError();         // "core_version"
CoreError coreRejectedError();        // "core_rejected"
QString allowVpnPromptMessage();      // "Разрешите создание VPN в системном окне."
QString probeFailedMessage();         // "Сервер не ответил."

// True when the version text names the service's build of the core with a
// build number of at least 7 ("-quorvel-submarine.7"): submarine over HTTP/2.
bool submarineHTTP2Version(const QString& versionText);
// True when the version text names the service's build at all.
bool submarineVersion(const QString& versionText);

// The core version the configuration documents are written for: 1.13.x.
inline constexpr int kCoreMajor = 1;
inline constexpr int kCoreMinor = 13;
// True when the first line of a "version" text is "sing-box version 1.13.N"
// (a build suffix after N, like the service's "-quorvel-submarine.7", is
// allowed).
bool supportedCoreVersion(const QString& versionText);

// The first line of the core's output that reports an error (its "FATAL" or
// "ERROR" line, else the first non-empty line), without colour codes, at most
// 400 characters.
QString coreErrorLine(const QString& output);

// 32 secure random bytes as URL-safe Base64 with padding (44 characters).
QString newApiSecret();

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none).
int freeLocalPort();

// The control API path of a delay probe through the outbound "proxy": the
// target percent-encoded as a URI component.
QString delayProbePath(const QString& targetUrl);
// The same through the outbound or endpoint with this tag, with the core's
// own time limit for the test (at most 32767 ms, the most the core takes).
QString delayProbePath(const QString& tag, const QString& targetUrl, std::chrono::milliseconds timeout);

// A GET of the core's control API on 127.0.0.1:<port>: the secret as bearer
// token, JSON accepted, the whole exchange bounded by `limit`, no redirects,
// HTTP/1.1.
QNetworkRequest controlApiRequest(int port, const QString& secret, const QString& path, std::chrono::milliseconds limit);

// A byte counter of a "/connections" answer: a missing value counts as 0, a
// number is taken as an integer (fraction dropped). Throws for anything else.
qint64 counterValue(const Json& answer, const char* key);

// Bytes per second between two totals over `seconds`, rounded half away from
// zero and never below 0.
qint64 trafficRate(qint64 total, qint64 previousTotal, double seconds);

}  // namespace quorvel
