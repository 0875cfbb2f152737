// SPDX-License-Identifier: Apache-2.0
// counting_semaphore and binary_semaphore: permits handed between threads,
// the non-blocking and timed forms, and the refusals that change nothing.
#include "quorl/sync/counting_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;

// Both semaphores start at zero and each side releases only after taking the other's permit, so
// neither ever holds more than one, the most a binary_semaphore allows.
TEST(CountingSemaphore, PermitsPassBetweenThreadsInAPingPong) {
  quorl::binary_semaphore ping(0);
  quorl::binary_semaphore pong(0);
  constexpr int rounds = 1000;
  quorl::thread t([&] {
    for (int i = 0; i < rounds; ++i) {
      ping.acquire();
      pong.release();
    }
  });
  for (int i = 0; i < rounds; ++i) {
    ping.release();
    // The timed form turns a lost permit into a failed assertion, where a plain acquire would hang
    // the test.
    ASSERT_TRUE(pong.try_acquire_for(test_support::guard_timeout));
  }
  test_support::join_or_abort(t);
  EXPECT_FALSE(ping.try_acquire());
  EXPECT_FALSE(pong.try_acquire());
}

TEST(CountingSemaphore, AReleaseOfSeveralWakesAsManyWaiters) {
  constexpr int waiters = 3;
  quorl::counting_semaphore<8> s(0);
  std::atomic<int> acquired{0};
  std::vector<quorl::thread> pool;
  for (int i = 0; i < waiters; ++i) {
    pool.emplace_back([&] {
      s.acquire();
      ++acquired;
    });
  }
  // Waiters that had not blocked yet could take a permit without being woken, and the wake-up
  // would go untested.
  for (auto& t : pool) ASSERT_TRUE(test_support::wait_until_blocked(t));
  // Four permits for three waiters leave exactly one, so of the two try_acquire calls below the
  // first succeeds and the second fails.
  s.release(waiters + 1);
  for (auto& t : pool) test_support::join_or_abort(t);
  EXPECT_EQ(acquired, waiters);
  EXPECT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
}

TEST(CountingSemaphore, TimedAcquiresTimeOutWithoutAPermit) {
  quorl::counting_semaphore<2> s(0);
  EXPECT_FALSE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire_for(0s));
  EXPECT_FALSE(s.try_acquire_for(1ms));
  EXPECT_FALSE(s.try_acquire_until(std::chrono::system_clock::now() + 1ms));
  EXPECT_FALSE(s.try_acquire_until(test_support::half_speed_clock::now() + 1ms));
  s.release(2);  // nothing was taken by the timed-out calls: both fit
  EXPECT_TRUE(s.try_acquire_for(0s));
  // A deadline already passed does not refuse a permit that is there to take.
  EXPECT_TRUE(s.try_acquire_until(std::chrono::steady_clock::now() - 1s));
}

TEST(CountingSemaphore, RefusalsChangeNothing) {
  EXPECT_EQ(quorl::binary_semaphore::max(), 1);
  EXPECT_EQ(quorl::counting_semaphore<>::max(), PTRDIFF_MAX);
  EXPECT_THROW(quorl::binary_semaphore(2), std::invalid_argument);
  EXPECT_THROW(quorl::binary_semaphore(-1), std::invalid_argument);
  struct release_case {
    std::ptrdiff_t held;
    std::ptrdiff_t update;
  };
  // With a maximum of 3, an update is refused when negative or above 3 - held: {1, 3} would make
  // 4. In {2, PTRDIFF_MAX} the sum itself would overflow, so the limit cannot be checked by adding
  // first.
  const release_case refused[] = {{0, -1}, {0, 4}, {3, 1}, {1, 3}, {2, PTRDIFF_MAX}};
  for (const release_case& c : refused) {
    quorl::counting_semaphore<3> s(c.held);
    try {
      s.release(c.update);
      ADD_FAILURE() << "no throw for " << c.held << " + " << c.update;
    } catch (const quorl::wrapexcept<std::invalid_argument>&) {
    }
    // Taking exactly the held permits, then failing once, shows the count neither fell nor rose.
    for (std::ptrdiff_t i = 0; i < c.held; ++i) EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire()) << "the refused release added permits";
  }
  quorl::counting_semaphore<3> s(3);
  // Adding zero is accepted even at the maximum; one more permit is not.
  s.release(0);
  EXPECT_THROW(s.release(), std::invalid_argument);
}

}  // namespace
