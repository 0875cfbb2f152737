// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock under interruption: workers take it exclusively and
// shared, blocking, timed and trying, while an interrupter keeps ending
// their waits. Every hold is checked against the others (the writer alone,
// readers together), and at the end the lock must be free: an interrupted
// or timed-out acquire that left a writer claim or a reader count behind
// would keep try_lock from succeeding, or hang a later acquire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SharedMutexStress, InterruptedAcquirersLoseNoSlot) {
  constexpr int workers = 8;
  constexpr long max_acquires = 2000000;
  stress::budget budget(max_acquires);

  quorl::shared_timed_mutex m;
  std::atomic<int> writers_in{0};
  std::atomic<int> readers_in{0};
  std::atomic<long> acquires{0};
  std::atomic<long> interrupted{0};
  std::atomic<long> timed_out{0};
  std::atomic<long> violations{0};
  std::atomic<bool> stop{false};

  // A hold sometimes lasts a time slice, so that acquirers block.
  auto hold_exclusively = [&](bool long_hold) {
    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violations.fetch_add(1);
    if (long_hold) quorl::this_thread::yield();
    writers_in.fetch_sub(1);
    m.unlock();
  };
  auto hold_shared = [&](bool long_hold) {
    readers_in.fetch_add(1);
    if (long_hold) quorl::this_thread::yield();
    if (writers_in.load() != 0) violations.fetch_add(1);
    readers_in.fetch_sub(1);
    m.unlock_shared();
  };

  auto worker = [&](int index) {
    auto g = stress::generator(300 + index);
    while (!stop.load()) {
      // Mostly readers, so that writers meet readers arriving and backing out.
      const int op = stress::pick(g, 12);
      bool taken = true;
      try {
        switch (op) {
          case 0:
            m.lock();
            break;
          case 1:
            taken = m.try_lock_for(std::chrono::microseconds(stress::pick(g, 200)));
            break;
          case 2:
            taken = m.try_lock();
            break;
          case 3:
            taken = m.try_lock_shared_until(std::chrono::steady_clock::now() +
                                            std::chrono::microseconds(stress::pick(g, 200)));
            break;
          case 4:
            taken = m.try_lock_shared();
            break;
          default:
            m.lock_shared();
            break;
        }
      } catch (const quorl::thread_interrupted&) {
        interrupted.fetch_add(1);
        continue;
      }
      if (!taken) {
        timed_out.fetch_add(1);
        continue;
      }
      const bool long_hold = stress::pick(g, 16) == 0;
      if (op < 3) {
        hold_exclusively(long_hold);
      } else {
        hold_shared(long_hold);
      }
      if (!budget.another_round(acquires.fetch_add(1) + 1)) stop.store(true);
    }
  };

  std::vector<quorl::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker, i);
  auto g = stress::generator(299);
  while (!stop.load()) {
    threads[static_cast<std::size_t>(stress::pick(g, workers))].interrupt();
    // Past the budget, goes on (up to a bound) until both ways out of an
    // acquire were taken at least once, which a slow run (valgrind) may not
    // reach within the budget.
    const bool covered = interrupted.load() > 0 && timed_out.load() > 0;
    if (!budget.another_round(0) && (covered || budget.elapsed() > 20.0)) stop.store(true);
    quorl::this_thread::yield();
  }
  for (quorl::thread& t : threads) {
    if (!t.try_join_for(30s)) {
      // The worker still uses this frame: end here, not with a dangling thread.
      std::fprintf(stderr, "a worker hangs in an acquire: a slot was lost\n");
      std::abort();
    }
  }

  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(m.try_lock()) << "a writer claim or a reader count was left behind";
  m.unlock();
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
  // Both ways out of an acquire were taken, except in a run slowed down by
  // valgrind, where a round may not reach them.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "vgpreload") == nullptr) {
    EXPECT_GT(interrupted.load(), 0);
    EXPECT_GT(timed_out.load(), 0);
  }
  stress::report("shared mutex acquires vs interrupts", acquires.load(), workers + 1,
                 acquires.load() + interrupted.load() + timed_out.load(), budget.elapsed());
}

}  // namespace

namespace {

// A mutex on the heap, freed by the last of its threads to finish, while
// the others' unlocks may still be notifying: every kind of release meets
// waiters asleep and spinning, several notifiers at once among them. A late
// touch shows under AddressSanitizer as a use after free, and without it as
// corruption of the next round's mutex.
TEST(SharedMutexStress, FreedByTheLastThreadOutWhileReleasersMayNotify) {
  constexpr int threads_per_round = 6;
  constexpr int holds_per_thread = 200;
  stress::budget budget(2000);
  auto g = stress::generator(0x53);
  long rounds = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto* m = new quorl::shared_timed_mutex;
    std::atomic<int> left{threads_per_round};
    std::atomic<int> failures{0};
    std::vector<quorl::thread> threads;
    for (int i = 0; i < threads_per_round; ++i) {
      threads.emplace_back([&, mine = stress::generator(g())]() mutable {
        for (int n = 0; n < holds_per_thread; ++n) {
          switch (stress::pick(mine, 4)) {
            case 0:
              m->lock();
              m->unlock();
              break;
            case 1:
              m->lock_shared();
              m->unlock_shared();
              break;
            case 2:
              if (!m->try_lock_for(10s)) ++failures;
              m->unlock();
              break;
            default:
              if (!m->try_lock_shared_until(std::chrono::system_clock::now() + 10s)) ++failures;
              m->unlock_shared();
          }
        }
        if (left.fetch_sub(1) == 1) delete m;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
  }
  stress::report("shared mutex freed by its last thread", rounds, threads_per_round,
                 rounds * threads_per_round * holds_per_thread, budget.elapsed());
}

}  // namespace
