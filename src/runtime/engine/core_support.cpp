/*
 * Holds the helpers shared by code that starts the core and talks to its local control API. They
 * find the core binary, judge its version text, pick the useful line from its output, and build
 * the secret, port, request and probe path for the API. The last two turn the API's traffic
 * counters into rates. The functions keep no state beyond compiled regular expressions, so they
 * can be called in any order.
 */
#include "runtime/engine/core_support.h"

#include "common/crypto.h"
#include "common/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvel {

QString bundledCoreFileName() {
#ifdef Q_OS_WIN
    return QStringLiteral("sing-box.exe");
#else
    return QStringLiteral("sing-box");
#endif
}

QStringList bundledCoreCandidates() {
    // An installed build takes the core from its installation folder only,
    // never from the environment or from wherever the program happens to be
    // started. (The tunnel's core runs with the helper's rights, and the
    // helper runs only the root-owned copy beside itself; this one runs with
    // the user's rights: the check, the version, the latency check and the
    // account channel.)
    QStringList candidates;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    // Put first, so in test builds it wins over the copy beside the executable.
    if (qEnvironmentVariableIsSet("QUORVEL_CORE")) candidates << qEnvironmentVariable("QUORVEL_CORE");
#endif
    const QString name = bundledCoreFileName();
    const QString executableFolder = QCoreApplication::applicationDirPath();
    // The second place suits a macOS bundle: for a program in X.app/Contents/MacOS it is
    // X.app/Contents/Resources.
    candidates << executableFolder + QLatin1Char('/') + name
               << QFileInfo(executableFolder).path() + QStringLiteral("/Resources/") + name;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    const QString current = QDir::currentPath();
    candidates << current + QStringLiteral("/.bin/") + name << current + QStringLiteral("/core/") + name
               << QFileInfo(current).path() + QStringLiteral("/.bin/") + name;
#endif
    return candidates;
}

// The first candidate that is a regular file wins, even if it cannot be run; that shows up only
// when requireCoreVersion starts it.
QString findBundledCorePath() {
    for (const QString& candidate : bundledCoreCandidates()) {
        // QUORVEL_CORE may be set but empty in a test build.
        if (candidate.isEmpty()) continue;
        const QFileInfo info(candidate);
        if (!info.isFile()) continue;
        return info.absoluteFilePath();
    }
    throw CoreError(coreMissingMessage(), "core_missing");
}

QString coreMissingMessage() { return QStringLiteral("Не найден VPN-модуль. Переустановите приложение."); }
QString coreRejectedConfigMessage() { return QStringLiteral("Ядро отклонило конфигурацию. Используйте sing-box 1.13.13."); }
QString coreUnusableMessage() { return QStringLiteral("VPN-модуль не запускается. Переустановите приложение."); }
QString coreVersionMessage() { return QStringLiteral("Версия VPN-модуля не подходит. Переустановите приложение."); }
// The code words of these three errors also stand in the "failure" list of
// connection_diagnostics.cpp, which drops words it does not know. Change them in both places.
CoreError coreUnusableError() { return CoreError(coreUnusableMessage(), "core_unusable"); }
CoreError coreVersionError() { return CoreError(coreVersionMessage(), "core_version"); }
CoreError coreRejectedError() { return CoreError(coreRejectedConfigMessage(), "core_rejected"); }
QString allowVpnPromptMessage() { return QStringLiteral("Разрешите создание VPN в системном окне."); }
QString probeFailedMessage() { return QStringLiteral("Сервер не ответил."); }

bool submarineVersion(const QString& versionText) { return versionText.contains(QLatin1String("-quorvel-submarine.")); }

// True from build number 7 on: "-quorvel-submarine.12" passes, while "-quorvel-submarine.6" and a
// text without the marker do not.
bool submarineHTTP2Version(const QString& versionText) {
    static const QRegularExpression build(QStringLiteral(R"(-quorvel-submarine\.(\d+))"));
    const QRegularExpressionMatch match = build.match(versionText);
    if (!match.hasMatch()) return false;
    // Leading zeros go first so that the length reflects the value: "007" becomes "7". Up to nine
    // digits fit an int, since 999999999 is below 2147483647.
    QString digits = match.captured(1);
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
    // More digits than any int holds is still "at least 7".
    if (digits.size() > 9) return true;
    return digits.toInt() >= 7;
}

// Only the first line counts, and it must have the whole form. Major and minor must equal the
// constants, while the patch number and a suffix starting with - or + are free. At most four
// digits keeps toInt from overflowing.
bool supportedCoreVersion(const QString& versionText) {
    static const QRegularExpression form(QStringLiteral(R"(\Asing-box version (\d{1,4})\.(\d{1,4})\.\d{1,6}(?:[-+][^\s]*)?(?:\r?\n|\z))"));
    const QRegularExpressionMatch match = form.match(versionText);
    return match.hasMatch() && match.captured(1).toInt() == kCoreMajor && match.captured(2).toInt() == kCoreMinor;
}

// Prefers the first line containing FATAL or ERROR in capitals, and otherwise returns the first
// line that is not empty. Output without such a line gives an empty string.
QString coreErrorLine(const QString& output) {
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    QString first;
    for (QString line : output.split(QLatin1Char('\n'))) {
        // Removed before trimming, so that a line made only of colour codes counts as empty.
        line.remove(colour);
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (first.isEmpty()) first = line;
        if (line.contains(QLatin1String("FATAL")) || line.contains(QLatin1String("ERROR"))) {
            first = line;
            break;
        }
    }
    return first.left(400);
}

// 32 random bytes become 44 characters, using - and _ in place of + and /.
QString newApiSecret() { return QString::fromLatin1(secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding)); }

// Listening on port 0 lets the system choose a free port; 0 is returned when that fails. The port
// is not reserved after the return, so use it soon.
int freeLocalPort() {
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0)) return 0;
    const int port = listener.serverPort();
    listener.close();
    return port;
}

QNetworkRequest controlApiRequest(int port, const QString& secret, const QString& path, std::chrono::milliseconds limit) {
    // The port is filled in before the path is appended, so percent escapes in the path are not
    // mistaken for arg() placeholders.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port) + path));
    request.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
    request.setRawHeader("Accept", "application/json");
    // Qt reads 0 as no timeout, so a limit of zero or less becomes 1 ms.
    request.setTransferTimeout(int(std::max<qint64>(1, limit.count())));
    // Redirects are not followed, so the secret in the Authorization header goes only to the local
    // address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QString delayProbePath(const QString& targetUrl) {
    return delayProbePath(QStringLiteral("proxy"), targetUrl, std::chrono::milliseconds(6000));
}

QString delayProbePath(const QString& tag, const QString& targetUrl, std::chrono::milliseconds timeout) {
    // encodeURIComponent: everything but letters, digits and - _ . ! ~ * ' ( )
    const QByteArray component = QByteArrayLiteral("!~*'()");
    // A longer timeout is shortened, not refused: 40000 ms is sent as 32767.
    const qint64 limit = std::clamp<qint64>(timeout.count(), 1, 32767);
    // The tag is encoded as a single path segment, so "a/b" becomes "a%2Fb" and cannot alter the
    // route.
    return QStringLiteral("/proxies/") + QString::fromLatin1(QUrl::toPercentEncoding(tag, component)) +
           QStringLiteral("/delay?timeout=") + QString::number(limit) + QStringLiteral("&url=") +
           QString::fromLatin1(QUrl::toPercentEncoding(targetUrl, component));
}

// A missing or null counter reads as 0, but a wrong type or a value too large for qint64 throws,
// so callers must be ready for exceptions.
qint64 counterValue(const Json& answer, const char* key) {
    const auto value = answer.find(key);
    if (value == answer.end() || value->is_null()) return 0;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max())) throw std::out_of_range("counter out of range");
        return qint64(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double v = std::trunc(value->get<double>());
        // Written as a negated comparison so that NaN is refused too. The bound lies just under
        // 2^63, beyond which the cast is undefined.
        if (!(std::fabs(v) < 9.2e18)) throw std::out_of_range("counter out of range");
        return qint64(v);
    }
    throw std::invalid_argument("counter is not a number");
}

// Going from 1000 to 3000 in 2 seconds gives 1000 per second. A counter that fell, as after a
// restart of the core, gives 0 instead of a negative rate.
qint64 trafficRate(qint64 total, qint64 previousTotal, double seconds) {
    const double rate = double(total - previousTotal) / seconds;
    // Also catches NaN, which an unchanged total over zero seconds produces. A growing total over
    // zero seconds is infinite and takes the branch below.
    if (!(rate > 0)) return 0;
    if (rate >= 9.2e18) return std::numeric_limits<qint64>::max();
    return std::llround(rate);
}

}  // namespace quorvel
