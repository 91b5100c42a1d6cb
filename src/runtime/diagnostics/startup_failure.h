#pragma once

#include <QString>

namespace quorvel {

// The user message VPN-01 … VPN-10 (Russian source text) for a code from 1
// to 10; empty for any other code.
QString vpnStartupMessage(int code);

// Texts for a connection lost after it was established.
QString connectionCheckFailedMessage();  // "VPN-10: Проверка соединения …"
QString coreStoppedMessage();            // "VPN-процесс остановился. …"

// Chooses the message for a core that did not come up, from what the engine
// knows: whether the control API ever answered, whether the core process
// stopped, the helper's status word, the collected log text, and the
// protocol of the profile. Log fragments are compared case-insensitively and
// decide before the process state.
QString startupFailureMessage(bool apiAnswered, bool coreStopped, const QString& status, const QString& log,
                              const QString& protocol);

}  // namespace quorvel
