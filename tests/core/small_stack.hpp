// Runs a piece of a test on a thread whose stack is as small as the smallest a
// caller may give velm: what must not crash there is then checked directly.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/platform/platform.hpp"

namespace velm::testing {

// The stacks velm must run on: a 64 KiB thread (Python's threading.stack_size
// minimum that callers really use) and a 256 KiB main thread (ulimit -s 256).
inline constexpr std::size_t kSmallThreadStack = 64 * 1024;
inline constexpr std::size_t kSmallMainStack = 256 * 1024;

// Sanitizers make every frame several times larger (redzones, spilled
// checks); a sanitized build's stacks are scaled so that the bound tested
// stays the one an ordinary build must meet, in proportion.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kStackScale = 4;
#else
inline constexpr std::size_t kStackScale = 1;
#endif
#else
inline constexpr std::size_t kStackScale = 1;
#endif

// Calls f() on a new thread with a stack of `bytes` (times kStackScale) and
// waits for it; an exception thrown by f (a failed ASSERT_* does not throw,
// EXPECT_* is recorded from any thread) is thrown again here. The portable
// platform layer cannot choose a stack size: its thread has the default one.
template <class F>
void run_on_stack(std::size_t bytes, F&& f) {
  struct Call {
    F* f;
    std::exception_ptr error;
  } call{&f, nullptr};
  const bool started = platform::run_on_new_thread(
      bytes * kStackScale,
      [](void* arg) {
        auto* c = static_cast<Call*>(arg);
        try {
          (*c->f)();
        } catch (...) {
          c->error = std::current_exception();
        }
      },
      &call);
  if (!started) throw std::runtime_error("run_on_stack: thread not started");
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace velm::testing
