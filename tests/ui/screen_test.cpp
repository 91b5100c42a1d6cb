// The home screen and its panels driven offscreen through the real
// application controller with an in-memory vault and a fake engine.

#include "screen_harness.h"

#include "support/testsupport.h"
#include "account/controller/account_controller.h"
#include "app/vault/secure_vault.h"
#include "l10n/app_strings.h"
#include "common/timing.h"
#include "ui/view/editor_states.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

// A fake account controller: the screens read `signedIn` and `busy` and ask
// for a refresh. Only names the real controller offers to QML (checked by
// FakesOfferOnlyTheRealInterface).
class FakeAccount : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn MEMBER signedIn NOTIFY changed)
    Q_PROPERTY(bool busy MEMBER busy NOTIFY changed)
public:
    bool signedIn = false;
    bool busy = false;
    int refreshes = 0;
    Q_INVOKABLE void doRefresh() { ++refreshes; }
signals:
    void changed();
};

// A fake vault recovery prompt.
class FakeRecovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool value MEMBER value NOTIFY changed)
    Q_PROPERTY(bool startOverAllowed MEMBER startOverAllowed NOTIFY changed)
public:
    bool value = false;
    bool startOverAllowed = true;
    QList<bool> choices;
    Q_INVOKABLE void choose(bool restore) { choices.append(restore); }
signals:
    void changed();
};

// Every property, signal and invokable of a fake is offered by the real
// object with the same signature and type, so a screen that works with the
// fake works with the real one.
void expectInterfaceOf(const QMetaObject& fake, const QMetaObject& real) {
    for (int i = fake.propertyOffset(); i < fake.propertyCount(); ++i) {
        const QMetaProperty p = fake.property(i);
        const int index = real.indexOfProperty(p.name());
        EXPECT_GE(index, 0) << fake.className() << "." << p.name() << " is not on " << real.className();
        if (index >= 0) EXPECT_EQ(real.property(index).metaType(), p.metaType()) << p.name();
    }
    for (int i = fake.methodOffset(); i < fake.methodCount(); ++i) {
        const QMetaMethod m = fake.method(i);
        const int index = real.indexOfMethod(m.methodSignature().constData());
        EXPECT_GE(index, 0) << fake.className() << "." << m.methodSignature().constData() << " is not on " << real.className();
        if (index >= 0) EXPECT_EQ(real.method(index).methodType(), m.methodType()) << m.methodSignature().constData();
    }
}

QObject* comboOf(UiHarness& ui, const QString& selector) {
    QObject* s = ui.find(selector);
    return s ? s->property("combo").value<QObject*>() : nullptr;
}

void choose(UiHarness& ui, const QString& selector, int index) {
    QObject* combo = comboOf(ui, selector);
    ASSERT_NE(combo, nullptr) << s(selector);
    QMetaObject::invokeMethod(combo, "activated", Q_ARG(int, index));
    ui.settle();
}

QVariantList protocolModel(UiHarness& ui) { return ui.view()->property("protocolItems").toList(); }

// Where a text item's widest line starts, in scene coordinates, by its
// effective alignment.
double paintedLeft(QQuickItem* text) {
    const double content = text->property("contentWidth").toDouble();
    const double left = text->property("leftPadding").toDouble();
    const double right = text->property("rightPadding").toDouble();
    const int align = text->property("effectiveHorizontalAlignment").toInt();
    double x = left;
    if (align == Qt::AlignRight) x = text->width() - right - content;
    else if (align == Qt::AlignHCenter) x = left + (text->width() - left - right - content) / 2;
    return text->mapToScene(QPointF(x, 0)).x();
}

// In a right-to-left layout every shown text without right-to-left letters
// (server names, protocols, sites, numbers) that has room to move lines up
// on the right or in the middle, never on the left.
void expectLatinTextsOnTheRight(UiHarness& ui, const char* where) {
    QList<QQuickItem*> pending{ui.window->contentItem()};
    int checked = 0;
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeLast();
        pending.append(item->childItems());
        if (!item->inherits("QQuickText") || !UiHarness::shown(item)) continue;
        const QString text = item->property("text").toString();
        if (text.isEmpty() || text.isRightToLeft()) continue;
        const double room = item->width() - item->property("leftPadding").toDouble() -
                            item->property("rightPadding").toDouble() - item->property("contentWidth").toDouble();
        if (room < 2) continue;
        ++checked;
        EXPECT_NE(item->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignLeft))
            << where << ": \"" << s(text) << "\" (" << s(item->objectName()) << ") sits on the left";
    }
    EXPECT_GT(checked, 0) << where;
}

}  // namespace

TEST(HomeScreen, FakesOfferOnlyTheRealInterface) {
    expectInterfaceOf(FakeAccount::staticMetaObject, AccountController::staticMetaObject);
    expectInterfaceOf(FakeRecovery::staticMetaObject, MacVaultRecovery::staticMetaObject);
}

TEST(HomeScreen, StatusLineAndPowerButtonFollowTheConnection) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    QQuickItem* power = ui.item(QStringLiteral("powerButton"));
    ASSERT_NE(power, nullptr);

    struct Step {
        VpnPhase phase;
        const char* status;
        const char* label;
        bool enabled;
    };
    // A failure comes last: after it the controller ignores the engine.
    const Step steps[] = {
        {VpnPhase::disconnected, "Не подключено", "Подключить VPN", true},
        {VpnPhase::connecting, "Подключаем…", "Отменить подключение", true},
        {VpnPhase::connected, "Подключено", "Отключить VPN", true},
        {VpnPhase::disconnecting, "Disconnecting…", "Disconnecting…", false},
        {VpnPhase::disconnected, "Не подключено", "Подключить VPN", true},
        {VpnPhase::failed, "Connection error", "Подключить VPN", true},
    };
    // The few English source texts have Russian translations of their own.
    const AppStrings russian(QStringLiteral("ru"));
    for (const Step& step : steps) {
        ui.report(step.phase);
        const std::string phase = s(vpnPhaseName(step.phase));
        EXPECT_EQ(s(ui.text(QStringLiteral("statusLine"))), s(russian.t(QString::fromUtf8(step.status)))) << phase;
        EXPECT_EQ(s(ui.text(QStringLiteral("powerLabel"))), s(russian.t(QString::fromUtf8(step.label)))) << phase;
        EXPECT_EQ(power->isEnabled(), step.enabled) << phase;
        // The traffic block shows only while connected.
        EXPECT_EQ(UiHarness::shown(ui.item(QStringLiteral("trafficBlock"))), step.phase == VpnPhase::connected) << phase;
        EXPECT_EQ(UiHarness::shown(ui.item(QStringLiteral("trafficGraph"))), step.phase == VpnPhase::connected) << phase;
        // Not connected, the graph does not exist at all: hidden, it would
        // still keep the pictures of its size.
        EXPECT_EQ(ui.item(QStringLiteral("trafficGraph")) != nullptr, step.phase == VpnPhase::connected) << phase;
    }
}

TEST(HomeScreen, StatusTextsAreTranslated) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    EXPECT_EQ(s(ui.text(QStringLiteral("statusLine"))), "Not connected");
    EXPECT_EQ(s(ui.text(QStringLiteral("powerLabel"))), "Connect VPN");
    ui.report(VpnPhase::connected, 1536, 512, 3 * 1024 * 1024, 2048);
    EXPECT_EQ(s(ui.text(QStringLiteral("statusLine"))), "Connected");
    QList<QObject*> rates = ui.findAll(QStringLiteral("rate"));
    ASSERT_EQ(rates.size(), 2);
    EXPECT_EQ(s(rates[0]->property("text").toString()), "1.5 KB/s");
    EXPECT_EQ(s(rates[1]->property("text").toString()), "512 B/s");
    EXPECT_EQ(s(ui.text(QStringLiteral("totalsText"))), "Received 3.0 MB  ·  Sent 2.0 KB");
    EXPECT_EQ(s(ui.text(QStringLiteral("durationText"))).size(), 8u);
}

TEST(HomeScreen, WithoutServerTheButtonLeadsToTheAccount) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), Json::array(), QString()));
    FakeAccount account;
    ASSERT_NE(ui.show(1280, 2400, {{QStringLiteral("account"), QVariant::fromValue(static_cast<QObject*>(&account))}}), nullptr);

    EXPECT_EQ(s(ui.text(QStringLiteral("powerLabel"))), "Войти");
    EXPECT_EQ(s(ui.text(QStringLiteral("tileTitle"), ui.find(QStringLiteral("serverTile")))), "Сервер не выбран");
    EXPECT_EQ(s(ui.text(QStringLiteral("tileSubtitle"), ui.find(QStringLiteral("serverTile")))), "Выберите сервер");
    // No group: no protocol selector.
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("protocolSelector"))));
    ui.click(QStringLiteral("powerButton"));
    EXPECT_EQ(ui.page(), 1);

    ui.setPage(0);
    account.signedIn = true;
    emit account.changed();
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("powerLabel"))), "Мой аккаунт");

    // While disconnecting the button is disabled, whatever it reads.
    ui.report(VpnPhase::disconnecting);
    EXPECT_EQ(s(ui.text(QStringLiteral("powerLabel"))), "Мой аккаунт");
    EXPECT_FALSE(ui.item(QStringLiteral("powerButton"))->isEnabled());
    ui.click(QStringLiteral("powerButton"));
    EXPECT_EQ(ui.page(), 0);
}

TEST(HomeScreen, ProtocolHintsAndLockedControls) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);

    // Amsterdam, the first group, is selected and offers three protocols.
    QObject* tile = ui.find(QStringLiteral("serverTile"));
    EXPECT_EQ(s(ui.text(QStringLiteral("tileTitle"), tile)), "Amsterdam");
    EXPECT_EQ(s(ui.text(QStringLiteral("tileSubtitle"), tile)), "Авто · Hysteria 2 · UDP / QUIC");
    EXPECT_EQ(s(ui.text(QStringLiteral("protocolHint"))), "В режиме «Авто» клиент переключает протокол при сбое соединения.");
    EXPECT_EQ(protocolModel(ui).size(), 4);
    QObject* combo = comboOf(ui, QStringLiteral("protocolSelector"));
    EXPECT_TRUE(combo->property("enabled").toBool());
    EXPECT_EQ(s(combo->property("displayText").toString()), "Авто");

    // Choosing a protocol goes to the controller.
    choose(ui, QStringLiteral("protocolSelector"), 2);  // vless
    EXPECT_TRUE(waitUntil([&] { return ui.app->protocolPreference() == QLatin1String("vless"); }));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("tileSubtitle"), tile)), "VLESS Reality");
    EXPECT_EQ(s(combo->property("displayText").toString()), "VLESS Reality");

    ui.report(VpnPhase::connected);
    EXPECT_EQ(s(ui.text(QStringLiteral("protocolHint"))), "Чтобы изменить протокол, отключите VPN.");
    EXPECT_FALSE(combo->property("enabled").toBool());

    // Server rows do nothing while connected: they are dimmed, the one in
    // use stays bright, and a hint says why.
    ui.setPage(2);
    QQuickItem* hint = ui.item(QStringLiteral("serversLockedHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(UiHarness::shown(hint));
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), hint)), "Чтобы выбрать другой сервер, отключите VPN.");
    EXPECT_FALSE(ui.item(QStringLiteral("serverRow1"))->isEnabled());
    EXPECT_LT(ui.item(QStringLiteral("serverRow1"))->opacity(), 0.6);
    EXPECT_DOUBLE_EQ(ui.item(QStringLiteral("serverRow0"))->opacity(), 1.0);
    ui.click(QStringLiteral("serverRow1"));
    EXPECT_EQ(ui.page(), 2);
    EXPECT_EQ(s(ui.app->selectedGroup()->profiles.first().name()), "Amsterdam");

    // Nor do the subscription buttons.
    ui.setPage(3);
    ui.click(QStringLiteral("advancedHeader"));
    EXPECT_FALSE(ui.item(QStringLiteral("subscriptionButton"))->isEnabled());
    EXPECT_FALSE(ui.item(QStringLiteral("removeButton"))->isEnabled());
    ui.click(QStringLiteral("removeButton"));
    EXPECT_EQ(ui.find(QStringLiteral("removalDialog")), nullptr);
    // The routing panel is locked as well.
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("routingLockedText"))));
    EXPECT_FALSE(comboOf(ui, QStringLiteral("routingModeSelector"))->property("enabled").toBool());
    EXPECT_FALSE(ui.find(QStringLiteral("directSitesEditor"))->property("enabled").toBool());

    ui.report(VpnPhase::disconnected);
    EXPECT_TRUE(ui.item(QStringLiteral("subscriptionButton"))->isEnabled());
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("routingLockedText"))));

    // Selecting Berlin (one protocol) goes back to the connection page.
    ui.setPage(2);
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("serversLockedHint"))));
    EXPECT_TRUE(ui.item(QStringLiteral("serverRow1"))->isEnabled());
    EXPECT_DOUBLE_EQ(ui.item(QStringLiteral("serverRow1"))->opacity(), 1.0);
    ui.click(QStringLiteral("serverRow1"));
    EXPECT_TRUE(waitUntil([&] { return ui.page() == 0; }));
    ui.settle();
    EXPECT_EQ(s(ui.app->selected()->name()), "Berlin");
    EXPECT_EQ(s(ui.text(QStringLiteral("protocolHint"))), "На этом сервере пока доступен один протокол.");
    ui.report(VpnPhase::connected);
    EXPECT_EQ(s(ui.text(QStringLiteral("protocolHint"))), "На этом сервере пока доступен один протокол.");
}

// A server that carries traffic unencrypted says so under the selector, as
// SOCKS5 and HTTP do; the same protocol over TLS does not.
TEST(HomeScreen, UnencryptedServersAreMarked) {
    const QString plainHint = QStringLiteral("Этот сервер не шифрует трафик: выбирайте его только для доверенного сервера.");
    Json vmessPlain = outboundJson("vmess", "mix.example", "Mix · VMess");
    vmessPlain["security"] = "none";
    Json vlessTls = outboundJson("vless", "mix.example", "Mix · VLESS");
    vlessTls["tls"] = Json::object({{"enabled", true}});
    const struct {
        const char* what;
        Json servers;
        QString preference;
        QString hint;
    } cases[] = {
        {"plain VLESS", Json::array({outboundJson("vless", "plain.example", "Plain")}), QStringLiteral("auto"), plainHint},
        {"VLESS over TLS", Json::array({vlessTls}), QStringLiteral("auto"),
         QStringLiteral("На этом сервере пока доступен один протокол.")},
        {"VMess with its encryption off, chosen", Json::array({vlessTls, vmessPlain}), QStringLiteral("vmess"), plainHint},
        {"VLESS over TLS, chosen", Json::array({vlessTls, vmessPlain}), QStringLiteral("vless"),
         QStringLiteral("В режиме «Авто» клиент переключает протокол при сбое соединения.")},
    };
    for (const auto& c : cases) {
        UiHarness ui;
        const QString key = ServerProfile(c.servers[0]).serverKey();
        ui.start(preferences(QStringLiteral("ru"), c.servers, QStringLiteral("https://127.0.0.1:9/list"),
                             Json::object({{"protocols", Json::object({{toStd(key), toStd(c.preference)}})}})));
        ASSERT_NE(ui.show(), nullptr);
        EXPECT_EQ(ui.text(QStringLiteral("protocolHint")), c.hint) << c.what;
    }
}

TEST(HomeScreen, PreferenceTheServerDoesNotOfferGetsADisabledExtraItem) {
    UiHarness ui;
    const ServerProfile ams(outboundJson("hysteria2", "ams.example", "Amsterdam"));
    Json extra = Json::object();
    extra["protocols"] = Json::object({{toStd(ams.serverKey()), "tuic"}});
    ui.start(preferences(QStringLiteral("ru"), sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
    ASSERT_EQ(ui.app->protocolPreference(), QStringLiteral("tuic"));
    ASSERT_NE(ui.show(), nullptr);

    EXPECT_EQ(s(ui.text(QStringLiteral("tileSubtitle"), ui.find(QStringLiteral("serverTile")))), "Выбранный протокол недоступен");
    const QVariantList items = protocolModel(ui);
    ASSERT_EQ(items.size(), 5);
    const QVariantMap last = items.last().toMap();
    EXPECT_EQ(s(last.value(QStringLiteral("value")).toString()), "tuic");
    EXPECT_EQ(s(last.value(QStringLiteral("label")).toString()), "Выбранный протокол недоступен");
    EXPECT_FALSE(last.value(QStringLiteral("enabled")).toBool());
    QObject* combo = comboOf(ui, QStringLiteral("protocolSelector"));
    EXPECT_EQ(combo->property("currentIndex").toInt(), 4);
    EXPECT_EQ(s(combo->property("displayText").toString()), "Выбранный протокол недоступен");

    // The open list shows the entry, but it cannot be chosen.
    QObject* popup = combo->property("popup").value<QObject*>();
    ASSERT_NE(popup, nullptr);
    QMetaObject::invokeMethod(popup, "open");
    ui.settle();
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    QList<QQuickItem*> delegates;
    for (QQuickItem* child : list->property("contentItem").value<QQuickItem*>()->childItems())
        if (child->inherits("QQuickItemDelegate")) delegates << child;
    std::sort(delegates.begin(), delegates.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    ASSERT_EQ(delegates.size(), 5);
    EXPECT_TRUE(delegates[0]->isEnabled());
    EXPECT_FALSE(delegates[4]->isEnabled());
    ui.click(delegates[4]);
    EXPECT_EQ(ui.app->protocolPreference(), QStringLiteral("tuic"));
    ui.click(delegates[0]);
    EXPECT_TRUE(waitUntil([&] { return ui.app->protocolPreference() == QLatin1String("auto"); }));
}

TEST(HomeScreen, LayoutSwitchesAt900Pixels) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(900, 800), nullptr);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("sidebar"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("bottomBar"))));
    EXPECT_DOUBLE_EQ(ui.item(QStringLiteral("sidebar"))->width(), 215);
    EXPECT_EQ(s(ui.text(QStringLiteral("versionText"))), "v0.6.26");

    ui.setWidth(899);
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("sidebar"))));
    QQuickItem* bar = ui.item(QStringLiteral("bottomBar"));
    EXPECT_TRUE(UiHarness::shown(bar));
    EXPECT_DOUBLE_EQ(bar->height(), 72);

    // The bottom bar leads to the same pages.
    ui.click(QStringLiteral("bottomEntry2"));
    EXPECT_EQ(ui.page(), 2);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("serversPage"))));
    ui.setWidth(1200);
    ui.click(QStringLiteral("sidebarEntry3"));
    EXPECT_EQ(ui.page(), 3);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("settingsPage"))));
}

TEST(HomeScreen, RemovalDialogClearsOnlyOnYes) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(3);
    // "Дополнительно" starts collapsed and keeps its state across pages.
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("removeButton"))));
    ui.click(QStringLiteral("advancedHeader"));
    ui.setPage(0);
    ui.setPage(3);
    ASSERT_TRUE(UiHarness::shown(ui.item(QStringLiteral("removeButton"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("subscriptionButton"))), "Заменить подписку");
    EXPECT_EQ(s(ui.text(QStringLiteral("protocolList"))), "Hysteria 2 · UDP / QUIC · VLESS Reality · Trojan · TLS · Shadowsocks");

    // "Отмена" answers no.
    ui.click(QStringLiteral("removeButton"));
    ASSERT_NE(ui.find(QStringLiteral("removalDialog")), nullptr);
    ui.click(ui.item(QStringLiteral("cancelButton"), ui.find(QStringLiteral("removalDialog"))));
    EXPECT_EQ(ui.find(QStringLiteral("removalDialog")), nullptr);
    EXPECT_EQ(ui.app->servers().size(), 5);

    // Escape closes without an answer.
    ui.click(QStringLiteral("removeButton"));
    ASSERT_NE(ui.find(QStringLiteral("removalDialog")), nullptr);
    ui.key(Qt::Key_Escape);
    EXPECT_EQ(ui.find(QStringLiteral("removalDialog")), nullptr);
    EXPECT_EQ(ui.app->servers().size(), 5);
    EXPECT_TRUE(ui.app->url().has_value());

    // "Удалить" answers yes.
    ui.click(QStringLiteral("removeButton"));
    ui.click(ui.item(QStringLiteral("confirmButton"), ui.find(QStringLiteral("removalDialog"))));
    EXPECT_TRUE(waitUntil([&] { return ui.app->servers().isEmpty(); }));
    ui.settle();
    EXPECT_FALSE(ui.app->url().has_value());
    EXPECT_EQ(s(ui.text(QStringLiteral("subscriptionButton"))), "Добавить подписку");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("removeButton"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("protocolList"))));
}

TEST(HomeScreen, ServersPageListsGroupsAndEmptyState) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    FakeAccount account;
    ASSERT_NE(ui.show(1280, 2400, {{QStringLiteral("account"), QVariant::fromValue(static_cast<QObject*>(&account))}}), nullptr);
    ui.setPage(2);
    EXPECT_EQ(s(ui.text(QStringLiteral("serverCount"))), "Доступно серверов: 3");
    QObject* first = ui.find(QStringLiteral("serverRow0"));
    EXPECT_EQ(s(ui.text(QStringLiteral("serverName"), first)), "Amsterdam");
    EXPECT_EQ(s(ui.text(QStringLiteral("serverProtocols"), first)), "Hysteria 2 · UDP / QUIC · VLESS Reality · Trojan · TLS");
    EXPECT_EQ(s(ui.find(QStringLiteral("mark"), first)->property("name").toString()), "checkCircle");
    EXPECT_EQ(s(ui.find(QStringLiteral("mark"), ui.find(QStringLiteral("serverRow2")))->property("name").toString()), "circle");
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("emptyServers"))));

    // Signed in: the refresh button asks the account controller.
    account.signedIn = true;
    emit account.changed();
    ui.settle();
    ASSERT_TRUE(waitUntil([&] { return !ui.app->importing(); }));
    ui.settle();
    QQuickItem* refresh = ui.item(QStringLiteral("refreshButton"));
    EXPECT_TRUE(refresh->isEnabled());
    ui.click(refresh);
    EXPECT_EQ(account.refreshes, 1);

    UiHarness empty;
    empty.start(preferences(QStringLiteral("ru"), Json::array(), QString()));
    ASSERT_NE(empty.show(), nullptr);
    empty.setPage(2);
    EXPECT_TRUE(UiHarness::shown(empty.item(QStringLiteral("emptyServers"))));
    EXPECT_EQ(s(empty.text(QStringLiteral("emptyText"))), "Серверы появятся автоматически после входа.");
    // Without a link there is nothing to refresh.
    EXPECT_FALSE(empty.item(QStringLiteral("refreshButton"))->isEnabled());
    empty.click(QStringLiteral("accountButton"));
    EXPECT_EQ(empty.page(), 1);
    empty.setPage(3);
    empty.click(QStringLiteral("advancedHeader"));
    EXPECT_EQ(s(empty.text(QStringLiteral("subscriptionButton"))), "Добавить подписку");
    EXPECT_FALSE(UiHarness::shown(empty.item(QStringLiteral("removeButton"))));
}

// A slow store does not hold the choice back: the tapped row is marked at
// once, and the connection page follows when the save has ended.
TEST(HomeScreen, ChosenServerShowsWhileTheSaveRuns) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(2);
    ui.storage.writeDelay = std::chrono::milliseconds(1500);
    ui.click(QStringLiteral("serverRow1"));
    ui.settle();
    EXPECT_EQ(s(ui.find(QStringLiteral("mark"), ui.find(QStringLiteral("serverRow1")))->property("name").toString()), "checkCircle");
    EXPECT_EQ(s(ui.find(QStringLiteral("mark"), ui.find(QStringLiteral("serverRow0")))->property("name").toString()), "circle");
    EXPECT_EQ(ui.page(), 2);
    EXPECT_TRUE(waitUntil([&] { return ui.page() == 0; }, std::chrono::seconds(5)));
    ui.settle();
    EXPECT_EQ(s(ui.text(QStringLiteral("tileTitle"), ui.find(QStringLiteral("serverTile")))), "Berlin");
}

// A long list: only the rows in the window exist, scrolling the page to the
// bottom brings the last server into the window, and a tap on it selects it.
TEST(HomeScreen, ServersPageMakesRowsOnlyForTheWindow) {
    constexpr int kServers = 3000;
    Json servers = Json::array();
    for (int i = 0; i < kServers; ++i) {
        Json o = outboundJson("trojan", "", "");
        o["server"] = "s" + std::to_string(i) + ".example";
        o["tag"] = "Server " + std::to_string(i);
        servers.push_back(std::move(o));
    }
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), servers));
    ASSERT_NE(ui.show(1280, 800), nullptr);
    ui.setPage(2);
    EXPECT_EQ(s(ui.text(QStringLiteral("serverCount"))), "Servers available: 3000");
    auto* list = ui.item(QStringLiteral("serverList"));
    ASSERT_NE(list, nullptr);
    auto rows = [&] { return list->property("contentItem").value<QQuickItem*>()->childItems().size(); };
    EXPECT_GT(rows(), 3);
    EXPECT_LT(rows(), 40);
    EXPECT_EQ(ui.find(QStringLiteral("serverRow%1").arg(kServers - 1)), nullptr);

    auto* scroll = ui.item(QStringLiteral("pageScroll"));
    scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
    ui.settle();
    EXPECT_LT(rows(), 40);
    QQuickItem* last = ui.item(QStringLiteral("serverRow%1").arg(kServers - 1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(s(ui.text(QStringLiteral("serverName"), last)), "Server 2999");
    const QPointF top = last->mapToScene(QPointF(0, 0));
    EXPECT_GE(top.y(), 0);
    EXPECT_LE(top.y() + last->height(), ui.window->height());

    ui.click(last);
    EXPECT_TRUE(waitUntil([&] { return ui.page() == 0; }));
    EXPECT_EQ(s(ui.app->selected()->name()), "Server 2999");
}

// The routing tile of the connection page opens Settings scrolled to the
// routing panel (the Settings page is loaded on that visit).
TEST(HomeScreen, RoutingTileOpensSettingsAtTheRoutingPanel) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 560), nullptr);
    // What the tile's tap does (the tile is below the fold of this window).
    QObject* home = ui.find(QStringLiteral("homeScreen"));
    ASSERT_NE(home, nullptr);
    QMetaObject::invokeMethod(home, "openRouting");
    EXPECT_TRUE(waitUntil([&] { return ui.page() == 3; }));
    auto* scroll = ui.item(QStringLiteral("pageScroll"));
    EXPECT_TRUE(waitUntil([&] {
        // Scrolled until the panel is 16 pixels below the top, or as far as
        // the page goes.
        QQuickItem* panel = ui.item(QStringLiteral("routingPanel"));
        const double y = scroll->property("contentY").toDouble();
        const double end = scroll->property("contentHeight").toDouble() - scroll->height();
        if (!panel || y <= 0) return false;
        const double top = panel->mapToItem(scroll, QPointF(0, 0)).y();
        return top >= 0 && (qAbs(top - 16) < 1 || qAbs(y - end) < 1);
    }, std::chrono::seconds(3)));
}

TEST(HomeScreen, OneSecondRebuildWhileConnectedAndShown) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("ru"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    QObject* timer = ui.find(QStringLiteral("refreshTimer"));
    ASSERT_NE(timer, nullptr);
    ui.report(VpnPhase::connected);
    // The duration advances without further samples.
    const QString start = ui.view()->property("duration").toString();
    EXPECT_TRUE(waitUntil([&] { return ui.view()->property("duration").toString() != start; }, std::chrono::seconds(3)));

    // Hidden in the tray the rebuild stops; shown again it runs.
    ui.window->hide();
    ui.settle();
    EXPECT_FALSE(timer->property("running").toBool());
    ui.window->show();
    ui.settle();
    EXPECT_TRUE(timer->property("running").toBool());
}

// A sample moves the rates and the graph only: the other fields are not
// announced again, so lists keep their rows instead of rebuilding them.
TEST(HomeScreen, TrafficSampleAnnouncesOnlyTheTrafficFields) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.report(VpnPhase::connected, 1000, 100, 1000, 100);
    const QList<QObject*> ratesBefore = ui.findAll(QStringLiteral("rate"));
    ASSERT_EQ(ratesBefore.size(), 2);
    QSignalSpy state(ui.view(), SIGNAL(changed()));
    QSignalSpy traffic(ui.view(), SIGNAL(trafficChanged()));

    ui.report(VpnPhase::connected, 2048, 512, 3048, 612);
    EXPECT_EQ(state.count(), 0);
    EXPECT_GE(traffic.count(), 1);
    const QList<QObject*> ratesAfter = ui.findAll(QStringLiteral("rate"));
    EXPECT_EQ(ratesAfter, ratesBefore);
    ASSERT_EQ(ratesAfter.size(), 2);
    EXPECT_EQ(s(ratesAfter[0]->property("text").toString()), s(QStringLiteral("%1/s").arg(ui.view()->property("downloadRate").toString())));
    EXPECT_EQ(s(ratesAfter[1]->property("text").toString()), s(QStringLiteral("%1/s").arg(ui.view()->property("uploadRate").toString())));

    // The server rows stay the same objects through a sample.
    ui.setPage(2);
    const QPointer<QObject> row = ui.find(QStringLiteral("serverRow0"));
    ASSERT_TRUE(row);
    ui.report(VpnPhase::connected, 4096, 1024, 7144, 1636);
    EXPECT_EQ(state.count(), 0);
    EXPECT_EQ(ui.find(QStringLiteral("serverRow0")), row.data());

    // A change of another field is still announced.
    ui.report(VpnPhase::disconnected);
    EXPECT_GE(state.count(), 1);
}

// Hidden in the tray, samples keep arriving but no rate is laid out: the
// traffic is announced once the window shows again, with the last values.
TEST(HomeScreen, TrafficWaitsWhileHiddenAndShowsOnReturn) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.report(VpnPhase::connected, 1000, 100, 1000, 100);
    const QList<QObject*> rates = ui.findAll(QStringLiteral("rate"));
    ASSERT_EQ(rates.size(), 2);
    const QString shownRate = rates[0]->property("text").toString();

    ui.window->hide();
    ui.settle();
    QSignalSpy traffic(ui.view(), SIGNAL(trafficChanged()));
    QSignalSpy state(ui.view(), SIGNAL(changed()));
    ui.report(VpnPhase::connected, 2048, 512, 3048, 612);
    ui.report(VpnPhase::connected, 4096, 1024, 7144, 1636);
    EXPECT_EQ(traffic.count(), 0);
    EXPECT_EQ(rates[0]->property("text").toString(), shownRate);
    // Other fields are still announced while hidden.
    ui.report(VpnPhase::failed);
    ui.report(VpnPhase::connected, 4096, 1024, 7144, 1636);
    EXPECT_GE(state.count(), 1);
    EXPECT_EQ(traffic.count(), 0);

    ui.window->show();
    ui.settle();
    EXPECT_GE(traffic.count(), 1);
    const QList<QObject*> after = ui.findAll(QStringLiteral("rate"));
    ASSERT_EQ(after.size(), 2);
    EXPECT_NE(after[0]->property("text").toString(), shownRate);
    EXPECT_EQ(s(after[0]->property("text").toString()), s(QStringLiteral("%1/s").arg(ui.view()->property("downloadRate").toString())));
}

TEST(HomeScreen, ErrorNoticeShowsTheControllerErrorTranslated) {
    UiHarness ui;
    ui.start(QStringLiteral("{\"language\":\"en\",\"selected\":5}"));
    ASSERT_TRUE(ui.app->error().has_value());
    ASSERT_NE(ui.show(), nullptr);
    QQuickItem* notice = ui.item(QStringLiteral("errorNotice"));
    EXPECT_TRUE(UiHarness::shown(notice));
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), notice)),
              "Could not open secure storage. Import your subscription again.");

    // The notice is as wide as the page's column below it: the narrower
    // connection card, and the full width on the other pages.
    const auto sceneSpan = [](QQuickItem* item) {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return std::pair{r.left(), r.right()};
    };
    QQuickItem* card = ui.item(QStringLiteral("connectionCard"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(sceneSpan(notice), sceneSpan(card));
    ui.setPage(3);
    EXPECT_EQ(sceneSpan(notice), sceneSpan(ui.item(QStringLiteral("advancedSection"))));
}

namespace {

// The first and last pixel rows inside the area that carry ink brighter than
// the panels: where a text's glyphs are painted.
std::pair<int, int> inkRows(const QImage& image, const QRect& area) {
    int first = -1;
    int last = -1;
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x) {
            if (qGray(image.pixel(x, y)) > 110) {
                if (first < 0) first = y;
                last = y;
                break;
            }
        }
    }
    return {first, last};
}

}  // namespace

// A site's line sits level with its remove button (their middles within two
// pixels), as painted.
TEST(HomeScreen, SiteRowsLineUpWithTheirRemoveButtons) {
    Json extra = Json::object();
    extra["directSites"] = Json::array({"example.org", "192.0.2.10"});
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
    ASSERT_NE(ui.show(1280, 2400), nullptr);
    ui.setPage(3);
    const QImage image = ui.grab();
    const qreal ratio = image.devicePixelRatio();
    for (const char* name : {"siteRow0", "siteRow1"}) {
        QQuickItem* row = ui.item(QString::fromLatin1(name));
        ASSERT_NE(row, nullptr) << name;
        QQuickItem* text = ui.item(QStringLiteral("siteText"), row);
        QQuickItem* button = ui.item(QStringLiteral("removeSiteButton"), row);
        const QRectF rowArea = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        const QRectF textArea = text->mapRectToScene(QRectF(0, 0, text->property("contentWidth").toDouble(), text->height()));
        const QRect ink(QPointF(textArea.left() * ratio, rowArea.top() * ratio).toPoint(),
                        QPointF(textArea.right() * ratio, rowArea.bottom() * ratio).toPoint());
        const auto [top, bottom] = inkRows(image, ink);
        ASSERT_GE(top, 0) << name;
        const double inkMiddle = (top + bottom) / 2.0 / ratio;
        const double buttonMiddle = button->mapToScene(QPointF(0, button->height() / 2)).y();
        EXPECT_NEAR(inkMiddle, buttonMiddle, 2.0) << name;
    }
}

TEST(HomeScreen, LanguageSelectorSwitchesTextsAndDirection) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(), nullptr);
    ui.setPage(3);
    QObject* combo = comboOf(ui, QStringLiteral("languageSelector"));
    EXPECT_EQ(s(combo->property("displayText").toString()), "English");
    choose(ui, QStringLiteral("languageSelector"), 2);
    EXPECT_TRUE(waitUntil([&] { return ui.app->language() == QLatin1String("ar"); }));
    ui.settle();
    EXPECT_EQ(s(combo->property("displayText").toString()), "العربية");
    QQuickItem* settings = ui.item(QStringLiteral("settingsPage"));
    EXPECT_EQ(s(ui.text(QStringLiteral("pageTitle"), settings)), "الإعدادات");
    // Arabic lays the screen out right to left: the sidebar moves to the right.
    QQuickItem* sidebar = ui.item(QStringLiteral("sidebar"));
    EXPECT_GT(sidebar->mapToScene(QPointF(0, 0)).x(), 1000);
    // Sites stay left to right but line up on the right, typed text and
    // placeholder alike.
    EXPECT_FALSE(QQmlProperty::read(ui.find(QStringLiteral("siteField")), QStringLiteral("LayoutMirroring.enabled"),
                                    qmlContext(ui.find(QStringLiteral("siteField")))).toBool());
    EXPECT_EQ(ui.item(QStringLiteral("siteField"))->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignRight));

    // A Latin server name sits on the right under right-aligned captions:
    // its left edge lies right of its tile's middle.
    ui.setPage(0);
    ui.settle();
    QQuickItem* tile = ui.item(QStringLiteral("serverTile"));
    QQuickItem* name = ui.item(QStringLiteral("tileTitle"), tile);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(s(name->property("text").toString()), "Amsterdam");
    const double contentWidth = name->property("contentWidth").toDouble();
    EXPECT_GT(name->mapToScene(QPointF(name->width() - contentWidth, 0)).x(),
              tile->mapToScene(QPointF(tile->width() / 2, 0)).x());
    EXPECT_EQ(name->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignRight));
    expectLatinTextsOnTheRight(ui, "connection");

    // Server names and their protocols sit on the right half of the page.
    ui.setPage(2);
    ui.settle();
    QQuickItem* servers = ui.item(QStringLiteral("serversPage"));
    const double middle = servers->mapToScene(QPointF(servers->width() / 2, 0)).x();
    QQuickItem* row = ui.item(QStringLiteral("serverRow1"));
    for (const char* field : {"serverName", "serverProtocols"}) {
        QQuickItem* text = ui.item(QString::fromLatin1(field), row);
        ASSERT_NE(text, nullptr) << field;
        EXPECT_GT(paintedLeft(text), middle) << field << " " << s(text->property("text").toString());
    }
    expectLatinTextsOnTheRight(ui, "servers");

    // So do the typed sites and the protocol list of the settings.
    ui.setPage(3);
    ui.click(QStringLiteral("advancedHeader"));
    QQuickItem* settingsPage = ui.item(QStringLiteral("settingsPage"));
    const double settingsMiddle = settingsPage->mapToScene(QPointF(settingsPage->width() / 2, 0)).x();
    QQuickItem* protocols = ui.item(QStringLiteral("protocolList"));
    ASSERT_NE(protocols, nullptr);
    EXPECT_GT(paintedLeft(protocols), settingsMiddle);
    expectLatinTextsOnTheRight(ui, "settings");
}

TEST(StartupView, ShowsProgressThenTheRecoveryPrompt) {
    UiHarness ui;
    // A controller that has not been initialised yet.
    ui.app = std::make_unique<AppController>(nullptr, &ui.detector, &ui.engine);
    FakeRecovery recovery;
    ASSERT_NE(ui.show(1280, 800, {{QStringLiteral("recovery"), QVariant::fromValue(static_cast<QObject*>(&recovery))}}), nullptr);
    EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("startupProgress"))));
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("recoveryNotice"))));
    EXPECT_EQ(ui.find(QStringLiteral("connectionPage")), nullptr);

    // The keychain asks; starting over is allowed.
    recovery.value = true;
    emit recovery.changed();
    ui.settle();
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("startupProgress"))));
    QQuickItem* notice = ui.item(QStringLiteral("recoveryNotice"));
    EXPECT_TRUE(UiHarness::shown(notice));
    const AppStrings texts(systemLanguage());
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), notice)),
              s(texts.t(QStringLiteral("macOS requires permission to restore saved Quorvel data. You can also start over and sign in again."))));
    ui.click(QStringLiteral("startOverButton"));
    ui.click(QStringLiteral("restoreButton"));
    EXPECT_EQ(recovery.choices, (QList<bool>{false, true}));

    // Without the start-over choice: only the restore button.
    recovery.startOverAllowed = false;
    emit recovery.changed();
    ui.settle();
    EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("startOverButton"))));
    EXPECT_EQ(s(ui.text(QStringLiteral("noticeText"), notice)),
              s(texts.t(QStringLiteral("Unlock the login keychain to access saved Quorvel data."))));
}

namespace {

// How many frames the window presents while the event loop runs for `ms`.
int framesWithin(QQuickWindow* window, int ms) {
    int frames = 0;
    const auto counting = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; });
    QTest::qWait(ms);
    QObject::disconnect(counting);
    return frames;
}

// Whether the power button's breathing value moves over a short while.
bool breathingMoves(QQuickItem* button) {
    const double before = button->property("t").toDouble();
    QTest::qWait(150);
    return button->property("t").toDouble() != before;
}

// Puts the timing back when a test is done with it.
struct TimingRestore {
    Timing saved = timing();
    ~TimingRestore() { timing() = saved; }
};

}  // namespace

// A window that is shown and idle draws nothing: nothing moves while the
// state stays the same, so no frame is presented (every one would cost CPU,
// most of a core with a software OpenGL). The breathing ring shows that an
// operation runs; in a steady state it rests halfway.
TEST(HomeScreen, IdleWindowDrawsNoFrames) {
    TimingRestore restore;
    UiHarness ui;
    // The connected screen's once-a-second rebuild advances the duration; it
    // is not what this test looks at.
    timing().screenRefresh = std::chrono::hours(1);
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    ASSERT_TRUE(ui.window->isActive());
    QQuickItem* button = ui.item(QStringLiteral("powerButton"))->parentItem();
    ASSERT_NE(button, nullptr);
    // Once what the start-up moved has come to rest.
    QTest::qWait(500);
    EXPECT_EQ(framesWithin(ui.window, 1000), 0) << "disconnected";
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);

    // Connecting: the ring breathes and the window draws.
    ui.report(VpnPhase::connecting);
    EXPECT_TRUE(button->property("breathing").toBool());
    EXPECT_TRUE(breathingMoves(button));
    EXPECT_GT(framesWithin(ui.window, 300), 3) << "connecting";

    // Connected: back at rest, and nothing is drawn.
    ui.report(VpnPhase::connected);
    EXPECT_FALSE(button->property("breathing").toBool());
    QTest::qWait(500);
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);
    EXPECT_EQ(framesWithin(ui.window, 1000), 0) << "connected";

    // Disconnecting breathes again; disconnected rests again.
    ui.report(VpnPhase::disconnecting);
    EXPECT_TRUE(breathingMoves(button));
    ui.report(VpnPhase::disconnected);
    QTest::qWait(500);
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);
    EXPECT_EQ(framesWithin(ui.window, 1000), 0) << "disconnected again";

    // Nor does any other page at rest.
    for (int page : {1, 2, 3, 0}) {
        ui.setPage(page);
        QTest::qWait(500);
        EXPECT_EQ(framesWithin(ui.window, 1000), 0) << "page " << page;
    }
}

// While an operation runs the ring breathes only where the user looks: not
// in a window hidden in the tray, minimised or behind another active window.
TEST(HomeScreen, PowerButtonBreathesOnlyInTheActiveWindow) {
    UiHarness ui;
    ui.start(preferences(QStringLiteral("en"), sampleServers()));
    ASSERT_NE(ui.show(1280, 900), nullptr);
    QQuickItem* button = ui.item(QStringLiteral("powerButton"))->parentItem();
    ui.report(VpnPhase::connecting);
    EXPECT_TRUE(breathingMoves(button));

    ui.window->hide();
    QTest::qWait(50);
    EXPECT_FALSE(button->property("breathing").toBool());
    EXPECT_FALSE(breathingMoves(button));
    // Nobody saw it stop: it rests at once.
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);
    ui.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window));
    EXPECT_TRUE(breathingMoves(button));

    // Another window of the desktop takes the focus.
    QWindow other;
    other.resize(200, 200);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_FALSE(ui.window->isActive());
    EXPECT_FALSE(button->property("breathing").toBool());
    QTest::qWait(300);
    EXPECT_FALSE(breathingMoves(button));
    EXPECT_DOUBLE_EQ(button->property("t").toDouble(), 0.5);
    other.hide();
    ui.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ui.window));
    EXPECT_TRUE(breathingMoves(button));

    ui.window->showMinimized();
    QTest::qWait(50);
    if (ui.window->visibility() == QWindow::Minimized) {
        EXPECT_FALSE(button->property("breathing").toBool());
    }
}

#include "screen_test.moc"
// The subscription's traffic and days left show under the server count and
// in the subscription section of Settings, in the interface's language;
// without figures the line is gone.
TEST(HomeScreen, SubscriptionUsageShowsWhereTheSubscriptionIs) {
    const Timestamp clock = *Timestamp::parseIso(QStringLiteral("2026-12-18T12:00:00Z"));
    setClockForTesting([clock] { return clock; });
    Json extra = Json::object();
    extra["expiresAt"] = toStd(clock.addSecs(12 * 86400 - 60).toIso());
    extra["subscriptionUsage"] = Json::parse(R"({"upload":536870912,"download":12884901888,"total":107374182400})");
    {
        UiHarness ui;
        ui.start(preferences(QStringLiteral("en"), sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
        ASSERT_NE(ui.show(1280, 2400), nullptr);
        ui.setPage(2);
        EXPECT_EQ(s(ui.text(QStringLiteral("serversUsage"))), "Traffic: 12.5 GB of 100.0 GB · Days left: 12");
        ui.setPage(3);
        ui.click(QStringLiteral("advancedHeader"));
        EXPECT_TRUE(UiHarness::shown(ui.item(QStringLiteral("settingsUsage"))));
        EXPECT_EQ(s(ui.text(QStringLiteral("settingsUsage"))), "Traffic: 12.5 GB of 100.0 GB · Days left: 12");
        runSync(ui.app->setLanguage(QStringLiteral("ru")));
        ui.settle();
        EXPECT_EQ(s(ui.text(QStringLiteral("settingsUsage"))), "Трафик: 12,5 ГБ из 100,0 ГБ · Осталось дней: 12");
        // Removing the subscription removes its figures.
        runSync(ui.app->clear());
        ui.settle();
        EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("settingsUsage"))));
    }
    {
        // No limit and no end: only what was used.
        extra.erase("expiresAt");
        extra["subscriptionUsage"] = Json::parse(R"({"upload":0,"download":1610612736,"total":0})");
        UiHarness ui;
        ui.start(preferences(QStringLiteral("en"), sampleServers(), QStringLiteral("https://127.0.0.1:9/list"), extra));
        ASSERT_NE(ui.show(1280, 2400), nullptr);
        ui.setPage(2);
        EXPECT_EQ(s(ui.text(QStringLiteral("serversUsage"))), "Traffic: 1.5 GB");
    }
    {
        UiHarness ui;
        ui.start(preferences(QStringLiteral("en"), sampleServers()));
        ASSERT_NE(ui.show(1280, 2400), nullptr);
        ui.setPage(2);
        EXPECT_FALSE(UiHarness::shown(ui.item(QStringLiteral("serversUsage"))));
    }
    setClockForTesting({});
}
