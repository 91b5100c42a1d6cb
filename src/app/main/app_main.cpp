#include "app/main/app_main.h"

#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quorvel_UiPlugin)

namespace quorvel {

bool startApplication(QQmlApplicationEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/Quorvel/Ui/QuorvelApp.qml")));
    return !engine.rootObjects().isEmpty();
}

}  // namespace quorvel
