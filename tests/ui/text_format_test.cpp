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
#include <QQmlContext>
#include <QQmlExpression>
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

// Runs a QML expression in the item's own context (its file's imports), with
// the item as its scope; an error fails the test unless it may happen.
QVariant evaluate(QObject* item, const QString& code, bool mayFail = false) {
    QQmlExpression expression(qmlContext(item), item, code);
    const QVariant value = expression.evaluate();
    if (!mayFail) EXPECT_FALSE(expression.hasError()) << s(code) << ": " << s(expression.error().toString());
    return value;
}

// Every item under the window, popups and dialogs included.
QList<QQuickItem*> allItems(QQuickWindow* window) {
    QQuickItem* top = window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem();
    QList<QQuickItem*> items{top};
    for (qsizetype i = 0; i < items.size(); ++i) items << items[i]->childItems();
    return items;
}

// Puts the markup into the tool tip of every control on the screen that has
// one and shows it: the shared tool tip must show it as plain text. Returns
// how many tool tips were shown.
int markupToolTipsShownPlain(UiHarness& ui, const QString& markup) {
    int shown = 0;
    for (QQuickItem* item : allItems(ui.window)) {
        // (Controls the style makes, such as scroll bars, come from files
        // without the ToolTip type: none of them has a tool tip.)
        if (!item->inherits("QQuickControl") || evaluate(item, QStringLiteral("ToolTip.text"), true).toString().isEmpty()) continue;
        const QString name = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
        evaluate(item, QStringLiteral("ToolTip.delay = 0; ToolTip.text = %1; ToolTip.visible = true").arg(QString::fromStdString(Json(toStd(markup)).dump())));
        ui.settle();
        auto* tip = evaluate(item, QStringLiteral("ToolTip.toolTip")).value<QObject*>();
        EXPECT_NE(tip, nullptr) << s(name);
        auto* label = tip ? tip->property("contentItem").value<QQuickItem*>() : nullptr;
        EXPECT_NE(label, nullptr) << s(name);
        if (label) {
            EXPECT_EQ(s(label->property("text").toString()), s(markup)) << s(name);
            EXPECT_EQ(label->property("textFormat").toInt(), 0) << s(name) << ": the tool tip reads markup";  // Text.PlainText
        }
        evaluate(item, QStringLiteral("ToolTip.visible = false"));
        ++shown;
    }
    return shown;
}

// Puts the markup into the placeholder of every text field on the screen:
// the placeholder item must show it as plain text. Returns how many fields
// there were.
int markupPlaceholdersShownPlain(UiHarness& ui, const QString& markup) {
    int fields = 0;
    for (QQuickItem* item : allItems(ui.window)) {
        if (!item->inherits("QQuickTextField")) continue;
        ++fields;
        item->setProperty("text", QString());
        item->setProperty("placeholderText", markup);
        ui.settle();
        QQuickItem* placeholder = nullptr;
        for (QQuickItem* child : item->childItems())
            if (child->inherits("QQuickPlaceholderText")) placeholder = child;
        EXPECT_NE(placeholder, nullptr) << s(item->objectName());
        if (!placeholder) continue;
        EXPECT_EQ(s(placeholder->property("text").toString()), s(markup)) << s(item->objectName());
        EXPECT_EQ(placeholder->property("textFormat").toInt(), 0) << s(item->objectName()) << ": the placeholder reads markup";
    }
    return fields;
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

TEST(TextFormat, EveryTextFieldIsTheApplicationsField) {
    // The style's own text field draws its placeholder as markup; Field shows
    // it as it is.
    static const QRegularExpression styleField(QStringLiteral(R"(\A\s*(?:[A-Za-z]+\s*:\s*)?(?:TextField|TextArea)\s*\{)"));
    const QDir folder(sourceDir() + QStringLiteral("/src/ui/qml"));
    const QStringList names = folder.entryList({QStringLiteral("*.qml")}, QDir::Files, QDir::Name);
    ASSERT_TRUE(names.contains(QStringLiteral("Field.qml")));
    for (const QString& name : names) {
        if (name == QLatin1String("Field.qml")) continue;
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i)
            if (styleField.match(lines[i]).hasMatch())
                ADD_FAILURE() << s(name) << ":" << i + 1 << ": the style's text field (use Field: its placeholder shows text as it is)";
    }
}

TEST(TextFormat, MarkupInToolTipsAndPlaceholdersIsShownLiterallyAndFetchesNothing) {
    FetchWatch watch;
    ASSERT_TRUE(watch.isListening());
    const QString markup = QStringLiteral("<b>site</b>") + watch.image();

    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers(), QStringLiteral("https://127.0.0.1:9/list"),
                         Json{{"directSites", Json::array({"shop.example.com"})}}));
    ASSERT_NE(ui.show(), nullptr);
    int toolTips = 0;
    int fields = 0;
    // Every page, and the subscription dialog.
    for (int page = 0; page < 4; ++page) {
        ui.setPage(page);
        ui.settle();
        toolTips += markupToolTipsShownPlain(ui, markup);
        fields += markupPlaceholdersShownPlain(ui, markup);
    }
    ui.setPage(3);
    if (!UiHarness::shown(ui.item(QStringLiteral("subscriptionButton")))) ui.click(QStringLiteral("advancedHeader"));
    ui.click(QStringLiteral("subscriptionButton"));
    ASSERT_NE(ui.find(QStringLiteral("subscriptionDialog")), nullptr);
    ui.settle();
    toolTips += markupToolTipsShownPlain(ui, markup);
    fields += markupPlaceholdersShownPlain(ui, markup);
    // The servers page's refresh, the sites editor's add and remove, the
    // dialog's eye button; the sites field and the dialog's link field.
    EXPECT_GE(toolTips, 4);
    EXPECT_GE(fields, 2);

    for (int i = 0; i < 20; ++i) ui.settle();
    waitUntil([&] { return watch.requests > 0; }, std::chrono::milliseconds(500));
    EXPECT_EQ(watch.requests, 0) << "a tool tip or placeholder fetched the image its text pointed at";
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
