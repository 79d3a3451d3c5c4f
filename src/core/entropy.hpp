// Unpredictable bytes from the operating system, for secrets chosen once per process.
#pragma once

#include <cstddef>

namespace velm {

// Fills `size` bytes at `out` from the system's randomness source. Called
// rarely and early (at load time): it may block briefly, never fails.
void fill_random(void* out, std::size_t size) noexcept;

}  // namespace velm
