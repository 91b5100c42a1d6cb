/*
 * Maps what is known about a failed VPN start to one of ten numbered user messages.
 * startupFailureMessage checks the causes in a fixed order and returns at the first match: the log
 * text first, then the state of the process, then the control API, and last the protocol. The
 * message texts sit in one list, and their position in it is their code.
 */
#include "runtime/diagnostics/startup_failure.h"

#include "app/models/protocols.h"
#include "app/models/server_profile.h"

#include <QStringList>
#include <initializer_list>

namespace quorvel {

namespace {

// Compares case-sensitively, so the caller passes lower-case text and the fragments must be
// written in lower case as well.
bool containsAny(const QString& text, std::initializer_list<const char*> fragments) {
    for (const char* fragment : fragments) {
        if (text.contains(QLatin1String(fragment))) return true;
    }
    return false;
}

}  // namespace

QString vpnStartupMessage(int code) {
    // Entry n holds the message for code n + 1. Inserting or reordering entries changes the
    // meaning of the codes used in startupFailureMessage.
    static const QStringList messages = {
        QStringLiteral("VPN-01: Разрешение на создание VPN отклонено. Нажмите подключение ещё раз и подтвердите "
                       "запрос системы."),
        QStringLiteral("VPN-02: Сервер отклонил доступ. Обновите подписку и отключите VPN на другом устройстве."),
        QStringLiteral("VPN-03: Не удалось проверить сертификат сервера. Проверьте дату и время компьютера и "
                       "обновите подписку."),
        QStringLiteral("VPN-04: Не удалось создать сетевой туннель. Проверьте разрешение администратора и "
                       "ограничения защитного ПО."),
        QStringLiteral("VPN-05: Сетевой адрес VPN уже занят. Отключите другие VPN и повторите подключение."),
        QStringLiteral("VPN-06: VPN-модуль завершился при запуске. Перезапустите приложение и проверьте "
                       "ограничения защитного ПО."),
        QStringLiteral("VPN-07: Система не подтвердила запуск VPN. Завершите запрос разрешения и повторите "
                       "подключение."),
        QStringLiteral("VPN-08: VPN-модуль не отвечает приложению. Перезапустите приложение и отключите другие VPN."),
        QStringLiteral("VPN-09: Туннель создан, но сервер не ответил через UDP. Попробуйте другую сеть или сервер "
                       "с TCP."),
        QStringLiteral("VPN-10: Туннель создан, но проверка интернета через сервер не прошла. Попробуйте другой "
                       "сервер или сеть."),
    };
    // Codes count from 1: code 1 reads index 0 and code 10 index 9, while 0 and 11 give an empty
    // text.
    if (code < 1 || code > messages.size()) return {};
    return messages.at(code - 1);
}

QString connectionCheckFailedMessage() { return QStringLiteral("VPN-10: Проверка соединения с сервером не прошла."); }

QString coreStoppedMessage() { return QStringLiteral("VPN-процесс остановился. Подключитесь снова."); }

QString startupFailureMessage(bool apiAnswered, bool coreStopped, const QString& status, const QString& log,
                              const QString& protocol) {
    const QString text = log.toLower();
    // The helper's status word is enough by itself here, even when the log is empty.
    if (status == QLatin1String("authorization-denied") ||
        containsAny(text, {"user canceled", "user cancelled", "operation was canceled by the user", "(-128)"})) {
        return vpnStartupMessage(1);
    }
    // The order of the groups settles logs that match several: one with both "unauthorized" and
    // "x509:" gives code 2, not 3.
    if (containsAny(text, {"authentication failed", "authentication error", "auth failed", "unauthorized",
                           "invalid password"})) {
        return vpnStartupMessage(2);
    }
    if (containsAny(text, {"x509:", "certificate verify failed", "certificate is not valid", "certificate has expired",
                           "certificate signed by unknown authority", "certificate fingerprint mismatch",
                           "tls handshake failure"})) {
        return vpnStartupMessage(3);
    }
    // "access is denied" and "permission denied" are general phrases, so they match wherever they
    // occur in the log. That is why the more specific groups for access and certificates come
    // earlier.
    if (containsAny(text, {"load wintun", "wintun.dll", "create adapter failed", "create tun", "configure tun",
                           "initialize tun", "start inbound/tun", "install driver", "access is denied",
                           "permission denied", "operation not permitted"})) {
        return vpnStartupMessage(4);
    }
    if (containsAny(text, {"address already in use", "only one usage of each socket address",
                           "address already assigned"})) {
        return vpnStartupMessage(5);
    }
    // Reached only when no log fragment matched. A core that stopped after logging "x509:" is
    // therefore reported as code 3, which tells the user more than code 6.
    if (coreStopped || status == QLatin1String("start-failed")) return vpnStartupMessage(6);
    // An empty status means the helper reported nothing, which gives 7. Any other status word that
    // got this far gives 8.
    if (!apiAnswered) return vpnStartupMessage(status.isEmpty() ? 7 : 8);
    // Here the API answered and the core was not reported as stopped. An unknown protocol has no
    // info and falls to 10, like those without the udp flag.
    const ProtocolInfo* info = findProtocol(normalizeProtocol(protocol));
    return vpnStartupMessage(info && info->udp ? 9 : 10);
}

}  // namespace quorvel
