/*
 * Joins an error's chain of messages, and renders OS errors through the platform layer as the
 * system's text plus the numeric code.
 */
#include "core/error.hpp"

#include "core/platform/platform.hpp"

namespace velm {

std::string Error::chain_text() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

OsError::Kind OsError::kind() const noexcept { return platform::error_kind(code); }

std::string OsError::message() const { return platform::error_text(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace velm
