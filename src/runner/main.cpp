#include "app/main/app_main.h"

#include <QApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QQmlApplicationEngine engine;
    const auto app = quorvel::startApplication(engine);
    if (!app) return 0;
    return QApplication::exec();
}
