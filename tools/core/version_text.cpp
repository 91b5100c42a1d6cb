/*
 * Assembles the version report from two overridable parts, the core version and the build suffix.
 * The build number is parsed back out of the suffix, so overriding the suffix changes the number
 * and the printed text together.
 */
#include "core/version_text.h"

#include "core/faults.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace quorvel::standin {

QString coreVersion() { return Faults::text("QUORVEL_CORE_VERSION", QStringLiteral("1.13.2")); }

QString buildSuffix() {
    const auto chosen = Faults::value("QUORVEL_CORE_BUILD_SUFFIX");
    if (!chosen) return QStringLiteral("-quorvel-submarine.7");
    if (*chosen == QLatin1String("none")) return {};
    return *chosen;
}

int serviceBuildNumber() {
    // The search is unanchored, so text around the marker is tolerated; the default suffix gives
    // 7.
    static const QRegularExpression pattern(QStringLiteral("-quorvel-submarine\\.(\\d+)"));
    const auto match = pattern.match(buildSuffix());
    if (!match.hasMatch()) return -1;
    bool ok = false;
    const int n = match.captured(1).toInt(&ok);
    // Digits too large for an int make toInt fail, which reports -1 just like a missing marker.
    return ok ? n : -1;
}

QString versionText() {
    QString text = QStringLiteral("sing-box version %1%2\n\n").arg(coreVersion(), buildSuffix());
    // Go calls this architecture amd64 where Qt says x86_64; other names pass through unchanged.
    text += QStringLiteral("Environment: go1.25.7 %1/%2\n")
                .arg(QSysInfo::kernelType(), QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64")
                                                 ? QStringLiteral("amd64")
                                                 : QSysInfo::currentCpuArchitecture());
    text += QStringLiteral("Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n");
    text += QStringLiteral("Revision: quorvel-core-stand-in\n");
    text += QStringLiteral("CGO: disabled\n");
    return text;
}

}  // namespace quorvel::standin
