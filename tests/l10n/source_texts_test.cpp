// Every interface text that the QML and C++ code of the application passes
// must have a row in the translation table, so that no screen shows an
// untranslated Russian text in another language. The source tree is read at
// test time, so new screens are checked as they are added.

#include "l10n/app_strings.h"
#include "l10n/source_scanner.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

// Drops line numbers and flags, so a test can compare all texts and their order in one check.
QStringList textsOf(const QList<SourceText>& found) {
    QStringList texts;
    for (const SourceText& text : found) texts.append(text.text);
    return texts;
}

TEST(SourceScanner, FindsCyrillicAndTranslatedLiteralsInCpp) {
    const QString code = QString::fromUtf8(R"cpp(
// Комментарий "Не текст"
/* и "этот" тоже */
#include "common/errors.h"
const QString a = QStringLiteral("Подключено");
const QString b = strings.t(QStringLiteral("Connection error"));
const QString c = quorvel::tr(item, u"Please wait…"_s, {1});
const QString d = QString::fromUtf8("plain english");
const QString e = "Не удалось "
                  "подключиться.";
const char q = '"';
const int n = 1'000'000;
const QString f = strings.t(u8"Язык"), g = u8R"x(Сырой "текст")x";
const QString h = tr("Language") + translate("Other");
const QString i = "\u0414\x41\n";
const QString j = "Скрыть"; // l10n-ignore: not shown anywhere
QStringList list{t(variable), t("A" + b)};
)cpp");
    const QList<SourceText> found = interfaceTexts(code, SourceDialect::Cpp);
    // Left out are Latin text outside a translation call ("plain english"), the argument of
    // `translate`, which is not a recognised call name, the literal on the l10n-ignore line, and
    // "A" in `t("A" + b)`, which is only part of an expression. The quote in `'"'` and the
    // separators in `1'000'000` must not open a literal, or the later entries would come out
    // wrong.
    EXPECT_EQ(textsOf(found), QStringList({"Подключено", "Connection error", "Please wait…", "Не удалось подключиться.",
                                           "Язык", "Сырой \"текст\"", "Language", "ДA\n"}));
    // Stops the test here on a wrong count, because the checks below index into the list.
    ASSERT_EQ(found.size(), 8);
    EXPECT_EQ(found[0].line, 5);
    EXPECT_FALSE(found[0].translated);
    EXPECT_TRUE(found[1].translated);
    EXPECT_TRUE(found[2].translated);
    EXPECT_EQ(found[3].line, 9);
    EXPECT_TRUE(found[4].translated);
    // The flag belongs to the literal, not the line: the raw string shares its line with the
    // translated "Язык" but stands outside the call.
    EXPECT_FALSE(found[5].translated);
}

TEST(SourceScanner, FindsCyrillicAndTranslatedLiteralsInQml) {
    const QString code = QString::fromUtf8(R"qml(
import QtQuick
// "Комментарий"
Item {
    property string a: strings.t("Подключено") + strings.emptyString
    property string b: strings.t('Disconnecting…')
    property string c: strings.t("Доступно серверов: {0}", [count])
    property var re: /["']/g
    property string d: `Шаблон ${x}`
    property string e: "plain"
    property string f: ratio / 2 + "Отдача"
    property string g: "Кавычка \" внутри"
    property string h: qsTr("Start over")
}
)qml");
    const QList<SourceText> found = interfaceTexts(code, SourceDialect::Qml);
    // The quotes inside the regular expression `/["']/g` open no string, while the slash in `ratio
    // / 2` is a division and must not hide "Отдача" after it. A template literal keeps `${x}` as
    // written. "Start over" has no Cyrillic, so it is listed only because `qsTr` counts as a
    // translation call.
    EXPECT_EQ(textsOf(found), QStringList({"Подключено", "Disconnecting…", "Доступно серверов: {0}", "Шаблон ${x}",
                                           "Отдача", "Кавычка \" внутри", "Start over"}));
    ASSERT_EQ(found.size(), 7);
    EXPECT_EQ(found[0].line, 5);
    EXPECT_TRUE(found[1].translated);
    EXPECT_FALSE(found[4].translated);
}

TEST(SourceScanner, FileKinds) {
    SourceDialect dialect;
    EXPECT_TRUE(dialectOf("src/ui/qml/HomeScreen.qml", &dialect));
    EXPECT_EQ(dialect, SourceDialect::Qml);
    // Plain JavaScript shares the QML dialect.
    EXPECT_TRUE(dialectOf("src/ui/format.js", &dialect));
    EXPECT_EQ(dialect, SourceDialect::Qml);
    EXPECT_TRUE(dialectOf("src/desktop/desktop_integration.cpp", &dialect));
    EXPECT_EQ(dialect, SourceDialect::Cpp);
    EXPECT_TRUE(dialectOf("src/app/models/server_profile.h", &dialect));
    EXPECT_FALSE(dialectOf("src/l10n/translations.json", &dialect));
    EXPECT_FALSE(dialectOf("src/ui/CMakeLists.txt", &dialect));
}

// Folders of src/ whose files are not scanned: the translation table itself.
bool excluded(const QString& relativePath) { return relativePath.startsWith(QLatin1String("src/l10n/")); }

// The project's source tree: sourceDir() when the test environment names it,
// else the tree this test was built from.
QDir sourceTree() {
    const QDir fromEnvironment(sourceDir());
    // The table file serves as the probe: a directory without it is passed over for the built-in
    // path.
    if (fromEnvironment.exists(QStringLiteral("src/l10n/translations.json"))) return fromEnvironment;
    return QDir(QStringLiteral(QUORVEL_L10N_SOURCE_TREE));
}

TEST(SourceTexts, EveryTextOfTheApplicationHasATranslationRow) {
    const QDir root = sourceTree();
    ASSERT_TRUE(root.exists(QStringLiteral("src/l10n/translations.json")))
        << "source tree not found at " << root.absolutePath().toStdString();
    const TranslationTable& table = TranslationTable::instance();
    // With an empty table every text would be reported as missing, so this fails once with the
    // real cause.
    ASSERT_FALSE(table.rows().isEmpty());

    QStringList missing;
    int scannedFiles = 0;
    QDirIterator it(root.filePath(QStringLiteral("src")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // `excluded` compares against a prefix starting at `src/`, so it needs the path relative
        // to the root.
        const QString relative = root.relativeFilePath(path);
        SourceDialect dialect;
        // `dialect` is uninitialised until `dialectOf` returns true, and is read only after that.
        if (excluded(relative) || !dialectOf(path, &dialect)) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
        const QString code = QString::fromUtf8(file.readAll());
        // Counted before the marker check, so files skipped as a whole still count as scanned.
        ++scannedFiles;
        if (code.contains(QLatin1String("l10n-ignore-file"))) continue;
        for (const SourceText& text : interfaceTexts(code, dialect)) {
            // The `translated` flag is not consulted: a Cyrillic literal outside any translation
            // call needs a row too. The lookup uses the joined, decoded text, so a literal split
            // over two lines needs one row for the whole.
            if (!table.find(text.text)) {
                // The text is filled in last, so a `%1` inside it is not taken for a placeholder
                // by a later `arg`.
                missing.append(QStringLiteral("%1:%2: \"%3\"").arg(relative).arg(text.line).arg(text.text));
            }
        }
    }
    // Without this, a walk that found no source files would leave `missing` empty and the test
    // would pass.
    EXPECT_GT(scannedFiles, 0);
    EXPECT_TRUE(missing.isEmpty())
        << "These interface texts have no row in src/l10n/translations.json. Add a row with all six "
           "languages, or, for a literal that never reaches the screen, put the marker l10n-ignore in a "
           "comment on its line:\n"
        << missing.join('\n').toStdString();
}

}  // namespace
}  // namespace quorvel::test
