// The words the diagnostics log gets for a failed attempt, and which
// failures keep their own text for the user.
#include "app/controller/failure_kinds.h"

#include "app/models/server_profile.h"
#include "common/errors.h"
#include "runtime/diagnostics/connection_diagnostics.h"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(FailureKinds, WordsOfEveryFailureAreOnTheLogsList) {
    const struct {
        std::exception_ptr failure;
        const char* word;
    } cases[] = {
        {std::make_exception_ptr(TimeoutError(QStringLiteral("t"))), "timeout"},
        {std::make_exception_ptr(NetworkError(QStringLiteral("n"))), "network"},
        {std::make_exception_ptr(FormatError(QStringLiteral("f"))), "format"},
        {std::make_exception_ptr(StateError(QStringLiteral("s"))), "state"},
        {std::make_exception_ptr(CoreError(QStringLiteral("m"), "core_missing")), "core_missing"},
        {std::make_exception_ptr(CoreError(QStringLiteral("m"), "core_unusable")), "core_unusable"},
        {std::make_exception_ptr(CoreError(QStringLiteral("m"), "core_version")), "core_version"},
        {std::make_exception_ptr(CoreError(QStringLiteral("m"), "core_rejected")), "core_rejected"},
        {std::make_exception_ptr(VpnFailure(QStringLiteral("VPN-06: VPN-модуль завершился при запуске."))), "core_exited"},
        {std::make_exception_ptr(VpnFailure(QStringLiteral("VPN-10: Проверка соединения с сервером не прошла."))), "state"},
        {std::make_exception_ptr(std::runtime_error("x")), "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureKind(c.failure), QString::fromLatin1(c.word));
        // The log keeps the word: it is on its list.
        Json event = Json::object();
        event["event"] = "failed";
        event["failure"] = c.word;
        EXPECT_EQ(safeConnectionDiagnostic(event).value("failure", ""), c.word) << c.word;
    }
    // A core failure keeps its text for the user.
    EXPECT_EQ(failureMessage(std::make_exception_ptr(CoreError(QStringLiteral("Версия VPN-модуля не подходит."), "core_version"))),
              QStringLiteral("Версия VPN-модуля не подходит."));
}
