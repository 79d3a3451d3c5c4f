#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace velm {

std::string Error::chain_text() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

OsError::Kind OsError::kind() const noexcept {
  switch (code) {
    case ENOENT: return Kind::NotFound;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    default: return Kind::Other;
  }
}

std::string OsError::message() const {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace velm
