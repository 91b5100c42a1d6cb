// Writes every PowerShell text the program hands to powershell.exe into the
// folder named by its argument, one file each (<name>.ps1), for the syntax
// check (scripts/powershell-check.py): the account channel's watcher and
// the DNS servers query. The paths carry the
// characters a literal must survive: both single quotes, a dollar sign, a
// backtick and spaces.
#include "account/client/account_channel.h"
#include "routing/assets/network_probes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: powershell_texts <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QString awkward = QStringLiteral("C:\\Users\\O'Brien \u2019$env:x`n\\AppData\\Local\\Quorvel");

    quorvel::ChannelWatcher watcher;
    watcher.folder = awkward + QStringLiteral("\\channel");
    watcher.core = awkward + QStringLiteral("\\sing-box.exe");
    watcher.applicationPid = 4242;

    const QList<std::pair<QString, QString>> texts = {
        {QStringLiteral("account-channel-watcher"), quorvel::powerShellWatcherScript(watcher)},
        {QStringLiteral("dns-servers"), quorvel::windowsDnsServersCommand().arguments.last()},
    };
    for (const auto& [name, text] : texts) {
        QFile file(folder.filePath(name + QStringLiteral(".ps1")));
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
