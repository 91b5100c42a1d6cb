// The application's screens with sample servers, shown for an accessibility
// walk: tests/ui/atspi_walk.py drives it over stdin and reads its tree over
// AT-SPI, as a screen reader does.
// Commands, one a line; each is answered with one line "ok ..." when done:
//   page N          show page N (0 Connection, 1 My account, 2 Servers, 3 Settings)
//   advanced        open the "Дополнительно" section of Settings
//   dialog          open the subscription dialog (on Settings)
//   close           close the subscription dialog
//   state           answers "ok <phase>"
//   quit

#include "screen_harness.h"

#include "support/testsupport.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>

using namespace quorvel;
using namespace quorvel::test;

int main(int argc, char** argv) {
    // Qt offers its tree to AT-SPI only when asked to or when the desktop
    // says a screen reader runs; the walk is such a reader.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QGuiApplication application(argc, argv);
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    const QVariantMap desktop{{QStringLiteral("supported"), true},   {QStringLiteral("ready"), true},
                              {QStringLiteral("trayAvailable"), true}, {QStringLiteral("startup"), false},
                              {QStringLiteral("startMinimized"), false}, {QStringLiteral("closeToTray"), true}};
    if (!ui.show(1280, 2000, {{QStringLiteral("desktop"), desktop}})) {
        std::fprintf(stderr, "the screen did not load\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            QCoreApplication::quit();
            return;
        }
        QString answer = QStringLiteral("ok");
        const QString command = QString::fromStdString(line).trimmed();
        if (command.startsWith(QLatin1String("page "))) {
            ui.setPage(command.mid(5).toInt());
        } else if (command == QLatin1String("advanced")) {
            ui.find(QStringLiteral("homeScreen"))->setProperty("advancedOpen", true);
        } else if (command == QLatin1String("dialog")) {
            QMetaObject::invokeMethod(ui.find(QStringLiteral("settingsPage")), "openSubscriptionDialog");
        } else if (command == QLatin1String("close")) {
            if (QObject* dialog = ui.find(QStringLiteral("subscriptionDialog"))) QMetaObject::invokeMethod(dialog, "close");
        } else if (command == QLatin1String("state")) {
            answer += QLatin1Char(' ') + ui.app->phaseName();
        } else {
            answer = QStringLiteral("unknown ") + command;
        }
        ui.settle();
        std::printf("%s\n", qPrintable(answer));
        std::fflush(stdout);
    });
    return application.exec();
}
