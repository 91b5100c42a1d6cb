#pragma once

#include "common/errors.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

namespace quorvel {

// An error reply on a method channel: a code, a message and optional details.
class PlatformError : public Error {
public:
    PlatformError(QString code, QString message, QVariant details = {})
        : Error(message.isEmpty() ? code : message), code_(std::move(code)), details_(std::move(details)) {}
    const QString& code() const noexcept { return code_; }
    const QVariant& details() const noexcept { return details_; }

private:
    QString code_;
    QVariant details_;
};

// The other side does not implement the method.
class NotImplementedError : public Error {
public:
    explicit NotImplementedError(const QString& method) : Error(QStringLiteral("Not implemented: %1").arg(method)) {}
};

// One end of a named method channel between the application and its host.
// Values are copied: null, bool, 32/64-bit integers, doubles, strings, lists
// and string-keyed maps.
class MethodChannel {
public:
    virtual ~MethodChannel() = default;
    // Success gives the reply value; an error reply throws PlatformError and
    // an unknown method throws NotImplementedError.
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) = 0;
};

}  // namespace quorvel
