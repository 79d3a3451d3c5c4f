#include "core/cores.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "core/arena.hpp"
#include "core/platform/platform.hpp"

namespace velm {

bool have_second_core() noexcept {
  static const bool second = platform::usable_processors() >= 2;
  return second;
}

namespace {

using Clock = std::chrono::steady_clock;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `state` until `done` holds of it, for up to `poll_for`, then sleeps
// on it until it does. Returns the state seen. While polling it also offers
// its processor now and then, in case the thread it waits for shares it.
template <class Done>
std::uint32_t wait_until(std::atomic<std::uint32_t>& state, Clock::duration poll_for, Done done) noexcept {
  std::uint32_t s = state.load(std::memory_order_acquire);
  if (done(s)) return s;
  const Clock::time_point until = Clock::now() + poll_for;
  for (unsigned spins = 1;; ++spins) {
    cpu_relax();
    s = state.load(std::memory_order_acquire);
    if (done(s)) return s;
    if (spins % 256 == 0) {
      if (Clock::now() >= until) break;
      std::this_thread::yield();
    }
  }
  for (;;) {
    state.wait(s, std::memory_order_acquire);
    s = state.load(std::memory_order_acquire);
    if (done(s)) return s;
  }
}

// How long the standby thread polls for work before it sleeps, and how long a
// task's owner polls for its end: the gaps between the parts of a run that
// split their work are a few milliseconds.
constexpr auto kStandbyPoll = std::chrono::milliseconds(20);
constexpr auto kJoinPoll = std::chrono::milliseconds(20);

}  // namespace

StandbyThread::StandbyThread() {
  if (!have_second_core()) return;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    return;  // no thread to be had: tasks start threads of their own
  }
  outer_ = detail::current_standby;
  detail::current_standby = this;
}

StandbyThread::~StandbyThread() {
  if (!thread_.joinable()) return;
  detail::current_standby = outer_;
  // Every task of the run was joined, so the thread is free; a task left
  // unjoined would still end before the thread stops.
  wait_until(state_, kJoinPoll, [](std::uint32_t s) { return s == kIdle || s == kDone; });
  state_.store(kStop, std::memory_order_release);
  state_.notify_one();
  thread_.join();
}

bool StandbyThread::try_claim() noexcept {
  std::uint32_t idle = kIdle;
  return state_.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire, std::memory_order_relaxed);
}

void StandbyThread::post(Work task) noexcept {
  task_ = std::move(task);
  state_.store(kPosted, std::memory_order_release);
  state_.notify_one();
}

void StandbyThread::wait_done() noexcept {
  wait_until(state_, kJoinPoll, [](std::uint32_t s) { return s == kDone; });
  state_.store(kIdle, std::memory_order_release);
}

void StandbyThread::loop() noexcept {
  for (;;) {
    std::uint32_t s = wait_until(state_, kStandbyPoll, [](std::uint32_t s) { return s == kPosted || s == kStop; });
    if (s == kStop) return;
    state_.store(kRunning, std::memory_order_relaxed);
    task_();
    task_ = nullptr;
    // Tasks may adopt an arena of their own; the next one starts without.
    detail::current_arena = nullptr;
    state_.store(kDone, std::memory_order_release);
    state_.notify_one();
  }
}

void Task::start(Work work) {
  join();
  StandbyThread* standby = detail::current_standby;
  if (standby != nullptr && standby->try_claim()) {
    standby_ = standby;
    standby->post(std::move(work));
    return;
  }
  thread_ = std::thread(std::move(work));
}

void Task::join() noexcept {
  if (standby_ != nullptr) {
    std::exchange(standby_, nullptr)->wait_done();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace velm
