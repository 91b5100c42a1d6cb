#include "account/client/core_program.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quorvel {

QString coreProgramName() {
#ifdef Q_OS_WIN
    return QStringLiteral("sing-box.exe");
#else
    return QStringLiteral("sing-box");
#endif
}

QString findCoreProgram() {
    // The channel carries the account's requests: an installed build runs
    // only the core of its installation folder, never one named by the
    // environment or found where the program happens to be started.
    QStringList candidates;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    const QString fromEnvironment = qEnvironmentVariable("QUORVEL_CORE");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
#endif
    const QString name = coreProgramName();
    const QString executableDir = QCoreApplication::applicationDirPath();
    candidates << executableDir + QLatin1Char('/') + name
               << QFileInfo(executableDir).path() + QStringLiteral("/Resources/") + name;
#ifdef QUORVEL_ALLOW_TEST_SETTINGS
    const QString current = QDir::currentPath();
    candidates << current + QStringLiteral("/.bin/") + name
               << current + QStringLiteral("/core/") + name
               << QFileInfo(current).path() + QStringLiteral("/.bin/") + name;
#endif
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile()) return info.absoluteFilePath();
    }
    throw Error(QStringLiteral("Не найден VPN-модуль. Переустановите приложение."));
}

}  // namespace quorvel
