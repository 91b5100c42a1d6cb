// Subscription import and refresh of the application controller, with the
// real service client, against a plain HTTPS server and the service stand-in
// (reached through the account channel).
#include "account/client/service_client.h"
#include "account_client/client_test_support.h"
#include "app/controller/app_controller.h"
#include "app/profiles/profile_builder.h"
#include "app/vault/protected_storage.h"
#include "common/settings.h"
#include "runtime/engine/vpn_engine.h"
#include "support/testsupport.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::runSync;
using quorvel::test::waitUntil;

namespace {

// The storage key of the controller's saved document. SetUp() seeds it, storedDocument() reads it
// back, and the tests compare it with what the controller reports.
const QString kVault = QStringLiteral("quorvel_profile_v1");

// An engine without a tunnel: its coroutines finish at once, so a test never waits on it. Tests
// steer it through the two capability flags and read back how often the controller asked for a
// disconnect.
class FakeEngine : public VpnEngine {
public:
    // With both flags false a fetch announces just "amneziawg" in x-quorvel-protocols; with both
    // true it announces "amneziawg,submarine,submarine-h2".
    bool submarine = false;
    bool submarineHttp2 = false;
    int disconnects = 0;
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> supportsSubmarine() override { co_return submarine; }
    QCoro::Task<bool> supportsSubmarineHTTP2() override { co_return submarineHttp2; }
    QCoro::Task<void> connect(ServerProfile, RoutingPolicy) override { co_return; }
    QCoro::Task<void> disconnect() override {
        ++disconnects;
        co_return;
    }
    QCoro::Task<void> pauseForRotation() override { co_return; }
    void setKeepLauncher(bool) override {}
    void setProtection(Protection) override {}
    QCoro::Task<void> applyProtection() override { co_return; }
    QCoro::Task<void> releaseProtection(bool) override { co_return; }
    bool protectionHeld() const override { return false; }
    QString protectionFailure() const override { return {}; }
    void checkNow() override {}
};

// Builds one server record with a fixed port and password. The server name doubles as the tag, so
// records with different hosts also differ in their tags.
Json plainRecord(const char* type, const char* server) {
    Json r = Json::object();
    r["type"] = type;
    r["tag"] = server;
    r["server"] = server;
    r["server_port"] = 443;
    r["password"] = "secret";
    // The conversion to std::string makes this compare text; == on two char pointers would compare
    // addresses.
    if (std::string(type) == "shadowsocks") r["method"] = "aes-256-gcm";
    return r;
}

// Builds an access block in which the origin is the one varying part. The ids and the token are
// filler of the right shape: the token is 32 characters, a dot and 64 more, and its first part
// repeats device_id.
Json accessFor(const QString& origin) {
    Json a = Json::object();
    a["origin"] = toStd(origin);
    a["device_id"] = std::string(32, 'd');
    a["node_id"] = std::string(32, 'e');
    a["token"] = std::string(32, 'd') + "." + std::string(64, 'f');
    return a;
}

QByteArray document(const Json& records) {
    Json doc = Json::object();
    doc["outbounds"] = records;
    return compactJsonBytes(doc);
}

// Runs the action and returns the text of the Error it throws, or a null string when it finishes
// normally, so comparing with an expected message also fails if nothing was thrown. Exceptions of
// other types pass through and fail the test.
QString messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

// Each test gets its own storage, engine, client, plain server and controller, while the service
// environment is started once for the suite and reset before each test. Controllers made by
// start() share the fixture's storage, which is how a restart is played out.
class SubscriptionFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env = new test::ServiceEnvironment(); }
    static void TearDownTestSuite() {
        delete env;
        env = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, but TearDown() still
        // runs, possibly with no controller.
        ASSERT_TRUE(env->ok());
        test::useFastTiming();
        env->reset();
        // The storage must be in place before start(), because initialize() already reads the
        // saved document.
        setPlatformStorageForTesting(&storage);
        // The seeded document has no link, so the first start has nothing to refresh and the plain
        // server's request list is still empty when a test begins.
        storage.values.insert(kVault, QStringLiteral(R"({"routingMode":"full"})"));
        ASSERT_TRUE(server.start(env->certificateFolder()));
        server.handler = [this](const test::TestRequest& r) { return answer(r); };
        controller = start();
    }
    // The order matters: the controller holds pointers to the client and the engine, so it goes
    // before the client is shut down. The storage is a member of the fixture and must be
    // unregistered before the fixture is destroyed.
    void TearDown() override {
        controller.reset();
        runSync(client.shutdown());
        setPlatformStorageForTesting(nullptr);
    }

    // Creates and initializes a controller over the fixture's client, engine and storage. In
    // "controller = start()" the right side runs first, so the old controller lives until the new
    // one has finished starting.
    std::unique_ptr<AppController> start() {
        auto c = std::make_unique<AppController>(&client, nullptr, &engine);
        // Set before initialize(), since the start already has to read the stored servers and may
        // fetch the stored link.
        c->setSubscriptionReader(readSubscription, parseStoredServers);
        runSync(c->initialize());
        // With a stored link the start refreshes it; let that finish before
        // the test goes on (or replaces the controller).
        EXPECT_TRUE(waitUntil([&] { return !c->importing(); }, std::chrono::seconds(20)));
        return c;
    }

    // The plain server's subscriptions.
    test::TestReply answer(const test::TestRequest& r) {
        test::TestReply reply;
        const QByteArray path = r.target;
        // A null location sends a 302 without any Location header, which is what /no-location
        // needs; an empty but non-null one would still send the header.
        auto redirect = [&](const QByteArray& location) {
            reply.status = 302;
            if (!location.isNull()) reply.headers << qMakePair(QByteArray("Location"), location);
        };
        if (path.startsWith("/r/")) {
            // For /r/4 the client is sent to /r/3, /r/2, /r/1 and then /list: four redirects and
            // five requests in all.
            const int left = path.mid(3).toInt();
            redirect(left > 1 ? "/r/" + QByteArray::number(left - 1) : QByteArray("/list"));  // /r/N: N redirects
        } else if (path == "/list") {
            reply.body = listBody;
            // Null and empty differ here: a null userinfo leaves the header out, an empty one
            // would send it without a value.
            if (!userinfo.isNull()) reply.headers << qMakePair(QByteArray("subscription-userinfo"), userinfo);
            // A delay holds the answer back, so a test can act while the fetch is still under way.
            reply.headDelayMs = listDelayMs;
        } else if (path.startsWith("/size/")) {
            reply.body = listBody;
            // Spaces after the JSON bring the body to exactly the number of bytes in the path and
            // leave the document valid. The number must not be below the length of listBody, or
            // the body is simply the unpadded list.
            reply.body += QByteArray(path.mid(6).toLongLong() - listBody.size(), ' ');
        } else if (path.startsWith("/status/")) {
            reply.status = path.mid(8).toInt();
            reply.body = R"({"code":"x"})";
        } else if (path == "/insecure") {
            // Host, port and path stay those of the working /list; just the scheme changes, so a
            // refusal can be due to nothing else.
            redirect(server.url(QStringLiteral("/list")).replace(QStringLiteral("https:"), QStringLiteral("http:")).toUtf8());
        } else if (path == "/userinfo-redirect") {
            // Again the address of /list, this time over HTTPS but with a user name and password
            // in it.
            redirect(server.url(QStringLiteral("/list")).replace(QStringLiteral("https://"), QStringLiteral("https://u:p@")).toUtf8());
        } else if (path == "/no-location") {
            redirect(QByteArray());
        } else if (path == "/to-service") {
            // The target is empty until a test sets serviceLink, so that has to happen before this
            // path is requested.
            redirect(serviceLink.toUtf8());
        } else if (path == "/mixed") {
            // Three records that differ in their access block: one for this server's origin, one
            // for the service's origin and one without a block. Which of them are accepted shows
            // against which origin the blocks were checked.
            Json records = Json::array();
            records.push_back(plainRecord("trojan", "own.example"));
            records.back()["_quorvel"] = accessFor(server.originText());
            records.push_back(plainRecord("trojan", "service.example"));
            records.back()["_quorvel"] = accessFor(settings().serviceBaseUrl);
            records.push_back(plainRecord("trojan", "open.example"));
            reply.body = document(records);
        } else if (path == "/cut") {
            reply.body = listBody + "\xd0";  // ends in the first byte of a two-byte character
        } else if (path == "/large") {
            reply.body = largeBody;
        } else if (path == "/latin1") {
            // The byte e9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence that
            // the following dot cannot continue, so the body is not valid UTF-8.
            reply.body = "trojan://secret@h\xe9.example:443#x";
        } else {
            reply.status = 404;
        }
        return reply;
    }

    // Returns a parsed copy of what is saved at this moment, so call it again after each change.
    // The saved text must be valid JSON, since the result is dereferenced unchecked.
    Json storedDocument() { return *tryParseJson(storage.values.value(kVault).toUtf8()); }

    static inline test::ServiceEnvironment* env = nullptr;
    MemoryStorage storage;
    FakeEngine engine;
    AccountProxyClient client;
    test::HttpsTestServer server;
    // Declared after the objects it points to, so that it would be destroyed before them even
    // without the reset in TearDown().
    std::unique_ptr<AppController> controller;
    // Two valid servers, which is where the counts of 2 in the tests come from. Tests may
    // overwrite these fields freely, as the next test gets a new fixture.
    QByteArray listBody = document(Json::array({plainRecord("trojan", "a.example"), plainRecord("shadowsocks", "b.example")}));
    // The end is given in seconds since 1970, while the controller's time stamp is compared in
    // milliseconds.
    QByteArray userinfo = "upload=0; download=0; total=0; expire=2000000000";
    int listDelayMs = 0;
    QString serviceLink;
    QByteArray largeBody;
};

}  // namespace

TEST_F(SubscriptionFetchTest, ImportRefusesWhatIsNotAnHttpsLink) {
    // In order: plain HTTP, a user name in the address, a fragment, blanks alone, no host and no
    // scheme. They share one message, so the stream output names the text that failed.
    for (const QString& text : {QStringLiteral("http://sub.example/list"), QStringLiteral("https://user@sub.example/list"),
                                QStringLiteral("https://sub.example/list#x"), QStringLiteral("   "), QStringLiteral("https:///list"),
                                QStringLiteral("sub.example/list")}) {
        EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(text)); }),
                  QStringLiteral("Укажите HTTPS-ссылку подписки из личного кабинета."))
            << text.toStdString();
    }
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(SubscriptionFetchTest, RedirectChainsAndTheirLimits) {
    // The blanks around the link must be trimmed: url() is later compared with the link without
    // them.
    runSync(controller->importUrl(QStringLiteral("  ") + server.url(QStringLiteral("/r/4")) + QStringLiteral(" ")));
    EXPECT_EQ(server.requests.size(), 5);
    ASSERT_EQ(controller->servers().size(), 2);
    EXPECT_EQ(controller->url(), server.url(QStringLiteral("/r/4")));  // what the user entered
    EXPECT_EQ(controller->importOrigin(), server.originText());
    // The fake engine reports no submarine support by default, so no submarine variant is
    // announced.
    EXPECT_EQ(server.requests[0].headers.value("x-quorvel-protocols"), "amneziawg");
    EXPECT_FALSE(controller->error());
    EXPECT_FALSE(controller->importing());
    const auto servers = controller->servers();

    // Run after a successful import on purpose: each failure has to leave that import's servers
    // and link untouched while its own message replaces the error.
    const std::pair<const char*, const char*> failures[] = {
        {"/r/5", "Слишком много перенаправлений подписки."},
        {"/insecure", "Подписка перенаправляет на незащищённый адрес."},
        {"/userinfo-redirect", "Подписка перенаправляет на незащищённый адрес."},
        {"/no-location", "Некорректный адрес подписки."},
        {"/status/500", "Сервис подписки временно недоступен. Попробуйте позже."},
        {"/status/404", "Сервис подписки временно недоступен. Попробуйте позже."},
        {"/status/401", "Подписка неактивна. Проверьте оплату в личном кабинете."},
    };
    for (const auto& [path, message] : failures) {
        server.requests.clear();
        const QString text = QString::fromUtf8(message);
        EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(server.url(QString::fromLatin1(path)))); }), text) << path;
        EXPECT_EQ(controller->error(), text);
        EXPECT_EQ(controller->servers(), servers) << path;  // a failed fetch keeps the list
        EXPECT_EQ(controller->url(), server.url(QStringLiteral("/r/4")));
    }
    server.requests.clear();
    // messageOf() serves here to swallow the expected Error. The requests are /r/5 down to /r/1;
    // the last answer points to /list, and following that fifth redirect would make the sixth
    // request.
    messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/r/5")))); });
    EXPECT_EQ(server.requests.size(), 5);  // never a sixth request
    EXPECT_EQ(engine.disconnects, 0);      // an import answered 401 changes nothing
}

// The limit is 2 * 1024 * 1024 = 2097152 bytes and is itself allowed. The two bodies differ by one
// trailing space, so the size alone decides.
TEST_F(SubscriptionFetchTest, BodyOfExactly2MiBPassesOneByteMoreFails) {
    runSync(controller->importUrl(server.url(QStringLiteral("/size/2097152"))));
    EXPECT_EQ(controller->servers().size(), 2);
    EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/size/2097153")))); }),
              QStringLiteral("Подписка слишком большая."));
}

TEST_F(SubscriptionFetchTest, ExpiryHeaderAndBodyText) {
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    ASSERT_TRUE(controller->expiresAt());
    EXPECT_EQ(controller->expiresAt()->millis(), 2000000000LL * 1000);
    EXPECT_FALSE(controller->expiresAt()->isUtc());  // kept as a local time
    EXPECT_EQ(jsonText(storedDocument()["expiresAt"]), controller->expiresAt()->toIso());

    // A header without "expire" removes the end known from the import instead of leaving the old
    // one standing.
    userinfo = "upload=0; download=0; total=0";
    runSync(controller->refresh());
    EXPECT_FALSE(controller->expiresAt());
    // An end no time stamp can hold, or "no end", is no end; the list still
    // comes in.
    for (const QByteArray header : {QByteArray("expire=99999999999999999999"), QByteArray("expire=0")}) {
        // Each round first restores a valid end. Without it the second header would be tested with
        // no end set, and its check would pass even if the header were ignored.
        userinfo = "expire=2000000000";
        runSync(controller->refresh());
        ASSERT_TRUE(controller->expiresAt());
        userinfo = header;
        runSync(controller->refresh());
        EXPECT_FALSE(controller->error()) << header.constData();
        EXPECT_FALSE(controller->expiresAt()) << header.constData();
    }

    // No particular message is required for this body, just that the import fails and the earlier
    // link stays.
    EXPECT_FALSE(messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/latin1")))); }).isEmpty());
    EXPECT_EQ(controller->url(), server.url(QStringLiteral("/list")));
}

TEST_F(SubscriptionFetchTest, OneFetchAtATime) {
    listDelayMs = 500;
    bool done = false;
    // The coroutine reaches its captures through the lambda object, so the lambda needs a name and
    // must outlive the fetch. Calling a temporary lambda would leave the coroutine with dangling
    // captures once it resumes.
    auto first = [&]() -> QCoro::Task<void> {
        co_await controller->importUrl(server.url(QStringLiteral("/list")));
        done = true;
    };
    // The call runs up to the first suspension and returns with the fetch still waiting for the
    // delayed answer. Its task is dropped, so "done" is what reports the end.
    first();
    ASSERT_TRUE(controller->importing());
    // A second import is refused with a message because the user asked for it, whereas the refresh
    // below returns quietly. The single request counted at the end shows that neither reached the
    // server.
    EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/list")))); }),
              QStringLiteral("Обновление уже выполняется."));
    runSync(controller->refresh());  // does nothing while a fetch runs
    ASSERT_TRUE(waitUntil([&] { return done; }, 10s));
    EXPECT_EQ(server.requests.size(), 1);
}

TEST_F(SubscriptionFetchTest, ClearDuringAFetchLeavesTheListEmpty) {
    listDelayMs = 500;
    bool done = false;
    auto importing = [&]() -> QCoro::Task<void> {
        co_await controller->importUrl(server.url(QStringLiteral("/list")));
        done = true;
    };
    importing();
    ASSERT_TRUE(controller->importing());
    runSync(controller->clear());
    // "done" is set only if importUrl() returns normally, so this wait also checks that an import
    // overtaken by clear() does not throw. Its late answer must not bring the servers back,
    // neither in memory nor in the stored document.
    ASSERT_TRUE(waitUntil([&] { return done; }, 10s));
    EXPECT_EQ(server.requests.size(), 1);
    EXPECT_TRUE(controller->servers().isEmpty());
    EXPECT_FALSE(controller->url());
    EXPECT_FALSE(controller->error());
    EXPECT_TRUE(storedDocument()["servers"].empty());
    EXPECT_TRUE(storedDocument()["url"].is_null());
}

TEST_F(SubscriptionFetchTest, ServiceSubscriptionThroughTheChannel) {
    engine.submarine = true;
    engine.submarineHttp2 = true;
    // Started anew so that the controller sees the changed capabilities from its start; the one
    // from SetUp() was initialized with both flags false.
    controller = start();
    const QString link = env->subscriptionLink(QStringLiteral("user@example.com"));
    runSync(controller->importUrl(link));
    // The streamed part is evaluated only when the assertion fails, so the optional is not
    // dereferenced while it is empty.
    ASSERT_FALSE(controller->error()) << controller->error()->toStdString();
    EXPECT_TRUE(client.channelUp());
    QStringList types;
    for (const auto& p : controller->servers()) {
        types << p.protocolType();
        EXPECT_TRUE(p.access());
    }
    EXPECT_TRUE(types.contains(QStringLiteral("submarine")));
    EXPECT_TRUE(types.contains(QStringLiteral("amneziawg")));
    const auto requests = env->serviceRequests(QStringLiteral("/sub/d/"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["headers"]["x-quorvel-protocols"], "amneziawg,submarine,submarine-h2");
    EXPECT_TRUE(controller->expiresAt());
    EXPECT_EQ(controller->importOrigin(), settings().serviceBaseUrl);
    EXPECT_TRUE(controller->selectedServer());
    EXPECT_TRUE(controller->selectedId());

    // The stored servers survive a restart and are checked again: the same
    // list while the core supports submarine over HTTP/2...
    const auto servers = controller->servers();
    controller = start();
    EXPECT_EQ(controller->servers(), servers);
    EXPECT_FALSE(controller->error());
    // ...and without the submarine profile once it does not.
    engine.submarineHttp2 = false;
    controller = start();
    // Exactly one server fewer: the submarine one depends on HTTP/2 support. The plain submarine
    // flag is still true here, so the HTTP/2 flag alone makes the difference.
    EXPECT_EQ(controller->servers().size(), servers.size() - 1);
    for (const auto& p : controller->servers()) EXPECT_NE(p.protocolType(), QStringLiteral("submarine"));
    EXPECT_FALSE(controller->error());
}

TEST_F(SubscriptionFetchTest, InactiveOnRefreshEndsTheAccessPeriod) {
    const QString link = env->subscriptionLink(QStringLiteral("lapsed@example.com"));
    runSync(controller->importUrl(link));
    ASSERT_FALSE(controller->error());
    const auto servers = controller->servers();
    // Taken after the import, so that a higher count later proves the refresh itself saved the new
    // end.
    const int writes = storage.writeCount;

    Json lapse = Json::object();
    lapse["email"] = "lapsed@example.com";
    lapse["active"] = false;
    env->standin().admin("POST", QStringLiteral("/admin/accounts"), lapse);
    // The refusal carries no end of its own; the controller sets the end to the current time,
    // which therefore cannot lie before this stamp.
    const Timestamp before = now();
    runSync(controller->refresh());
    EXPECT_EQ(controller->error(), QStringLiteral("Подписка неактивна. Проверьте оплату в личном кабинете."));
    ASSERT_TRUE(controller->expiresAt());
    EXPECT_GE(controller->expiresAt()->micros(), before.micros());
    EXPECT_TRUE(controller->expired());
    // Unlike an import answered 401, which leaves the engine alone, a refusal on refresh concerns
    // the subscription in use and disconnects it. The servers stay listed.
    EXPECT_EQ(engine.disconnects, 1);
    EXPECT_GT(storage.writeCount, writes);
    EXPECT_EQ(jsonText(storedDocument()["expiresAt"]), controller->expiresAt()->toIso());
    EXPECT_EQ(controller->servers(), servers);
    EXPECT_FALSE(controller->importing());
}

TEST_F(SubscriptionFetchTest, ManagedProfilesAreCheckedAgainstTheFinalUrl) {
    // Plain server to the service: the service's access blocks belong to the
    // final URL and are kept.
    serviceLink = env->subscriptionLink(QStringLiteral("hop@example.com"));
    runSync(controller->importUrl(server.url(QStringLiteral("/to-service"))));
    ASSERT_FALSE(controller->error()) << controller->error()->toStdString();
    EXPECT_EQ(controller->url(), server.url(QStringLiteral("/to-service")));
    EXPECT_EQ(controller->importOrigin(), settings().serviceBaseUrl);
    ASSERT_FALSE(controller->servers().isEmpty());
    for (const auto& p : controller->servers()) ASSERT_TRUE(p.access());

    // The service to the plain server: only blocks of the plain server's
    // origin are accepted; the service's own are skipped, not imported open.
    Json rule = Json::object();
    rule["path_prefix"] = "/sub/d/";
    rule["status"] = 302;
    rule["headers"] = Json::object({{"location", toStd(server.url(QStringLiteral("/mixed")))}});
    // The rule applies to one request, so the import below is redirected and later requests to the
    // service are answered as usual.
    rule["times"] = 1;
    env->standin().admin("POST", QStringLiteral("/admin/rules"), rule);
    runSync(controller->importUrl(serviceLink));
    ASSERT_FALSE(controller->error()) << controller->error()->toStdString();
    QStringList hosts;
    // A "+" marks a server that kept its access block. If service.example were imported without
    // its block, it would show up here as a bare host and fail the comparison.
    for (const auto& p : controller->servers()) hosts << p.host() + (p.access() ? QStringLiteral("+") : QString());
    EXPECT_EQ(hosts, (QStringList{QStringLiteral("own.example+"), QStringLiteral("open.example")}));
    EXPECT_EQ(controller->importOrigin(), server.originText());
    EXPECT_EQ(controller->url(), serviceLink);
}

TEST_F(SubscriptionFetchTest, BodyEndingInsideACharacterIsNotText) {
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    const auto servers = controller->servers();
    // Apart from its last byte the body is the list that was just imported, so only the incomplete
    // character can be the cause of the refusal.
    EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/cut")))); }),
              QStringLiteral("Подписка содержит некорректный текст."));
    EXPECT_EQ(controller->servers(), servers);
}

// Stored profiles are larger than the records they came from: a list well
// under the body limit is over it once saved, and is still restored.
TEST_F(SubscriptionFetchTest, LargeSavedListIsRestoredAtTheNextStart) {
    Json records = Json::array();
    // The size adds one byte per record for the separating comma. The loop stops with the first
    // record that reaches 1900000, which leaves room below 2097152 for that record and the
    // enclosing object. Numbered hosts keep the records distinct.
    for (qsizetype size = 0, i = 0; size < 1900000; ++i) {
        const std::string host = "node-" + std::to_string(i) + ".example";
        records.push_back(plainRecord(i % 2 ? "trojan" : "shadowsocks", host.c_str()));
        size += compactJsonBytes(records.back()).size() + 1;
    }
    largeBody = document(records);
    ASSERT_LT(largeBody.size(), 2097152);
    runSync(controller->importUrl(server.url(QStringLiteral("/large"))));
    ASSERT_FALSE(controller->error()) << controller->error()->toStdString();
    const auto servers = controller->servers();
    ASSERT_EQ(servers.size(), qsizetype(records.size()));
    // This is the condition the test rests on: if the stored form shrank below the limit, the
    // restore below would no longer prove anything.
    ASSERT_GT(storage.values.value(kVault).toUtf8().size(), 2097152);  // the saved document is over the body limit

    // Replaced before start(), because a successful refresh would fetch the list again and hide a
    // failed restore. An error from the 503 is therefore acceptable at the end, but not the
    // storage message.
    server.handler = [](const test::TestRequest&) {  // the start's refresh fails: only the saved list remains
        test::TestReply reply;
        reply.status = 503;
        return reply;
    };
    controller = start();
    EXPECT_EQ(controller->servers(), servers);
    EXPECT_NE(controller->error(), AppController::storageMessage());
}

// A failed save after an import: the new list is in place and the message is
// the storage one, not a network one.
TEST_F(SubscriptionFetchTest, FailedSaveAfterAnImportShowsTheStorageMessage) {
    // Set after SetUp() has started the controller, so the import's save is the write that fails.
    // importUrl() then throws although the two servers are already in place.
    storage.failWrites = true;
    EXPECT_EQ(messageOf([&] { runSync(controller->importUrl(server.url(QStringLiteral("/list")))); }),
              AppController::storageMessage());
    EXPECT_EQ(controller->servers().size(), 2);
    EXPECT_EQ(controller->error(), AppController::storageMessage());
    EXPECT_FALSE(controller->importing());
}

TEST_F(SubscriptionFetchTest, SkippedServersAreToldByReasonAlsoWhenNoneIsLeft) {
    const QString unsupported = QStringLiteral("Протокол или его параметр не поддерживается: {0}");
    const QString transport = QStringLiteral("Транспорт не поддерживается: {0}");
    // One usable server, one with an unsupported transport and two of an unsupported protocol. The
    // expected reasons are grouped with counts, and the pair comes first although its lines stand
    // last in the body.
    listBody = "trojan://secret@a.example:443#A\nvless://id@b.example?type=xhttp#X\nssr://abc\nssr://def\n";
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    ASSERT_EQ(controller->servers().size(), 1);
    EXPECT_EQ(controller->skippedServers(), (QList<SkippedServers>{{unsupported, 2}, {transport, 1}}));
    const auto servers = controller->servers();

    listBody = "vless://id@b.example?type=xhttp#X\n";
    runSync(controller->refresh());
    // With no usable server the refresh fails and the old servers stay, yet the skipped list is
    // replaced: it describes the latest answer, not the servers shown.
    EXPECT_EQ(controller->error(), QStringLiteral("В подписке нет корректных серверов поддерживаемых VPN."));
    EXPECT_EQ(controller->servers(), servers);
    EXPECT_EQ(controller->skippedServers(), (QList<SkippedServers>{{transport, 1}}));

    runSync(controller->clear());
    EXPECT_TRUE(controller->skippedServers().isEmpty());
}

// The traffic figures follow each answer: a header sets them (and the end),
// an answer without one, or with a broken one, clears them; the stored
// document keeps what the last answer said.
TEST_F(SubscriptionFetchTest, UsageHeaderSetsAndClearsTheFigures) {
    // Gives an empty string when the document has no usage entry, so a removed entry can be told
    // from one with empty figures.
    const auto storedUsage = [&]() -> std::string {
        const Json doc = storedDocument();
        return doc.contains("subscriptionUsage") ? compactJson(doc["subscriptionUsage"]) : std::string();
    };
    userinfo = "upload=1073741824; download=9663676416; total=107374182400; expire=2000000000";
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    // Used traffic is upload plus download: 1073741824 + 9663676416 = 10737418240, which is 10 GiB
    // of a total of 100 GiB.
    EXPECT_EQ(controller->usage().used(), 10737418240LL);
    EXPECT_EQ(controller->usage().total, 107374182400LL);
    ASSERT_TRUE(controller->expiresAt());
    EXPECT_EQ(storedUsage(), R"({"upload":1073741824,"download":9663676416,"total":107374182400,"noticesShown":[]})");

    // The rows build on one another, so a figure left over from the row before shows up as a
    // failure. One unreadable number drops both figures, even a readable total, but not the end; a
    // total alone is kept without a used figure.
    const struct {
        const char* header;
        std::optional<qint64> used, total;
        bool expires;
    } later[] = {
        {"upload=0; download=5", 5, std::nullopt, false},
        {nullptr, std::nullopt, std::nullopt, false},  // no header at all
        {"upload=1; download=2; total=3; expire=2000000000", 3, 3, true},
        {"upload=x; download=2; total=3; expire=2000000000", std::nullopt, std::nullopt, true},
        {"total=3", std::nullopt, 3, false},
        {"\xff;;=;=1", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : later) {
        userinfo = c.header ? QByteArray(c.header) : QByteArray();
        runSync(controller->refresh());
        EXPECT_FALSE(controller->error()) << (c.header ? c.header : "none");
        EXPECT_EQ(controller->servers().size(), 2);
        EXPECT_EQ(controller->usage().used(), c.used) << (c.header ? c.header : "none");
        EXPECT_EQ(controller->usage().total, c.total) << (c.header ? c.header : "none");
        EXPECT_EQ(controller->expiresAt().has_value(), c.expires) << (c.header ? c.header : "none");
    }
    EXPECT_EQ(storedUsage(), "");  // nothing to keep
}

// A notice given for this subscription is not due again until its condition
// was over (a new traffic period); another subscription starts afresh.
TEST_F(SubscriptionFetchTest, NoticesFollowTheSubscription) {
    // 95 of 100 used is enough to make the traffic notice due.
    userinfo = "upload=0; download=95; total=100";
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    EXPECT_EQ(controller->dueNotices(), QList<UsageNotice>{UsageNotice::traffic});
    runSync(controller->markNoticeShown(UsageNotice::traffic));
    runSync(controller->refresh());
    EXPECT_TRUE(controller->dueNotices().isEmpty());
    userinfo = QByteArray();  // a missing header says nothing about the period
    runSync(controller->refresh());
    // Still not due after the answer without a header, so the mark from before survived the gap in
    // the figures.
    userinfo = "upload=0; download=96; total=100";
    runSync(controller->refresh());
    EXPECT_TRUE(controller->dueNotices().isEmpty());
    // At 1 of 100 the condition is over, which removes the mark; the next rise to 95 then makes
    // the notice due a second time.
    userinfo = "upload=0; download=1; total=100";  // a new period
    runSync(controller->refresh());
    EXPECT_FALSE(controller->noticeShown(UsageNotice::traffic));
    userinfo = "upload=0; download=95; total=100";
    runSync(controller->refresh());
    EXPECT_EQ(controller->dueNotices(), QList<UsageNotice>{UsageNotice::traffic});
    runSync(controller->markNoticeShown(UsageNotice::traffic));
    // The same link imported again is the same subscription; another is not.
    runSync(controller->importUrl(server.url(QStringLiteral("/list"))));
    EXPECT_TRUE(controller->dueNotices().isEmpty());
    // /r/1 leads to the same /list with the same figures, so the link the user entered, not the
    // final address, decides what counts as the same subscription.
    runSync(controller->importUrl(server.url(QStringLiteral("/r/1"))));
    EXPECT_EQ(controller->dueNotices(), QList<UsageNotice>{UsageNotice::traffic});
}
