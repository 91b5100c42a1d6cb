// The account page, the account summary of the connection page and their
// display rules, driven offscreen against the service stand-in.

#include "screen_harness.h"

#include "account/client/service_client.h"
#include "account/controller/account_controller.h"
#include "account_client/client_test_support.h"
#include "app/profiles/profile_builder.h"
#include "common/timing.h"
#include "support/testsupport.h"
#include "ui/view/account_texts.h"
#include "ui/view/qr_code.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHostAddress>
#include <QPainter>
#include <QQmlContext>
#include <QQmlProperty>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <optional>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

QObject* comboOf(UiHarness& ui, const QString& selector) {
    QObject* found = ui.find(selector);
    return found ? found->property("combo").value<QObject*>() : nullptr;
}

// What zbarimg reads from the part of the window under the item: the texts
// of the QR codes found, or none when zbarimg is not installed.
std::optional<QStringList> scan(UiHarness& ui, QQuickItem* item) {
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zbarimg.isEmpty()) return std::nullopt;
    ui.settle();
    const QImage window = ui.grab();
    const qreal ratio = window.devicePixelRatio();
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // A white margin around the code, as a scanner would see it on paper.
    const QRect pixels(QPointF(area.topLeft() * ratio).toPoint(), QPointF(area.bottomRight() * ratio).toPoint());
    QImage picture(pixels.size() + QSize(40, 40), QImage::Format_RGB32);
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        painter.drawImage(20, 20, window.copy(pixels));
    }
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("code.png"));
    if (!picture.save(file)) return QStringList();
    QProcess process;
    process.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), file});
    process.waitForFinished(20000);
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QStringList texts;
    // --raw with -Sbinary writes the data as it is, one code after another.
    // Compared without the line ends around the text.
    if (!output.isEmpty()) texts.append(output.trimmed());
    return texts;
}

}  // namespace

TEST(AccountRules, AccessLabelTakesTheFirstRuleThatApplies) {
    using ui::AccessFacts;
    const struct {
        AccessFacts facts;
        const char* label;
    } cases[] = {
        {{true, true, true, true, true, true, 100}, "Доступ отключён"},
        {{true, false, true, true, true, true, 100}, "Бессрочный доступ"},
        {{true, false, false, true, true, true, 100}, "Сейчас действует триал"},
        {{true, false, false, false, true, true, 1}, "Подписка активна"},
        // Active with nothing left falls through to the pending trial.
        {{true, false, false, false, true, true, 0}, "Триал активируется автоматически"},
        {{true, false, false, false, false, false, 500}, "Нет активной подписки"},
    };
    for (const auto& c : cases) EXPECT_EQ(s(ui::accessLabel(c.facts)), c.label);

    // 1 day, 2 hours, 3 minutes and 59 seconds: the seconds are cut off.
    EXPECT_EQ(ui::accessTimeArgs(86400 + 2 * 3600 + 3 * 60 + 59), QVariantList({1, 2, 3}));
    EXPECT_EQ(ui::accessTimeArgs(59), QVariantList({0, 0, 0}));

    const struct {
        AccessFacts facts;
        const char* subtitle;
        bool withTime;
    } subtitles[] = {
        {{false, false, true, false, true, false, 100}, "Регистрация по коду из письма. Триал включится сам.", false},
        {{true, false, true, false, true, false, 100}, "Без ограничения по времени", false},
        {{true, false, false, false, true, true, 5}, "Осталось", true},
        {{true, false, false, false, true, true, 0}, "Триал активируется автоматически", false},
        {{true, false, false, false, false, false, 0}, "Выберите подписку", false},
    };
    for (const auto& c : subtitles) {
        const ui::Subtitle subtitle = ui::summarySubtitle(c.facts);
        EXPECT_EQ(s(subtitle.source), c.subtitle);
        EXPECT_EQ(subtitle.withTime, c.withTime);
    }
}

TEST(AccountRules, QrCodesUseLevelMWhileTheTextFits) {
    const ui::QrMatrix wallet = ui::encodeQr(QStringLiteral("TXYZopYRdj2D9XRtbG411XZZ3kM5VkAeBf"), QStringLiteral("M"));
    // 34 bytes at level M need version 3: 29 modules per side.
    EXPECT_EQ(wallet.size, 29);
    EXPECT_EQ(wallet.modules.size(), 29 * 29);
    // The finder pattern's corner.
    EXPECT_TRUE(wallet.dark(0, 0));
    EXPECT_EQ(ui::encodeQr(QString(), QStringLiteral("M")).size, 0);
    EXPECT_EQ(s(wallet.level), "M");
    // Level M holds 2331 bytes; a configuration of the longest accepted size
    // (2400 characters) falls back to level L instead of showing no code.
    const ui::QrMatrix fullM = ui::encodeQr(QString(2331, QLatin1Char('a')), QStringLiteral("M"));
    EXPECT_EQ(fullM.size, 177);
    EXPECT_EQ(s(fullM.level), "M");
    const ui::QrMatrix longest = ui::encodeQr(QString(2400, QLatin1Char('a')), QStringLiteral("M"));
    EXPECT_GT(longest.size, 0);
    EXPECT_EQ(s(longest.level), "L");
    // Beyond what level L holds nothing is drawn.
    EXPECT_EQ(ui::encodeQr(QString(2954, QLatin1Char('a')), QStringLiteral("M")).size, 0);
}

class AccountScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env = new ServiceEnvironment(); }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(env->ok());
        env->reset();
        // The background checks of a pending payment and of the open phone
        // dialog at their real pace: a check running at the moment of a
        // click would disable the button under the pointer.
        timing().paymentRefresh = 15s;
        timing().mobileRefresh = 15s;
        // The application controller fetches the issued subscription through
        // the real client, as in the program.
        client = std::make_unique<AccountProxyClient>();
        ui.storage.values.insert(QStringLiteral("quorvel_profile_v1"),
                                 preferences(QStringLiteral("ru"), Json::array(), QString()));
        ui.app = std::make_unique<AppController>(client.get(), &ui.detector, &ui.engine);
        ui.app->setSubscriptionReader(readSubscription);
        runSync(ui.app->initialize());
        account = std::make_unique<AccountController>(client.get(), ui.app.get(), QStringLiteral("Quorvel · Linux"));
        runSync(account->initialize());
    }

    void TearDown() override {
        waitUntil([this] { return !account->busy(); }, 10s);
        ui.qml.reset();
        account.reset();
        waitUntil([this] { return !ui.app->importing() && !ui.app->busy(); }, 5s);
        ui.app.reset();
        if (client) runSync(client->shutdown());
        client.reset();
    }

    QQuickWindow* show(int width = 1280) {
        return ui.show(width, 2400, {{QStringLiteral("account"), QVariant::fromValue(static_cast<QObject*>(account.get()))}});
    }

    void settle() {
        waitUntil([this] { return !account->busy(); }, 10s);
        ui.settle();
    }

    QString codeFor(const QString& email) {
        const Json answer = env->standin().admin("GET", QStringLiteral("/admin/code?email=") +
                                                            QString::fromLatin1(QUrl::toPercentEncoding(email)));
        return jsonText(answer.value("code", Json()));
    }

    // Signs in on the account page with the e-mail field, the code the
    // stand-in sent and the button "Войти".
    void signIn(const QString& email) {
        ui.setPage(1);
        ui.item(QStringLiteral("emailField"))->setProperty("text", email);
        ui.click(QStringLiteral("beginButton"));
        settle();
        ASSERT_TRUE(account->hasFlow()) << s(account->errorText());
        ui.item(QStringLiteral("codeField"))->setProperty("text", codeFor(email));
        ui.click(QStringLiteral("verifyButton"));
        ASSERT_TRUE(waitUntil([&] { return account->signedIn() && account->hasAccountState() && !account->busy(); }, 15s))
            << s(account->errorText());
        ui.settle();
    }

    // The item of that name that is on screen (the identity line, for one,
    // exists in two panels).
    QQuickItem* shownItem(const QString& name) {
        for (QObject* object : ui.findAll(name)) {
            auto* item = qobject_cast<QQuickItem*>(object);
            if (UiHarness::shown(item)) return item;
        }
        return nullptr;
    }

    void knobs(const char* text) { env->standin().admin("POST", QStringLiteral("/admin/config"), Json::parse(text)); }
    void accountOf(const char* text) { env->standin().admin("POST", QStringLiteral("/admin/accounts"), Json::parse(text)); }

    // Opens the phone-configuration dialog and waits for its first refresh.
    QObject* openPhoneDialog() {
        ui.setPage(1);
        settle();
        ui.click(QStringLiteral("phoneButton"));
        QObject* dialog = ui.find(QStringLiteral("mobileConfigurationDialog"));
        if (!dialog) return nullptr;
        waitUntil([&] {
            auto* controller = dialog->property("controller").value<QObject*>();
            return controller && !controller->property("busy").toBool() && controller->property("allowed").toBool();
        }, 15s);
        ui.settle();
        return dialog;
    }

    QObject* phoneController(QObject* dialog) { return dialog->property("controller").value<QObject*>(); }

    // Clicks "Получить конфигурацию" and waits for the configuration.
    void generate(QObject* dialog) {
        QObject* controller = phoneController(dialog);
        if (!controller) return;
        // A changed choice may start a reload first.
        waitUntil([&] { return !controller->property("busy").toBool() && controller->property("ready").toBool(); }, 15s);
        ui.settle();
        ui.click(QStringLiteral("generateButton"));
        waitUntil([&] {
            return !controller->property("busy").toBool() &&
                   (controller->property("hasConfiguration").toBool() || controller->property("hasError").toBool());
        }, 15s);
        ui.settle();
    }

    static inline ServiceEnvironment* env = nullptr;
    UiHarness ui;
    std::unique_ptr<AccountProxyClient> client;
    std::unique_ptr<AccountController> account;
};

// Where the subscription is shown, the servers it left out are counted by
// reason, also when it left out every one.
TEST_F(AccountScreens, SettingsSayWhyServersOfTheSubscriptionWereSkipped) {
    HttpsTestServer server;
    ASSERT_TRUE(server.start(env->certificateFolder()));
    QByteArray body = "trojan://secret@a.example:443#A\nvless://id@b.example?type=xhttp#X\nssr://abc\nssr://def\n";
    server.handler = [&](const TestRequest&) {
        TestReply reply;
        reply.body = body;
        return reply;
    };
    runSync(ui.app->importUrl(server.url(QStringLiteral("/list"))));
    ASSERT_NE(show(), nullptr);
    ui.setPage(3);
    if (!UiHarness::shown(ui.item(QStringLiteral("subscriptionButton")))) ui.click(QStringLiteral("advancedHeader"));
    QQuickItem* skipped = ui.item(QStringLiteral("skippedServers"));
    ASSERT_NE(skipped, nullptr);
    EXPECT_TRUE(UiHarness::shown(skipped));
    EXPECT_EQ(s(skipped->property("text").toString()),
              "Пропущено серверов: 3\nПротокол или его параметр не поддерживается: 2\nТранспорт не поддерживается: 1");
    EXPECT_EQ(s(QQmlProperty::read(skipped, QStringLiteral("Accessible.name"), qmlContext(skipped)).toString()),
              s(skipped->property("text").toString()));

    body = "vless://id@b.example?type=xhttp#X\n";
    try {
        runSync(ui.app->importUrl(server.url(QStringLiteral("/list"))));
        ADD_FAILURE() << "every server was skipped";
    } catch (const FormatError&) {
    }
    runSync(ui.app->setLanguage(QStringLiteral("en")));
    ui.settle();
    EXPECT_EQ(s(skipped->property("text").toString()), "Servers skipped: 1\nTransport not supported: 1");
    EXPECT_EQ(ui.app->servers().size(), 1);  // the list before stays
}

TEST_F(AccountScreens, SummaryPanelInvitesToSignInAndOpensTheAccountPage) {
    ASSERT_NE(show(), nullptr);
    EXPECT_EQ(s(ui.text(QStringLiteral("accountHeadline"))), "Войдите и получите 3 дня бесплатно");
    EXPECT_EQ(s(ui.text(QStringLiteral("accountSubtitle"))), "Регистрация по коду из письма. Триал включится сам.");

    // From 520 points on a labelled button, narrower an arrow with the label
    // as tooltip. The panel follows the window's width.
    QQuickItem* panel = ui.item(QStringLiteral("accountPanel"));
    ASSERT_NE(panel, nullptr);
    ASSERT_GE(panel->width(), 520);
    ASSERT_NE(ui.item(QStringLiteral("accountAction")), nullptr);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("accountAction"))));
    EXPECT_EQ(s(ui.item(QStringLiteral("accountAction"))->property("text").toString()), "Войти или зарегистрироваться");
    // The widest window whose panel is narrower than 520 points.
    int width = 1280;
    while (width > 360 && panel->width() >= 520) ui.setWidth(width -= 16);
    while (panel->width() < 520) ui.setWidth(++width);
    EXPECT_EQ(panel->width(), 520);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("accountAction"))));
    ui.setWidth(--width);
    ASSERT_LT(panel->width(), 520);
    EXPECT_GE(panel->width(), 519);
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("accountAction"))));
    QQuickItem* arrow = ui.item(QStringLiteral("accountArrow"));
    EXPECT_TRUE(UiHarness::shown(arrow));
    EXPECT_EQ(s(panel->property("actionLabel").toString()), "Войти или зарегистрироваться");
    ui.click(arrow);
    EXPECT_EQ(ui.page(), 1);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("signInPanel"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("emailField"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("codeField"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("accessPanel"))));

    ui.click(QStringLiteral("connectionButton"));
    EXPECT_EQ(ui.page(), 0);
}

TEST_F(AccountScreens, CodeStepCountsDownThenSignsInAndOffersPlans) {
    Json knobs = Json::object();
    knobs["resend_seconds"] = 2;
    env->standin().admin("POST", QStringLiteral("/admin/config"), knobs);
    env->standin().admin("POST", QStringLiteral("/admin/accounts"),
                         Json::parse(R"({"email": "payer@example.com", "trial_used": true})"));
    ASSERT_NE(show(), nullptr);
    ui.setPage(1);

    QQuickItem* email = ui.item(QStringLiteral("emailField"));
    // Signed out, the page waits in the address field; Enter there asks for
    // the code, and the focus moves on to the code field (the hidden
    // address field would swallow the typed code).
    EXPECT_TRUE(email->hasActiveFocus());
    email->setProperty("text", QStringLiteral("payer@example.com"));
    ui.key(Qt::Key_Return);
    settle();
    ASSERT_TRUE(account->hasFlow()) << s(account->errorText());
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("codeField"))));
    EXPECT_FALSE(UiHarness::shown(email));
    ui.settle();
    EXPECT_TRUE(ui.item(QStringLiteral("codeField"))->hasActiveFocus());
    EXPECT_EQ(s(ui.text(QStringLiteral("codeSentLine"))), s(QStringLiteral("Код отправлен на ") + account->emailHint()));

    // The resend button counts down and is enabled at 0.
    QQuickItem* resend = ui.item(QStringLiteral("resendButton"));
    EXPECT_FALSE(resend->isEnabled());
    EXPECT_TRUE(resend->property("text").toString().startsWith(QStringLiteral("Повторный код через ")));
    ASSERT_TRUE(waitUntil([&] { return resend->isEnabled(); }, 5s));
    EXPECT_EQ(s(resend->property("text").toString()), "Отправить код ещё раз");

    // The code field takes digits only, at most six.
    QQuickItem* code = ui.item(QStringLiteral("codeField"));
    EXPECT_EQ(code->property("maximumLength").toInt(), 6);

    code->setProperty("text", codeFor(QStringLiteral("payer@example.com")));
    ui.click(QStringLiteral("verifyButton"));
    ASSERT_TRUE(waitUntil([&] { return account->signedIn() && account->hasAccountState() && !account->busy(); }, 10s))
        << s(account->errorText());
    ui.settle();
    EXPECT_EQ(s(code->property("text").toString()), "");
    // Without servers the page stays.
    EXPECT_EQ(ui.page(), 1);
    EXPECT_EQ(s(ui.text(QStringLiteral("identityEmail"))), "payer@example.com");
    EXPECT_EQ(s(ui.text(QStringLiteral("accessLabel"))), "Нет активной подписки");

    // Plans and networks; the first plan is chosen, the checkout follows
    // whether the service's VPN is ready.
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("offersPanel"))));
    ASSERT_FALSE(account->plansList().isEmpty());
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("planCard0"))));
    EXPECT_EQ(ui.item(QStringLiteral("checkoutButton"))->isEnabled(), account->vpnReady());
    ASSERT_TRUE(account->vpnReady());

    ui.click(QStringLiteral("checkoutButton"));
    settle();
    ASSERT_TRUE(account->currentOrder()) << s(account->errorText());
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("paymentPanel"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("orderState"))), "Ожидаем оплату");
    QQuickItem* qr = ui.item(QStringLiteral("walletQr"));
    EXPECT_TRUE(UiHarness::shown(qr));
    EXPECT_GT(qr->property("modules").toInt(), 0);
    EXPECT_EQ(qr->width(), 168);
    const QString wallet = jsonText((*account->currentOrder())["wallet"]);
    EXPECT_EQ(ui.text(QStringLiteral("orderWallet")), wallet);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("checkPaymentButton"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("orderRow0"))));

    // Copying puts the amount (six decimals) on the clipboard and says so.
    ui.click(QStringLiteral("copyAmountButton"));
    ui.settle();
    const QString amount = ui.text(QStringLiteral("orderAmount"));
    EXPECT_TRUE(amount.contains(QLatin1Char('.')) && amount.section(QLatin1Char('.'), 1).size() == 6) << s(amount);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), amount);
    EXPECT_EQ(s(ui.text(QStringLiteral("toastText"))), "Скопировано");
}

TEST_F(AccountScreens, ActiveAccountReturnsToTheConnectionPageAndConfiguresAPhone) {
    accountOf(R"({"email": "phone@example.com", "active": true, "trial_used": true})");
    ASSERT_NE(show(), nullptr);
    signIn(QStringLiteral("phone@example.com"));

    // The issued link brought servers: the page went back to the connection
    // page, whose summary shows the access.
    ASSERT_FALSE(ui.app->servers().isEmpty()) << s(account->errorText());
    EXPECT_EQ(ui.page(), 0);
    ASSERT_NE(ui.item(QStringLiteral("accountAction")), nullptr);
    EXPECT_EQ(s(ui.text(QStringLiteral("accountHeadline"))), "Подписка активна");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\AОсталось: (29|30) дн\\. [0-9]+ ч\\. [0-9]+ мин\\.\\z"))
                    .match(ui.text(QStringLiteral("accountSubtitle")))
                    .hasMatch())
        << s(ui.text(QStringLiteral("accountSubtitle")));
    EXPECT_EQ(s(ui.item(QStringLiteral("accountAction"))->property("text").toString()), "Тариф и оплата");

    ui.setPage(1);
    EXPECT_EQ(s(ui.text(QStringLiteral("accessLabel"))), "Подписка активна");
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("accessTime"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("offersPanel"))));

    QObject* dialog = openPhoneDialog();
    ASSERT_NE(dialog, nullptr);
    QPointer<QObject> controller = phoneController(dialog);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(controller->property("allowed").toBool()) << s(controller->property("error").toString());
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("mobileChoices"))));
    EXPECT_EQ(s(comboOf(ui, QStringLiteral("protocolSelector"))->property("displayText").toString()), "Hysteria 2");
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("nodeSelector"))));
    // Hysteria 2 has no device keys.
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("slotSelector"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("limitLine"))), "До 3 одновременных подключений на аккаунт.");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("configuration"))));

    generate(dialog);
    ASSERT_TRUE(controller->property("hasConfiguration").toBool()) << s(controller->property("error").toString());
    QQuickItem* qr = ui.item(QStringLiteral("configurationQr"));
    EXPECT_TRUE(UiHarness::shown(qr));
    EXPECT_EQ(s(qr->property("level").toString()), "M");
    EXPECT_EQ(qr->property("text").toString(), controller->property("configurationText").toString());
    EXPECT_GT(qr->property("modules").toInt(), 0);
    // As wide as the dialog allows minus 32 points, at most 330.
    EXPECT_EQ(qr->width(), 330);
    EXPECT_EQ(s(ui.text(QStringLiteral("configurationInstruction"))),
              "В клиенте с поддержкой Hysteria 2 выберите импорт QR-кода.");

    ui.click(QStringLiteral("copyConfigurationButton"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), controller->property("configurationText").toString());
    EXPECT_EQ(s(ui.find(QStringLiteral("mobileToast"))->property("message").toString()), "Скопировано");
    ASSERT_TRUE(UiHarness::shown(ui.item(QStringLiteral("copyCommonButton"))));
    ui.click(QStringLiteral("copyCommonButton"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), controller->property("commonUrl").toString());

    // AmneziaWG: device keys 1 to the limit, and its own instruction.
    QMetaObject::invokeMethod(comboOf(ui, QStringLiteral("protocolSelector")), "activated", Q_ARG(int, 0));
    ui.settle();
    EXPECT_EQ(s(controller->property("protocol").toString()), "amneziawg");
    ASSERT_TRUE(UiHarness::shown(ui.item(QStringLiteral("slotSelector"))));
    QObject* keys = comboOf(ui, QStringLiteral("slotSelector"));
    EXPECT_EQ(keys->property("count").toInt(), 3);
    EXPECT_EQ(s(keys->property("displayText").toString()), "Устройство 1");
    QMetaObject::invokeMethod(keys, "activated", Q_ARG(int, 2));
    ui.settle();
    EXPECT_EQ(controller->property("slot").toInt(), 3);
    generate(dialog);
    ASSERT_TRUE(controller->property("hasConfiguration").toBool()) << s(controller->property("error").toString());
    EXPECT_TRUE(controller->property("configurationText").toString().startsWith(QStringLiteral("[Interface]")));
    EXPECT_EQ(s(ui.text(QStringLiteral("configurationInstruction"))),
              "В AmneziaWG нажмите «+» и выберите сканирование QR-кода.");

    // In a narrow window the code shrinks with the dialog.
    ui.setWidth(420);
    QQuickItem* scroll = ui.item(QStringLiteral("mobileScroll"));
    EXPECT_LE(dialog->property("width").toDouble(), 396);
    EXPECT_EQ(qr->width(), std::clamp(scroll->width() - 32, 160.0, 330.0));
    EXPECT_LT(qr->width(), 330);

    // Closing disposes of the dialog's controller.
    ui.click(QStringLiteral("mobileClose"));
    ui.settle();
    EXPECT_FALSE(dialog->property("visible").toBool());
    EXPECT_TRUE(waitUntil([&] { return controller.isNull(); }, 2s));
}

TEST_F(AccountScreens, LifetimeAccessShowsNoOffers) {
    accountOf(R"({"email": "forever@example.com", "lifetime_access": true, "trial_used": true})");
    ASSERT_NE(show(), nullptr);
    signIn(QStringLiteral("forever@example.com"));
    EXPECT_EQ(s(ui.text(QStringLiteral("accountSubtitle"))), "Без ограничения по времени");
    ui.setPage(1);
    EXPECT_EQ(s(ui.text(QStringLiteral("accessLabel"))), "Бессрочный доступ");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("accessTime"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("offersPanel"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("phoneButton"))));
}

TEST_F(AccountScreens, OffersFollowTheServiceList) {
    knobs(R"({"vpn_ready": false})");
    accountOf(R"({"email": "chooser@example.com", "trial_used": true})");
    ASSERT_NE(show(), nullptr);
    signIn(QStringLiteral("chooser@example.com"));
    QObject* page = ui.find(QStringLiteral("accountPage"));
    ASSERT_NE(page, nullptr);

    // Plans and networks are shown, but without a ready VPN there is no
    // checkout.
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("planCard1"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("networkSelector"))));
    EXPECT_EQ(s(page->property("planId").toString()), "monthly");
    EXPECT_EQ(s(page->property("networkId").toString()), "tron");
    EXPECT_FALSE(ui.item(QStringLiteral("checkoutButton"))->isEnabled());

    ui.click(QStringLiteral("planCard1"));
    EXPECT_EQ(s(page->property("planId").toString()), "yearly");
    EXPECT_EQ(s(ui.find(QStringLiteral("planMark"), ui.item(QStringLiteral("planCard1")))->property("name").toString()),
              "checkCircle");
    EXPECT_EQ(s(ui.find(QStringLiteral("planMark"), ui.item(QStringLiteral("planCard0")))->property("name").toString()),
              "circle");

    // The chosen plan goes away: the first remaining one is chosen. Without
    // networks the notice replaces the drop-down.
    knobs(R"({"networks": [],
              "plans": [{"id": "monthly", "name": "Месяц", "price_units": 6000000, "days": 30}]})");
    settle();
    ui.click(shownItem(QStringLiteral("identityRefresh")));
    settle();
    EXPECT_EQ(s(page->property("planId").toString()), "monthly");
    EXPECT_EQ(s(ui.text(QStringLiteral("planPrice"), ui.item(QStringLiteral("planCard0")))), "6 USDT");
    EXPECT_EQ(ui.item(QStringLiteral("planCard1")), nullptr);
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("networkSelector"))));
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("noNetworks"))));
    EXPECT_FALSE(ui.item(QStringLiteral("checkoutButton"))->isEnabled());

    // Signing out leads back to the sign-in panel with the address kept.
    ui.click(shownItem(QStringLiteral("logoutButton")));
    settle();
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("signInPanel"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("accessPanel"))));
}

// Plan and network names from the service carry markup: the account page
// shows them as they are and fetches nothing they point at.
TEST_F(AccountScreens, MarkupInServiceAnswersIsShownLiterallyAndFetchesNothing) {
    FetchWatch watch;
    ASSERT_TRUE(watch.isListening());
    const std::string image = toStd(watch.image());
    Json plan = Json::parse(R"({"id": "monthly", "price_units": 6000000, "days": 30})");
    plan["name"] = "Month" + image;
    Json network = Json::parse(R"({"id": "tron", "contract": "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", "ready": true})");
    network["name"] = "TRON" + image;
    Json answers = Json::object();
    answers["plans"] = Json::array({plan});
    answers["networks"] = Json::array({network});
    knobs(answers.dump().c_str());
    accountOf(R"({"email": "markup@example.com", "trial_used": true})");
    ASSERT_NE(show(), nullptr);
    signIn(QStringLiteral("markup@example.com"));
    ASSERT_TRUE(UiHarness::shown(ui.item(QStringLiteral("planCard0"))));

    EXPECT_GT(markupTextsShownPlain(ui.window), 0);
    for (int i = 0; i < 20; ++i) ui.settle();
    waitUntil([&] { return watch.requests > 0; }, std::chrono::milliseconds(500));
    EXPECT_EQ(watch.requests, 0) << "the account page fetched an image a service answer pointed at";
}

// The QR codes on the screen read back as their texts with a real scanner.
TEST_F(AccountScreens, QrCodesOnScreenScanBackToTheirTexts) {
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        GTEST_SKIP() << "zbarimg (package zbar-tools) is not installed";
    accountOf(R"({"email": "scan@example.com", "active": true, "trial_used": true})");
    ASSERT_NE(show(), nullptr);
    signIn(QStringLiteral("scan@example.com"));
    ui.setPage(1);

    ui.click(QStringLiteral("checkoutButton"));
    settle();
    ASSERT_TRUE(account->currentOrder()) << s(account->errorText());
    const QString wallet = jsonText((*account->currentOrder())["wallet"]);
    ASSERT_FALSE(wallet.isEmpty());
    EXPECT_EQ(scan(ui, ui.item(QStringLiteral("walletQr"))), QStringList{wallet});

    QObject* dialog = openPhoneDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(phoneController(dialog), nullptr);
    for (const int protocol : {1, 0, 2}) {
        QMetaObject::invokeMethod(comboOf(ui, QStringLiteral("protocolSelector")), "activated", Q_ARG(int, protocol));
        ui.settle();
        generate(dialog);
        QObject* controller = phoneController(dialog);
        ASSERT_NE(controller, nullptr);
        ASSERT_TRUE(controller->property("hasConfiguration").toBool()) << s(controller->property("error").toString());
        const QString text = controller->property("configurationText").toString();
        EXPECT_EQ(scan(ui, ui.item(QStringLiteral("configurationQr"))), QStringList{text.trimmed()})
            << s(controller->property("protocol").toString());
    }
}
