#include "ui/view/interface_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <QStringList>

namespace quorvel::ui {

namespace {

// Registers one font of the resources. The fonts are stored uncompressed,
// so the font database reads the program's own mapped bytes: registering
// them from the file name would copy each font onto the heap once on
// registration and once more when its face is first drawn (about 3 MiB for
// the two faces).
int addResourceFont(const QString& file) {
    const QResource resource(file);
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression && resource.size() > 0)
        return QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
            reinterpret_cast<const char*>(resource.data()), static_cast<qsizetype>(resource.size())));
    return QFontDatabase::addApplicationFont(file);
}

}  // namespace

void installInterfaceFonts() {
    static bool installed = false;
    if (installed || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    installed = true;

    QStringList families;
    const QStringList files{QStringLiteral(":/quorvel/fonts/DejaVuSans.ttf"),
                            QStringLiteral(":/quorvel/fonts/DejaVuSans-Bold.ttf")};
    for (const QString& file : files) {
        const int id = addResourceFont(file);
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
