#pragma once

#include <QString>
#include <exception>
#include <string>

namespace quorvel {

// Base of the failures that carry a user-visible text. The text is the
// source text (Russian where a user sees it, English in the link parser);
// it is translated only for display.
class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    std::string what_;
};

// Malformed input (a share link, a subscription body, a stored document).
class FormatError : public Error {
public:
    using Error::Error;
};

// A contract breach by the caller; names the argument.
class InvalidArgumentError : public Error {
public:
    InvalidArgumentError(QString name, QString message = {});
    const QString& name() const noexcept { return name_; }

private:
    QString name_;
};

// An operation refused in the current state.
class StateError : public Error {
public:
    using Error::Error;
};

// A time limit ran out.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// The HTTP client could not reach the server or lost the connection.
class NetworkError : public Error {
public:
    using Error::Error;
};

// A server answered with an error status; the message is the user's text.
class HttpStatusError : public Error {
public:
    HttpStatusError(int status, QString message) : Error(std::move(message)), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The proxy core cannot serve: it is missing, does not run, is of another
// version than the documents are written for, or refused a document. The
// word names the case in the diagnostics log; the message is the user's.
class CoreError : public Error {
public:
    CoreError(QString message, const char* word) : Error(std::move(message)), word_(word) {}
    const char* word() const noexcept { return word_; }

private:
    const char* word_;
};

}  // namespace quorvel
