// What an errno value means to velm: the POSIX layer and the portable one both
// report errors as errno values.
#include "core/platform/platform.hpp"

#if defined(VELM_PLATFORM_POSIX) || defined(VELM_PLATFORM_PORTABLE)

#include <cerrno>

namespace velm::platform {

OsError::Kind error_kind(int code) noexcept {
  switch (code) {
    case ENOENT: return OsError::Kind::NotFound;
    case EACCES:
    case EPERM: return OsError::Kind::PermissionDenied;
    default: return OsError::Kind::Other;
  }
}

bool is_broken_pipe(const OsError& error) noexcept { return error.code == EPIPE; }

}  // namespace velm::platform

#endif
