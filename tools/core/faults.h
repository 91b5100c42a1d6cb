#pragma once

#include <QString>
#include <optional>

namespace quorvel::standin {

// Behaviour switches of the stand-in, read from environment variables named
// QUORVEL_CORE_<NAME> (README.md lists every one). When QUORVEL_CORE_FAULTS_FILE
// names a file, its NAME=VALUE lines (full variable names) override the
// environment and are read again on every look-up, so a test can change the
// behaviour of a running core.
class Faults {
public:
    // The value of the variable, or none when it is neither in the file nor set.
    static std::optional<QString> value(const char* name);
    static QString text(const char* name, const QString& fallback = {});
    static qint64 integer(const char* name, qint64 fallback);
    static double number(const char* name, double fallback);
};

}  // namespace quorvel::standin
