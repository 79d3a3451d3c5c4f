// Error values: a message, an optional cause, and a typed payload that stays findable under any context.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

namespace velm {

// An error as the front ends see it. Context wraps an error without replacing it:
// the wrapper's message is the context text and the wrapped error, with its own
// payload, stays reachable as the cause.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message is `payload.message()` and which carries `payload`.
  template <class T>
  static Error of(T payload) {
    Error e(payload.message());
    e.payload_ = std::move(payload);
    return e;
  }
  // `message` over `cause`.
  static Error context(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The payload of this level, if it is a T.
  template <class T>
  const T* payload() const noexcept {
    return std::any_cast<T>(&payload_);
  }
  // The first T along the chain, outermost first.
  template <class T>
  const T* find() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = e->payload<T>()) return p;
    }
    return nullptr;
  }

  // The message and every cause's message, joined by ": ".
  std::string chain_text() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
};

// An operating-system error: the system's description, then " (os error N)".
struct OsError {
  enum class Kind { NotFound, PermissionDenied, InvalidData, Other };
  int code = 0;  // errno, or a Windows error code on Windows

  Kind kind() const noexcept;
  std::string message() const;
};

// Bytes that are not UTF-8 where text was expected.
struct InvalidUtf8 {
  static OsError::Kind kind() noexcept { return OsError::Kind::InvalidData; }
  std::string message() const { return "stream did not contain valid UTF-8"; }
};

// A state that earlier checks rule out; the front ends report it as an internal fault.
struct InternalFault {
  std::string what;
  std::string message() const { return "internal error: " + what; }
};

}  // namespace velm
