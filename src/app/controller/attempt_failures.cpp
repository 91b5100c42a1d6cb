/*
 * Classifies the failures of single connection candidates by inspecting the exception behind each
 * pointer. The VPN code is read from the message text, while a core refusal is recognised by the
 * word of a CoreError. rank combines both into one number, by which mostTellingFailure picks the
 * failure to report. The functions keep no state, and the pointers passed in must not be null,
 * since they are rethrown.
 */
#include "app/controller/attempt_failures.h"

#include "app/models/server_profile.h"
#include "common/errors.h"

namespace quorvel {

namespace {

// Higher says more about the cause.
int rank(std::exception_ptr failure) {
    // Tested before the code, so a refusal stays below even the default rank of 10.
    if (coreRefusedDocument(failure)) return 0;
    switch (vpnCode(failure)) {
    case 3: return 50;
    case 2: return 40;
    case 10: return 30;
    case 9: return 20;
    default: return 10;
    }
}

}  // namespace

bool coreRefusedDocument(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CoreError& e) {
        return qstrcmp(e.word(), "core_rejected") == 0;
    } catch (...) {
        return false;
    }
}

bool tryNextCandidate(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VpnFailure& e) {
        return e.allowsFallback();
    } catch (...) {
        return coreRefusedDocument(failure);
    }
}

int vpnCode(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        // For "VPN-03: text" the two characters from index 4 give 3. "VPN-11:" is out of range and
        // gives 0, like a message without the prefix.
        const QString& text = e.message();
        // "VPN-NN:" with two digits.
        if (text.size() < 7 || !text.startsWith(QLatin1String("VPN-")) || text.at(6) != QLatin1Char(':')) return 0;
        bool ok = false;
        const int code = text.mid(4, 2).toInt(&ok);
        return ok && code >= 1 && code <= 10 ? code : 0;
    } catch (...) {
        return 0;
    }
}

std::exception_ptr mostTellingFailure(const QList<std::exception_ptr>& failures) {
    std::exception_ptr best;
    // Below the lowest rank, so a list with nothing but core refusals still yields one.
    int bestRank = -1;
    for (const std::exception_ptr& failure : failures) {
        const int r = rank(failure);
        if (r >= bestRank) {
            best = failure;
            bestRank = r;
        }
    }
    return best;
}

QString coreRefusedMessage() {
    return QStringLiteral("VPN-модуль не принял настройки этого протокола. Выберите другой протокол или сервер.");
}

QString protocolNotCarriedMessage() {
    return QStringLiteral("Установленный VPN-модуль не поддерживает этот протокол. Выберите другой протокол или «Авто».");
}

QString noCarriedProtocolMessage() {
    return QStringLiteral("Установленный VPN-модуль не поддерживает протоколы этого сервера. Выберите другой сервер.");
}

}  // namespace quorvel
