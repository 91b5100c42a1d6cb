/*
 * Checks how an AppController restores its state from one stored JSON document, changes it through
 * its operations and writes it back. The usual path is to put a document into the in-memory store,
 * run initialize, call operations through runSync, then look at the controller's getters and at
 * the text the store now holds. The controller reaches the store through a process-wide test hook,
 * so the hook has to be set before a controller starts. Some tests also replace the process-wide
 * clock or timing values and put them back at their end. Network parts are passed as null or as a
 * fake detector.
 */
#include "app/controller/app_controller.h"
#include "common/timing.h"
#include "routing/policy/country_detector.h"
#include "routing/policy/routing_policy.h"
#include "support/testsupport.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runSync;

namespace {
// The single storage entry holding the whole document. Tests write it before a controller starts
// and parse it after a save, so it has to equal the key the controller uses.
const QString kVault = QStringLiteral("quorvel_profile_v1");
// A well-formed group key for the protocol maps: 64 lower-case characters. The upper-case and the
// short key in ProtocolMapsKeepValidEntriesOnly are dropped.
const QString kKey(64, QLatin1Char('a'));

// Builds the smallest outbound these tests need. The port is fixed, so two records with the same
// server fall into one group whatever their type: vless and trojan on a.example are two protocols
// of one server.
Json profileJson(const char* type, const char* server, const char* tag) {
    Json o = Json::object();
    o["type"] = type;
    o["tag"] = tag;
    o["server"] = server;
    o["server_port"] = 443;
    return o;
}

// Reads {"outbounds": [...]} back into profiles, keeping access blocks only
// when they belong to the subscription's origin.
QList<ServerProfile> simpleReader(const QString& text, bool, bool, const std::optional<QUrl>& url) {
    // Text that does not parse throws, while a record whose access block is refused is merely
    // skipped, so one foreign record does not cost the rest of the list.
    const auto doc = tryParseJson(text.toUtf8());
    if (!doc) throw FormatError(QStringLiteral("bad"));
    QList<ServerProfile> out;
    // Iterates by value because the access block is erased from the record below; the parsed
    // document itself stays const.
    for (Json o : (*doc)["outbounds"]) {
        std::optional<ManagedAccess> access;
        if (o.contains("_quorvel")) {
            access = ManagedAccess::parse(o["_quorvel"], url);
            if (!access) continue;
            // The block has to leave the record before the profile is built, or it would become
            // part of the outbound. It is erased only after parse has read it.
            o.erase("_quorvel");
        }
        out << ServerProfile(o, access);
    }
    return out;
}

// Gives each test its own memory store, installed as the platform storage. GoogleTest builds a new
// fixture object per test, so stored values and failure switches do not carry over.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override { setPlatformStorageForTesting(&storage); }
    // The hook holds a plain pointer to a fixture member, so it is cleared before the fixture is
    // destroyed. Controllers are locals of the test body and are gone by then.
    void TearDown() override { setPlatformStorageForTesting(nullptr); }

    // Starts a controller on the given stored text and returns it after initialize has finished.
    // The reader is set and the signal connected before initialize, because the restore needs the
    // reader and its errors are announced while it runs.
    std::unique_ptr<AppController> start(const QString& stored) {
        storage.values.insert(kVault, stored);
        auto c = std::make_unique<AppController>(nullptr, nullptr, nullptr);
        c->setSubscriptionReader(simpleReader);
        errorsSeen.clear();
        // Records an error text only when it differs from the last one recorded, since changed may
        // fire repeatedly with the same error showing. The controller is also the context object,
        // so the connection ends with it; until then it goes on recording after start has
        // returned.
        QObject::connect(c.get(), &AppController::changed, c.get(), [this, ctl = c.get()] {
            if (ctl->error() && (errorsSeen.isEmpty() || errorsSeen.last() != *ctl->error())) errorsSeen << *ctl->error();
        });
        runSync(c->initialize());
        return c;
    }
    // Shared by all controllers of one test. Starting a second one on the text the first one saved
    // is how the tests imitate a restart.
    MemoryStorage storage;
    // The error texts in the order they were shown. With a stored link the
    // start also refreshes the subscription; without a service client that
    // refresh fails and its text follows any earlier one.
    QStringList errorsSeen;
};
}  // namespace

// Pins the fallbacks for single settings: a bad value is replaced by a default and raises no
// error, unlike the wrongly typed member in
// UnusableDocumentSetsStorageMessageAndKeepsEarlierFields.
TEST_F(ControllerTest, RestoreRules) {
    struct Case {
        const char* doc;
        RoutingMode mode;
        const char* language;
        const char* country;
    };
    // A valid routingMode wins over bypassRu, which gives manual when it stands alone. In the
    // third row neither value is usable, so the mode is automatic. Language de falls back to en
    // although country DE is accepted, and the countries XX and 7 both fall back to RU.
    const Case cases[] = {
        {R"({"bypassRu":true})", RoutingMode::manual, "en", "RU"},
        {R"({"bypassRu":true,"routingMode":"full"})", RoutingMode::full, "en", "RU"},
        {R"({"bypassRu":"yes","routingMode":"weird"})", RoutingMode::automatic, "en", "RU"},
        {R"({"language":"de","routingCountry":"DE"})", RoutingMode::automatic, "en", "DE"},
        {R"({"language":"ar","routingCountry":"XX"})", RoutingMode::automatic, "ar", "RU"},
        {R"({"language":"vi","routingCountry":7})", RoutingMode::automatic, "vi", "RU"},
    };
    for (const auto& c : cases) {
        auto ctl = start(QString::fromUtf8(c.doc));
        EXPECT_EQ(ctl->routingModeValue(), c.mode) << c.doc;
        EXPECT_EQ(ctl->language(), QString::fromLatin1(c.language)) << c.doc;
        EXPECT_EQ(ctl->routingCountry(), QString::fromLatin1(c.country)) << c.doc;
        EXPECT_FALSE(ctl->error()) << c.doc;
        EXPECT_TRUE(ctl->initialized());
    }
}

TEST_F(ControllerTest, ProtocolMapsKeepValidEntriesOnly) {
    const QString upper(64, QLatin1Char('A'));
    const QString b(64, QLatin1Char('b'));
    const QString c(64, QLatin1Char('c'));
    // Five entries go in and two come out. The upper-case key and the key "short" fail on the key,
    // and naive fails on the value. The c key survives with submarine-h2 stored as submarine, and
    // kKey keeps auto. lastProtocols is an array instead of an object and gives an empty map.
    auto ctl = start(QStringLiteral(R"({"protocols":{"%1":"vless","%2":"naive","%3":"submarine-h2","%4":"auto","short":"vless"},"lastProtocols":[1]})")
                         .arg(upper, b, c, kKey));
    EXPECT_EQ(compactJson(ctl->protocolChoices()), toStd(QStringLiteral(R"({"%1":"submarine","%2":"auto"})").arg(c, kKey)));
    EXPECT_TRUE(ctl->lastProtocols().empty());
}

TEST_F(ControllerTest, UnusableDocumentSetsStorageMessageAndKeepsEarlierFields) {
    // The number in selected is what makes the document unusable. Restoring goes member by member
    // and stops there, so language and url are already taken over while routingMode full is not.
    auto ctl = start(QStringLiteral(R"({"language":"ru","url":"https://x.example/s","selected":5,"routingMode":"full"})"));
    ASSERT_FALSE(errorsSeen.isEmpty());
    EXPECT_EQ(errorsSeen.first(), AppController::storageMessage());
    // The stored url makes the start attempt a refresh, which fails without a service client. The
    // error showing at the end can therefore be a later one than the storage message, which is why
    // the check above looks at the first entry.
    EXPECT_EQ(ctl->error(), errorsSeen.last());
    EXPECT_EQ(ctl->language(), QStringLiteral("ru"));
    EXPECT_EQ(ctl->url(), QStringLiteral("https://x.example/s"));
    EXPECT_EQ(ctl->routingModeValue(), RoutingMode::automatic);  // not reached

    auto broken = start(QStringLiteral("{not json"));
    EXPECT_EQ(broken->error(), AppController::storageMessage());
    // The message about the stored data stays through later saves: the
    // subscription has to be imported again.
    runSync(broken->setLanguage(QStringLiteral("ru")));
    EXPECT_EQ(broken->error(), AppController::storageMessage());
    // Stays set to the end of the test. start writes straight into the value map, so the switch
    // affects the controller's read and not the preparation.
    storage.failReads = true;
    auto unreadable = start(QString());
    EXPECT_EQ(unreadable->error(), AppController::storageMessage());
}

TEST_F(ControllerTest, SaveAfterRestoreWritesSameBytes) {
    Json servers = Json::array({profileJson("vless", "a.example", "A"), profileJson("trojan", "a.example", "A2"),
                                profileJson("hysteria2", "b.example", "B")});
    // Built from the same JSON as the first stored record, so its id and server key can be put
    // into the document without knowing how they are computed.
    const ServerProfile first(profileJson("vless", "a.example", "A"));
    // Json keeps insertion order and the comparison is by bytes, so the members have to be set in
    // the order in which save writes them. A member added to the saved document needs its place
    // here too.
    Json doc = Json::object();
    doc["language"] = "ru";
    doc["url"] = "https://sub.example/list";
    doc["selected"] = toStd(first.id());
    doc["selectedServer"] = toStd(first.serverKey());
    // The second entry uses a key that is not the selected server's. A choice for another group
    // has to survive the round trip as well.
    doc["protocols"] = Json::object({{toStd(first.serverKey()), "trojan"}, {toStd(kKey), "auto"}});
    doc["lastProtocols"] = Json::object({{toStd(first.serverKey()), "vless"}});
    doc["bypassRu"] = false;
    doc["routingMode"] = "manual";
    doc["routingCountry"] = "DE";
    doc["directSites"] = Json::array({"example.org", "192.0.2.1"});
    doc["detectedCountry"] = "KZ";
    // Six fraction digits here and three in updatedAt: both texts have to come back exactly as
    // written, without being brought to one precision.
    doc["countryDetectedAt"] = "2026-12-01T10:00:00.123456Z";
    doc["updatedAt"] = "2026-12-01T10:00:00.000Z";
    // Absent dates and origins are written as explicit nulls, so leaving these two members out
    // would change the bytes.
    doc["expiresAt"] = nullptr;
    doc["importOrigin"] = nullptr;
    doc["servers"] = servers;
    const QString text = compactJsonText(doc);
    auto ctl = start(text);
    // The stored url may cause a refresh error, so the test rules out the storage message alone
    // instead of expecting no error.
    EXPECT_FALSE(errorsSeen.contains(AppController::storageMessage()));
    ASSERT_EQ(ctl->servers().size(), 3);
    // The save writes the same bytes, with the check of the list that this
    // build has read just before the list.
    auto withoutCheck = [&] {
        auto saved = tryParseJson(storage.values.value(kVault).toUtf8());
        // The check is not in the input text, so it is required to be present first and then
        // removed before the bytes are compared.
        EXPECT_TRUE(saved && saved->contains("serversCheck"));
        if (saved) saved->erase("serversCheck");
        return saved ? compactJson(*saved) : std::string();
    };
    runSync(ctl->save());
    EXPECT_EQ(withoutCheck(), text.toStdString());
    // The leading comma and the opening quote show that the check is a string member that follows
    // another one.
    EXPECT_NE(storage.values.value(kVault).indexOf(QStringLiteral(",\"serversCheck\":\"")), -1);
    // A later save puts the records' kept texts into the document: still the
    // same bytes as serialising the whole document.
    const QString saved = storage.values.value(kVault);
    runSync(ctl->save());
    EXPECT_EQ(storage.values.value(kVault), saved);
    // Read back through the check, the list saves the same bytes again.
    auto again = start(saved);
    runSync(again->save());
    EXPECT_EQ(storage.values.value(kVault), saved);
}

// A list this build has read and saved comes back without the subscription
// reader, as the same profiles; a list that differs in anything the check
// covers goes through the reader again.
TEST_F(ControllerTest, CheckedListRestoresWithoutTheReader) {
    const QString device(32, QLatin1Char('d'));
    Json managed = profileJson("vless", "m.example", "M");
    managed["transport"] = Json::object({{"type", "grpc"}, {"service_name", "s"}});
    // The block's origin agrees with importOrigin below, so the record passes the reader on the
    // first start. The token begins with the same device id as device_id, followed by a dot.
    managed["_quorvel"] = Json::object({{"origin", "https://svc.example"},
                                        {"device_id", toStd(device)},
                                        {"node_id", std::string(32, 'e')},
                                        {"token", toStd(device + QLatin1Char('.') + QString(64, QLatin1Char('f')))}});
    Json doc = Json::object();
    doc["importOrigin"] = "https://svc.example/sub/d/abc";
    // The quotes and the non-ASCII sign in the tag make the saved text differ from the plain name,
    // so the comparison below also covers escaping and UTF-8.
    doc["servers"] = Json::array({managed, profileJson("trojan", "p.example", "P \"quoted\" ✓"), profileJson("hysteria2", "p.example", "P2")});
    // This document carries no check yet, so the list goes through the reader. The save that
    // follows adds the check the rest of the test depends on.
    auto first = start(compactJsonText(doc));
    ASSERT_EQ(first->servers().size(), 3);
    runSync(first->save());
    const QString saved = storage.values.value(kVault);

    int reads = 0;
    // Does the work of start with a reader that counts its calls. It does not connect the error
    // recorder, so errorsSeen says nothing about these controllers.
    auto startCounting = [&](const QString& stored) {
        storage.values.insert(kVault, stored);
        auto c = std::make_unique<AppController>(nullptr, nullptr, nullptr);
        c->setSubscriptionReader([&reads](const QString& text, bool a, bool b, const std::optional<QUrl>& url) {
            ++reads;
            return simpleReader(text, a, b, url);
        });
        runSync(c->initialize());
        return c;
    };
    auto checked = startCounting(saved);
    // Zero calls show that the check was accepted. The loop below then proves that the profiles
    // built without the reader equal those the reader made, including the access block and the
    // outbound.
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(checked->error());
    ASSERT_EQ(checked->servers().size(), 3);
    for (qsizetype i = 0; i < 3; ++i) {
        const ServerProfile& a = first->servers()[i];
        const ServerProfile& b = checked->servers()[i];
        EXPECT_EQ(b, a);
        EXPECT_EQ(b.id(), a.id());
        EXPECT_EQ(b.serverKey(), a.serverKey());
        EXPECT_EQ(b.name(), a.name());
        EXPECT_EQ(b.protocol(), a.protocol());
        EXPECT_EQ(b.access(), a.access());
        EXPECT_EQ(compactJson(b.outbound()), compactJson(a.outbound()));
    }
    // The label takes gRPC from the record's transport, so it also shows that nested members
    // survive the short way.
    EXPECT_EQ(checked->servers()[0].protocol(), QStringLiteral("VLESS · gRPC"));

    // Each edit changes the saved text but leaves the rest of the document alone, so the stored
    // check no longer fits. The third edit alters only the path of the origin, not its host.
    const struct {
        const char* what;
        QString from;
        QString to;
    } changes[] = {
        {"a record's text", QStringLiteral("\"server_port\":443"), QStringLiteral("\"server_port\":444")},
        {"a server's name", QStringLiteral("\"tag\":\"P2\""), QStringLiteral("\"tag\":\"P3\"")},
        {"the subscription's origin", QStringLiteral("/sub/d/abc"), QStringLiteral("/sub/d/abd")},
        {"the check", QStringLiteral("\"serversCheck\":\""), QStringLiteral("\"serversCheck\":\"0")},
        {"the origin of the access block", QStringLiteral("\"importOrigin\":\"https://svc.example"),
         QStringLiteral("\"importOrigin\":\"https://other.example")},
    };
    for (const auto& change : changes) {
        QString edited = saved;
        // Replaces every occurrence, so the port edit changes all three records at once.
        edited.replace(change.from, change.to);
        // Guards against an edit that matches nothing: the check would then still fit and the case
        // would test an unchanged document.
        ASSERT_NE(edited, saved) << change.what;
        reads = 0;
        auto ctl = startCounting(edited);
        EXPECT_EQ(reads, 1) << change.what;
        // With the other origin the managed record is refused by the reader, but the two plain
        // records remain, so the list is still not empty.
        EXPECT_FALSE(ctl->servers().isEmpty()) << change.what;
    }
    // The check of a list that is not a list of records, or a damaged list.
    for (const QString& broken : {QString(saved).replace(QStringLiteral("\"servers\":["), QStringLiteral("\"servers\":[7,")),
                                  QString(saved).replace(QStringLiteral("\"type\":\"trojan\""), QStringLiteral("\"type\":\"naive\""))}) {
        reads = 0;
        auto ctl = startCounting(broken);
        // Asserts only that the reader was asked once. What becomes of these two lists is left
        // open here.
        EXPECT_EQ(reads, 1);
    }
}

TEST_F(ControllerTest, FirstSaveWritesKeyOfGroupNamedBySelected) {
    // The second record is chosen on purpose: falling back to the first group would save the key
    // of a.example and fail the test.
    const ServerProfile b(profileJson("hysteria2", "b.example", "B"));
    Json doc = Json::object();
    doc["selected"] = toStd(b.id());
    doc["servers"] = Json::array({profileJson("vless", "a.example", "A"), profileJson("hysteria2", "b.example", "B")});
    auto ctl = start(compactJsonText(doc));
    runSync(ctl->save());
    const auto saved = tryParseJson(storage.values.value(kVault).toUtf8());
    EXPECT_EQ((*saved)["selectedServer"], toStd(b.serverKey()));
}

TEST_F(ControllerTest, ManagedProfilesNeedAnOriginToSurviveRestore) {
    const QString device(32, QLatin1Char('d'));
    Json managed = profileJson("vless", "m.example", "M");
    managed["_quorvel"] = Json::object({{"origin", "https://svc.example"},
                                        {"device_id", toStd(device)},
                                        {"node_id", std::string(32, 'e')},
                                        {"token", toStd(device + QLatin1Char('.') + QString(64, QLatin1Char('f')))}});
    Json doc = Json::object();
    doc["servers"] = Json::array({managed, profileJson("vless", "p.example", "P")});
    // Without importOrigin there is nothing the access block could belong to, so the managed
    // record is dropped and P alone remains.
    auto without = start(compactJsonText(doc));
    EXPECT_EQ(without->servers().size(), 1);
    doc["importOrigin"] = "https://svc.example/sub/d/abc";
    auto with = start(compactJsonText(doc));
    EXPECT_EQ(with->servers().size(), 2);
}

TEST_F(ControllerTest, SelectionOperations) {
    Json doc = Json::object();
    // Two groups: A and A2 share a server, B stands alone. No selection is stored, so the
    // controller has to choose the first group itself.
    doc["servers"] = Json::array({profileJson("vless", "a.example", "A"), profileJson("trojan", "a.example", "A2"),
                                  profileJson("hysteria2", "b.example", "B")});
    auto ctl = start(compactJsonText(doc));
    ASSERT_TRUE(ctl->selectedGroup());
    EXPECT_EQ(ctl->selected()->protocolType(), QStringLiteral("vless"));  // group a: vless before trojan
    runSync(ctl->setProtocol(QStringLiteral("submarine")));                // not offered by the group
    EXPECT_EQ(ctl->protocolPreference(), QStringLiteral("auto"));
    runSync(ctl->setProtocol(QStringLiteral("trojan")));
    EXPECT_EQ(ctl->selected()->protocolType(), QStringLiteral("trojan"));
    // A protocol the group does not offer is ignored without an exception, and the earlier
    // preference stays: auto after submarine, trojan after tuic.
    runSync(ctl->setProtocol(QStringLiteral("tuic")));
    EXPECT_EQ(ctl->protocolPreference(), QStringLiteral("trojan"));

    const ServerProfile b = ctl->servers().at(2);
    runSync(ctl->select(b));
    EXPECT_EQ(ctl->selectedGroup()->key(), b.serverKey());
    EXPECT_EQ(ctl->selected()->name(), QStringLiteral("B"));
    // A stored server key that matches no group leaves the selection empty.
    doc["selectedServer"] = std::string(64, '9');
    auto stale = start(compactJsonText(doc));
    EXPECT_FALSE(stale->selectedGroup());
    EXPECT_FALSE(stale->selected());
}

TEST_F(ControllerTest, LanguageAndClear) {
    Json doc = Json::object();
    doc["url"] = "https://sub.example/list";
    doc["routingMode"] = "full";
    doc["directSites"] = Json::array({"example.org"});
    doc["servers"] = Json::array({profileJson("vless", "a.example", "A")});
    auto ctl = start(compactJsonText(doc));
    // An unsupported language throws here, whereas the same value in a stored document quietly
    // becomes en.
    EXPECT_THROW(runSync(ctl->setLanguage(QStringLiteral("de"))), InvalidArgumentError);
    // Taken after the start, so writes made while starting do not count. The next two calls then
    // have to add exactly zero and one.
    const int writes = storage.writeCount;
    runSync(ctl->setLanguage(QStringLiteral("en")));  // unchanged: no save
    EXPECT_EQ(storage.writeCount, writes);
    runSync(ctl->setLanguage(QStringLiteral("tr")));
    EXPECT_EQ(storage.writeCount, writes + 1);

    // clear moves the generation on by exactly one. It removes the servers and the url but keeps
    // the routing mode, the direct sites and the language, which are the user's settings and not
    // the subscription's.
    const int generation = ctl->importGeneration();
    runSync(ctl->clear());
    EXPECT_TRUE(ctl->servers().isEmpty());
    EXPECT_FALSE(ctl->url());
    EXPECT_EQ(ctl->importGeneration(), generation + 1);
    EXPECT_EQ(ctl->routingModeValue(), RoutingMode::full);
    EXPECT_EQ(ctl->directSites(), QStringList{QStringLiteral("example.org")});
    EXPECT_EQ(ctl->language(), QStringLiteral("tr"));
}

TEST_F(ControllerTest, ExpiredComparesWithNow) {
    // Now is fixed at 12:00:00. An end at exactly that moment already counts as expired and one
    // second later does not. An end that cannot be read counts as not expired.
    setClockForTesting([] { return *Timestamp::parseIso(QStringLiteral("2026-12-15T12:00:00Z")); });
    auto past = start(QStringLiteral(R"({"expiresAt":"2026-12-15T12:00:00.000Z"})"));
    EXPECT_TRUE(past->expired());
    auto future = start(QStringLiteral(R"({"expiresAt":"2026-12-15T12:00:01Z"})"));
    EXPECT_FALSE(future->expired());
    auto unreadable = start(QStringLiteral(R"({"expiresAt":"soon"})"));
    EXPECT_FALSE(unreadable->expired());
    // The clock is process-wide, so the replacement must not outlive this test.
    setClockForTesting({});
}

namespace {
// Answers after a short delay so that overlapping calls can be observed.
class CountingDetector : public CountryDetector {
public:
    // Changed between calls to let the next detection give another country.
    std::optional<QString> answer = QStringLiteral("AE");
    int calls = 0;
    QCoro::Task<std::optional<QString>> detect() override {
        // Counted before the first suspension, so a second overlapping call would show up even if
        // neither had finished.
        ++calls;
        QTimer timer;
        timer.setSingleShot(true);
        // Has to be started before the co_await: awaiting a timer that is not running does not
        // suspend, and the two calls would no longer overlap.
        timer.start(30);
        co_await timer;
        std::optional<QString> result = answer;  // co_return of a member would move it out
        co_return result;
    }
};
}  // namespace

TEST_F(ControllerTest, CountryDetectionIsSingleFlightAndReused) {
    storage.values.insert(kVault, QStringLiteral(R"({"routingMode":"manual"})"));
    CountingDetector detector;
    // Built by hand because start passes no detector. The detector is declared first and so
    // outlives the controller that points to it.
    AppController ctl(nullptr, &detector, nullptr);
    runSync(ctl.initialize());
    bool first = false, second = false;
    // The pointers are passed as parameters, which are copied into the coroutine frame. Captures
    // would live in the temporary lambda, which is gone at the end of this statement while the
    // coroutine is still waiting for the timer.
    auto a = [](AppController* c, bool* done) -> QCoro::Task<void> { co_await c->detectRoutingCountry(false); *done = true; }(&ctl, &first);
    auto b = [](AppController* c, bool* done) -> QCoro::Task<void> { co_await c->detectRoutingCountry(false); *done = true; }(&ctl, &second);
    // Runs the event loop until both calls are done. One detector call has to serve both, and both
    // have to complete.
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(detector.calls, 1);
    EXPECT_EQ(ctl.detectedCountry(), QStringLiteral("AE"));
    runSync(ctl.detectRoutingCountry(false));  // fresh: reused
    EXPECT_EQ(detector.calls, 1);
    // The argument true asks the detector again even though the result is fresh, which takes the
    // count from 1 to 2.
    runSync(ctl.detectRoutingCountry(true));
    EXPECT_EQ(detector.calls, 2);

    runSync(ctl.setLanguage(QStringLiteral("ar")));
    EXPECT_EQ(ctl.routingCountryLabel(), QString::fromUtf8("روسيا"));  // manual: the chosen country
    runSync(ctl.setRoutingMode(RoutingMode::automatic));                 // reuses the fresh detection
    EXPECT_EQ(detector.calls, 2);
    EXPECT_EQ(ctl.routingCountryLabel(), QString::fromUtf8("الإمارات العربية المتحدة"));
    runSync(ctl.setRoutingMode(RoutingMode::full));
    EXPECT_EQ(ctl.routingCountryLabel(), QString());

    // An answer the controller does not accept is treated as a failed detection. The earlier AE is
    // dropped rather than kept beside the error.
    detector.answer = QStringLiteral("XK");
    runSync(ctl.detectRoutingCountry(true));
    EXPECT_FALSE(ctl.detectedCountry());
    EXPECT_EQ(ctl.countryError(), countryDetectionFailedMessage());
    // An unknown country does not throw here; the choice remains RU.
    runSync(ctl.setRoutingCountry(QStringLiteral("ZZ")));
    EXPECT_EQ(ctl.routingCountry(), QStringLiteral("RU"));
}

TEST_F(ControllerTest, DirectSitesAddRemoveAndRollBackOnSaveFailure) {
    auto ctl = start(QStringLiteral("{}"));
    EXPECT_TRUE(runSync(ctl->addDirectSite(QStringLiteral("Example.COM"))));
    // The whole URL is reduced to its host, which is already in the list from Example.COM, so the
    // result is false and nothing is added. An address range is refused with an exception instead.
    EXPECT_FALSE(runSync(ctl->addDirectSite(QStringLiteral("https://example.com/path"))));
    EXPECT_THROW(runSync(ctl->addDirectSite(QStringLiteral("10.0.0.0/8"))), FormatError);
    storage.failWrites = true;
    try {
        runSync(ctl->addDirectSite(QStringLiteral("192.0.2.7")));
        // Reached only when the failed write did not throw; without it a silent success would
        // pass.
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось сохранить список. Повторите попытку."));
    }
    // The address was taken back out after the failed write. This differs from the choices in the
    // next test, which stay in effect when saving fails.
    EXPECT_EQ(ctl->directSites(), QStringList{QStringLiteral("example.com")});
    storage.failWrites = false;
    runSync(ctl->removeDirectSite(QStringLiteral("example.com")));
    EXPECT_TRUE(ctl->directSites().isEmpty());
    const auto saved = tryParseJson(storage.values.value(kVault).toUtf8());
    // An emptied list is still written as an array, not left out.
    EXPECT_TRUE((*saved)["directSites"].empty());
}

// A failed save keeps the choice in effect, tells the screens (changed) and
// explains it with the storage message; nothing is thrown at the screens.
TEST_F(ControllerTest, FailedSaveKeepsTheChoiceAndShowsTheStorageMessage) {
    Json doc = Json::object();
    doc["url"] = "https://sub.example/list";
    doc["servers"] = Json::array({profileJson("vless", "a.example", "A"), profileJson("trojan", "a.example", "A2"),
                                  profileJson("hysteria2", "b.example", "B")});
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(AppController&)> operation;
        // Tells whether the operation took effect in memory, independent of what reached the
        // store.
        std::function<bool(const AppController&)> applied;
    };
    const Case cases[] = {
        {"select", [](AppController& c) { return c.select(c.servers().at(2)); },
         [](const AppController& c) { return c.selected() && c.selected()->name() == QStringLiteral("B"); }},
        {"setProtocol", [](AppController& c) { return c.setProtocol(QStringLiteral("trojan")); },
         [](const AppController& c) { return c.protocolPreference() == QStringLiteral("trojan"); }},
        {"setLanguage", [](AppController& c) { return c.setLanguage(QStringLiteral("ru")); },
         [](const AppController& c) { return c.language() == QStringLiteral("ru"); }},
        {"clear", [](AppController& c) { return c.clear(); },
         [](const AppController& c) { return c.servers().isEmpty() && !c.url(); }},
    };
    for (const Case& k : cases) {
        // The previous round may have left writes failing, and the start has to run with a working
        // store. Writes are made to fail only after it.
        storage.failWrites = false;
        auto ctl = start(compactJsonText(doc));
        storage.failWrites = true;
        int changes = 0;
        // Connected after the start, so only signals caused by the operation are counted.
        QObject::connect(ctl.get(), &AppController::changed, ctl.get(), [&] { ++changes; });
        EXPECT_NO_THROW(runSync(k.operation(*ctl))) << k.name;
        EXPECT_TRUE(k.applied(*ctl)) << k.name;
        EXPECT_GT(changes, 0) << k.name;
        EXPECT_EQ(ctl->error(), AppController::storageMessage()) << k.name;

        // The store works again: the next change saves everything and the
        // message goes.
        storage.failWrites = false;
        changes = 0;
        // Setting the current language again would save nothing, so a different one is needed to
        // force a write. After the setLanguage case the language is ru, and tr is chosen.
        runSync(ctl->setLanguage(ctl->language() == QStringLiteral("tr") ? QStringLiteral("vi") : QStringLiteral("tr")));
        EXPECT_FALSE(ctl->error().has_value()) << k.name;
        EXPECT_GT(changes, 0) << k.name;
        const auto saved = tryParseJson(storage.values.value(kVault).toUtf8());
        ASSERT_TRUE(saved.has_value()) << k.name;
        // The saved text has to carry the new language, which shows that the write really happened
        // and not just that the message went away.
        EXPECT_EQ(jsonText((*saved)["language"]), ctl->language()) << k.name;
    }
}

// The subscription's traffic figures and given notices are one member of the
// stored document: restored leniently (nothing in it can make the document
// unusable), written back as read, and gone with the subscription.
TEST_F(ControllerTest, UsageIsStoredWithTheSubscription) {
    const struct {
        const char* usage;
        std::optional<qint64> upload, download, total;
        QList<UsageNotice> shown;
        const char* savedBack;  // null: as read
    } cases[] = {
        {R"({"upload":1,"download":2,"total":3,"noticesShown":["ending","traffic"]})", 1, 2, 3,
         {UsageNotice::ending, UsageNotice::traffic}, nullptr},
        {R"({"download":5,"noticesShown":[]})", std::nullopt, 5, std::nullopt, {}, nullptr},
        {R"({"noticesShown":["traffic"]})", std::nullopt, std::nullopt, std::nullopt, {UsageNotice::traffic}, nullptr},
        // What this build cannot use is left out.
        {R"({"upload":-1,"download":"2","total":1.5,"noticesShown":["later",7,"ending"]})", std::nullopt, std::nullopt,
         std::nullopt, {UsageNotice::ending}, R"({"noticesShown":["ending"]})"},
        {R"({"upload":18446744073709551615,"download":1})", std::nullopt, 1, std::nullopt, {},
         R"({"download":1,"noticesShown":[]})"},
        {R"({"upload":9223372036854775807,"download":1})", std::nullopt, std::nullopt, std::nullopt, {}, ""},
        {R"("full")", std::nullopt, std::nullopt, std::nullopt, {}, ""},
        {R"(null)", std::nullopt, std::nullopt, std::nullopt, {}, ""},
    };
    // Two rows test the range. An upload of 18446744073709551615 does not fit a qint64 and is
    // dropped alone, leaving download 1. An upload of 9223372036854775807 fits, but adding
    // download 1 would overflow, so both go and nothing remains to be stored.
    for (const auto& c : cases) {
        // The document has no url, so the start has no subscription to refresh and the check for
        // no error is not disturbed by a refresh failure.
        const QString doc = QStringLiteral(R"({"language":"en","subscriptionUsage":%1})").arg(QString::fromUtf8(c.usage));
        auto ctl = start(doc);
        EXPECT_FALSE(ctl->error()) << c.usage;
        EXPECT_EQ(ctl->usage().upload, c.upload) << c.usage;
        EXPECT_EQ(ctl->usage().download, c.download) << c.usage;
        EXPECT_EQ(ctl->usage().total, c.total) << c.usage;
        for (const UsageNotice notice : {UsageNotice::ending, UsageNotice::traffic})
            EXPECT_EQ(ctl->noticeShown(notice), c.shown.contains(notice)) << c.usage;
        runSync(ctl->save());
        const auto saved = tryParseJson(storage.values.value(kVault).toUtf8());
        ASSERT_TRUE(saved);
        const std::string expected = c.savedBack ? c.savedBack : c.usage;
        // An empty expectation means that the member is left out of the saved document altogether,
        // not that it is written as null or as an empty object.
        if (expected.empty()) {
            EXPECT_FALSE(saved->contains("subscriptionUsage")) << c.usage;
        } else {
            ASSERT_TRUE(saved->contains("subscriptionUsage")) << c.usage;
            EXPECT_EQ(compactJson((*saved)["subscriptionUsage"]), expected);
        }
    }

    Json doc = Json::object();
    doc["url"] = "https://sub.example/list";
    doc["subscriptionUsage"] = Json::parse(R"({"upload":1,"download":2,"total":3,"noticesShown":["traffic"]})");
    auto ctl = start(compactJsonText(doc));
    // Clearing also forgets the notices given, so a subscription imported later can give them
    // again.
    runSync(ctl->clear());
    EXPECT_FALSE(ctl->usage().used());
    EXPECT_FALSE(ctl->noticeShown(UsageNotice::traffic));
    EXPECT_FALSE(tryParseJson(storage.values.value(kVault).toUtf8())->contains("subscriptionUsage"));
}

// Which notices are due: the end within the (shrunk) lead, 90 % of the
// traffic; each once per subscription, also across a restart.
TEST_F(ControllerTest, NoticesDueOncePerSubscription) {
    // timing() hands out the shared values by reference. This copy puts them back at the end.
    const Timing saved = timing();
    timing().subscriptionEndNotice = std::chrono::minutes(30);
    const Timestamp clock = *Timestamp::parseIso(QStringLiteral("2026-12-15T12:00:00Z"));
    setClockForTesting([clock] { return clock; });
    const auto document = [&](qint64 endInMinutes, const char* usage) {
        Json doc = Json::object();
        doc["url"] = "https://sub.example/list";
        // Turns minutes into seconds relative to the fixed clock: 20 gives an end at 12:20:00, and
        // -1 gives 11:59:00.
        doc["expiresAt"] = toStd(clock.addSecs(endInMinutes * 60).toIso());
        doc["subscriptionUsage"] = Json::parse(usage);
        return compactJsonText(doc);
    };
    const struct {
        const char* what;
        qint64 endInMinutes;
        const char* usage;
        QList<UsageNotice> due;
    } cases[] = {
        {"both due", 20, R"({"download":95,"total":100})", {UsageNotice::ending, UsageNotice::traffic}},
        {"neither due", 31, R"({"download":89,"total":100})", {}},
        {"ended already", -1, R"({"download":89,"total":100})", {}},
        {"no limit", 31, R"({"download":95,"total":0})", {}},
        {"already shown", 20, R"({"download":95,"total":100,"noticesShown":["ending","traffic"]})", {}},
        {"one shown", 20, R"({"download":95,"total":100,"noticesShown":["ending"]})", {UsageNotice::traffic}},
    };
    // With a lead of 30 minutes, an end in 20 is due and one in 31 is not; an end already past
    // gives no notice. 95 of 100 reaches 90 %, 89 does not, and a total of 0 means no limit. The
    // expected lists are compared in order, ending before traffic.
    for (const auto& c : cases) EXPECT_EQ(start(document(c.endInMinutes, c.usage))->dueNotices(), c.due) << c.what;

    // Given once, a notice stays given after a restart.
    auto ctl = start(document(20, R"({"download":95,"total":100})"));
    // Marking also saves, so the store now holds the notice and the restarted controller below can
    // read it back.
    runSync(ctl->markNoticeShown(UsageNotice::traffic));
    EXPECT_EQ(ctl->dueNotices(), QList<UsageNotice>{UsageNotice::ending});
    auto restarted = start(storage.values.value(kVault));
    EXPECT_EQ(restarted->dueNotices(), QList<UsageNotice>{UsageNotice::ending});
    // Without a subscription in use nothing is due.
    runSync(restarted->clear());
    EXPECT_TRUE(restarted->dueNotices().isEmpty());

    // The clock and the timing are process-wide. The checks above are EXPECTs, which do not leave
    // the function, so these two lines are reached even after a failed one; an ASSERT would skip
    // them.
    setClockForTesting({});
    timing() = saved;
}
