#pragma once

#include "common/errors.h"

#include <QString>

namespace quorvel {

// The failure of the update subsystem. It carries one short snake_case word
// ("invalid_signature", "hash_mismatch", "install_rolled_back", ...) that
// travels between the application and the updater; only the update panel
// turns it into a text. Some updater failures carry the text of a file system
// or process error instead of a word.
class UpdateFailure : public Error {
public:
    explicit UpdateFailure(QString code);
    const QString& code() const noexcept { return message(); }
};

}  // namespace quorvel
