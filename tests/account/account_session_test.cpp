// Sign-in, the session and its record, the trial, the device and the hand-off
// of the issued subscription link, against the service stand-in.
#include "account/account_test_support.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "common/timing.h"
#include "runtime/diagnostics/connection_diagnostics.h"
#include "support/secret_files.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QJsonValue>
#include <QMetaProperty>
#include <QRegularExpression>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The tests compare these texts with errorText() as a whole, so one changed character in the
// message the user sees fails them.
const QString kSignIn = QStringLiteral("Войдите в аккаунт.");
const QString kTooMany = QStringLiteral("Слишком много попыток. Подождите минуту.");
const QString kGeneric = QStringLiteral("Не удалось выполнить запрос. Попробуйте ещё раз.");
const QString kChannel =
    QStringLiteral("Служебный канал недоступен. Данные аккаунта и оплаты сохранены. Повторите попытку.");
const QString kBadEmail = QStringLiteral("Введите корректный адрес электронной почты.");
const QString kFlowExpired = QStringLiteral("Время входа истекло. Введите почту заново.");
const QString kBadCode = QStringLiteral("Введите шестизначный код из письма.");
const QString kStorage = QStringLiteral("Не удалось открыть защищённое хранилище. Войдите заново.");

// Everything the screens can read from an object, as one text.
QString visibleText(const QObject& object) {
    QString out;
    const QMetaObject* meta = object.metaObject();
    // Counting from 0 takes in the properties of the base classes as well, not only those the
    // object's own class declares.
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QVariant value = meta->property(i).read(&object);
        // The JSON form reaches strings nested inside a map, for which toString() gives an empty
        // text. The plain form is added because JSON escapes characters such as quotes, and a
        // search for the raw value could then miss it.
        out += QString::fromUtf8(QJsonDocument::fromVariant(QVariantMap{{QStringLiteral("v"), value}}).toJson());
        out += value.toString();
    }
    return out;
}

// A header the request did not carry is handed on as a null value. The caller relies on this
// coming out as an empty string, as for the content type of a GET.
QString headerOf(const Json& entry, const char* name) { return jsonText(entry["headers"].value(name, Json())); }

}  // namespace

// Follows one address from entry to imported servers: begin() opens the flow, verify() turns the
// code into a session, and the load after it claims the trial, registers the device and hands the
// link to the application. The state, the stored record and the service's request log are then
// compared with each other.
TEST_F(AccountTest, SignInToServers) {
    EXPECT_TRUE(account->initialized());
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(isLowerHex(account->installationId(), 32));
    const QString installation = account->installationId();

    runSync(account->begin(QStringLiteral("  Flow.User@Example.com ")));
    ASSERT_TRUE(account->signInFlow()) << account->errorText().toStdString();
    EXPECT_EQ(account->email(), QStringLiteral("Flow.User@Example.com"));
    EXPECT_FALSE(account->signInFlowMap().contains(QStringLiteral("flow_token")));
    EXPECT_FALSE(account->emailHint().isEmpty());
    // The countdown starts at no more than 30 seconds, so a bound of 20 leaves a slow run some ten
    // seconds before this fails.
    EXPECT_GT(account->resendSeconds(), 20);

    // The code is looked up under the lower-case address although capitals were typed, so the
    // service must treat both spellings as one account.
    const Json sent = admin("GET", QStringLiteral("/admin/code?email=flow.user%40example.com"));
    const QString flowToken = jsonText(sent["flow_token"]);
    // An empty token would be found in any text and make the next check fail for the wrong reason.
    ASSERT_FALSE(flowToken.isEmpty());
    EXPECT_FALSE(visibleText(*account).contains(flowToken));

    // Read before verify(), so that the check afterwards proves a single step: one new session
    // raises the number by exactly one.
    const int generation = account->sessionGeneration();
    // A code pasted with a space before it and a tab after it must still be accepted.
    runSync(account->verify(QStringLiteral(" ") + jsonText(sent["code"]) + QStringLiteral("\t")));
    ASSERT_TRUE(account->signedIn()) << account->errorText().toStdString();
    EXPECT_FALSE(account->error());
    EXPECT_EQ(account->sessionGeneration(), generation + 1);
    EXPECT_FALSE(account->signInFlow());

    // The trial was claimed, the device registered and its link imported.
    EXPECT_TRUE(account->active());
    EXPECT_TRUE(account->trialActive());
    // Three days are 259200 seconds. The 120 seconds taken off allow for the time that passes
    // between the grant and this line, so anything above 259080 is enough.
    EXPECT_GT(account->remaining(), 3 * 86400 - 120);
    ASSERT_TRUE(account->profileUrl());
    const QString link = *account->profileUrl();
    // The base address is escaped so that its dots match only dots. After it come 32 hex digits, a
    // dot and 64 hex digits, all in lower case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(settings().serviceBaseUrl) +
                                   QStringLiteral("/sub/d/[0-9a-f]{32}\\.[0-9a-f]{64}$"))
                    .match(link)
                    .hasMatch())
        << link.toStdString();
    EXPECT_EQ(app->url(), link);
    EXPECT_FALSE(app->servers().isEmpty());
    EXPECT_EQ(account->installationId(), installation);

    // The record: exactly these keys in this order, the session kept.
    const Json stored = record();
    QStringList keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys << toQ(it.key());
    // The expected order is not alphabetical, so this also fails if the record passes through an
    // object type that sorts its keys.
    EXPECT_EQ(keys, QStringList({"installation", "token", "expires_at", "profile_url", "checkout_intent"}));
    EXPECT_EQ(jsonText(stored["installation"]), installation);
    const QString token = jsonText(stored["token"]);
    // With \A and \z the pattern has to cover the whole text, so even a trailing line break would
    // be refused.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[A-Za-z0-9_-]{54}\\z")).match(token).hasMatch());
    EXPECT_EQ(stored["expires_at"].get<qint64>(), account->sessionExpiresAt());
    EXPECT_EQ(jsonText(stored["profile_url"]), link);
    EXPECT_TRUE(stored["checkout_intent"].is_null());
    EXPECT_FALSE(visibleText(*account).contains(token));

    // The requests, in order, with the service conventions.
    QStringList paths;
    // Fetches of the subscription link are left out of the sequence here and counted on their own
    // at the end of the test.
    for (const Json& entry : requests(QStringLiteral("/")))
        if (!jsonText(entry["path"]).startsWith(QStringLiteral("/sub/"))) paths << jsonText(entry["path"]);
    // "me" and "info" go out together, each on a connection of its own
    // through the channel, so the service may see either first.
    QStringList inOrder = paths;
    // The size is checked first so that a sequence cut short fails in the comparison below, with
    // the paths printed, and not on an index out of range.
    if (inOrder.size() >= 4 && inOrder[2] == QLatin1String("/api/info")) inOrder.swapItemsAt(2, 3);
    // The second "me" comes after the trial, so the state is read again before the device is
    // registered.
    EXPECT_EQ(inOrder, QStringList({"/api/desktop/auth/email", "/api/desktop/auth/verify", "/api/desktop/me", "/api/info",
                                    "/api/desktop/trial", "/api/desktop/me", "/api/desktop/device"}))
        << paths.join(' ').toStdString();
    for (const Json& entry : requests(QStringLiteral("/api/"))) {
        const QString path = jsonText(entry["path"]);
        const bool post = jsonText(entry["method"]) == QLatin1String("POST");
        EXPECT_EQ(headerOf(entry, "accept"), QStringLiteral("application/json")) << path.toStdString();
        EXPECT_EQ(headerOf(entry, "user-agent"), QStringLiteral("Quorvel-Client/0.6.26")) << path.toStdString();
        EXPECT_EQ(headerOf(entry, "content-type"), post ? QStringLiteral("application/json") : QString()) << path.toStdString();
        // The two auth requests come before there is a session and "info" needs none, so these
        // must go out without the token. The other desktop requests must carry the same token that
        // ended up in the record.
        const bool authorized = path.startsWith(QStringLiteral("/api/desktop/")) && !path.startsWith(QStringLiteral("/api/desktop/auth/"));
        EXPECT_EQ(headerOf(entry, "authorization"), authorized ? QStringLiteral("Bearer ") + token : QString()) << path.toStdString();
    }
    EXPECT_EQ(jsonText(requests(QStringLiteral("/api/desktop/auth/email")).value(0)["body"]),
              QStringLiteral(R"({"email":"Flow.User@Example.com"})"));
    EXPECT_EQ(jsonText(requests(QStringLiteral("/api/desktop/trial")).value(0)["body"]), QStringLiteral("{}"));
    EXPECT_EQ(jsonText(requests(QStringLiteral("/api/desktop/device")).value(0)["body"]),
              QStringLiteral(R"({"installation_id":"%1","name":"Quorvel · Windows"})").arg(installation));
    EXPECT_EQ(requests(QStringLiteral("/sub/d/")).size(), 1);
}

// Input that cannot be right must be stopped in the client. The request log shows this: an
// accepted address leaves one request there, a refused one none.
TEST_F(AccountTest, EnteredAddressAndCodeAreCheckedBeforeAnyRequest) {
    const QString domain = QStringLiteral("@example.com");
    // The domain part has 12 characters, so 242 letters in front of it make exactly 254, the
    // longest address accepted. One more letter gives 255 and is refused. The same 254 characters
    // with spaces around them pass, because the length is taken after trimming.
    const QString longest = QString(254 - domain.size(), QLatin1Char('a')) + domain;
    const std::pair<QString, bool> addresses[] = {
        {longest, true},
        {QStringLiteral("  ") + longest + QStringLiteral(" "), true},
        {QLatin1Char('a') + longest, false},
        {QStringLiteral("user@example"), false},
        {QStringLiteral("user example@example.com"), false},
        {QStringLiteral("user@@example.com"), false},
        {QStringLiteral("@example.com"), false},
        {QString(), false},
    };
    for (const auto& [address, accepted] : addresses) {
        // The log is cleared for each address, so the count below belongs to this address alone.
        admin("DELETE", QStringLiteral("/admin/requests"));
        runSync(account->begin(address));
        EXPECT_EQ(requests(QStringLiteral("/api/desktop/auth/email")).size(), accepted ? 1 : 0) << address.toStdString();
        if (!accepted) {
            EXPECT_EQ(account->errorText(), kBadEmail) << address.toStdString();
        }
    }

    // Without a flow a code is refused at once.
    account->changeEmail();
    // The accepted addresses above opened flows. One left over would make the next check test a
    // wrong code instead of a missing flow.
    ASSERT_FALSE(account->signInFlow());
    runSync(account->verify(QStringLiteral("123456")));
    EXPECT_EQ(account->errorText(), kFlowExpired);

    runSync(account->begin(QStringLiteral("codes@example.com")));
    ASSERT_TRUE(account->signInFlow());
    admin("DELETE", QStringLiteral("/admin/requests"));
    // Too short, a letter inside, too long, full-width digits and a space inside. The full-width
    // digits count as digits in Unicode, so a test by QChar::isDigit() would let them through.
    for (const QString& code : {QStringLiteral("12345"), QStringLiteral("12a456"), QStringLiteral("1234567"),
                                QStringLiteral("１２３４５６"), QStringLiteral("123 456")}) {
        runSync(account->verify(code));
        EXPECT_EQ(account->errorText(), kBadCode) << code.toStdString();
    }
    // None of the refused codes was sent, so typing errors use up no attempts at the service, and
    // the flow is still there for the right code.
    EXPECT_TRUE(requests(QStringLiteral("/api/")).isEmpty());
    EXPECT_TRUE(account->signInFlow());
}

TEST_F(AccountTest, ResendWaitsForTheCountdown) {
    runSync(account->begin(QStringLiteral("resend@example.com")));
    ASSERT_TRUE(account->signInFlow());
    // Kept to show later that the resend moved the time forward and did not merely leave the old
    // value in place.
    const qint64 firstResendAt = (*account->signInFlow())["resend_at"].get<qint64>();
    EXPECT_GT(account->resendSeconds(), 0);
    EXPECT_LE(account->resendSeconds(), 30);

    // Before the countdown ends nothing is sent.
    runSync(account->resend());
    EXPECT_TRUE(requests(QStringLiteral("/api/desktop/auth/resend")).isEmpty());
    EXPECT_FALSE(account->error());

    // The countdown moves with the clock and reaches 0.
    int notified = 0;
    QObject::connect(account.get(), &AccountController::changed, [&notified] { ++notified; });
    // Nothing is called on the controller while waiting, so these notices come from its own clock.
    // Screens depend on them to redraw the countdown.
    ASSERT_TRUE(waitUntil([&] { return notified >= 3; }, 2s));
    // 31 seconds is one more than the longest countdown. The service's clock moves too, or it
    // could still refuse the resend as too early.
    shiftClock(31, true);
    EXPECT_EQ(account->resendSeconds(), 0);

    runSync(account->resend());
    const QList<Json> sent = requests(QStringLiteral("/api/desktop/auth/resend"));
    ASSERT_EQ(sent.size(), 1);
    const Json code = admin("GET", QStringLiteral("/admin/code?email=resend%40example.com"));
    // The token is looked up after the resend and must equal the one that was sent, so a resend
    // goes on with the same flow.
    EXPECT_EQ(jsonText(sent[0]["body"]), QStringLiteral(R"({"flow_token":"%1"})").arg(jsonText(code["flow_token"])));
    // One send for the sign-in and one for the resend. The attempt made before the countdown ended
    // must not be counted.
    EXPECT_EQ(code["sends"].get<int>(), 2);
    ASSERT_TRUE(account->signInFlow());
    EXPECT_GT((*account->signInFlow())["resend_at"].get<qint64>(), firstResendAt);
    EXPECT_GT(account->resendSeconds(), 20);

    // The new code signs in.
    runSync(account->verify(jsonText(code["code"])));
    EXPECT_TRUE(account->signedIn()) << account->errorText().toStdString();
}

TEST_F(AccountTest, WrongAndExpiredCodes) {
    runSync(account->begin(QStringLiteral("codes@example.com")));
    const QString code = codeFor(QStringLiteral("codes@example.com"));
    // The service could happen to issue 000000 itself. In that case 111111 is sent, so the code is
    // wrong in every run.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");

    // The service's own text is shown and the flow stays for another try.
    runSync(account->verify(wrong));
    EXPECT_EQ(account->errorText(), QStringLiteral("Неверный код. Проверьте письмо и попробуйте ещё раз."));
    EXPECT_TRUE(account->signInFlow());
    EXPECT_FALSE(account->signedIn());

    // The service says the flow is over: the flow goes.
    shiftClock(601, true);
    // This is the right code, so only the passed time, 601 seconds or just over ten minutes, can
    // be the reason for the refusal.
    runSync(account->verify(code));
    EXPECT_EQ(account->errorText(), kFlowExpired);
    EXPECT_FALSE(account->signInFlow());
    EXPECT_FALSE(account->signedIn());
    // The client's clock and the service's offset are set separately, so both have to be put back
    // before the next flow starts.
    setClockForTesting(nullptr);
    config(R"({"clock_offset_seconds": 0})");

    // The client's clock runs out the flow by itself.
    runSync(account->begin(QStringLiteral("codes@example.com")));
    ASSERT_TRUE(account->signInFlow());
    EXPECT_FALSE(account->error());
    // Only the client's clock moves this time. The service would still take the code, and no
    // request is made, so the end of the flow must come from the client.
    shiftClock(601, false);
    ASSERT_TRUE(waitUntil([&] { return !account->signInFlow(); }, 2s));
    EXPECT_EQ(account->errorText(), kFlowExpired);
}

TEST_F(AccountTest, TooManyAttemptsShowTheirOwnText) {
    // With a limit of two, the second wrong code already brings the message about too many
    // attempts.
    config(R"({"max_code_attempts": 2})");
    runSync(account->begin(QStringLiteral("many@example.com")));
    const QString wrong = codeFor(QStringLiteral("many@example.com")) == QLatin1String("000000") ? QStringLiteral("111111")
                                                                                               : QStringLiteral("000000");
    runSync(account->verify(wrong));
    runSync(account->verify(wrong));
    EXPECT_EQ(account->errorText(), kTooMany);

    // A 429 with its own detail still shows the fixed text.
    rule(R"({"path": "/api/desktop/auth/email", "status": 429, "times": 1, "body": {"detail": "Подождите."}})");
    runSync(account->begin(QStringLiteral("many@example.com")));
    // The detail "Подождите." is a usable text that another status would have shown, so this
    // proves that 429 is handled before the detail is looked at.
    EXPECT_EQ(account->errorText(), kTooMany);
}

TEST_F(AccountTest, ServiceErrorsAndBodyLimits) {
    // Flows that lack an end would otherwise run out on the next clock tick.
    timing().accountClock = 3600s;
    // The longer interval is set before the restart, so the new controller works with it from the
    // beginning.
    restart();
    const QString email = QStringLiteral("errors@example.com");
    // Installs one rule for the email request, starts a sign-in and returns the text the user
    // would see. Old rules are dropped first and the new one serves a single time, so no answer
    // can spill over into the next case.
    auto answer = [&](const Json& steering) {
        dropRules();
        Json r = steering;
        r["path"] = "/api/desktop/auth/email";
        r["times"] = 1;
        admin("POST", QStringLiteral("/admin/rules"), r);
        runSync(account->begin(email));
        return account->errorText();
    };
    auto failure = [](int status, const Json& body) {
        Json r = Json::object();
        r["status"] = status;
        r["body"] = body;
        return r;
    };
    // The letter takes two bytes in UTF-8, so these details have 698 and 700 bytes but 349 and 350
    // characters. The first is shown and the second replaced by the general text: the limit counts
    // characters, not bytes.
    const std::string detail349 = QString(349, QChar(0x0436)).toStdString();
    const std::string detail350 = QString(350, QChar(0x0436)).toStdString();
    EXPECT_EQ(answer(failure(400, {{"detail", detail349}})), toQ(detail349));
    EXPECT_EQ(answer(failure(400, {{"detail", detail350}})), kGeneric);
    // A missing detail, a number and an empty text are treated alike. None of them can be shown,
    // so the general message stands in.
    EXPECT_EQ(answer(failure(400, {{"code", "x"}})), kGeneric);
    EXPECT_EQ(answer(failure(400, {{"detail", 5}})), kGeneric);
    EXPECT_EQ(answer(failure(400, {{"detail", ""}})), kGeneric);
    // A body that is not an object is taken as a fault of the channel, not as a refusal, and this
    // holds for the 200 with an array too.
    EXPECT_EQ(answer(failure(500, "not json")), kChannel);
    EXPECT_EQ(answer(failure(200, Json::array())), kChannel);
    // The redirect is not followed. Its detail is shown like that of any other refusal.
    EXPECT_EQ(answer(failure(302, {{"detail", "Перенаправление."}})), QStringLiteral("Перенаправление."));
    // A 401 on a request without a session is an ordinary error.
    EXPECT_EQ(answer(failure(401, {{"detail", "Нет."}})), QStringLiteral("Нет."));

    // The largest body is read; one byte more fails as a channel failure.
    EXPECT_EQ(answer(parse(R"({"oversize_bytes": 2097152})")), QString());
    EXPECT_TRUE(account->signInFlow());
    // The size of the stored flow equals the size of the body, so the answer was read to its last
    // byte and nothing was cut.
    EXPECT_EQ(account->signInFlow()->dump().size(), 2097152u);
    EXPECT_EQ(answer(parse(R"({"oversize_bytes": 2097153})")), kChannel);

    // A response head that never comes.
    timing().serviceHead = 300ms;
    // The answer is held for 1500 ms against a limit of 300 ms, so the client gives up long before
    // it arrives. The running controller picks up the new limit without a restart.
    EXPECT_EQ(answer(parse(R"({"delay_ms": 1500})")), kChannel);
}

TEST_F(AccountTest, RejectedSessionEndsAndRemovesTheAccountsServers) {
    signIn(QStringLiteral("reject@example.com"));
    ASSERT_FALSE(app->servers().isEmpty());
    // Link and generation are noted while the session lives. Both are compared after it has ended.
    const QString link = *account->profileUrl();
    const int generation = account->sessionGeneration();

    // A 401 on a request without the session (a sharing request) keeps it.
    bool failed = false;
    try {
        // The token has the right form, 32 characters, a dot and 64 characters, but belongs to no
        // device, so the refusal comes from the service and reaches the caller as AccountFailure.
        runSync(account->mobileRequest(QStringLiteral("info"), QString(32, 'a') + '.' + QString(64, 'b')));
    } catch (const AccountFailure&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(account->signedIn());

    // The service no longer knows the session: the next refresh ends it.
    admin("POST", QStringLiteral("/admin/revoke"), Json{{"session", record()["token"]}});
    runSync(account->refresh());
    EXPECT_EQ(account->errorText(), kSignIn);
    EXPECT_FALSE(account->signedIn());
    EXPECT_FALSE(account->accountState());
    // The end of a session raises the number just as its start does, so work begun under the old
    // session can be told from later work.
    EXPECT_EQ(account->sessionGeneration(), generation + 1);
    EXPECT_TRUE(app->servers().isEmpty());
    EXPECT_FALSE(app->url());
    const Json stored = record();
    EXPECT_TRUE(stored["token"].is_null());
    EXPECT_EQ(stored["expires_at"].get<qint64>(), 0);
    // The link outlives the session in the record. At a later start it is what tells which servers
    // in the application came from the account.
    EXPECT_EQ(jsonText(stored["profile_url"]), link);
}

TEST_F(AccountTest, SessionRunsOutOnTheClock) {
    signIn(QStringLiteral("clock@example.com"));
    const int generation = account->sessionGeneration();
    // The shift is the rest of the session plus five seconds: with 1000 seconds left the clock
    // moves by 1005. The service's clock stays, so it would still accept the token and the client
    // alone must notice the end.
    shiftClock(account->sessionExpiresAt() - account->epoch() + 5, false);
    // Waiting for the controller to be idle as well makes sure that the servers have been removed
    // before they are checked.
    ASSERT_TRUE(waitUntil([&] { return !account->accountState() && !account->busy(); }, 3s));
    EXPECT_EQ(account->errorText(), kSignIn);
    EXPECT_FALSE(account->signedIn());
    EXPECT_EQ(account->sessionGeneration(), generation + 1);
    EXPECT_TRUE(app->servers().isEmpty());
}

TEST_F(AccountTest, RestartRestoresTheSession) {
    signIn(QStringLiteral("restart@example.com"));
    const QString installation = account->installationId();
    const QString link = *account->profileUrl();
    const qint64 expiresAt = account->sessionExpiresAt();
    // Cleared after the sign-in, so the counts below show only what the restart itself requests.
    admin("DELETE", QStringLiteral("/admin/requests"));

    // Only the controller is made anew. The application and its servers carry on, which is why the
    // link can already be in place.
    restart();
    EXPECT_TRUE(account->signedIn());
    EXPECT_EQ(account->installationId(), installation);
    EXPECT_EQ(account->sessionExpiresAt(), expiresAt);
    EXPECT_EQ(account->profileUrl(), link);
    // No refresh is called here: the restart has to load the state from the service by itself.
    ASSERT_TRUE(account->accountState());
    EXPECT_EQ(jsonText((*account->accountState())["email"]), QStringLiteral("restart@example.com"));
    EXPECT_FALSE(account->error());
    // The link is already the application's: it is fetched again, not replaced.
    EXPECT_EQ(app->url(), link);
    EXPECT_FALSE(app->servers().isEmpty());
    EXPECT_EQ(requests(QStringLiteral("/sub/d/")).size(), 1);
    // Access was granted in the first session, so a restart must not claim the trial a second
    // time.
    EXPECT_EQ(requests(QStringLiteral("/api/desktop/trial")).size(), 0);
}

// A stored record can fail in two ways. If only the session is unusable, it is dropped silently
// and the installation id stays. If a value has the wrong type, the whole record is given up, the
// user is told and a new installation id is made.
TEST_F(AccountTest, StoredRecordsThatCannotBeKept) {
    signIn(QStringLiteral("stored@example.com"));
    const Json good = record();
    const QString installation = jsonText(good["installation"]);
    const QString link = jsonText(good["profile_url"]);

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool storageFailure;
    };
    // Dropping the first of 54 characters leaves 53, which tests the length. Putting a dot in its
    // place keeps 54 and tests the alphabet. An expiry of 1000 lies in 1970.
    const Case cases[] = {
        {"53-character token", [](Json& r) { r["token"] = r["token"].get<std::string>().substr(1); }, false},
        {"token with a dot", [](Json& r) { r["token"] = "." + r["token"].get<std::string>().substr(1); }, false},
        {"expired", [](Json& r) { r["expires_at"] = 1000; }, false},
        {"no token", [](Json& r) { r["token"] = nullptr; }, false},
        {"token of the wrong type", [](Json& r) { r["token"] = 5; }, true},
        {"installation of the wrong type", [](Json& r) { r["installation"] = Json::array(); }, true},
        {"not an object", [](Json& r) { r = Json::array(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The account's servers are back in the application before each case.
        if (app->url() != link) {
            restart();
            // This writes past the controller, straight into the storage, so the good record takes
            // effect only with the restart that follows.
            storage.values.insert(kAccountVault, compactJsonText(good));
            restart();
            ASSERT_EQ(app->url(), link);
        }
        // Each case changes a fresh copy, so the damage of one never reaches the next.
        Json changed = good;
        c.change(changed);
        storage.values.insert(kAccountVault, compactJsonText(changed));
        restart();
        EXPECT_FALSE(account->signedIn());
        EXPECT_FALSE(account->hasSessionToken());
        if (c.storageFailure) {
            EXPECT_EQ(account->errorText(), kStorage);
            // The old id was part of the record that was given up, so it cannot come back.
            EXPECT_NE(account->installationId(), installation);
            EXPECT_TRUE(isLowerHex(account->installationId(), 32));
        } else {
            EXPECT_FALSE(account->error());
            EXPECT_EQ(account->installationId(), installation);
            // The unusable token is also cleared in the storage and not merely ignored in memory.
            EXPECT_TRUE(record()["token"].is_null());
            // The servers that came from the account's link are gone.
            EXPECT_FALSE(app->url());
            EXPECT_TRUE(app->servers().isEmpty());
        }
    }

    // Unreadable storage.
    storage.failReads = true;
    restart();
    EXPECT_EQ(account->errorText(), kStorage);
    // Start-up has to finish even when nothing can be read, or the user would have no way to sign
    // in again.
    EXPECT_TRUE(account->initialized());
    EXPECT_FALSE(account->signedIn());
    storage.failReads = false;

    // A broken installation id is replaced, the rest kept.
    Json changed = good;
    // "ABC" has the right type but not the form of 32 lower-case hex digits. Unlike the array
    // above, it costs only the id and not the session.
    changed["installation"] = "ABC";
    storage.values.insert(kAccountVault, compactJsonText(changed));
    restart();
    EXPECT_TRUE(account->signedIn());
    EXPECT_TRUE(isLowerHex(account->installationId(), 32));
    EXPECT_EQ(jsonText(record()["installation"]), account->installationId());
}

TEST_F(AccountTest, TrialThatFailsIsRetriedUntilAccess) {
    rule(R"({"path": "/api/desktop/trial", "status": 503, "times": 2})");
    runSync(account->begin(QStringLiteral("pending@example.com")));
    runSync(account->verify(codeFor(QStringLiteral("pending@example.com"))));
    ASSERT_TRUE(account->signedIn());
    // The first load goes on without access; the pending trial keeps the
    // refresh timer going until the service grants it.
    EXPECT_FALSE(account->error());
    // The test calls no refresh itself, so access and servers can only come from the controller's
    // own retries.
    ASSERT_TRUE(waitUntil([&] { return account->active() && !app->servers().isEmpty(); }, 5s))
        << account->errorText().toStdString();
    // Two requests meet the 503 and a third is needed for the grant. More are allowed, since the
    // timer may fire again before the wait ends.
    EXPECT_GE(requests(QStringLiteral("/api/desktop/trial")).size(), 3);
    EXPECT_TRUE(account->trialActive());
}

TEST_F(AccountTest, TrialIsClaimedOnlyWhenTheServiceHasServers) {
    // Set before the sign-in, because the load that follows the code already reads this answer.
    config(R"({"vpn_ready": false})");
    signIn(QStringLiteral("notready@example.com"));
    EXPECT_TRUE(requests(QStringLiteral("/api/desktop/trial")).isEmpty());
    EXPECT_FALSE(account->active());
    // Without access there is no device to register and so no link, yet the user sees no error.
    EXPECT_TRUE(requests(QStringLiteral("/api/desktop/device")).isEmpty());
    EXPECT_FALSE(account->profileUrl());
    EXPECT_FALSE(account->error());
}

TEST_F(AccountTest, IssuedLinkOfAnotherFormIsRefused) {
    const QString base = settings().serviceBaseUrl;
    const QString tail = QStringLiteral("/sub/d/") + QString(32, 'a') + QLatin1Char('.') + QString(64, 'b');
    // Another host, an added query, upper case in the path and the token, and a token without its
    // second half. Each differs from the accepted form in one respect.
    for (const QString& link : {QStringLiteral("https://other.example") + tail, base + tail + QStringLiteral("?x=1"),
                                base + tail.toUpper(), base + QStringLiteral("/sub/d/") + QString(32, 'a')}) {
        settle();
        // The old controller is gone before its record is removed, so it cannot write the record
        // back. Each link then meets a client that has never signed in.
        account.reset();
        storage.values.remove(kAccountVault);
        restart();
        dropRules();
        Json r = parse(R"({"path": "/api/desktop/device", "status": 200})");
        r["body"] = Json{{"subscription_url", toStd(link)}};
        admin("POST", QStringLiteral("/admin/rules"), r);
        runSync(account->begin(QStringLiteral("form@example.com")));
        runSync(account->verify(codeFor(QStringLiteral("form@example.com"))));
        // The refused link does not undo the sign-in. The session stays, but no link is kept or
        // handed to the application.
        EXPECT_TRUE(account->signedIn());
        EXPECT_EQ(account->errorText(), kGeneric) << link.toStdString();
        EXPECT_FALSE(account->profileUrl());
        EXPECT_FALSE(app->url());
    }
    // The log runs through all four cases, so not one of the refused links was ever fetched.
    EXPECT_TRUE(requests(QStringLiteral("/sub/")).isEmpty());
}

TEST_F(AccountTest, RunningFetchOfTheSameLinkIsNotRepeated) {
    signIn(QStringLiteral("fetching@example.com"));
    ASSERT_EQ(requests(QStringLiteral("/sub/d/")).size(), 1);
    // The limit has to exceed the delay of 4 seconds below, or the held fetch would fail before
    // the account's refresh is tested against it.
    timing().subscriptionHead = 10s;
    rule(R"({"path_prefix": "/sub/d/", "delay_ms": 4000, "times": 1})");
    auto fetch = app->refresh();
    ASSERT_TRUE(waitUntil([&] { return app->importing(); }, 2s));
    runSync(account->refresh());
    EXPECT_FALSE(account->error());
    // The import is still running after the refresh has returned, which proves that the two really
    // overlapped.
    EXPECT_TRUE(app->importing());
    runSync(std::move(fetch));
    // One fetch from the sign-in and one from app->refresh(). A third would mean that the account
    // had fetched the link again.
    EXPECT_EQ(requests(QStringLiteral("/sub/d/")).size(), 2);
}

TEST_F(AccountTest, LogoutWhileTheServiceIsUnreachable) {
    signIn(QStringLiteral("logout@example.com"));
    ASSERT_FALSE(app->servers().isEmpty());
    // The rule has no limit on its uses, so its id is kept and the rule is deleted before the
    // logout is tried again.
    const int drop = rule(R"({"path": "/api/desktop/logout", "close": true})");
    runSync(account->logout());
    admin("DELETE", QStringLiteral("/admin/rules/") + QString::number(drop));
    EXPECT_EQ(account->errorText(), kChannel);
    // The servers go at once, but the session and its token stay until the service has confirmed
    // the logout. Without the token the second attempt could not end the session there.
    EXPECT_TRUE(account->signedIn());
    EXPECT_TRUE(app->servers().isEmpty());
    EXPECT_FALSE(record()["token"].is_null());

    // Copied before the second logout, which clears it from the record.
    const QString token = jsonText(record()["token"]);
    runSync(account->logout());
    EXPECT_FALSE(account->error()) << account->errorText().toStdString();
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(record()["token"].is_null());
    // The service no longer accepts the old session.
    const HttpResult check = env->standin().call("GET", env->standin().url(QStringLiteral("/api/desktop/me")), std::nullopt,
                                                 {{"Authorization", ("Bearer " + token).toUtf8()}});
    EXPECT_EQ(check.status, 401);
}

TEST_F(AccountTest, LostAccessRemovesOnlyTheAccountsServers) {
    signIn(QStringLiteral("lost@example.com"));
    ASSERT_FALSE(app->servers().isEmpty());
    const int disconnects = engine.disconnects;
    // This revokes the access of the account, not its session as in the test of the rejected
    // session, so the user must stay signed in.
    admin("POST", QStringLiteral("/admin/revoke"), Json{{"account", "lost@example.com"}});
    runSync(account->refresh());
    EXPECT_TRUE(account->signedIn());
    EXPECT_TRUE(account->accessDisabled());
    EXPECT_TRUE(app->servers().isEmpty());
    EXPECT_FALSE(app->url());
    // Removing the servers must also end a connection that might be running through them.
    EXPECT_GT(engine.disconnects, disconnects);

    // Servers of another subscription are never touched.
    const QString other = env->subscriptionLink(QStringLiteral("other@example.com"));
    // The account still has no access, so the next refresh takes the same path as before. It may
    // only remove servers whose link is the account's own.
    runSync(app->importUrl(other));
    ASSERT_FALSE(app->servers().isEmpty());
    runSync(account->refresh());
    EXPECT_EQ(app->url(), other);
    EXPECT_FALSE(app->servers().isEmpty());
}

TEST_F(AccountTest, OperationsStartedWhileOneRunsAreDropped) {
    rule(R"({"path": "/api/desktop/auth/email", "delay_ms": 400, "times": 1})");
    auto first = account->begin(QStringLiteral("first@example.com"));
    // The call has already marked the controller as busy when it returns, so there is no gap in
    // which a second operation could start.
    ASSERT_TRUE(account->busy());
    runSync(account->begin(QStringLiteral("second@example.com")));
    account->changeEmail();  // ignored while busy
    runSync(std::move(first));
    EXPECT_FALSE(account->busy());
    EXPECT_TRUE(account->signInFlow());
    const QList<Json> sent = requests(QStringLiteral("/api/desktop/auth/email"));
    ASSERT_EQ(sent.size(), 1);
    // The dropped sign-in must not replace the address of the running one either.
    EXPECT_TRUE(jsonText(sent[0]["body"]).contains(QStringLiteral("first@")));
}

namespace {

// The account tests with a private temporary folder, so every file the
// client writes there can be searched.
class AccountSecrets : public AccountTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        oldTemp = qgetenv("TMPDIR");
        // Set before the base SetUp(), which creates the client. The folder of its channel then
        // falls inside the one that is searched.
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        AccountTest::SetUp();
    }
    void TearDown() override {
        AccountTest::TearDown();
        // A variable that was never set comes back as a null array. It is removed again, since
        // setting it to an empty text would be a different state.
        if (oldTemp.isNull()) qunsetenv("TMPDIR");
        else qputenv("TMPDIR", oldTemp);
    }

    QTemporaryDir temp;
    QByteArray oldTemp;
};

}  // namespace

TEST_F(AccountSecrets, StayInTheVaultAndTheChannelConfiguration) {
    // A whole session: sign in, import, connect, disconnect.
    signIn(QStringLiteral("secrets@example.com"));
    settle();
    ASSERT_TRUE(account->profileUrl());
    const QString link = *account->profileUrl();
    const QString token = jsonText(record()["token"]);
    // An empty text is contained in any file, so an empty token would make the search useless.
    ASSERT_FALSE(token.isEmpty());
    ASSERT_FALSE(app->servers().isEmpty());
    runSync(app->toggle());
    runSync(app->toggle());

    // The channel's configuration (in its private folder) holds its secret.
    QStringList channelConfigs;
    // The last part of the link is searched for by itself too, so it is found even where it was
    // written without the address in front.
    QMap<QString, QString> secrets{{QStringLiteral("account token"), token},
                                   {QStringLiteral("subscription link"), link},
                                   {QStringLiteral("device token"), link.section(QLatin1Char('/'), -1)}};
    QDirIterator folders(temp.path(), {QStringLiteral("quorvel-account-*")}, QDir::Dirs);
    while (folders.hasNext()) {
        const QString config = folders.next() + QStringLiteral("/config.json");
        QFile file(config);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const auto document = tryParseJson(file.readAll());
        ASSERT_TRUE(document);
        secrets.insert(QStringLiteral("channel secret"), toQ((*document)["inbounds"][0]["users"][0]["password"].get<std::string>()));
        channelConfigs << config;
    }
    // Without this check the search would pass just as well if no channel folder had been found
    // and its secret had never been looked for.
    ASSERT_TRUE(secrets.contains(QStringLiteral("channel secret"))) << "no channel folder in " << temp.path().toStdString();

    // Nothing else the client wrote holds any of them: not the diagnostics
    // log, not the settings, not the temporary folder.
    waitUntil([] { return pendingVpnDiagnostics() == 0; }, 3s);
    // The wait above gives queued diagnostics time to reach the log before the files are searched.
    // The home folder has no exceptions, while in the temporary folder the channel's own
    // configuration files may hold a secret.
    EXPECT_EQ(filesHolding(QDir::homePath(), secrets, {}), QStringList());
    EXPECT_EQ(filesHolding(temp.path(), secrets, channelConfigs), QStringList());
}
