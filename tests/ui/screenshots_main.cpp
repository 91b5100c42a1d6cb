// Takes screenshots of the connection, servers and settings pages in English,
// Russian and Arabic, disconnected and connected, and of the narrow layout.
// Usage: quorvel_ui_screenshots <output folder>

#include "screen_harness.h"

#include "support/testsupport.h"

#include <QApplication>
#include <QDir>
#include <QQuickItem>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Grows the window to the height of the page so that the whole page is in
// the picture.
void fitHeight(UiHarness& ui, int width) {
    ui.window->resize(width, 800);
    ui.settle();
    QQuickItem* scroll = ui.item(QStringLiteral("pageScroll"));
    const double chrome = ui.window->height() - scroll->height();
    const int height = int(std::clamp(scroll->property("contentHeight").toDouble() + chrome, 700.0, 2400.0));
    ui.window->resize(width, height);
    ui.settle();
}

bool save(UiHarness& ui, const QString& folder, const QString& name) {
    ui.settle();
    const QImage image = ui.grab();
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

void connect(UiHarness& ui) {
    // A minute of traffic for the graph, then the current sample.
    for (int i = 0; i < 48; ++i) {
        const qint64 rate = 40'000 + (i * 7919 % 23) * 9'000;
        ui.report(VpnPhase::connected, rate, rate / 6, 180'000'000 + i * rate, 21'000'000 + i * rate / 6);
    }
    ui.report(VpnPhase::connected, 1'843'200, 286'720, 734'003'200, 58'720'256);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    bool ok = true;
    Json extra = Json::object();
    extra["directSites"] = Json::array({"example.org", "192.0.2.10", "xn--e1afmkfd.xn--p1ai"});
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru"), QStringLiteral("ar")}) {
        for (const bool connected : {false, true}) {
            UiHarness ui;
            ui.start(preferences(language, sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
            if (!ui.show(1280, 800)) return 1;
            if (connected) connect(ui);
            const QString state = connected ? QStringLiteral("connected") : QStringLiteral("disconnected");
            const struct {
                int page;
                const char* name;
            } pages[] = {{0, "connection"}, {2, "servers"}, {3, "settings"}};
            for (const auto& page : pages) {
                ui.setPage(page.page);
                // The whole page fits first, so that the section header is
                // inside the window when it is clicked.
                fitHeight(ui, 1280);
                if (page.page == 3 && !UiHarness::shown(ui.item(QStringLiteral("subscriptionButton")))) {
                    ui.click(QStringLiteral("advancedHeader"));
                    fitHeight(ui, 1280);
                }
                ok &= save(ui, folder, QStringLiteral("%1-%2-%3").arg(QLatin1String(page.name), state, language));
            }
            if (!connected) {
                // The narrow layout of the connection page, and the two dialogs.
                ui.setPage(0);
                fitHeight(ui, 420);
                ok &= save(ui, folder, QStringLiteral("narrow-connection-%1").arg(language));
                ui.setPage(3);
                fitHeight(ui, 1280);
                ui.click(QStringLiteral("subscriptionButton"));
                ui.window->resize(1280, 800);
                ok &= save(ui, folder, QStringLiteral("dialog-subscription-%1").arg(language));
            }
        }
    }
    return ok ? 0 : 1;
}
