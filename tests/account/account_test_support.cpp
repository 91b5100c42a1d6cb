/*
 * Builds the surroundings of an account test around one service environment that the suite shares
 * and each SetUp() resets. The client and the application last for one test, while restart()
 * replaces only the account controller, so a test can alter the stored record and have it loaded
 * again. Tests steer the service through admin(), which config(), rule(), dropRules() and the
 * service half of shiftClock() use as well.
 */
#include "account/account_test_support.h"

#include "app/profiles/profile_builder.h"
#include "common/time.h"
#include "support/testsupport.h"

#include <QDateTime>
#include <QUrl>

namespace quorvel::test {

Json parse(const char* text) { return Json::parse(text); }

void AccountTest::SetUpTestSuite() { env = new ServiceEnvironment(); }

void AccountTest::TearDownTestSuite() {
    delete env;
    env = nullptr;
}

void AccountTest::SetUp() {
    ASSERT_TRUE(env->ok());
    useFastTiming();
    env->reset();
    setPlatformStorageForTesting(&storage);
    client = std::make_unique<AccountProxyClient>();
    app = std::make_unique<AppController>(client.get(), nullptr, &engine);
    app->setSubscriptionReader(parseSubscription);
    runSync(app->initialize());
    restart();
}

void AccountTest::TearDown() {
    // Running work ends first, then the objects go in the reverse order of SetUp(), because the
    // controller holds pointers to the application and the client.
    settle();
    account.reset();
    if (app) waitUntil([this] { return !app->importing() && !app->busy(); }, std::chrono::seconds(5));
    app.reset();
    runSync(client->shutdown());
    client.reset();
    setPlatformStorageForTesting(nullptr);
    setClockForTesting(nullptr);
}

AccountController& AccountTest::restart() {
    if (account) settle();
    // The old controller is destroyed before the new one exists, so two never work on the same
    // record.
    account.reset();
    account = std::make_unique<AccountController>(client.get(), app.get(), kDeviceName);
    runSync(account->initialize());
    return *account;
}

QString AccountTest::codeFor(const QString& email) {
    const Json answer = admin("GET", QStringLiteral("/admin/code?email=") + QString::fromLatin1(QUrl::toPercentEncoding(email)));
    return jsonText(answer.value("code", Json()));
}

void AccountTest::signIn(const QString& email) {
    runSync(account->begin(email));
    ASSERT_TRUE(account->signInFlow()) << account->errorText().toStdString();
    runSync(account->verify(codeFor(email)));
    ASSERT_TRUE(account->signedIn()) << account->errorText().toStdString();
}

void AccountTest::settle() {
    if (account) waitUntil([this] { return !account->busy(); }, std::chrono::seconds(10));
}

Json AccountTest::admin(const QByteArray& method, const QString& path, const std::optional<Json>& body) {
    return env->standin().admin(method, path, body);
}

void AccountTest::config(const char* knobs) { admin("POST", QStringLiteral("/admin/config"), parse(knobs)); }

int AccountTest::rule(const char* text) {
    const Json answer = admin("POST", QStringLiteral("/admin/rules"), parse(text));
    return answer["ids"][0].get<int>();
}

void AccountTest::dropRules() { admin("DELETE", QStringLiteral("/admin/rules")); }

Json AccountTest::record() const {
    const auto parsed = tryParseJson(storage.values.value(kAccountVault).toUtf8());
    // Text that does not parse gives a null value.
    return parsed ? *parsed : Json();
}

void AccountTest::shiftClock(qint64 seconds, bool service) {
    // The shift counts from the real time, so shifts do not add up: 31 and then 601 leaves the
    // clock 601 seconds ahead.
    setClockForTesting([seconds] {
        return Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch() + seconds * 1000);
    });
    if (service) {
        Json knobs = Json::object();
        knobs["clock_offset_seconds"] = seconds;
        admin("POST", QStringLiteral("/admin/config"), knobs);
    }
}

}  // namespace quorvel::test
