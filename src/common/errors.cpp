/*
 * Fills in the errors' texts, keeping a UTF-8 copy beside the QString so that the pointer from
 * what() lasts as long as the error.
 */
#include "common/errors.h"

namespace quorvel {

Error::Error(QString message) : message_(std::move(message)), what_(message_.toStdString()) {}

// The base is built first, so name is still intact for the default message before it is moved.
InvalidArgumentError::InvalidArgumentError(QString name, QString message)
    : Error(message.isEmpty() ? QStringLiteral("Invalid argument: %1").arg(name) : message),
      name_(std::move(name)) {}

}  // namespace quorvel
