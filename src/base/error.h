#pragma once
// Error values: an operation returns Result<T>; the first failure travels up unchanged.
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace brivane {

// What went wrong, for the callers that act on it; the message is for people.
enum class ErrorKind {
  Failure,              // anything else: the message says what
  Closed,               // a server was shut down on purpose
  Cancelled,            // the run's context was cancelled
  EndOfInput,           // the peer's stream ended: an empty JSON body, or the connection closed
                        // after the request was sent and before any answer
  TimeOut,              // a time limit passed
  ConnectionRefused,    // nothing listens where the peer should be
  ConnectionReset,      // the peer reset the connection
  Fault,                // vCenter answered with a SOAP fault
  UntrustedCertificate, // the peer's certificate failed verification
  RedirectRefused,      // the peer answered with a redirect, which is not followed
  AlreadyRegistered,    // an extension of the product is registered, so an install stops
  Settings,             // a setting is missing or unusable: found before any connection is made
  LoginRefused,         // vCenter refused the user name or the password
  NameNotResolved,      // a host name does not resolve: a typing mistake, or DNS not reachable
};

struct [[nodiscard]] Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failure;
  // Why it happened, for the administrator: the cause below the message (vCenter's fault, the TLS
  // failure, the answer's status...). Empty when the message says it all. Never holds a secret.
  std::string reason = {};
  // The HTTP status of the answer this error stands for; 0 when there was no answer.
  int http_status = 0;

  // The message, then ": " and the reason when there is one.
  std::string Explained() const { return reason.empty() ? message : message + ": " + reason; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// An error that keeps its own message, which callers and scripts compare, and carries the
// cause's whole text ("message: reason") as its reason.
inline Error Because(std::string message, const Error& cause, ErrorKind kind = ErrorKind::Failure) {
  return Error{std::move(message), kind, cause.Explained()};
}

// The error with a further sentence of reason after what it already says.
inline Error WithMoreReason(Error error, const std::string& more) {
  error.reason = error.reason.empty() ? more : error.reason + "; " + more;
  return error;
}

// A failed system call on a file: "<op> <path>: <the system's text for code>".
inline Error SystemError(const std::string& op, const std::string& path, int code) {
  return Error{op + " " + path + ": " + std::strerror(code)};
}

}  // namespace brivane

// TRY(expr): return the error of a failed Result unchanged.
#define BRIVANE_CONCAT_INNER(a, b) a##b
#define BRIVANE_CONCAT(a, b) BRIVANE_CONCAT_INNER(a, b)
#define TRY(expr)                                                        \
  do {                                                                   \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
  } while (0)
// TRY_ASSIGN(lhs, expr): bind the value of a Result or return its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(BRIVANE_CONCAT(try_tmp_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                         \
  auto tmp = (expr);                                            \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)
