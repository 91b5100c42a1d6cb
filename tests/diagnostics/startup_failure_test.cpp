/*
 * Pins how a failed VPN start becomes one of ten numbered user messages. A table feeds
 * startupFailureMessage with two flags, a status, a log text and a protocol, and compares the
 * answer with vpnStartupMessage for the expected code, so it fixes the order of the rules and not
 * the wording. The second test fixes the wording of a few messages, the common prefix and the
 * empty answer outside the range. VpnFailure then takes the finished text and must tell from it
 * whether a fallback is allowed.
 */
#include "runtime/diagnostics/startup_failure.h"

#include "app/models/server_profile.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(StartupFailureMessage, FirstMatchingRuleDecides) {
    struct Case {
        // With no log clue and a process that has not stopped, true leads to 9 or 10 by protocol,
        // and an empty protocol gives 10. False leads to 8 for the status "started" and to 7 for
        // an empty one.
        bool api;
        // When no log rule matches, a stopped process gives 6 even if api is true.
        bool stopped;
        const char* status;
        const char* log;
        const char* protocol;
        int code;
    };
    // Some rows carry two clues to fix the order: "x509: certificate has expired; auth failed"
    // must give 2, not 3. The log texts vary in letter case, so matching must not depend on it.
    const Case cases[] = {
        {false, true, "authorization-denied", "", "vless", 1},
        {false, false, "", "Elevation: The operation was canceled by the user.", "vless", 1},
        {false, false, "", "osascript: execution error (-128)", "vless", 1},
        // The denial beats every later log rule.
        {false, true, "", "user cancelled; permission denied", "vless", 1},
        {true, false, "running", "ERROR outbound/vless[proxy]: Authentication Failed", "vless", 2},
        {true, false, "running", "x509: certificate has expired; auth failed", "trojan", 2},
        {true, false, "running", "remote error: tls: TLS handshake failure", "trojan", 3},
        {true, false, "running", "X509: certificate signed by unknown authority", "hysteria2", 3},
        // Log rules come before the process state.
        {false, true, "start-failed", "FATAL start service: load wintun.dll failed", "vless", 4},
        {false, true, "", "open /dev/net/tun: PERMISSION DENIED", "vless", 4},
        {false, false, "running", "configure tun interface: Access is denied.", "vless", 4},
        {false, true, "", "listen tcp 127.0.0.1:9090: bind: address already in use", "vless", 5},
        {false, false, "started", "Only one usage of each socket address is normally permitted", "vless", 5},
        {false, true, "", "", "vless", 6},
        {false, false, "start-failed", "", "vless", 6},
        {true, true, "running", "", "hysteria2", 6},
        {false, false, "started", "", "vless", 8},
        {false, false, "", "", "vless", 7},
        {true, false, "running", "", "vless", 10},
        {true, false, "running", "", "trojan", 10},
        {true, false, "running", "", "shadowsocks", 10},
        {true, false, "running", "", "tuic", 9},
        {true, false, "running", "", "hysteria2", 9},
        {true, false, "running", "", "amneziawg", 9},
        {true, false, "running", "", "submarine", 9},
        {true, false, "running", "", "submarine-h2", 9},
        {true, false, "running", "", "", 10},
    };
    for (const Case& c : cases) {
        const QString message = startupFailureMessage(c.api, c.stopped, QString::fromUtf8(c.status),
                                                      QString::fromUtf8(c.log), QString::fromUtf8(c.protocol));
        EXPECT_EQ(message, vpnStartupMessage(c.code)) << c.status << " / " << c.log << " / " << c.protocol;
        // VpnFailure gets only the text, so the message alone decides: codes 9 and 10 allow a
        // fallback, 1 to 8 do not.
        EXPECT_EQ(VpnFailure(message).allowsFallback(), c.code >= 9) << c.code;
    }
}

TEST(StartupFailureMessage, TextsAreTheFixedOnes) {
    EXPECT_EQ(vpnStartupMessage(1),
              QStringLiteral("VPN-01: Разрешение на создание VPN отклонено. Нажмите подключение ещё раз и подтвердите "
                             "запрос системы."));
    EXPECT_EQ(vpnStartupMessage(7),
              QStringLiteral("VPN-07: Система не подтвердила запуск VPN. Завершите запрос разрешения и повторите "
                             "подключение."));
    EXPECT_EQ(vpnStartupMessage(10), QStringLiteral("VPN-10: Туннель создан, но проверка интернета через сервер не "
                                                    "прошла. Попробуйте другой сервер или сеть."));
    for (int code = 1; code <= 10; ++code) {
        // Width 2 with the fill character '0' pads the number: 7 becomes "VPN-07: " and 10 stays
        // "VPN-10: ".
        EXPECT_TRUE(vpnStartupMessage(code).startsWith(QStringLiteral("VPN-%1: ").arg(code, 2, 10, QLatin1Char('0'))));
    }
    // 0 and 11 lie just outside the range and give an empty text.
    EXPECT_TRUE(vpnStartupMessage(0).isEmpty());
    EXPECT_TRUE(vpnStartupMessage(11).isEmpty());
    EXPECT_TRUE(VpnFailure(connectionCheckFailedMessage()).allowsFallback());
    EXPECT_EQ(coreStoppedMessage(), QStringLiteral("VPN-процесс остановился. Подключитесь снова."));
}
