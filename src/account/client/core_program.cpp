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
    QStringList candidates;
    const QString fromEnvironment = qEnvironmentVariable("QUORVEL_CORE");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    const QString name = coreProgramName();
    const QString executableDir = QCoreApplication::applicationDirPath();
    const QString current = QDir::currentPath();
    candidates << executableDir + QLatin1Char('/') + name
               << QFileInfo(executableDir).path() + QStringLiteral("/Resources/") + name
               << current + QStringLiteral("/.bin/") + name
               << current + QStringLiteral("/core/") + name
               << QFileInfo(current).path() + QStringLiteral("/.bin/") + name;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile()) return info.absoluteFilePath();
    }
    throw Error(QStringLiteral("Не найден VPN-модуль. Переустановите приложение."));
}

}  // namespace quorvel
