// SPDX-License-Identifier: Apache-2.0
// A semaphore whose acquirers are interrupted at random moments while
// releasers hand out permits in random batches. Every permit released is
// taken exactly once: an interrupted or timed-out acquire takes none, and a
// permit released while its waiter was being interrupted reaches another
// waiter (a lost one would leave an acquirer blocked with a permit in the
// semaphore, which the bounded join reports).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"
#include "support/handshake.hpp"

namespace {

constexpr int acquirers = 4;
constexpr int releasers = 2;
constexpr int permits_per_releaser = 400;
constexpr int real_permits = releasers * permits_per_releaser;

// Acquires in random ways until it takes one of the `acquirers` permits
// numbered from real_permits on, released once the releasers are done.
void acquire_until_stopped(quorl::counting_semaphore<>& s, std::atomic<int>& taken,
                           std::atomic<long>& interruptions, std::mt19937_64 g) {
  for (;;) {
    bool got = false;
    try {
      switch (stress::pick(g, 4)) {
        case 0:
          s.acquire();
          got = true;
          break;
        case 1:
          got = s.try_acquire();
          break;
        case 2:
          got = s.try_acquire_for(std::chrono::microseconds(stress::pick(g, 100)));
          break;
        default:
          got = s.try_acquire_until(std::chrono::steady_clock::now() +
                                    std::chrono::microseconds(stress::pick(g, 100)));
      }
    } catch (const quorl::thread_interrupted&) {
      ++interruptions;
    }
    if (got && taken.fetch_add(1) >= real_permits) return;
  }
}

TEST(SemaphoreStress, InterruptedAcquirersLoseNoPermit) {
  stress::budget budget(300);
  auto g = stress::generator(0x53);
  long rounds = 0;
  long interruptions_total = 0;
  for (; budget.another_round(rounds); ++rounds) {
    quorl::counting_semaphore<> s(0);
    std::atomic<int> taken{0};
    std::atomic<long> interruptions{0};
    std::atomic<int> ended{0};
    std::atomic<bool> stop_interrupting{false};
    std::vector<quorl::thread> takers;
    for (int i = 0; i < acquirers; ++i) {
      takers.emplace_back([&, seed = g()] {
        acquire_until_stopped(s, taken, interruptions, stress::generator(seed));
        ++ended;
      });
    }
    std::vector<quorl::thread> givers;
    for (int i = 0; i < releasers; ++i) {
      givers.emplace_back([&s, seed = g()] {
        auto mine = stress::generator(seed);
        for (int left = permits_per_releaser; left > 0;) {
          const int batch = std::min(left, 1 + stress::pick(mine, 3));
          s.release(batch);
          left -= batch;
          if (stress::pick(mine, 4) == 0) quorl::this_thread::yield();
        }
      });
    }
    quorl::thread interrupter([&, seed = g()] {
      auto mine = stress::generator(seed);
      while (!stop_interrupting.load()) {
        takers[static_cast<std::size_t>(stress::pick(mine, acquirers))].interrupt();
        for (int spin = stress::pick(mine, 500); spin > 0; --spin) quorl::this_thread::yield();
      }
    });
    for (auto& t : givers) t.join();
    // One stop permit for each acquirer, one at a time (each release wakes a
    // single waiter), while the interruptions go on.
    for (int i = 0; i < acquirers; ++i) s.release();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ended.load() < acquirers && std::chrono::steady_clock::now() < give_up)
      quorl::this_thread::yield();
    stop_interrupting = true;
    interrupter.join();
    if (ended.load() < acquirers) {
      ADD_FAILURE() << "an acquirer stayed blocked: a permit was lost (" << taken.load() << " taken)";
      s.release(acquirers);
    }
    for (auto& t : takers) t.join();
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(taken.load(), real_permits + acquirers);
    ASSERT_FALSE(s.try_acquire()) << "a permit was taken twice or released twice";
    interruptions_total += interruptions.load();
  }
  stress::report("semaphore with interrupted acquirers", rounds, acquirers + releasers + 1,
                 rounds * (real_permits + acquirers), budget.elapsed());
  std::printf("[ stress ] %ld interruptions delivered\n", interruptions_total);
}

// Two acquirers blocked on an empty semaphore; one permit is released while
// the first is interrupted, both at once. Whoever the wake-up went to, the
// permit is taken: by the first if its acquire returned, otherwise by the
// second (a wake-up spent on the interrupted one must be passed on).
TEST(SemaphoreStress, APermitReleasedWhileItsWaiterIsInterruptedReachesTheOther) {
  stress::budget budget(2000);
  long rounds = 0;
  long passed_on = 0;
  for (; budget.another_round(rounds); ++rounds) {
    quorl::counting_semaphore<> s(0);
    std::atomic<int> taken{0};
    std::atomic<bool> first_interrupted{false};
    quorl::thread first([&] {
      try {
        s.acquire();
        ++taken;
      } catch (const quorl::thread_interrupted&) {
        first_interrupted = true;
      }
    });
    quorl::thread second([&] {
      try {
        s.acquire();
        ++taken;
      } catch (const quorl::thread_interrupted&) {
      }
    });
    ASSERT_TRUE(test_support::wait_until_blocked(first));
    ASSERT_TRUE(test_support::wait_until_blocked(second));
    std::atomic<bool> go{false};
    quorl::thread releaser([&] {
      while (!go.load()) {
      }
      s.release();
    });
    quorl::thread interrupter([&] {
      while (!go.load()) {
      }
      first.interrupt();
    });
    go = true;
    releaser.join();
    interrupter.join();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken.load() == 0 && std::chrono::steady_clock::now() < give_up) quorl::this_thread::yield();
    EXPECT_EQ(taken.load(), 1) << "the permit was not taken: a wake-up was lost";
    if (first_interrupted.load() && taken.load() == 1) ++passed_on;
    second.interrupt();
    first.join();
    second.join();
    if (::testing::Test::HasFailure()) break;
  }
  stress::report("permit released at the moment of an interrupt", rounds, 4, passed_on, budget.elapsed());
}

}  // namespace
