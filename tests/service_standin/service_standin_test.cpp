// The service stand-in, started as its own process and driven over HTTPS,
// through its access gateway and through its admin port.

#include "standin_process.h"

#include "app/models/server_profile.h"
#include "common/crypto.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QUrl>
#include <gtest/gtest.h>
#include <set>
#include <sodium.h>

namespace quorvel::test {
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

Json obj(const char* text) { return Json::parse(text); }

// Carries two kinds of token, the account's session token and a device's own access token. They
// are not interchangeable: the lease calls answer 401 to a session token.
Headers bearer(const QString& token) { return {{"Authorization", "Bearer " + token.toUtf8()}}; }

// Whole seconds since the epoch, the unit in which the service's `expires_at`, `resend_at` and
// `paid_until` are compared below.
qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// GoogleTest builds a new fixture object for each test, so each test talks to a freshly started
// process. Accounts, rules and settings left by one test cannot reach the next, and tests may rely
// on an empty request log and device list. What they share is the certificate folder behind the
// static pointer.
class ServiceStandin : public ::testing::Test {
protected:
    // One certificate folder for the whole suite: making certificates is the
    // slowest part of a start.
    static void SetUpTestSuite() { certs = new QTemporaryDir; }
    // Runs after the last test's `TearDown`, so no process started by the fixture still uses the
    // folder when QTemporaryDir's destructor removes it.
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(standin.start({"--certs", certs->filePath("certs")}, false)); }
    void TearDown() override { EXPECT_EQ(standin.stop(), 0) << "the stand-in did not stop cleanly"; }

    // Signs in through the e-mail code flow and returns the session token.
    QString signIn(const QString& email) {
        // The flow has two steps: the first call gives a flow token, the second trades that token
        // and the mailed code for a session. The checks are EXPECT because GoogleTest's ASSERT
        // macros need a function returning void.
        Json body = Json::object();
        body["email"] = toStd(email);
        const HttpResult flow = standin.call("POST", standin.url("/api/desktop/auth/email"), body);
        EXPECT_EQ(flow.status, 200) << flow.body.toStdString();
        // The code is not part of the HTTP answer; the admin port looks it up by address.
        // Percent-encoding keeps characters such as "+" from being read as something else in the
        // query.
        const Json code = standin.admin("GET", "/admin/code?email=" + QUrl::toPercentEncoding(email));
        Json verify = Json::object();
        verify["flow_token"] = flow.json()["flow_token"];
        verify["code"] = code["code"];
        const HttpResult session = standin.call("POST", standin.url("/api/desktop/auth/verify"), verify);
        EXPECT_EQ(session.status, 200) << session.body.toStdString();
        // An answer without a token gives an empty string instead of an exception, so callers have
        // to check the result before using it.
        return toQ(session.json().value("token", std::string()));
    }

    StandinProcess standin;
    static QTemporaryDir* certs;
};

// A pointer rather than an object, so the folder is made when the suite starts and not while
// static objects are initialised.
QTemporaryDir* ServiceStandin::certs = nullptr;

// The whole account walk of a new user up to a released lease.
TEST_F(ServiceStandin, SignInTrialDeviceSubscriptionAndLeaseLifeCycle) {
    // Makes a new lease stay pending for two polls; the polling loop further down counts on
    // exactly this number.
    standin.admin("POST", "/admin/config", obj(R"({"ready_after_polls": 2})"));

    // Sign-in: e-mail, code from the admin port, a wrong code, the right code.
    const HttpResult flow =
        standin.call("POST", standin.url("/api/desktop/auth/email"), obj(R"({"email": " New.User@Example.com "})"));
    ASSERT_EQ(flow.status, 200) << flow.body.toStdString();
    const Json f = flow.json();
    ASSERT_TRUE(f["flow_token"].is_string());
    // The order now < `resend_at` < `expires_at` leaves a span in which a new code can be
    // requested while the flow is still alive.
    EXPECT_GT(f["resend_at"].get<qint64>(), nowSeconds());
    EXPECT_GT(f["expires_at"].get<qint64>(), f["resend_at"].get<qint64>());
    EXPECT_EQ(f["email_hint"], "n***@example.com");

    const Json code = standin.admin("GET", "/admin/code?email=new.user%40example.com");
    const QString digits = toQ(code["code"].get<std::string>());
    // `\A` and `\z` instead of `^` and `$`, because `$` would also accept a line break after the
    // last digit.
    ASSERT_TRUE(QRegularExpression("\\A[0-9]{6}\\z").match(digits).hasMatch()) << digits.toStdString();
    EXPECT_TRUE(standin.consoleOutput().contains(("sign-in code for new.user@example.com: " + digits).toUtf8()));

    Json verify = Json::object();
    verify["flow_token"] = f["flow_token"];
    // The wrong code must differ from the real one. "000000" could by chance be the real code, and
    // "000001" is taken in that case.
    verify["code"] = digits == "000000" ? "000001" : "000000";
    const HttpResult wrong = standin.call("POST", standin.url("/api/desktop/auth/verify"), verify);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["code"], "invalid_code");

    // The same flow token is used again after the failed try, so one wrong code must not end the
    // flow. The success does end it, as the repeated call below shows.
    verify["code"] = toStd(digits);
    const HttpResult session = standin.call("POST", standin.url("/api/desktop/auth/verify"), verify);
    ASSERT_EQ(session.status, 200) << session.body.toStdString();
    const QString token = toQ(session.json()["token"].get<std::string>());
    EXPECT_TRUE(QRegularExpression("\\A[A-Za-z0-9_-]{54}\\z").match(token).hasMatch()) << token.toStdString();
    EXPECT_GT(session.json()["expires_at"].get<qint64>(), nowSeconds());
    // The flow is used up.
    EXPECT_EQ(standin.call("POST", standin.url("/api/desktop/auth/verify"), verify).json()["code"], "auth_flow_expired");

    // A new account: no access yet, a trial on offer.
    EXPECT_EQ(standin.call("GET", standin.url("/api/desktop/me")).status, 401);
    // The same call without a token has just given 401; with the session token it describes the
    // account.
    Json me = standin.call("GET", standin.url("/api/desktop/me"), std::nullopt, bearer(token)).json();
    EXPECT_EQ(me["email"], "new.user@example.com");
    EXPECT_EQ(me["active"], false);
    EXPECT_EQ(me["trial_available"], true);
    EXPECT_TRUE(me["orders"].is_array());
    EXPECT_EQ(standin.call("GET", standin.url("/api/info")).json()["vpn_ready"], true);
    // No device before there is access.
    const Json deviceBody = obj(R"({"installation_id": "0123456789abcdef0123456789abcdef", "name": "Quorvel · Linux"})");
    // 403, not 401: the session is valid, but the account has no access yet. The same body is
    // accepted once the trial has started.
    EXPECT_EQ(standin.call("POST", standin.url("/api/desktop/device"), deviceBody, bearer(token)).status, 403);

    // Trial.
    ASSERT_EQ(standin.call("POST", standin.url("/api/desktop/trial"), Json::object(), bearer(token)).status, 200);
    // Read again because the trial changed the account. This copy's `paid_until` is also the value
    // the subscription's expiry header is compared with below.
    me = standin.call("GET", standin.url("/api/desktop/me"), std::nullopt, bearer(token)).json();
    EXPECT_EQ(me["active"], true);
    EXPECT_EQ(me["trial_available"], false);
    ASSERT_TRUE(me["trial"].is_object());
    EXPECT_EQ(me["paid_until"], me["trial"]["expires_at"]);
    // An account gets one trial; asking again is a conflict and not a second period.
    EXPECT_EQ(standin.call("POST", standin.url("/api/desktop/trial"), Json::object(), bearer(token)).status, 409);

    // Device registration: the subscription link has the required form and
    // stays the same for the same installation.
    const HttpResult device = standin.call("POST", standin.url("/api/desktop/device"), deviceBody, bearer(token));
    ASSERT_EQ(device.status, 200) << device.body.toStdString();
    const QString subscriptionUrl = toQ(device.json()["subscription_url"].get<std::string>());
    // The base address is escaped because its dots would otherwise match any character. The link
    // ends in 32 hex digits, a dot and 64 hex digits.
    const QRegularExpression form("^" + QRegularExpression::escape(standin.baseUrl()) +
                                  "/sub/d/[0-9a-f]{32}\\.[0-9a-f]{64}$");
    EXPECT_TRUE(form.match(subscriptionUrl).hasMatch()) << subscriptionUrl.toStdString();
    EXPECT_EQ(standin.call("POST", standin.url("/api/desktop/device"), deviceBody, bearer(token)).json()["subscription_url"],
              toStd(subscriptionUrl));

    // Subscription: managed servers whose access blocks the client accepts,
    // the expiry header, and protocols chosen by the client's header.
    const QString subscriptionPath = QUrl(subscriptionUrl).path();
    // No bearer header is sent: the path of the link is enough to open the subscription. The
    // header names the optional protocols this client can handle.
    const HttpResult sub = standin.call("GET", standin.url(subscriptionPath), std::nullopt,
                                        {{"X-Quorvel-Protocols", "amneziawg"}});
    ASSERT_EQ(sub.status, 200) << sub.body.toStdString();
    // The expiry in the header is the end of the trial in the same unit, taken from the `me`
    // answer fetched after the trial began.
    EXPECT_TRUE(sub.header("subscription-userinfo").contains("expire=" + QByteArray::number(me["paid_until"].get<qint64>())))
        << sub.header("subscription-userinfo").toStdString();
    const Json outbounds = sub.json()["outbounds"];
    ASSERT_TRUE(outbounds.is_array());
    std::optional<ManagedAccess> amnezia;
    QStringList types;
    for (const Json& record : outbounds) {
        types << toQ(record["type"].get<std::string>());
        // The client's own parser reads the access block, together with the link it came from, so
        // a block the client would reject fails here rather than in the client.
        const auto access = ManagedAccess::parse(record["_quorvel"], QUrl(subscriptionUrl));
        ASSERT_TRUE(access.has_value()) << record.dump();
        EXPECT_EQ(access->origin, standin.baseUrl());
        // Keeps the first amneziawg record; its device id, node id and token drive the lease calls
        // below.
        if (record["type"] == "amneziawg" && !amnezia) amnezia = access;
    }
    // hysteria2 and vless arrive although the header names only amneziawg, so those two need no
    // announcement. submarine does: it is missing here and appears below once the header lists it.
    EXPECT_TRUE(types.contains("hysteria2") && types.contains("vless") && types.contains("amneziawg"));
    EXPECT_FALSE(types.contains("submarine"));
    ASSERT_TRUE(amnezia.has_value());
    EXPECT_EQ(standin.call("GET", standin.url(subscriptionPath), std::nullopt, {{"X-Quorvel-Protocols", "amneziawg"}}).body,
              sub.body)
        << "a second fetch must give the same records";
    const Json withSubmarine = standin.call("GET", standin.url(subscriptionPath), std::nullopt,
                                            {{"X-Quorvel-Protocols", "amneziawg,submarine,submarine-h2"}})
                                   .json();
    EXPECT_TRUE(std::any_of(withSubmarine["outbounds"].begin(), withSubmarine["outbounds"].end(),
                            [](const Json& r) { return r["type"] == "submarine"; }));
    // Changes the last hex digit to a different one, so the link keeps its valid form and the 401
    // comes from the value and not from the shape.
    QString forged = subscriptionPath;
    forged.back() = forged.back() == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    EXPECT_EQ(standin.call("GET", standin.url(forged)).status, 401);

    // Lease life cycle on the device's own access token.
    const QString leaseBase = standin.url("/api/devices/" + amnezia->deviceId + "/");
    // The token from the subscription record, not the session token; the activation attempt with
    // the session token below is refused with 401.
    const Headers access = bearer(amnezia->token);
    Json nodeBody = Json::object();
    nodeBody["node_id"] = toStd(amnezia->nodeId);
    // Before any activation the answer has a null lease. This poll does not count towards the two
    // pending ones, which start with the activation.
    const Json none = standin.call("GET", leaseBase + "access", std::nullopt, access).json();
    EXPECT_TRUE(none["lease"].is_null());
    EXPECT_EQ(standin.call("POST", leaseBase + "activate", nodeBody, bearer(token)).status, 401);

    const HttpResult activated = standin.call("POST", leaseBase + "activate", nodeBody, access);
    ASSERT_EQ(activated.status, 200) << activated.body.toStdString();
    // The service picks the lease id, and heartbeat and disconnect have to send this id back.
    const QString leaseId = toQ(activated.json()["lease"]["id"].get<std::string>());
    EXPECT_TRUE(isLowerHex(leaseId, 32));
    // A second activation is refused while a lease is held, even for the same node and device. The
    // first lease stays as it was: the polls below still show its id.
    EXPECT_EQ(standin.call("POST", leaseBase + "activate", nodeBody, access).status, 409);

    // With `ready_after_polls` at 2, polls 1 and 2 are pending and the third is ready. While
    // pending, the lease already has its id but no validity window yet.
    for (int poll = 1; poll <= 2; ++poll) {
        const Json pending = standin.call("GET", leaseBase + "access", std::nullopt, access).json();
        EXPECT_EQ(pending["lease"]["id"], toStd(leaseId));
        EXPECT_EQ(pending["ready"], false) << "poll " << poll;
        EXPECT_TRUE(pending["lease_valid_for"].is_null());
    }
    const Json ready = standin.call("GET", leaseBase + "access", std::nullopt, access).json();
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["lease"]["revoked"], 0);
    // The type is checked with ASSERT before the value is read as an integer. Unless steered, the
    // window lies between 1 and 90.
    ASSERT_TRUE(ready["lease_valid_for"].is_number_integer());
    EXPECT_GT(ready["lease_valid_for"].get<int>(), 0);
    EXPECT_LE(ready["lease_valid_for"].get<int>(), 90);

    Json leaseBody = Json::object();
    leaseBody["lease_id"] = toStd(leaseId);
    const HttpResult beat = standin.call("POST", leaseBase + "heartbeat", leaseBody, access);
    ASSERT_EQ(beat.status, 200);
    EXPECT_TRUE(beat.json()["lease_valid_for"].is_number_integer());
    // An id that is not the current lease gives 409, the same answer as a released lease further
    // down. A revoked lease gives 403 instead, which another test checks.
    EXPECT_EQ(standin.call("POST", leaseBase + "heartbeat", obj(R"({"lease_id": "00000000000000000000000000000000"})"),
                           access)
                  .status,
              409);

    // Releasing removes the lease at once: the next poll shows null, and a late heartbeat with the
    // old id is a conflict.
    ASSERT_EQ(standin.call("POST", leaseBase + "disconnect", leaseBody, access).status, 200);
    EXPECT_TRUE(standin.call("GET", leaseBase + "access", std::nullopt, access).json()["lease"].is_null());
    EXPECT_EQ(standin.call("POST", leaseBase + "heartbeat", leaseBody, access).status, 409);

    // Logout ends the session.
    ASSERT_EQ(standin.call("POST", standin.url("/api/desktop/logout"), Json::object(), bearer(token)).status, 200);
    EXPECT_EQ(standin.call("GET", standin.url("/api/desktop/me"), std::nullopt, bearer(token)).status, 401);

    // The request log shows what the client sent.
    const Json log = standin.admin("GET", "/admin/requests?path_prefix=/api/devices/");
    ASSERT_FALSE(log["requests"].empty());
    // The log runs from oldest to newest, so the first entry is the poll made before the
    // activation, which explains the GET. Header names are stored in lower case.
    const Json& first = log["requests"][0];
    EXPECT_EQ(first["method"], "GET");
    EXPECT_EQ(first["path"], toStd("/api/devices/" + amnezia->deviceId + "/access"));
    EXPECT_EQ(first["headers"]["authorization"], toStd("Bearer " + amnezia->token));
    // The test client sends this text itself, so the version here has to change together with the
    // one it sends.
    EXPECT_EQ(first["headers"]["user-agent"], "Quorvel-Client/0.6.26");
    EXPECT_EQ(first["status"], 200);
}

// Accepts standard Base64 of exactly 32 bytes in its one canonical spelling. 43 characters carry
// 258 bits, two more than needed, so several last characters can decode to the same key; encoding
// again and comparing rejects all but one. The pattern is needed as well, because `fromBase64` by
// default skips characters it does not know. A key of 32 zero bytes is refused.
bool canonicalKey(const std::string& text) {
    static const QRegularExpression form("\\A[A-Za-z0-9+/]{43}=\\z");
    const QByteArray raw = QByteArray::fromStdString(text);
    const QByteArray decoded = QByteArray::fromBase64(raw);
    return form.match(QString::fromStdString(text)).hasMatch() && decoded.toBase64() == raw &&
           decoded != QByteArray(32, '\0');
}

// Every record of a subscription has the form the client's import accepts.
TEST_F(ServiceStandin, SubscriptionRecordsHaveTheFormsTheClientImports) {
    // The admin port creates an active account with a registered device in one call, so this test
    // needs no sign-in or trial.
    const Json created = standin.admin(
        "POST", "/admin/accounts",
        obj(R"({"email": "forms@example.com", "active": true,
                "device": {"installation_id": "00000000000000000000000000000001", "name": "t"}})"));
    const QUrl link(toQ(created["device"]["subscription_url"].get<std::string>()));
    // Announces the optional protocols too; without the submarine names that record would be
    // missing and the final check of the types would fail.
    const HttpResult sub = standin.call("GET", standin.url(link.path()), std::nullopt,
                                        {{"X-Quorvel-Protocols", "amneziawg,submarine,submarine-h2"}});
    ASSERT_EQ(sub.status, 200);
    const QRegularExpression uuid("\\A[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\z");
    // The third number is limited to 0..15 by the pattern. The last one is captured with up to
    // three digits, and its range is checked as a number below.
    const QRegularExpression awgAddress("\\A10\\.77\\.(?:[0-9]|1[0-5])\\.([0-9]{1,3})/32\\z");
    QStringList seen;
    const Json outbounds = sub.json()["outbounds"];
    ASSERT_TRUE(outbounds.is_array());
    for (const Json& r : outbounds) {
        const std::string type = r["type"];
        // Adds the whole record to any failure message of this pass; otherwise a failed check
        // would not show which server it was about.
        SCOPED_TRACE(r.dump());
        seen << toQ(type);
        ASSERT_TRUE(r["server"].is_string() && r["server_port"].is_number_integer());
        EXPECT_TRUE(ManagedAccess::parse(r["_quorvel"], link).has_value());
        // The type checks are separate conditions and not an else chain, because a type can need
        // several: tuic must have a password here and a UUID in the next one.
        if (type == "hysteria2" || type == "trojan" || type == "tuic" || type == "shadowsocks") {
            EXPECT_TRUE(r["password"].is_string() && !r["password"].get<std::string>().empty());
        }
        if (type == "vless" || type == "tuic") {
            EXPECT_TRUE(uuid.match(toQ(r["uuid"].get<std::string>())).hasMatch());
        }
        if (type == "shadowsocks") {
            EXPECT_EQ(r["method"], "2022-blake3-aes-128-gcm");
        }
        if (type == "vless") {
            const Json& reality = r["tls"]["reality"];
            EXPECT_EQ(reality["enabled"], true);
            // 43 characters of the URL-safe alphabet without padding, again 32 bytes. This differs
            // from the amneziawg keys, which use the standard alphabet with a closing "=".
            EXPECT_TRUE(QRegularExpression("\\A[A-Za-z0-9_-]{43}\\z").match(toQ(reality["public_key"].get<std::string>())).hasMatch());
            // Whole bytes in hex, from none to eight: an empty id is allowed, an odd number of
            // digits is not.
            EXPECT_TRUE(QRegularExpression("\\A(?:[0-9a-f]{2}){0,8}\\z").match(toQ(reality["short_id"].get<std::string>())).hasMatch());
        }
        if (type == "amneziawg") {
            const auto m = awgAddress.match(toQ(r["local_address"].get<std::string>()));
            ASSERT_TRUE(m.hasMatch());
            // Refuses values such as 300, which the three-digit pattern lets through.
            EXPECT_LE(m.captured(1).toInt(), 254);
            // The last number leaves 2 when divided by 4, as in 2, 6 or 254, so each address sits
            // at the same place in its block of four; 6 belongs to the block 4 to 7.
            EXPECT_EQ(m.captured(1).toInt() % 4, 2);
            EXPECT_TRUE(canonicalKey(r["private_key"]));
            EXPECT_TRUE(canonicalKey(r["peer_public_key"]));
            const Json& o = r["obfuscation"];
            // The upper limit for each parameter; 4294967295 is the largest unsigned 32-bit value.
            // Together with the size check below, the eleven names must be the complete set: a
            // missing or an extra one fails.
            const std::vector<std::pair<const char*, qint64>> limits{
                {"jc", 128}, {"jmin", 1280}, {"jmax", 1280}, {"s1", 512}, {"s2", 512}, {"s3", 512},
                {"s4", 512}, {"h1", 4294967295LL}, {"h2", 4294967295LL}, {"h3", 4294967295LL}, {"h4", 4294967295LL}};
            ASSERT_EQ(o.size(), limits.size());
            // Collects the non-zero values of h1 to h4. A set drops duplicates, so a size of 4 at
            // the end proves that all four are non-zero and different from each other.
            std::set<qint64> headers;
            for (const auto& [key, max] : limits) {
                ASSERT_TRUE(o[key].is_number_integer()) << key;
                EXPECT_GE(o[key].get<qint64>(), 0);
                EXPECT_LE(o[key].get<qint64>(), max);
                if (key[0] == 'h' && o[key].get<qint64>() != 0) headers.insert(o[key].get<qint64>());
            }
            EXPECT_EQ(headers.size(), 4u);
            // The two values may be equal, but the range must not be reversed.
            EXPECT_GE(o["jmax"].get<qint64>(), o["jmin"].get<qint64>());
        }
        if (type == "submarine") {
            EXPECT_TRUE(canonicalKey(r["device_seed"]));
            EXPECT_TRUE(QRegularExpression("\\A[A-Za-z0-9:._-]{1,253}\\z").match(toQ(r["server_name"].get<std::string>())).hasMatch());
            const std::string cert = r["certificate"];
            // `rfind` with position 0 looks at the very start only, so this means "begins with".
            // Text in front of the certificate would fail.
            EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
            // The certificate text goes to the client, so it must not carry a private key along
            // with it.
            EXPECT_EQ(cert.find("PRIVATE KEY"), std::string::npos);
            EXPECT_LE(cert.size(), 16384u);
            EXPECT_EQ(r["transport"], "h2");
            EXPECT_EQ(r["http2_connections"], 4);
        }
    }
    // The loop checks the records that happen to be there, and a missing type would skip its
    // branch silently. This makes sure each branch ran at least once.
    for (const char* type : {"hysteria2", "vless", "trojan", "shadowsocks", "tuic", "amneziawg", "submarine"})
        EXPECT_TRUE(seen.contains(QString::fromLatin1(type))) << type;
}

// Lease edge behaviour steered through the admin port.
TEST_F(ServiceStandin, LeaseRevocationExpiryAndSteeredWindow) {
    const Json account = standin.admin(
        "POST", "/admin/accounts",
        obj(R"({"email": "lease@example.com", "active": true,
                "device": {"installation_id": "fedcba9876543210fedcba9876543210", "name": "t"}})"));
    // The admin state gives the device id and access token directly, without reading a
    // subscription. The process is new for this test, so the device just created is the first
    // entry.
    const Json state = standin.admin("GET", "/admin/state");
    const QString deviceId = toQ(state["devices"][0]["id"].get<std::string>());
    const Headers access = bearer(toQ(state["devices"][0]["access_token"].get<std::string>()));
    const QString base = standin.url("/api/devices/" + deviceId + "/");
    const Json nodeBody = obj(R"({"node_id": "3a6f0d5c1e2b4a7980c1d2e3f4a5b6c7"})");
    ASSERT_TRUE(account["device"]["subscription_url"].is_string());

    // A steered window is sent as it is.
    standin.admin("POST", "/admin/config", obj(R"({"lease_valid_for": 91})"));
    const QString leaseId =
        toQ(standin.call("POST", base + "activate", nodeBody, access).json()["lease"]["id"].get<std::string>());
    // 91 is one above the normal ceiling of 90 and must come through unclamped, so client tests
    // can send a window out of range. No poll count is configured here, so the first poll after
    // the activation already carries it.
    EXPECT_EQ(standin.call("GET", base + "access", std::nullopt, access).json()["lease_valid_for"], 91);
    standin.admin("POST", "/admin/config", obj(R"({"unset": ["lease_valid_for"]})"));

    // A revoked lease: marked in "access", refused on heartbeat with 403.
    Json revoke = Json::object();
    revoke["lease"] = toStd(leaseId);
    // The answer counts what was revoked; with one lease matching the id this is 1.
    EXPECT_EQ(standin.admin("POST", "/admin/revoke", revoke)["revoked"], 1);
    const Json revoked = standin.call("GET", base + "access", std::nullopt, access).json();
    // A revoked lease stays visible with its mark, while a released or expired one turns null. A
    // client can therefore tell "taken away" from "gone". The mark is a number, not a boolean.
    EXPECT_EQ(revoked["lease"]["revoked"], 1);
    EXPECT_EQ(revoked["ready"], false);
    Json leaseBody = Json::object();
    leaseBody["lease_id"] = toStd(leaseId);
    // 403 for a lease that was revoked, in contrast to the 409 for one that is unknown or
    // released.
    EXPECT_EQ(standin.call("POST", base + "heartbeat", leaseBody, access).status, 403);

    // An expired lease disappears and frees the account for a new one.
    Json expire = Json::object();
    expire["lease_id"] = toStd(leaseId);
    // Zero milliseconds ends the lease at once, so the test does not have to wait for the real
    // window to run out.
    expire["expires_in_ms"] = 0;
    standin.admin("POST", "/admin/leases", expire);
    EXPECT_TRUE(standin.call("GET", base + "access", std::nullopt, access).json()["lease"].is_null());
    // Succeeds because no lease is left; while one is held, the same call gives 409.
    EXPECT_EQ(standin.call("POST", base + "activate", nodeBody, access).status, 200);

    // A revoked device is refused; an account without access gets 403.
    standin.admin("POST", "/admin/revoke", obj(R"({"account": "lease@example.com"})"));
    // Revoking the account takes away its access, but the device token is still recognised, hence
    // 403. This has to come before the device is revoked: after that the token itself is refused
    // with 401 and the 403 could no longer be seen.
    EXPECT_EQ(standin.call("GET", base + "access", std::nullopt, access).status, 403);
    Json revokeDevice = Json::object();
    revokeDevice["device"] = toStd(deviceId);
    standin.admin("POST", "/admin/revoke", revokeDevice);
    EXPECT_EQ(standin.call("GET", base + "access", std::nullopt, access).status, 401);
    // Revoking the device also closes its subscription link, not just the lease calls.
    EXPECT_EQ(standin.call("GET", standin.url(toQ(state["devices"][0]["subscription_path"].get<std::string>()))).status,
              401);
}

// A plain TCP listener that wraps every connection in TLS to the gateway, as
// the account channel's outbound does, so an ordinary HTTP proxy client can
// use the gateway.
class TlsWrapper : public QObject {
public:
    // Port 0 lets the system pick a free port, which `port()` returns afterwards, so parallel runs
    // do not collide.
    TlsWrapper(quint16 gatewayPort, const QString& serverName, const QSslConfiguration& tls)
        : gatewayPort_(gatewayPort), serverName_(serverName), tls_(tls) {
        server_.listen(QHostAddress::LocalHost, 0);
        // One `newConnection` signal can stand for several waiting connections, so the loop takes
        // them until none is left.
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* inner = server_.nextPendingConnection()) wrap(inner);
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    // Pairs the plain socket with a TLS socket and copies bytes both ways. The TLS socket is a
    // child of the plain one, so deleting the plain one ends the pair, and the server owns the
    // plain one as its parent.
    void wrap(QTcpSocket* inner) {
        auto* outer = new QSslSocket(inner);
        outer->setSslConfiguration(tls_);
        outer->setPeerVerifyName(serverName_);
        // Holds what the client sends before the handshake is done. Two handlers use it, so it is
        // shared and lives as long as either of them.
        auto pending = std::make_shared<QByteArray>();
        // The first bytes usually arrive before the TLS side is ready, as a proxy client sends its
        // CONNECT right after connecting. They wait in the buffer until the handshake ends; later
        // bytes go straight through.
        connect(inner, &QTcpSocket::readyRead, outer, [inner, outer, pending] {
            if (outer->isEncrypted())
                outer->write(inner->readAll());
            else
                *pending += inner->readAll();
        });
        // Sends the waiting bytes first and empties the buffer in the same step, so the order is
        // kept and nothing is sent twice.
        connect(outer, &QSslSocket::encrypted, inner, [outer, pending] { outer->write(std::exchange(*pending, {})); });
        connect(outer, &QSslSocket::readyRead, inner, [inner, outer] { inner->write(outer->readAll()); });
        // The end of the TLS side, or an error such as a failed handshake in the next line, closes
        // the plain side too. The proxy client then sees a closed connection instead of waiting
        // for an answer.
        connect(outer, &QSslSocket::disconnected, inner, [inner] { inner->disconnectFromHost(); });
        connect(outer, &QSslSocket::errorOccurred, inner, [inner] { inner->disconnectFromHost(); });
        // The plain side decides the lifetime of the pair. `deleteLater` is used because this
        // handler runs inside a signal of the very socket it removes.
        connect(inner, &QTcpSocket::disconnected, inner, [inner, outer] {
            outer->disconnectFromHost();
            inner->deleteLater();
        });
        // Started after all handlers are in place, so no signal of the handshake can be missed.
        outer->connectToHostEncrypted(QStringLiteral("127.0.0.1"), gatewayPort_);
    }

    QTcpServer server_;
    quint16 gatewayPort_;
    QString serverName_;
    QSslConfiguration tls_;
};

TEST_F(ServiceStandin, GatewayTunnelsOnlyTheServiceHostOnPort443) {
    // Declared before the network manager, so it is destroyed after it and outlives the manager's
    // connections.
    TlsWrapper wrapper(standin.gatewayPort(), standin.gatewayName(), standin.tls());
    QNetworkAccessManager viaGateway;
    // For an https address an HTTP proxy gets a CONNECT with host and port, and the TLS to the
    // service then runs inside that tunnel. The data passes through two TLS layers: one to the
    // gateway, added by the wrapper, and one to the service.
    viaGateway.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), wrapper.port()));

    // The service host through the gateway reaches the service, whose
    // certificate is checked against the service host name.
    QNetworkRequest request(QUrl(standin.baseUrl() + "/api/info"));
    request.setSslConfiguration(standin.tls());
    const HttpResult info = runRequest(viaGateway, request, "GET");
    ASSERT_EQ(info.error, QNetworkReply::NoError) << info.errorText.toStdString();
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.json()["vpn_ready"], true);

    // Another host, or another port of the service host, is refused.
    QNetworkRequest other(QUrl("https://example.com/"));
    other.setSslConfiguration(standin.tls());
    // The client sees just an error here, which a failed name look-up could cause as well. The
    // gateway's log below proves that the request arrived and was refused with 403.
    EXPECT_NE(runRequest(viaGateway, other, "GET").error, QNetworkReply::NoError);
    QNetworkRequest otherPort(QUrl("https://" + standin.serviceHost() + ":8443/api/info"));
    otherPort.setSslConfiguration(standin.tls());
    EXPECT_NE(runRequest(viaGateway, otherPort, "GET").error, QNetworkReply::NoError);

    const Json log = standin.admin("GET", "/admin/requests");
    QStringList connects;
    // Requests that went through the tunnel reach the service and are logged for another listener,
    // so the list keeps the gateway's entries, each as "method target status".
    for (const Json& e : log["requests"])
        if (e["listener"] == "gateway")
            connects << toQ(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
                            std::to_string(e["status"].get<int>()));
    EXPECT_TRUE(connects.contains("CONNECT " + standin.serviceHost() + ":443 200")) << connects.join(", ").toStdString();
    EXPECT_TRUE(connects.contains("CONNECT example.com:443 403")) << connects.join(", ").toStdString();
    EXPECT_TRUE(connects.contains("CONNECT " + standin.serviceHost() + ":8443 403")) << connects.join(", ").toStdString();

    // The gateway presents its own server name, not the service's.
    QSslSocket direct;
    direct.setSslConfiguration(standin.tls());
    // Asks on purpose for the wrong name, so the handshake must fail on the name check.
    direct.setPeerVerifyName(standin.serviceHost());
    // The failed handshake alone could also mean a timeout or an unknown issuer. The flag records
    // that a host name mismatch was among the reasons.
    bool nameRefused = false;
    QObject::connect(&direct, &QSslSocket::sslErrors, [&](const QList<QSslError>& errors) {
        for (const auto& e : errors) nameRefused = nameRefused || e.error() == QSslError::HostNameMismatch;
    });
    direct.connectToHostEncrypted(QStringLiteral("127.0.0.1"), standin.gatewayPort());
    EXPECT_FALSE(direct.waitForEncrypted(5000));
    EXPECT_TRUE(nameRefused);

    // A steered CONNECT answer (a busy gateway).
    standin.admin("POST", "/admin/config", obj(R"({"gateway_connect_status": 429})"));
    viaGateway.clearConnectionCache();  // a kept-alive tunnel would not ask again
    EXPECT_NE(runRequest(viaGateway, request, "GET").error, QNetworkReply::NoError);
    // The newest entry is the last. That it belongs to the gateway shows the refused CONNECT was
    // the end of it, with no request reaching the service after it, and that the admin call
    // reading the log does not add itself at the end.
    const Json last = standin.admin("GET", "/admin/requests")["requests"].back();
    EXPECT_EQ(last["listener"], "gateway");
    EXPECT_EQ(last["status"], 429);
}

TEST_F(ServiceStandin, SteeredAnswersApplyAsOftenAsAsked) {
    const QString url = standin.url("/api/desktop/auth/email");
    const Json email = obj(R"({"email": "busy@example.com"})");
    // The rule matches on method and path and is used up after one answer: the first call gets the
    // 429 with this body, the second the normal 200.
    standin.admin("POST", "/admin/rules",
                  obj(R"({"method": "POST", "path": "/api/desktop/auth/email", "status": 429, "times": 1,
                          "body": {"code": "rate_limited", "detail": "Подождите."}})"));
    const HttpResult limited = standin.call("POST", url, email);
    EXPECT_EQ(limited.status, 429);
    // Text outside ASCII must come through a steered body unchanged.
    EXPECT_EQ(limited.json()["detail"], "Подождите.");
    EXPECT_EQ(standin.call("POST", url, email).status, 200) << "the rule applies once";

    // An oversized body is still a JSON object, of exactly the asked size.
    standin.admin("POST", "/admin/rules", obj(R"({"path": "/api/info", "oversize_bytes": 2097153, "times": 1})"));
    const HttpResult big = standin.call("GET", standin.url("/api/info"));
    EXPECT_EQ(big.status, 200);
    // 2097153 is 2 × 1048576 + 1, one byte over 2 MiB. The exact size matters, so that a size
    // limit can be tested right at its edge.
    EXPECT_EQ(big.body.size(), 2097153);
    EXPECT_TRUE(big.json().is_object());

    // A dropped connection, then the normal answer again.
    // (No "times" here: the HTTP client itself retries a request whose
    // connection was dropped.)
    const Json drop = standin.admin("POST", "/admin/rules", obj(R"({"path_regex": "^/api/info$", "close": true})"));
    // The failure is a network error and not an HTTP status, as the connection closes without an
    // answer.
    EXPECT_NE(standin.call("GET", standin.url("/api/info")).error, QNetworkReply::NoError);
    // This rule has no count and would go on dropping connections, so it is removed by the id that
    // its creation returned.
    standin.admin("DELETE", "/admin/rules/" + QString::number(drop["ids"][0].get<int>()));
    EXPECT_EQ(standin.call("GET", standin.url("/api/info")).status, 200);

    // Rules the stand-in cannot apply are refused.
    QNetworkRequest bad{QUrl(standin.adminUrl("/admin/rules"))};
    // Calls `runRequest` directly because the status is needed here, while `admin` hands back the
    // parsed JSON. 42 is no valid HTTP status.
    EXPECT_EQ(runRequest(standin.network(), bad, "POST", R"({"path": "/x", "status": 42})").status, 400);
    // The misspelt key is intentional: an unknown key is refused, so a typing error in a test's
    // rule shows up instead of leaving the rule without effect.
    EXPECT_EQ(runRequest(standin.network(), bad, "POST", R"({"path": "/x", "stauts": 500})").status, 400);
}

TEST_F(ServiceStandin, SignedReleaseEnvelopeAndResumableDownloads) {
    const QString name = "Quorvel-0.7.0-windows-x64.exe";
    const Json uploaded = standin.admin("PUT", "/admin/downloads/" + name + "?size=100000");
    Json release = Json::object();
    release["manifest"] = obj(R"({"schema": 1, "version": "0.7.0", "build": 40, "channel": "stable",
                               "artifacts": [{"os": "windows", "arch": "x64", "format": "EXE",
                                              "name": "Quorvel-0.7.0-windows-x64.exe"}]})");
    // Set at run time, one day ahead, because a fixed date would sooner or later lie in the past.
    release["manifest"]["expires_at"] = nowSeconds() + 86400;
    standin.admin("POST", "/admin/release", release);

    const HttpResult envelope = standin.call("GET", standin.url("/api/updates/stable.json"));
    ASSERT_EQ(envelope.status, 200);
    const Json e = envelope.json();
    EXPECT_EQ(e["key_id"], "desktop-2026");
    // Strict decoding: without the flag, invalid characters would be skipped and a damaged payload
    // might go unnoticed at this point.
    const QByteArray payload = QByteArray::fromBase64(QByteArray::fromStdString(e["payload"].get<std::string>()),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray signature = QByteArray::fromBase64(QByteArray::fromStdString(e["signature"].get<std::string>()));
    const QByteArray publicKey =
        QByteArray::fromBase64(QByteArray::fromStdString(standin.info()["release_public_key"].get<std::string>()));
    // The lengths are checked with ASSERT first, because the verification reads fixed numbers of
    // bytes through the raw pointers, 64 for the signature and 32 for the key, without knowing the
    // arrays' sizes.
    ASSERT_EQ(signature.size(), int(crypto_sign_BYTES));
    ASSERT_EQ(publicKey.size(), int(crypto_sign_PUBLICKEYBYTES));
    // The signature covers the decoded payload bytes as they are, not their Base64 text. The
    // manifest below is parsed from these same bytes; JSON that was written out again could differ
    // and fail. A result of 0 means valid.
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                          reinterpret_cast<const unsigned char*>(payload.constData()),
                                          size_t(payload.size()),
                                          reinterpret_cast<const unsigned char*>(publicKey.constData())),
              0);
    const Json manifest = *tryParseJson(payload);
    const Json& artifact = manifest["artifacts"][0];
    // The address is a path without a host, so a client has to resolve it against the service's
    // own address.
    EXPECT_EQ(artifact["url"], toStd("/downloads/" + name));
    EXPECT_EQ(artifact["size_bytes"], 100000);
    EXPECT_EQ(artifact["sha256"], uploaded["sha256"]);

    // A download in two ranges gives the published bytes.
    const QString url = standin.url("/downloads/" + name);
    // Both ends of a range are included: 0-39999 is 40000 bytes, and the open range from 40000
    // gives the other 60000. Together they are the 100000 bytes of the file.
    const HttpResult head = standin.call("GET", url, std::nullopt, {{"Range", "bytes=0-39999"}});
    const HttpResult tail = standin.call("GET", url, std::nullopt, {{"Range", "bytes=40000-"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("content-range"), "bytes 40000-99999/100000");
    EXPECT_EQ(sha256Hex(head.body + tail.body), toQ(uploaded["sha256"].get<std::string>()));
    // The last byte has the number 99999, so a range starting at 100000 holds nothing. A client
    // that asks to resume a complete file gets this answer.
    EXPECT_EQ(standin.call("GET", url, std::nullopt, {{"Range", "bytes=100000-"}}).status, 416);

    // Steered: a server that ignores the range, and one that breaks off.
    standin.admin("POST", "/admin/rules", obj(R"({"path_prefix": "/downloads/", "ignore_range": true, "times": 1})"));
    // The status is what tells the two cases apart: 200 means the whole file from the start, and
    // adding it to an existing part would spoil the download.
    const HttpResult whole = standin.call("GET", url, std::nullopt, {{"Range", "bytes=40000-"}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 100000);
    standin.admin("POST", "/admin/rules", obj(R"({"path_prefix": "/downloads/", "truncate_after": 1000, "times": 1})"));
    // The earlier rule for this path was used up by its single answer, so this one applies. The
    // body ends after 1000 of 100000 bytes, which must surface as an error and not as a short
    // success.
    const HttpResult cut = standin.call("GET", url);
    EXPECT_NE(cut.error, QNetworkReply::NoError);
}

TEST_F(ServiceStandin, CheckoutOrdersAndPhoneConfigurations) {
    const QString token = signIn("buyer@example.com");
    // `signIn` returns an empty text when it fails; stopping here avoids a row of misleading 401
    // failures.
    ASSERT_FALSE(token.isEmpty());
    const QString url = standin.url("/api/desktop/checkout");
    // The request key marks one purchase attempt: a client that repeats the call after a lost
    // answer gets the same order and does not create a second one.
    const Json intent = obj(R"({"plan_id": "monthly", "network": "tron", "request_key": "00112233445566778899aabbccddeeff"})");
    const HttpResult created = standin.call("POST", url, intent, bearer(token));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const Json order = created.json();
    EXPECT_EQ(order["state"], "awaiting_payment");
    EXPECT_TRUE(isLowerHex(toQ(order["id"].get<std::string>()), 32));
    EXPECT_TRUE(order["wallet"].is_string());
    EXPECT_GE(order["amount_units"].get<qint64>(), 5000000);
    // The same request key gives the same order; another key a new one.
    EXPECT_EQ(standin.call("POST", url, intent, bearer(token)).json()["id"], order["id"]);
    Json other = intent;
    other["request_key"] = "ffeeddccbbaa99887766554433221100";
    EXPECT_NE(standin.call("POST", url, other, bearer(token)).json()["id"], order["id"]);
    // Keeps the second key, which already has an order. The unavailable network is still refused,
    // so a known key does not get round the check of the other fields.
    other["network"] = "ethereum";  // not ready
    EXPECT_EQ(standin.call("POST", url, other, bearer(token)).status, 400);

    // Paid through the admin port: the account gets the plan's days.
    const QString orderId = toQ(order["id"].get<std::string>());
    // Stands in for a real payment on the network, which this test cannot make.
    standin.admin("POST", "/admin/orders/" + orderId, obj(R"({"state": "paid"})"));
    const Json status =
        standin.call("GET", standin.url("/api/desktop/checkouts/" + orderId), std::nullopt, bearer(token)).json();
    EXPECT_EQ(status["state"], "paid");
    const Json me = standin.call("GET", standin.url("/api/desktop/me"), std::nullopt, bearer(token)).json();
    EXPECT_EQ(me["active"], true);
    // 30 days are 2592000 seconds, counted from the payment. The clock is read later than that, so
    // 60 seconds of slack keep a slow run from failing.
    EXPECT_GE(me["paid_until"].get<qint64>(), nowSeconds() + 30 * 86400 - 60);
    // The first order and the one with the second key. The repeated call and the refused network
    // must not have added any.
    EXPECT_EQ(me["orders"].size(), 2u);

    // Phone configurations through the sharing token.
    const HttpResult sharing = standin.call("POST", standin.url("/api/desktop/sharing"), Json::object(), bearer(token));
    ASSERT_EQ(sharing.status, 200);
    const std::string sharingToken = sharing.json()["token"].get<std::string>();
    EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{32}\\.[0-9a-f]{64}\\z").match(toQ(sharingToken)).hasMatch());
    // The sharing calls take their token in the body and get no bearer header, so they work
    // without the account's session.
    Json tokenBody = Json::object();
    tokenBody["token"] = sharingToken;
    const Json info = standin.call("POST", standin.url("/api/sharing/info"), tokenBody).json();
    EXPECT_EQ(info["limit"], 3);
    std::map<std::string, std::string> entryByProtocol;
    // `emplace` leaves an existing entry alone, so the first node of each protocol is used.
    for (const Json& node : info["nodes"]) entryByProtocol.emplace(node["protocol"], node["id"]);
    // Checked before the loop because `operator[]` on the map would insert an empty node id for a
    // missing protocol and send it off.
    ASSERT_TRUE(entryByProtocol.count("vless") && entryByProtocol.count("hysteria2") && entryByProtocol.count("amneziawg"));
    // vless and hysteria2 are given as a link, amneziawg as the text of a configuration file, so
    // its start is a section heading with a line break.
    const std::map<std::string, std::string> prefixes{
        {"vless", "vless://"}, {"hysteria2", "hysteria2://"}, {"amneziawg", "[Interface]\n"}};
    for (const auto& [protocol, prefix] : prefixes) {
        Json request = tokenBody;
        request["node_id"] = entryByProtocol[protocol];
        request["slot"] = 2;
        const Json config = standin.call("POST", standin.url("/api/sharing/config"), request).json();
        EXPECT_EQ(config["protocol"], protocol);
        const std::string qr = config["qr"].get<std::string>();
        EXPECT_EQ(qr.rfind(prefix, 0), 0u) << qr;
        // The text must fit into one QR code, so its length is capped.
        EXPECT_LE(qr.size(), 2400u);
    }
    // The node id is valid and the reported limit is 3, so the slot number 4 alone causes the
    // refusal; slot 2 was accepted above.
    Json badSlot = tokenBody;
    badSlot["node_id"] = entryByProtocol["vless"];
    badSlot["slot"] = 4;
    EXPECT_EQ(standin.call("POST", standin.url("/api/sharing/config"), badSlot).status, 400);
    Json wrongToken = Json::object();
    wrongToken["token"] = "00000000000000000000000000000000.0000000000000000000000000000000000000000000000000000000000000000";
    EXPECT_EQ(standin.call("POST", standin.url("/api/sharing/info"), wrongToken).status, 401);
}

// Without a certificate folder the stand-in makes its own and removes it
// when it is stopped.
// The country detection's public endpoints, answered for the demo: the trace
// names the country in its "loc=" line, the country endpoint gives the code.
TEST_F(ServiceStandin, AnswersTheCountryEndpoints) {
    const HttpResult trace = standin.call("GET", standin.url("/cdn-cgi/trace"));
    EXPECT_EQ(trace.status, 200);
    // Compares whole lines: a search in the full text would also accept a longer value that merely
    // begins with DE.
    EXPECT_TRUE(trace.body.split('\n').contains("loc=DE")) << trace.body.toStdString();
    const HttpResult country = standin.call("GET", standin.url("/country"));
    EXPECT_EQ(country.status, 200);
    EXPECT_EQ(country.body.trimmed(), "DE");
}

TEST(ServiceStandinProcess, StartsWithOwnCertificatesAndStopsCleanly) {
    StandinProcess standin;
    ASSERT_TRUE(standin.start({}, false));
    // Noted while the process runs, because the check after the stop needs the path of a folder
    // that should no longer exist.
    const QString caFolder = QFileInfo(standin.caFile()).absolutePath();
    EXPECT_TRUE(QFileInfo::exists(standin.caFile()));
    EXPECT_EQ(standin.call("GET", standin.url("/api/info")).status, 200);
    // Has to come before the last check: the folder is removed as part of the stop, and an unclean
    // end could leave it behind.
    EXPECT_EQ(standin.stop(), 0);
    EXPECT_FALSE(QDir(caFolder).exists());
}

}  // namespace
}  // namespace quorvel::test
