#include "core/cores.hpp"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velm {

bool have_second_core() noexcept {
  static const bool second = [] {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 2;
#endif
    return std::thread::hardware_concurrency() >= 2;
  }();
  return second;
}

}  // namespace velm
