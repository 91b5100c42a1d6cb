// Phone configurations: the sharing token, the sharing information with its
// checks, configurations per protocol and device key, the common link, and
// the dialog's reaction to the account changing.
#include "account/account_test_support.h"
#include "account/controller/mobile_configuration_controller.h"
#include "common/settings.h"
#include "common/timing.h"
#include "support/testsupport.h"

#include <QJsonDocument>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QTest>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

const QString kNeedSubscription = QStringLiteral("Нужна активная подписка.");
const QString kMalformed = QStringLiteral("Не удалось получить конфигурацию. Повторите попытку.");
const QString kServerUnavailable = QStringLiteral("Этот сервер временно недоступен.");

const char* kFirstNode = "3a6f0d5c1e2b4a7980c1d2e3f4a5b6c7";
const char* kSecondNode = "8b1e2f3a4c5d6e7f8091a2b3c4d5e6f7";

// Builds the id the service gives one protocol of a server, such as
// "3a6f0d5c1e2b4a7980c1d2e3f4a5b6c7-hysteria2"; the same server therefore has a different id under
// each protocol.
QString nodeId(const char* node, const char* protocol) { return QString::fromLatin1(node) + '-' + QLatin1String(protocol); }

// Builds one well-formed element of the "nodes" array; tests break a single field of it to see
// that field's check at work.
Json entry(const QString& id, const char* protocol, bool ready = true, const QString& name = QStringLiteral("Node")) {
    Json e = Json::object();
    e["id"] = toStd(id);
    e["name"] = toStd(name);
    e["protocol"] = protocol;
    e["ready"] = ready;
    return e;
}

// Holds a dialog tied to a signed-in account with an active subscription. The dialog keeps a plain
// pointer to the account controller, so it has to be gone before the base fixture tears that down.
class MobileTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone; without this line
        // the sign-in would run on a half-built fixture.
        if (HasFatalFailure()) return;
        signIn(QStringLiteral("phone@example.com"));
        ASSERT_TRUE(account->active());
        // The dialog refreshes when a test asks it to: a timer refresh in
        // between, on a slow machine, would take answers a test steered for
        // its own requests. The timer has a test of its own.
        timing().mobileRefresh = 1h;
        dialog = std::make_unique<MobileConfigurationController>(account.get());
    }
    void TearDown() override {
        if (dialog) {
            // Lets a running request finish first, so its coroutine does not resume during the
            // teardown. The wait is bounded and its result unused: a hung request must not hang
            // the whole program.
            waitUntil([this] { return !dialog->busy(); }, 5s);
            dialog->dispose();
            dialog.reset();
        }
        AccountTest::TearDown();
    }

    // The next answer of a sharing request, steered.
    void answerOnce(const char* which, const Json& body) {
        Json r = Json::object();
        r["path"] = std::string("/api/sharing/") + which;
        r["status"] = 200;
        r["times"] = 1;
        r["body"] = body;
        admin("POST", QStringLiteral("/admin/rules"), r);
    }

    std::unique_ptr<MobileConfigurationController> dialog;
};

}  // namespace

TEST_F(MobileTest, ConfigurationsAndTheCommonLink) {
    EXPECT_TRUE(dialog->allowed());
    EXPECT_EQ(dialog->protocol(), QStringLiteral("hysteria2"));
    EXPECT_EQ(dialog->slot(), 1);
    runSync(dialog->refresh());
    ASSERT_FALSE(dialog->error()) << dialog->errorText().toStdString();
    EXPECT_TRUE(dialog->hasSharingToken());
    EXPECT_EQ(dialog->limit(), 3);
    EXPECT_EQ(dialog->nodes().size(), 2u);
    // No server was chosen by hand: the refresh itself picked the first one of the current
    // protocol.
    EXPECT_EQ(dialog->node(), nodeId(kFirstNode, "hysteria2"));
    EXPECT_TRUE(dialog->ready());

    // The common link: the service's page with the sharing token after "#".
    const QString link = dialog->commonUrl();
    const QString prefix = settings().serviceBaseUrl + QStringLiteral("/connect#");
    ASSERT_TRUE(link.startsWith(prefix)) << link.toStdString();
    const QString token = link.mid(prefix.size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\.[0-9a-f]{64}\\z")).match(token).hasMatch());
    const QList<Json> sharing = requests(QStringLiteral("/api/sharing/info"));
    ASSERT_EQ(sharing.size(), 1);
    EXPECT_EQ(jsonText(sharing[0]["body"]), QStringLiteral(R"({"token":"%1"})").arg(token));
    // The request carries the sharing token in its body and no session authorization; a missing
    // header reads as a null value, whose text is empty.
    EXPECT_TRUE(jsonText(sharing[0]["headers"].value("authorization", Json())).isEmpty());
    // The page answers through the service client; the token stays on this side.
    ServiceRequest page;
    page.url = QUrl(link);
    page.acceptJson = false;
    ServiceResponse response = runSync(client->send(page));
    EXPECT_EQ(response.status(), 200);
    EXPECT_TRUE(runSync(response.readAll()).contains("<html"));
    const QList<Json> visits = requests(QStringLiteral("/connect"));
    ASSERT_EQ(visits.size(), 1);
    // What follows "#" in an address is not part of an HTTP request, so the recorded visit must
    // not contain the token.
    EXPECT_FALSE(visits[0].dump().find(toStd(token)) != std::string::npos);

    // Nothing else the dialog shows carries the token.
    const QMetaObject* meta = dialog->metaObject();
    // Walks the properties through the meta-object, so one added later is covered without touching
    // the test. A value that does not convert to a string reads as empty here, so a list or map
    // property would need a check of its own.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        if (QLatin1String(meta->property(i).name()) == QLatin1String("commonUrl")) continue;
        EXPECT_FALSE(meta->property(i).read(dialog.get()).toString().contains(token)) << meta->property(i).name();
    }

    runSync(dialog->generate());
    ASSERT_TRUE(dialog->configuration()) << dialog->errorText().toStdString();
    EXPECT_TRUE(dialog->configurationText().startsWith(QStringLiteral("hysteria2://")));
    const Json config = requests(QStringLiteral("/api/sharing/config")).value(0);
    // Compares the whole body, so an extra field sent along would fail the test too.
    EXPECT_EQ(jsonText(config["body"]),
              QStringLiteral(R"({"token":"%1","node_id":"%2","slot":1})").arg(token, nodeId(kFirstNode, "hysteria2")));

    // Another protocol: the choice and the configuration start over.
    dialog->selectProtocol(QStringLiteral("amneziawg"));
    EXPECT_FALSE(dialog->configuration());
    // The server stays the first one, but its id has to change with the protocol; keeping the old
    // id would ask for a hysteria2 server under amneziawg.
    EXPECT_EQ(dialog->node(), nodeId(kFirstNode, "amneziawg"));
    // An empty protocol leaves the current one in place while the server and the slot change
    // together.
    dialog->select(nodeId(kSecondNode, "amneziawg"), std::nullopt, 3);
    EXPECT_EQ(dialog->node(), nodeId(kSecondNode, "amneziawg"));
    EXPECT_EQ(dialog->slot(), 3);
    // Three choices that must change nothing: slot 4 is above the limit of 3, the second server's
    // trojan id is not among the offered servers, and trojan is not a protocol of the dialog.
    dialog->selectSlot(4);
    dialog->selectNode(nodeId(kSecondNode, "trojan"));
    dialog->selectProtocol(QStringLiteral("trojan"));
    EXPECT_EQ(dialog->slot(), 3);
    EXPECT_EQ(dialog->node(), nodeId(kSecondNode, "amneziawg"));
    EXPECT_EQ(dialog->protocol(), QStringLiteral("amneziawg"));
    runSync(dialog->generate());
    ASSERT_TRUE(dialog->configuration()) << dialog->errorText().toStdString();
    EXPECT_TRUE(dialog->configurationText().startsWith(QStringLiteral("[Interface]\n")));

    dialog->selectProtocol(QStringLiteral("vless"));
    runSync(dialog->generate());
    EXPECT_TRUE(dialog->configurationText().startsWith(QStringLiteral("vless://")));
    // The token was fetched once for the dialog.
    EXPECT_EQ(requests(QStringLiteral("/api/desktop/sharing")).size(), 1);
}

TEST_F(MobileTest, SharingInformationIsChecked) {
    const QString trojan = nodeId(kFirstNode, "trojan");
    const QString h2 = nodeId(kFirstNode, "hysteria2");
    // Runs one refresh against a steered answer and returns the error text, which is empty when
    // the answer was accepted.
    auto refreshWith = [&](const Json& body) {
        answerOnce("info", body);
        runSync(dialog->refresh());
        return dialog->errorText();
    };

    // Entries of other protocols are ignored; the limit is kept within 1..3.
    Json info = Json::object();
    // Of the three entries just the hysteria2 one is kept. The trojan entry and the bare string
    // are passed over and do not fail the refresh.
    info["nodes"] = Json::array({entry(trojan, "trojan"), "not an entry", entry(h2, "hysteria2")});
    info["limit"] = 5;
    EXPECT_EQ(refreshWith(info), QString());
    EXPECT_EQ(dialog->nodes().size(), 1u);
    EXPECT_EQ(dialog->limit(), 3);
    // The stored information holds the filtered list as well, not the answer as it came.
    EXPECT_EQ((*dialog->sharingInfo())["nodes"].size(), 1u);
    info["limit"] = 0;
    EXPECT_EQ(refreshWith(info), QString());
    EXPECT_EQ(dialog->limit(), 1);
    // A fractional limit is cut, not rounded: 2.9 gives 2.
    info["limit"] = 2.9;
    EXPECT_EQ(refreshWith(info), QString());
    EXPECT_EQ(dialog->limit(), 2);

    // A taken entry of the wrong form, or a missing limit, fails the refresh.
    const Json broken[] = {
        Json{{"nodes", Json::array({entry(QString(65, 'a'), "vless")})}, {"limit", 3}},
        Json{{"nodes", Json::array({entry(h2, "hysteria2", true, QString(161, 'n'))})}, {"limit", 3}},
        Json{{"nodes", Json::array({Json{{"id", "x"}, {"name", "y"}, {"protocol", "vless"}, {"ready", 1}}})}, {"limit", 3}},
        Json{{"nodes", Json::array({entry(h2, "hysteria2")})}},
        Json{{"nodes", Json::array({entry(h2, "hysteria2")})}, {"limit", "3"}},
        Json{{"nodes", Json::object()}, {"limit", 3}},
    };
    // Each body breaks one rule: an id of 65 characters, a name of 161, a "ready" that is the
    // number 1 and not true, no limit, a limit given as text, and "nodes" that is not an array.
    // The entries use protocols the dialog takes, since others would be skipped unchecked.
    for (const Json& body : broken) EXPECT_EQ(refreshWith(body), kMalformed) << body.dump();
    // Sixty-four characters and a 160-character name are fine.
    EXPECT_EQ(refreshWith(Json{{"nodes", Json::array({entry(QString(64, 'a'), "vless", true, QString(160, 'n'))})}, {"limit", 3}}),
              QString());
}

TEST_F(MobileTest, ChosenServerThatDisappearsIsReplaced) {
    runSync(dialog->refresh());
    ASSERT_EQ(dialog->node(), nodeId(kFirstNode, "hysteria2"));
    runSync(dialog->generate());
    ASSERT_TRUE(dialog->configuration());

    Json info = Json::object();
    // The server that is not ready comes first on purpose: taking simply the first entry would
    // choose it, while the dialog has to prefer one that is ready.
    info["nodes"] = Json::array({entry(QStringLiteral("busy-hysteria2"), "hysteria2", false),
                                 entry(QStringLiteral("free-hysteria2"), "hysteria2", true)});
    info["limit"] = 3;
    answerOnce("info", info);
    runSync(dialog->refresh());
    EXPECT_EQ(dialog->node(), QStringLiteral("free-hysteria2"));
    // The configuration belonged to the server that vanished, so it goes along with the choice.
    EXPECT_FALSE(dialog->configuration());

    // A server that is not ready cannot give a configuration.
    info["nodes"] = Json::array({entry(QStringLiteral("busy-hysteria2"), "hysteria2", false)});
    answerOnce("info", info);
    runSync(dialog->refresh());
    // With no ready server left, the one that is not ready is still chosen, so there is something
    // to show.
    EXPECT_EQ(dialog->node(), QStringLiteral("busy-hysteria2"));
    EXPECT_FALSE(dialog->ready());
    runSync(dialog->generate());
    EXPECT_EQ(dialog->errorText(), kServerUnavailable);
    EXPECT_FALSE(dialog->hasSharingToken());
    // The count is still 1, from the generate at the start: the refusal came without asking the
    // service. It drops the token all the same, which is why the next refresh has to fetch one.
    EXPECT_TRUE(requests(QStringLiteral("/api/sharing/config")).size() == 1);

    // The next refresh fetches a new token.
    runSync(dialog->refresh());
    EXPECT_TRUE(dialog->hasSharingToken());
    EXPECT_EQ(requests(QStringLiteral("/api/desktop/sharing")).size(), 2);
}

TEST_F(MobileTest, ConfigurationAnswersAreChecked) {
    runSync(dialog->refresh());
    ASSERT_TRUE(dialog->ready());
    // Runs one generate against a steered answer and tells whether a configuration came out of it.
    auto generateWith = [&](const Json& body) {
        answerOnce("config", body);
        runSync(dialog->generate());
        return dialog->configuration().has_value();
    };
    auto answer = [](const char* protocol, const QString& qr) {
        Json a = Json::object();
        a["protocol"] = protocol;
        a["qr"] = toStd(qr);
        return a;
    };
    const QString h2 = QStringLiteral("hysteria2://");
    // The scheme takes 12 characters, so 2388 more reach exactly 2400, the longest text accepted;
    // the next line has one more and is refused.
    EXPECT_TRUE(generateWith(answer("hysteria2", h2 + QString(2400 - h2.size(), 'x'))));
    EXPECT_FALSE(generateWith(answer("hysteria2", h2 + QString(2401 - h2.size(), 'x'))));
    EXPECT_EQ(dialog->errorText(), kMalformed);
    EXPECT_TRUE(dialog->hasSharingToken());  // not an account failure
    EXPECT_FALSE(generateWith(answer("hysteria2", QString())));
    // Here the answer names a protocol other than the chosen one. In the next line the name is
    // right but the text belongs to another protocol, so both have to be checked.
    EXPECT_FALSE(generateWith(answer("vless", QStringLiteral("vless://x"))));
    EXPECT_FALSE(generateWith(answer("hysteria2", QStringLiteral("vless://x"))));
    EXPECT_FALSE(generateWith(Json{{"protocol", "hysteria2"}}));

    dialog->selectProtocol(QStringLiteral("amneziawg"));
    // For amneziawg the text must open with "[Interface]" followed by a line break, and a carriage
    // return before the line feed is accepted. A space in its place, or the section further down,
    // is not.
    EXPECT_TRUE(generateWith(answer("amneziawg", QStringLiteral("[Interface]\r\nPrivateKey = x"))));
    EXPECT_FALSE(generateWith(answer("amneziawg", QStringLiteral("[Interface] PrivateKey = x"))));
    EXPECT_FALSE(generateWith(answer("amneziawg", QStringLiteral("PrivateKey = x\n[Interface]\n"))));

    // A failure of the service request shows its text and drops the token.
    Json r = parse(R"({"path": "/api/sharing/config", "status": 409, "times": 1, "body": {"detail": "Сервер занят."}})");
    admin("POST", QStringLiteral("/admin/rules"), r);
    runSync(dialog->generate());
    EXPECT_EQ(dialog->errorText(), QStringLiteral("Сервер занят."));
    // The malformed answers above arrived with status 200 and left the token in place; a refusal
    // by the service, here 409, drops it.
    EXPECT_FALSE(dialog->hasSharingToken());
}

TEST_F(MobileTest, LoggingOutEndsTheDialogsWork) {
    runSync(dialog->refresh());
    runSync(dialog->generate());
    ASSERT_TRUE(dialog->configuration());
    runSync(account->logout());
    ASSERT_FALSE(account->signedIn());
    // Nothing was called on the dialog after the logout: it follows the account by itself and
    // clears what belonged to the session.
    EXPECT_EQ(dialog->errorText(), kNeedSubscription);
    EXPECT_FALSE(dialog->configuration());
    EXPECT_FALSE(dialog->sharingInfo());
    EXPECT_FALSE(dialog->hasSharingToken());
    EXPECT_TRUE(dialog->commonUrl().isEmpty());
    EXPECT_FALSE(dialog->allowed());

    // Signing in again does not revive a dialog of the old session.
    signIn(QStringLiteral("phone@example.com"));
    EXPECT_FALSE(dialog->allowed());
    // Empties the record of requests, since signing in made some; otherwise the check for no
    // requests at all would fail on those.
    admin("DELETE", QStringLiteral("/admin/requests"));
    runSync(dialog->refresh());
    EXPECT_TRUE(requests(QStringLiteral("/api/")).isEmpty());
    EXPECT_EQ(dialog->errorText(), kNeedSubscription);
}

TEST_F(MobileTest, AnswersArrivingAfterAChangeOrCloseAreDiscarded) {
    runSync(dialog->refresh());
    rule(R"({"path": "/api/sharing/config", "delay_ms": 400, "times": 1})");
    // The coroutine runs up to its first wait before the call returns, so the dialog is already
    // busy on the next line. The 400 ms delay keeps the answer out until after the dispose.
    auto running = dialog->generate();
    ASSERT_TRUE(dialog->busy());
    // TearDown disposes of this dialog once more, so a second dispose has to be harmless.
    dialog->dispose();
    runSync(std::move(running));
    EXPECT_FALSE(dialog->configuration());
    // The late answer is dropped silently: it leaves neither a configuration nor an error.
    EXPECT_FALSE(dialog->error());

    // The timer keeps the information fresh while the dialog is open.
    timing().mobileRefresh = 200ms;
    auto second = std::make_unique<MobileConfigurationController>(account.get());
    runSync(second->refresh());
    const qsizetype seen = requests(QStringLiteral("/api/sharing/info")).size();
    // Two more requests, not one, show that the timer goes on after its first refresh.
    ASSERT_TRUE(waitUntil([&] { return requests(QStringLiteral("/api/sharing/info")).size() >= seen + 2; }, 20s));
    // A dialog deleted while its request runs does not crash.
    rule(R"({"path": "/api/sharing/info", "delay_ms": 300, "times": 1})");
    // Lets a timer refresh that may be under way end before the test starts its own.
    waitUntil([&] { return !second->busy(); }, 2s);
    auto late = second->refresh();
    // The coroutine is still suspended when its dialog is destroyed. It resumes in the next line
    // and must not touch the object's members.
    second.reset();
    runSync(std::move(late));
    // Runs the event loop a little longer, so events still queued for the deleted dialog would
    // show up inside this test.
    QTest::qWait(100);
}
