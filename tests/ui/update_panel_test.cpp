// The update panel and its confirmation dialog: the panel's states from a
// plain map standing in for the controller, and the whole way from an
// offered release to the confirmation with the real update controller
// against the service stand-in.

#include "screen_harness.h"

#include "account/client/service_client.h"
#include "account_client/client_test_support.h"
#include "support/testsupport.h"
#include "update/client/update_backend.h"
#include "update/client/update_controller.h"
#include "update/manifest/update_keys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// What the panel reads of the controller.
QVariantMap idle() {
    // Each state a test shows is a copy of this map with a few keys changed, so whatever a test
    // doesn't set stays at rest. The invalid QVariants for release and asset stand for nothing
    // offered, and the empty failure for no error.
    return {{"initialized", true}, {"supported", true}, {"checking", false}, {"downloading", false},
            {"installing", false}, {"downloaded", false}, {"checked", false}, {"failure", QString()},
            {"release", QVariant()}, {"asset", QVariant()}, {"currentVersion", "0.6.26"},
            {"received", 0.0}, {"total", 0.0}};
}

// Built on idle(), with a check that has finished and found something. The asset size and total
// are both 83886080, which is 80 × 1024 × 1024, so the progress text can be checked against a
// round 80.0 MB. Passing other notes lets a test offer a release that lacks the reader's language.
QVariantMap offered(const QVariantMap& notes = {{"en", "Faster start."}, {"ru", "Быстрее запуск."}}) {
    QVariantMap state = idle();
    state["checked"] = true;
    state["release"] = QVariantMap{{"version", "0.7.0"}, {"build", 40.0}, {"notes", notes}};
    state["asset"] = QVariantMap{{"name", "Quorvel-0.7.0-linux-x64.tar.gz"}, {"sizeBytes", 83886080.0}};
    state["total"] = 83886080.0;
    return state;
}

class PanelStates : public ::testing::Test {
protected:
    // Has to run before set(), which writes to the root object of the window opened here. The
    // state goes in as the root's "updates" property, the same one that receives the real
    // controller in the flow test below.
    void show(const QString& language, const QVariantMap& state) {
        ui.start(preferences(language, sampleServers()));
        ASSERT_NE(ui.show(1280, 2400, {{"updates", state}}), nullptr);
        ui.setPage(3);
    }
    // The map is handed over by value, so editing a local state has no effect on the screen until
    // it is passed here again. Settling afterwards lets the bindings catch up before anything is
    // read.
    void set(const QVariantMap& state) {
        ui.root()->setProperty("updates", state);
        ui.settle();
    }
    bool shown(const char* name) { return UiHarness::shown(ui.item(QString::fromLatin1(name))); }
    // This is the effective state: an item under a disabled parent counts as disabled too.
    bool enabled(const char* name) { return ui.item(QString::fromLatin1(name))->isEnabled(); }

    UiHarness ui;
};

TEST_F(PanelStates, HeadlineButtonsAndProgressFollowTheController) {
    show("ru", idle());
    EXPECT_EQ(s(ui.text("updateHeadline")), "Обновление приложения");
    EXPECT_EQ(s(ui.text("installedVersion")), "Установлена версия 0.6.26");
    EXPECT_FALSE(shown("downloadButton"));
    EXPECT_FALSE(shown("upToDate"));
    EXPECT_TRUE(enabled("checkButton"));

    QVariantMap state = idle();
    state["checking"] = true;
    set(state);
    EXPECT_EQ(s(ui.text("updateHeadline")), "Проверяем обновления…");
    EXPECT_FALSE(enabled("checkButton"));

    // The same map is carried on from the step before, so checking has to be cleared by hand. A
    // finished check with no release and no failure is the combination that means up to date.
    state["checking"] = false;
    state["checked"] = true;
    set(state);
    EXPECT_TRUE(shown("upToDate"));
    EXPECT_EQ(s(ui.text("upToDate")), "У вас последняя версия.");

    set(offered());
    EXPECT_EQ(s(ui.text("updateHeadline")), "Доступно обновление 0.7.0");
    EXPECT_EQ(s(ui.text("releaseNotes")), "Быстрее запуск.");
    EXPECT_TRUE(shown("downloadButton"));
    EXPECT_FALSE(shown("installButton"));
    EXPECT_FALSE(shown("upToDate"));
    EXPECT_FALSE(shown("updateProgress"));

    // Downloading: only pausing is possible.
    state = offered();
    state["downloading"] = true;
    // 12897485 / 1048576 is 12.3, so the text below counts a megabyte as 1024 × 1024 bytes.
    state["received"] = 12897485.0;
    set(state);
    EXPECT_EQ(s(ui.text("updateHeadline")), "Скачиваем обновление…");
    EXPECT_TRUE(shown("updateProgress"));
    EXPECT_EQ(s(ui.text("updateProgressText")), "12.3 / 80.0 MB");
    // The bar takes a fraction from 0 to 1, here about 0.154, not bytes or percent.
    EXPECT_NEAR(ui.find("updateProgressBar")->property("value").toDouble(), 12897485.0 / 83886080.0, 1e-9);
    EXPECT_TRUE(shown("pauseButton"));
    EXPECT_FALSE(enabled("downloadButton"));
    EXPECT_FALSE(enabled("checkButton"));

    // Downloaded: installation is offered.
    state = offered();
    // Starting again from offered() drops the downloading flag; only the received count and the
    // downloaded flag say that the package is complete.
    state["downloaded"] = true;
    state["received"] = 83886080.0;
    set(state);
    EXPECT_TRUE(shown("installButton"));
    EXPECT_TRUE(enabled("installButton"));
    EXPECT_FALSE(shown("downloadButton"));
    EXPECT_FALSE(shown("pauseButton"));

    // Installing: an indeterminate bar and no size line.
    state["installing"] = true;
    set(state);
    EXPECT_EQ(s(ui.text("updateHeadline")), "Подготавливаем установку…");
    // The downloaded flag and the full byte count are still set here, so installing has to win
    // over both in the headline, the bar and the button.
    EXPECT_TRUE(ui.find("updateProgressBar")->property("indeterminate").toBool());
    EXPECT_FALSE(shown("updateProgressText"));
    EXPECT_FALSE(enabled("installButton"));
}

TEST_F(PanelStates, FailuresNotesAndSupportInTheDisplayLanguage) {
    show("en", offered({{"ru", "Только по-русски."}}));
    // Notes only in Russian are not shown to an English reader.
    EXPECT_FALSE(shown("releaseNotes"));
    EXPECT_EQ(s(ui.text("updateHeadline")), "Update 0.7.0 available");

    // The last two codes expect the same sentence: a code the panel has no text of its own for
    // falls back to the general message instead of showing the raw code or nothing.
    const struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"install_rolled_back", "Новая версия не запустилась. Предыдущая версия восстановлена."},
        {"hash_mismatch", "Пакет повреждён. Скачайте обновление ещё раз."},
        {"unreachable", "Сервис обновлений временно недоступен. Повторите попытку."},
        {"something_new", "Сервис обновлений временно недоступен. Повторите попытку."},
    };
    // The language changes while the window is open, so the texts must follow without a restart.
    ui.app->setLanguage("ru");
    ui.settle();
    for (const auto& c : cases) {
        QVariantMap state = idle();
        // With these flags and an empty failure the panel would say it is up to date, as the test
        // above shows. Setting checked here proves that the failure alone suppresses that line.
        state["checked"] = true;
        state["failure"] = c.code;
        set(state);
        EXPECT_TRUE(shown("updateFailure")) << c.code;
        EXPECT_FALSE(shown("upToDate")) << c.code;
        EXPECT_EQ(s(ui.find("updateFailure")->property("text").toString()), c.text);
    }

    QVariantMap state = idle();
    state["supported"] = false;
    set(state);
    EXPECT_TRUE(shown("unsupportedNotice"));
    EXPECT_EQ(s(ui.find("unsupportedNotice")->property("text").toString()),
              "Автообновление недоступно для этой установки. Установите новую версию с сайта.");
}

// From an offered release to the confirmation, with the real controller.
TEST(UpdatePanelFlow, OfferedDownloadedConfirmed) {
    ServiceEnvironment env;
    ASSERT_TRUE(env.ok());
    useFastTiming();
    // Holds both the made-up installation and the controller's support folder. It is declared
    // before the controller and so outlives it, and its destructor removes everything.
    QTemporaryDir dir;
    const QString target = dir.filePath("Quorvel");
    QDir().mkpath(target);
    // Every file gets the owner's execute bit, which the two shell scripts need in order to be
    // started; on the JSON file it has no effect.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    };
    write(target + "/Quorvel", "#!/bin/sh\n");
    // Build 34 is also what the controller is given below, and the published release is build 40,
    // so the release counts as newer.
    write(target + "/update-build.json", R"({"app_id":"com.quorvel.quorvel","os":"linux","version":"0.6.26","build":34})");
    // This updater only writes ready.json into the folder of its second argument and exits.
    // Nothing is replaced on disk, so the test ends at the handover.
    write(target + "/quorvel-updater", "#!/bin/sh\necho '{\"ready\":true}' > \"$(dirname \"$2\")/ready.json\"\n");

    env.standin().admin("POST", "/admin/downloads/Quorvel-0.7.0-linux-x64.tar.gz?size=300000");
    Json manifest = Json::parse(R"({"schema":1,"version":"0.7.0","build":40,"channel":"stable",
        "artifacts":[{"os":"linux","arch":"x64","format":"TAR.GZ","name":"Quorvel-0.7.0-linux-x64.tar.gz"}],
        "notes":{"ru":"Исправления."}})");
    // One day ahead of the current time, so the manifest is still valid whenever the test runs.
    manifest["expires_at"] = QDateTime::currentSecsSinceEpoch() + 86400;
    Json release = Json::object();
    release["manifest"] = manifest;
    // The answer carries the public key of the release. It is registered before initialize() runs,
    // so the controller already has it when it looks for updates.
    const Json published = env.standin().admin("POST", "/admin/release", release);
    addUpdateKeyForTesting(kDesktopUpdateKeyId, jsonText(published["public_key"]));

    AccountProxyClient client;
    int quits = 0;
    // Quitting is replaced by a counter, so the test process lives on and can tell no quit (0)
    // from exactly one (1). The controller keeps a pointer to the client, which is therefore
    // declared first and destroyed after it.
    UpdateController updates(std::make_unique<NativeUpdates>(dir.filePath("support"), target + "/Quorvel", 34), &client,
                             [&quits]() -> QCoro::Task<void> {
                                 ++quits;
                                 co_return;
                             },
                             nullptr, "0.6.26", 34);

    UiHarness ui;
    ui.start(preferences("ru", sampleServers()));
    ASSERT_NE(ui.show(1280, 2400, {{"updates", QVariant::fromValue(static_cast<QObject*>(&updates))}}), nullptr);
    ui.setPage(3);
    // The window is already open when the controller starts, so the panel must pick up the release
    // from the controller's changes and not just from its first values.
    runSync(updates.initialize());
    ASSERT_TRUE(waitUntil([&] { return updates.hasRelease(); }, std::chrono::seconds(20)));
    ui.settle();
    EXPECT_EQ(s(ui.text("updateHeadline")), "Доступно обновление 0.7.0");
    EXPECT_EQ(s(ui.text("releaseNotes")), "Исправления.");
    // The settings entry carries the badge while a release is offered.
    EXPECT_TRUE(ui.find("homeScreen")->property("settingsBadge").toBool());

    ui.click("downloadButton");
    ASSERT_TRUE(waitUntil([&] { return updates.downloaded(); }, std::chrono::seconds(20))) << s(updates.failureCode());
    ui.settle();
    ASSERT_TRUE(UiHarness::shown(ui.item("installButton")));

    // Cancelling the confirmation changes nothing.
    ui.click("installButton");
    QObject* dialog = ui.find("updateDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("visible").toBool());
    ui.click(ui.item("cancelButton", dialog));
    // Closing takes some turns of the event loop, so the condition settles the screen on each try.
    // Once the dialog can't be found any more, the old pointer must not be used; the second
    // opening looks it up again.
    ASSERT_TRUE(waitUntil([&] { ui.settle(); return ui.find("updateDialog") == nullptr; }, std::chrono::seconds(5)));
    EXPECT_TRUE(updates.downloaded());
    EXPECT_FALSE(updates.installing());
    EXPECT_EQ(quits, 0);

    // Consent installs: the updater accepts and the application quits.
    ui.click("installButton");
    dialog = ui.find("updateDialog");
    ASSERT_NE(dialog, nullptr);
    ui.click(ui.item("confirmButton", dialog));
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }, std::chrono::seconds(10))) << s(updates.failureCode());
    ui.settle();
    // The flag stays set after the quit request, so the panel keeps showing the installation while
    // the application closes.
    EXPECT_TRUE(updates.installing());
    EXPECT_EQ(s(ui.text("updateHeadline")), "Подготавливаем установку…");

    runSync(client.shutdown());
    // The key was added outside the objects of this test, so it has to be taken back here or later
    // tests in the same process would still see it.
    resetUpdateKeysForTesting();
}

}  // namespace
