// Text from outside (server names, service answers, notes, error texts) is
// never read as markup: a rich or styled text fetches the images it names,
// straight past the tunnel. Every text item in the QML sources says its
// format, and only texts built from constants may use one with markup; the
// screens show markup in names and errors literally and fetch nothing.

#include "screen_harness.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

struct TextItem {
    QString file;
    int line = 0;
    QString format;  // the value after "textFormat:", empty when none
    QString text;    // the value after "text:", empty when none
};

// The text items of one QML file with their own (not their children's)
// textFormat and text bindings. Braces inside string literals are skipped.
QList<TextItem> textItems(const QString& file, const QString& code) {
    static const QRegularExpression opener(
        QStringLiteral(R"(\A\s*(?:[A-Za-z]+\s*:\s*)?(?:Text|TextEdit|TextArea|Label)\s*\{\s*\z)"));
    const QStringList lines = code.split(QLatin1Char('\n'));
    const auto braces = [](const QString& line) {
        int delta = 0;
        QChar quote;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line[i];
            if (!quote.isNull()) {
                if (c == QLatin1Char('\\')) ++i;
                else if (c == quote) quote = QChar();
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == QLatin1Char('/') && i + 1 < line.size() && line[i + 1] == QLatin1Char('/')) {
                break;
            } else if (c == QLatin1Char('{')) {
                ++delta;
            } else if (c == QLatin1Char('}')) {
                --delta;
            }
        }
        return delta;
    };
    QList<TextItem> items;
    for (int i = 0; i < lines.size(); ++i) {
        if (!opener.match(lines[i]).hasMatch()) continue;
        TextItem item{file, i + 1, {}, {}};
        int depth = braces(lines[i]);
        for (int j = i + 1; j < lines.size() && depth > 0; ++j) {
            const QString line = lines[j].trimmed();
            if (depth == 1) {
                if (line.startsWith(QLatin1String("textFormat:"))) item.format = line.mid(11).trimmed();
                if (line.startsWith(QLatin1String("text:"))) item.text = line.mid(5).trimmed();
            }
            depth += braces(lines[j]);
        }
        items << item;
    }
    return items;
}

// A binding made only of string literals, Theme colours and "+".
bool constantText(const QString& binding) {
    static const QRegularExpression literal(QStringLiteral(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|Theme\.[A-Za-z]+|\+|\s)"));
    return !binding.isEmpty() && QString(binding).remove(literal).isEmpty();
}

QList<TextItem> allTextItems() {
    const QDir folder(sourceDir() + QStringLiteral("/src/ui/qml"));
    QList<TextItem> items;
    for (const QString& name : folder.entryList({QStringLiteral("*.qml")}, QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        items << textItems(name, QString::fromUtf8(file.readAll()));
    }
    return items;
}

}  // namespace

TEST(TextFormat, ScannerFindsMissingAndMarkupFormats) {
    const QString code = QStringLiteral(
        "Item {\n"
        "    Text {\n"
        "        text: model.name\n"
        "        Rectangle { property string textFormat: \"x\" }\n"
        "    }\n"
        "    contentItem: Text {\n"
        "        textFormat: Text.PlainText\n"
        "        text: \"{\" + label\n"
        "    }\n"
        "    Text {\n"
        "        textFormat: Text.StyledText\n"
        "        text: \"Quorvel<font color=\\\"\" + Theme.accent + \"\\\">.</font>\"\n"
        "    }\n"
        "}\n");
    const QList<TextItem> items = textItems(QStringLiteral("x.qml"), code);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(s(items[0].format), "");  // a child's property is not the item's
    EXPECT_EQ(s(items[1].format), "Text.PlainText");
    EXPECT_EQ(s(items[1].text), "\"{\" + label");
    EXPECT_EQ(s(items[2].format), "Text.StyledText");
    EXPECT_TRUE(constantText(items[2].text));
    EXPECT_FALSE(constantText(items[1].text));
}

TEST(TextFormat, EveryTextItemSaysItsFormatAndMarkupOnlyForConstants) {
    const QList<TextItem> items = allTextItems();
    ASSERT_GT(items.size(), 0) << "no QML sources under " << s(sourceDir());
    for (const TextItem& item : items) {
        const QString where = item.file + QLatin1Char(':') + QString::number(item.line);
        if (item.format.isEmpty()) {
            ADD_FAILURE() << s(where) << ": no textFormat (outside text would be read as markup)";
            continue;
        }
        const bool plain = item.format == QLatin1String("Text.PlainText") || item.format == QLatin1String("TextEdit.PlainText");
        if (!plain && !constantText(item.text))
            ADD_FAILURE() << s(where) << ": " << s(item.format) << " on a text that is not a constant: " << s(item.text);
    }
}

TEST(TextFormat, MarkupInNamesAndErrorsIsShownLiterallyAndFetchesNothing) {
    // A listener stands where the markup's images point.
    FetchWatch watch;
    ASSERT_TRUE(watch.isListening());
    const QString image = watch.image();
    const QString name = QStringLiteral("Amsterdam") + image;
    const QString bold = QStringLiteral("<b>Berlin</b>");

    UiHarness ui;
    const Json servers = Json::array({outboundJson("hysteria2", "ams.example", toStd(name).c_str()),
                                      outboundJson("trojan", "ber.example", toStd(bold).c_str())});
    ui.start(preferences(QStringLiteral("en"), servers));
    ASSERT_NE(ui.show(), nullptr);

    // The error notice with a failure text that carries markup.
    VpnUpdate failed = VpnUpdate::withPhase(VpnPhase::failed);
    failed.message = QStringLiteral("core said: ") + image;
    ui.engine.report(failed);
    ui.settle();
    QQuickItem* notice = ui.item(QStringLiteral("errorNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), notice)), s(QStringLiteral("core said: ") + image));

    // The servers page lists the names as they are.
    ui.setPage(2);
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("serverName"), ui.find(QStringLiteral("serverRow0")))), s(name));
    EXPECT_EQ(s(ui.text(QStringLiteral("serverName"), ui.find(QStringLiteral("serverRow1")))), s(bold));
    ui.setPage(0);
    ui.settle();

    // Every text item on the screens shows what it was given as plain text.
    EXPECT_GT(markupTextsShownPlain(ui.window), 0);

    // Give a fetch every chance to happen.
    for (int i = 0; i < 20; ++i) ui.settle();
    waitUntil([&] { return watch.requests > 0; }, std::chrono::milliseconds(500));
    EXPECT_EQ(watch.requests, 0) << "the screens fetched the image a name pointed at";
}
