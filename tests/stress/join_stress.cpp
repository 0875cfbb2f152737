// SPDX-License-Identifier: Apache-2.0
// Many threads joining, timed-joining and detaching the same thread while it
// ends. Each racer works on its own handle holding a copy of the record (two
// threads never write one handle). Whatever the interleaving, the thread is
// claimed and completed once, every join returns only after completion, and
// every handle ends up empty.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

bool completed(const record_ptr& record) {
  quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
  return record->finished ? record->join_completed : false;
}

TEST(JoinStress, JoinersTimedJoinersAndDetachersRaceTheEndingThread) {
  constexpr int racers = 4;
  stress::budget budget(20000);
  stress::barrier go(racers + 1);
  stress::barrier done(racers + 1);
  std::array<quorl::thread, racers> handles;  // handles[i]: racer i's between the barriers, main's outside
  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  std::atomic<long> early_returns{0};  // a join that returned before the join was completed

  auto racer = [&](int index) {
    auto g = stress::generator(100 + index);
    for (;;) {
      go.arrive_and_wait();
      if (stop) return;
      quorl::thread& h = handles[index];
      const record_ptr record = h.get_thread_info();
      for (bool finished_with = false; !finished_with;) {
        ++operations;
        switch (stress::pick(g, 5)) {
          case 0:
            h.join();
            finished_with = true;
            break;
          case 1:  // a deadline already passed
            finished_with = h.try_join_until(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
            break;
          case 2:
            finished_with = h.try_join_for(std::chrono::microseconds(stress::pick(g, 200)));
            break;
          case 3:
            finished_with = h.try_join_until(std::chrono::system_clock::now() +
                                             std::chrono::microseconds(stress::pick(g, 200)));
            break;
          case 4:
            h.detach();
            finished_with = true;
            continue;  // a detacher does not wait for anything
        }
        if (finished_with && !completed(record)) ++early_returns;
      }
      done.arrive_and_wait();
    }
  };

  std::array<quorl::thread, racers> pool;
  for (int i = 0; i < racers; ++i) pool[i] = quorl::thread(racer, i);

  auto g = stress::generator(1);
  long rounds = 0;
  long unfinished = 0;
  for (; budget.another_round(rounds); ++rounds) {
    const int spin = stress::pick(g, 64);
    handles[0] = quorl::thread([spin] {
      for (int i = 0; i < spin; ++i) quorl::this_thread::yield();
    });
    const record_ptr record = handles[0].get_thread_info();
    for (int i = 1; i < racers; ++i) handles[i].thread_record = record;
    go.arrive_and_wait();
    done.arrive_and_wait();
    for (const quorl::thread& h : handles) EXPECT_FALSE(h.joinable());
    {
      quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
      EXPECT_TRUE(record->join_claimed);
      EXPECT_TRUE(record->join_completed);
      if (!record->finished) ++unfinished;  // every racer detached before it ended
    }
  }
  stop = true;
  go.arrive_and_wait();
  for (quorl::thread& t : pool) t.join();
  EXPECT_EQ(early_returns, 0);
  stress::report("join/timed join/detach", rounds, rounds + racers, operations, budget.elapsed());
  std::printf("[ stress ] join/timed join/detach: %ld rounds detached before the thread ended\n", unfinished);
}

// Several threads joining and detaching through one shared handle, which
// each of them reads and empties: the handle gives every caller either the
// record or nothing, and releases its reference once.
TEST(JoinStress, JoinersAndDetachersShareOneHandle) {
  constexpr int racers = 3;
  stress::budget budget(20000);
  stress::barrier go(racers + 1);
  stress::barrier done(racers + 1);
  quorl::thread shared;  // main's outside the barriers, every racer's between them
  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  std::atomic<long> early_returns{0};  // a join that returned before the join was completed
  std::atomic<long> joins_on_an_empty_handle{0};

  auto racer = [&](int index) {
    auto g = stress::generator(200 + index);
    for (;;) {
      go.arrive_and_wait();
      if (stop) return;
      ++operations;
      if (stress::pick(g, 3) == 0) {
        shared.detach();
      } else {
        const record_ptr record = shared.get_thread_info();
        if (!shared.join_noexcept()) {
          ++joins_on_an_empty_handle;
        } else if (record && !completed(record)) {
          ++early_returns;
        }
      }
      done.arrive_and_wait();
    }
  };

  std::array<quorl::thread, racers> pool;
  for (int i = 0; i < racers; ++i) pool[i] = quorl::thread(racer, i);

  auto g = stress::generator(2);
  long rounds = 0;
  for (; budget.another_round(rounds); ++rounds) {
    const int spin = stress::pick(g, 64);
    shared = quorl::thread([spin] {
      for (int i = 0; i < spin; ++i) quorl::this_thread::yield();
    });
    const record_ptr record = shared.get_thread_info();
    go.arrive_and_wait();
    done.arrive_and_wait();
    EXPECT_FALSE(shared.joinable());
    quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
    EXPECT_TRUE(record->join_completed);
  }
  stop = true;
  go.arrive_and_wait();
  for (quorl::thread& t : pool) t.join();
  EXPECT_EQ(early_returns, 0);
  stress::report("joins and detaches through one handle", rounds, rounds + racers, operations,
                 budget.elapsed());
  std::printf("[ stress ] one handle: %ld joins found it already empty\n", joins_on_an_empty_handle.load());
}

}  // namespace
