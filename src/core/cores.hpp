// Whether work is worth splitting across threads on this machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velm {

// True when this process may run on two processors or more (its affinity
// mask, read once). Large texts are read and written by two threads only
// then: on one processor a second thread adds its start and its switches.
bool have_second_core() noexcept;

// The members [0, n) of a container, taken one at a time by two threads from
// opposite ends until they meet: each member goes to exactly one of them, and
// the front thread's members all come before the back thread's. Both ends
// live in one word, so n must be below 2^32.
class TwoEndedRange {
 public:
  explicit TwoEndedRange(std::size_t n) noexcept : range_(n) {}
  TwoEndedRange(const TwoEndedRange&) = delete;
  TwoEndedRange& operator=(const TwoEndedRange&) = delete;

  // The next member from the front or from the back; false when none is left.
  bool take_front(std::size_t& index) noexcept { return take(true, index); }
  bool take_back(std::size_t& index) noexcept { return take(false, index); }

 private:
  bool take(bool front, std::size_t& index) noexcept {
    std::uint64_t r = range_.load(std::memory_order_relaxed);
    for (;;) {
      std::uint64_t lo = r >> 32, hi = r & 0xFFFFFFFFu;
      if (lo >= hi) return false;
      std::uint64_t next = front ? ((lo + 1) << 32 | hi) : (lo << 32 | (hi - 1));
      if (range_.compare_exchange_weak(r, next, std::memory_order_relaxed)) {
        index = front ? lo : hi - 1;
        return true;
      }
    }
  }

  std::atomic<std::uint64_t> range_;  // front index << 32 | back end
};

}  // namespace velm
