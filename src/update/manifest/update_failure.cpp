/*
 * Hands the failure word by move to the base class, which stores it as the message.
 */
#include "update/manifest/update_failure.h"

namespace quorvel {

UpdateFailure::UpdateFailure(QString code) : Error(std::move(code)) {}

}  // namespace quorvel
