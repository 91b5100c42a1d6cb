#include "ui/view/interface_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace quorvel::ui {

void installInterfaceFonts() {
    static bool installed = false;
    if (installed || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    installed = true;

    QStringList families;
    const QStringList files{QStringLiteral(":/quorvel/fonts/DejaVuSans.ttf"),
                            QStringLiteral(":/quorvel/fonts/DejaVuSans-Bold.ttf")};
    for (const QString& file : files) {
        const int id = QFontDatabase::addApplicationFont(file);
        if (id < 0) {
            qWarning("Interface fonts: %s could not be loaded", qUtf8Printable(file));
            continue;
        }
        for (const QString& family : QFontDatabase::applicationFontFamilies(id))
            if (!families.contains(family)) families.append(family);
    }
    if (families.isEmpty()) return;

    // The same faces carry Latin, Cyrillic, Vietnamese and Arabic; the
    // Arabic family name is kept separate so that a dedicated Arabic face can
    // take its place without touching the screens.
    QFont::insertSubstitutions(interfaceFontFamily(), QStringList{families.first(), arabicFontFamily()});
    QFont::insertSubstitutions(arabicFontFamily(), families);

    QFont font = QGuiApplication::font();
    font.setFamilies({interfaceFontFamily(), arabicFontFamily()});
    QGuiApplication::setFont(font);
}

}  // namespace quorvel::ui
