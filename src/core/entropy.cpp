#include "core/entropy.hpp"

#include <cstdint>
#include <cstring>
#include <random>

#if defined(__linux__)
#include <cerrno>
#include <sys/random.h>
#endif

namespace velm {

void fill_random(void* out, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(out);
#if defined(__linux__)
  // getrandom (glibc 2.25) rather than arc4random (2.36): the wheels run on
  // older systems. Non-blocking, so that a start early in boot does not wait
  // for the pool; the fallback below reads /dev/urandom then.
  while (size > 0) {
    const ssize_t got = getrandom(p, size, GRND_NONBLOCK);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
#endif
  if (size == 0) return;
  try {
    std::random_device device;
    while (size > 0) {
      const auto word = static_cast<std::uint32_t>(device());
      const std::size_t n = size < sizeof word ? size : sizeof word;
      std::memcpy(p, &word, n);
      p += n;
      size -= n;
    }
  } catch (...) {
    // No source at all: the bytes left keep what they held. Keys built from
    // them still hash correctly, only predictably.
  }
}

}  // namespace velm
