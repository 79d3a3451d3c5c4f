#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/arena.hpp"
#include "core/cores.hpp"

namespace velm {
namespace {

// Each member goes to exactly one end, the front's in ascending order, the
// back's in descending order, and all the front's before all the back's: alone,
// and with two threads racing over a range long enough to be taken in blocks.
TEST(TwoEndedRange, EachMemberGoesToOneEndInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{130}, std::size_t{300000}}) {
    for (bool threads : {false, true}) {
      TwoEndedRange range(n);
      std::vector<std::size_t> front, back;
      auto take_back = [&] {
        for (std::size_t i; range.take_back(i);) back.push_back(i);
      };
      if (threads) {
        std::thread other(take_back);
        for (std::size_t i; range.take_front(i);) front.push_back(i);
        other.join();
      } else {
        // Alternating, as two threads at the same pace would.
        for (bool more = true; more;) {
          std::size_t i;
          more = false;
          if (range.take_front(i)) front.push_back(i), more = true;
          if (range.take_back(i)) back.push_back(i), more = true;
        }
      }
      ASSERT_EQ(front.size() + back.size(), n) << n << " threads " << threads;
      for (std::size_t k = 0; k < front.size(); ++k) ASSERT_EQ(front[k], k);
      for (std::size_t k = 0; k < back.size(); ++k) ASSERT_EQ(back[k], n - 1 - k);
      if (!threads && n > 0) {
        // At the same pace they meet near the middle.
        EXPECT_LE(front.size(), n / 2 + 1 + n / 64);
        EXPECT_LE(back.size(), n / 2 + 1 + n / 64);
      }
    }
  }
}

std::thread::id run_on_task(std::atomic<int>* counter = nullptr) {
  std::thread::id ran_on;
  Task task;
  task.start([&ran_on, counter]() noexcept {
    ran_on = std::this_thread::get_id();
    if (counter != nullptr) counter->fetch_add(1);
  });
  task.join();
  return ran_on;
}

// Tasks of a run go to its standby thread, one after another, and to threads
// of their own while it is busy or when there is none.
TEST(Task, RunsOnTheStandbyThreadWhenItIsFree) {
  if (!have_second_core()) GTEST_SKIP() << "one processor: no standby thread";
  const std::thread::id self = std::this_thread::get_id();
  const std::thread::id without = run_on_task();
  EXPECT_NE(without, self);

  std::optional<StandbyThread> standby;
  standby.emplace();
  const std::thread::id first = run_on_task();
  EXPECT_NE(first, self);
  // Past the time it polls for work: it sleeps, and is woken by the next task.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(run_on_task(), first);

  // Busy with one task, it leaves the next to a new thread.
  std::atomic<bool> release{false};
  Task busy;
  std::thread::id busy_on;
  busy.start([&]() noexcept {
    busy_on = std::this_thread::get_id();
    while (!release.load()) std::this_thread::yield();
  });
  std::atomic<int> count{0};
  std::thread::id other = run_on_task(&count);
  EXPECT_EQ(count.load(), 1);
  release.store(true);
  busy.join();
  EXPECT_EQ(busy_on, first);
  EXPECT_NE(other, first);
  EXPECT_NE(other, self);

  // Another thread's tasks never take this thread's standby.
  std::thread::id from_elsewhere;
  std::thread([&] { from_elsewhere = run_on_task(); }).join();
  EXPECT_NE(from_elsewhere, first);

  // Once it is gone, tasks start threads of their own again.
  standby.reset();
  EXPECT_EQ(detail::current_standby, nullptr);
  std::atomic<int> after{0};
  EXPECT_NE(run_on_task(&after), self);
  EXPECT_EQ(after.load(), 1);
}

// A task that takes a document arena of its own leaves none behind for the next.
TEST(Task, StandbyThreadStartsEachTaskWithoutAnArena) {
  StandbyThread standby;
  detail::Arena* arena = detail::new_arena();
  std::vector<bool> saw_arena;
  for (int i = 0; i < 2; ++i) {
    Task task;
    task.start([&]() noexcept {
      saw_arena.push_back(detail::current_arena != nullptr);
      detail::current_arena = arena;
    });
  }  // each task is joined as it goes out of scope
  EXPECT_EQ(saw_arena, (std::vector<bool>{false, false}));
  detail::delete_arena(arena);
}

// Many short tasks in a row: each one's writes are seen once it is joined.
TEST(Task, JoinSeesEveryWriteOfTheTask) {
  StandbyThread standby;
  std::vector<int> values(1000, 0);
  for (int round = 1; round <= 200; ++round) {
    Task task;
    task.start([&values, round]() noexcept {
      for (int& v : values) v += round;
    });
    task.join();
    EXPECT_EQ(values.front(), round * (round + 1) / 2);
    EXPECT_EQ(values.back(), round * (round + 1) / 2);
  }
}

}  // namespace
}  // namespace velm
