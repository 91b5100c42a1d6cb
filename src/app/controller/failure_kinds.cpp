/*
 * Sorts a captured exception by rethrowing it and letting the catch clauses pick the type, once
 * for a diagnostic word and once for a user message. Clauses are tried from top to bottom, so a
 * derived type has to stand before its base, and `Error` comes after the specific types.
 */
#include "app/controller/failure_kinds.h"

#include "app/models/server_profile.h"
#include "common/errors.h"
#include "common/json.h"

namespace quorvel {

// `failure` must hold an exception, since rethrowing a null pointer is undefined.
QString failureKind(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutError&) {
        return QStringLiteral("timeout");
    } catch (const NetworkError&) {
        return QStringLiteral("network");
    } catch (const HttpStatusError&) {
        return QStringLiteral("http");
    } catch (const FormatError&) {
        return QStringLiteral("format");
    } catch (const InvalidArgumentError&) {
        return QStringLiteral("other");
    } catch (const CoreError& e) {
        // The engine error brings its own word, so the set of kinds is not limited to the literals
        // here.
        return QLatin1String(e.word());
    } catch (const VpnFailure& e) {
        // The core ended while it started (a crash, a missing library).
        if (e.message().startsWith(QLatin1String("VPN-06:"))) return QStringLiteral("core_exited");
        return QStringLiteral("state");
    } catch (const Error&) {
        return QStringLiteral("state");
    } catch (const nlohmann::json::type_error&) {
        return QStringLiteral("type");
    } catch (...) {
        return QStringLiteral("other");
    }
}

std::optional<QString> failureMessage(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutError&) {
        return std::nullopt;
    } catch (const NetworkError&) {
        return std::nullopt;
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const InvalidArgumentError&) {
        return std::nullopt;
    } catch (const Error& e) {
        // Reached only by errors not caught above, so a new `Error` type shows its message to the
        // user unless it gets a clause of its own.
        return e.message();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quorvel
