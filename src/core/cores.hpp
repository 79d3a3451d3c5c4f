// Work split across threads: whether it is worth it on this machine, and the
// threads that take it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace velm {

// True when this process may run on two processors or more (its affinity
// mask, read once). Large texts are read and written by two threads only
// then: on one processor a second thread adds its start and its switches.
bool have_second_core() noexcept;

// The members [0, n) of a container, taken one at a time by two threads from
// opposite ends until they meet: each member goes to exactly one of them, and
// the front thread's members all come before the back thread's. Both ends
// live in one word, so n must be below 2^32. One thread takes from the front,
// one from the back. Each claims a block of members at a time from the shared
// word, a sixty-fourth of those left (at least one, at most kMaxBlock), and
// hands them out one by one: a container of a million members would otherwise
// have the two threads pass that word's cache line back and forth for every
// member, while near the meeting point the blocks shrink to single members.
class TwoEndedRange {
 public:
  static constexpr std::size_t kMaxBlock = 64;

  // With `block`, each claim takes that many members (fewer when fewer are
  // left) instead: tests choose where the blocks end.
  explicit TwoEndedRange(std::size_t n, std::size_t block = 0) noexcept : range_(n), block_(block) {}
  TwoEndedRange(const TwoEndedRange&) = delete;
  TwoEndedRange& operator=(const TwoEndedRange&) = delete;

  // The next member from the front or from the back; false when none is left.
  bool take_front(std::size_t& index) noexcept {
    if (front_.next == front_.end && !claim(true)) return false;
    index = front_.next++;
    return true;
  }
  bool take_back(std::size_t& index) noexcept {
    if (back_.next == back_.end && !claim(false)) return false;
    index = --back_.next;
    return true;
  }

  // The members the back claimed and has not handed out yet, [first, second):
  // all after those the front was handed. To be asked once the back thread
  // is done, by a thread that has joined it.
  std::pair<std::size_t, std::size_t> back_unhanded() const noexcept { return {back_.end, back_.next}; }

 private:
  // Members claimed by one end and not yet handed out: [next, end) at the
  // front, [end, next) at the back, handed out from `next`.
  struct Claimed {
    std::size_t next = 0, end = 0;
  };

  bool claim(bool front) noexcept {
    std::uint64_t r = range_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t lo = r >> 32, hi = r & 0xFFFFFFFFu;
      if (lo >= hi) return false;
      const std::uint64_t k = block_ != 0 ? std::min<std::uint64_t>(block_, hi - lo)
                                          : std::clamp<std::uint64_t>((hi - lo) / 64, 1, kMaxBlock);
      const std::uint64_t next = front ? ((lo + k) << 32 | hi) : (lo << 32 | (hi - k));
      if (range_.compare_exchange_weak(r, next, std::memory_order_relaxed)) {
        if (front) {
          front_ = {lo, lo + k};
        } else {
          back_ = {hi, hi - k};
        }
        return true;
      }
    }
  }

  alignas(64) std::atomic<std::uint64_t> range_;  // front index << 32 | back end
  const std::size_t block_;                       // read with range_, at each claim
  alignas(64) Claimed front_;  // the front thread's own
  alignas(64) Claimed back_;   // the back thread's own
};

// A piece of work handed to another thread: a callable that is moved, never
// copied. std::move_only_function where the library has it; a C++ library
// without it gets this small stand-in, one allocation per piece of work.
#if defined(__cpp_lib_move_only_function)
using Work = std::move_only_function<void() noexcept>;
#else
class Work {
 public:
  Work() noexcept = default;
  Work(std::nullptr_t) noexcept {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Work> && std::is_nothrow_invocable_v<std::decay_t<F>&>)
  Work(F&& f) : call_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  void operator()() noexcept { call_->call(); }
  explicit operator bool() const noexcept { return call_ != nullptr; }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call() noexcept = 0;
  };
  template <class F>
  struct Model final : Callable {
    template <class G>
    explicit Model(G&& g) : f(std::forward<G>(g)) {}
    void call() noexcept override { f(); }
    F f;
  };
  std::unique_ptr<Callable> call_;
};
#endif

class StandbyThread;

namespace detail {
// The standby thread of the run on this thread, or null.
inline constinit thread_local StandbyThread* current_standby __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail

// A second thread kept ready for the length of a run, so that work split in
// two starts on the other processor at once. A new thread often starts
// milliseconds late, when its processor has been idle and must be woken
// first; this one waits for work by polling, and only sleeps after a while
// without any. While it lives, Task::start on the thread that made it hands
// tasks to it whenever it is free. Made and destroyed on the same thread,
// nested like scopes.
class StandbyThread {
 public:
  StandbyThread();  // no thread (and no effect) on a single processor
  ~StandbyThread();
  StandbyThread(const StandbyThread&) = delete;
  StandbyThread& operator=(const StandbyThread&) = delete;

 private:
  friend class Task;
  enum : std::uint32_t { kIdle, kClaimed, kPosted, kRunning, kDone, kStop };

  bool try_claim() noexcept;
  void post(Work task) noexcept;
  void wait_done() noexcept;
  void loop() noexcept;

  std::atomic<std::uint32_t> state_{kIdle};
  Work task_;
  std::thread thread_;
  StandbyThread* outer_ = nullptr;
};

// One piece of work on another thread: the run's standby thread when it is
// free, else a thread of its own. Joined at the latest when destroyed.
class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept
      : standby_(std::exchange(other.standby_, nullptr)), thread_(std::move(other.thread_)) {}
  Task& operator=(Task&&) = delete;
  ~Task() { join(); }

  // Throws std::system_error when no thread can be had, as std::thread does.
  void start(Work work);
  void join() noexcept;

 private:
  StandbyThread* standby_ = nullptr;
  std::thread thread_;
};

}  // namespace velm
