// SPDX-License-Identifier: Apache-2.0
// latch: arrivals across threads, the non-blocking and timed forms, and the
// refusals that leave the count unchanged.
#include "quorl/sync/latch.hpp"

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

// A few threads, and more threads than processors (whose waits poll only
// between yields before they block).
TEST(Latch, WaitersAreReleasedByTheLastArrivalOnly) {
  // On a machine with 8 processors this runs with 4 and then 10 threads.
  for (const int threads : {4, static_cast<int>(quorl::thread::hardware_concurrency()) + 2}) {
    SCOPED_TRACE(threads);
    quorl::latch start(threads);
    quorl::latch done(1);
    std::atomic<int> passed{0};
    std::vector<quorl::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        start.arrive_and_wait();
        ++passed;
        done.wait();
      });
    }
    // The main thread is not counted in `start`, so it can watch it open without arriving: only
    // the pool's `threads` arrivals bring it to zero.
    EXPECT_TRUE(start.wait_for(test_support::guard_timeout));
    EXPECT_FALSE(done.try_wait());
    EXPECT_FALSE(done.wait_for(1ms));
    done.count_down();
    // Join before reading `passed`, so that every increment is in, and before the latches the
    // threads refer to go out of scope.
    for (auto& t : pool) test_support::join_or_abort(t);
    EXPECT_EQ(passed, threads);
  }
}

TEST(Latch, CountsOfSeveralArrivalsAndAnOpenLatch) {
  quorl::latch l(5);
  // 5 - 2 - 3 = 0, so the second call opens the latch.
  l.count_down(2);
  l.count_down(3);
  EXPECT_TRUE(l.try_wait());
  l.wait();  // open: returns at once
  // The deadline has already passed, yet an open latch reports true, not a timeout.
  EXPECT_TRUE(l.wait_until(std::chrono::system_clock::now() - 1s));
  l.count_down(0);
  quorl::latch zero(0);
  EXPECT_TRUE(zero.try_wait());
  EXPECT_TRUE(zero.wait_for(0s));
  EXPECT_EQ(quorl::latch::max(), PTRDIFF_MAX);
}

TEST(Latch, TimedWaitsTimeOutOnAClosedLatch) {
  quorl::latch l(1);
  EXPECT_FALSE(l.wait_for(0s));
  EXPECT_FALSE(l.wait_for(-1s));
  EXPECT_FALSE(l.wait_until(std::chrono::steady_clock::now() + 1ms));
  EXPECT_FALSE(l.wait_until(test_support::half_speed_clock::now() + 1ms));
  EXPECT_FALSE(l.try_wait());
}

TEST(Latch, RefusalsChangeNothing) {
  EXPECT_THROW(quorl::latch(-1), std::invalid_argument);
  quorl::latch l(2);
  // Against a count of 2: a negative arrival, one too many, and the largest value the type holds.
  const std::ptrdiff_t refused[] = {-1, 3, PTRDIFF_MAX};
  for (const std::ptrdiff_t n : refused) {
    EXPECT_THROW(l.count_down(n), std::invalid_argument) << n;
    // The refusal has to come before the wait: nobody else would arrive to end it.
    EXPECT_THROW(l.arrive_and_wait(n), std::invalid_argument) << n;
  }
  // 2 - 1 = 1 leaves the latch closed, and the later single arrival opens it, only if no refused
  // call altered the count.
  l.count_down();
  EXPECT_FALSE(l.try_wait());  // still one to go
  EXPECT_THROW(l.count_down(2), std::invalid_argument);
  l.count_down();
  EXPECT_TRUE(l.try_wait());
  EXPECT_THROW(l.count_down(), std::invalid_argument);
}

TEST(Latch, RefusalsAreThrownThroughThrowException) {
  quorl::latch l(0);
  try {
    l.count_down();
    ADD_FAILURE() << "no throw";
  } catch (const quorl::wrapexcept<std::invalid_argument>& e) {
    EXPECT_STREQ(e.what(), "quorl::latch::count_down: the count would go below zero");
  }
}

}  // namespace
