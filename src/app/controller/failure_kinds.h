#pragma once

#include <QString>
#include <exception>
#include <optional>

namespace quorvel {

// The failure kinds written to the connection diagnostics: "timeout",
// "network", "http", "state", "format", "type" or "other".
QString failureKind(std::exception_ptr failure);

// The user message a failure carries, when it carries one (state errors,
// engine failures, lease service answers); none for time-outs, network and
// format errors.
std::optional<QString> failureMessage(std::exception_ptr failure);

}  // namespace quorvel
