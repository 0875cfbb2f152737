// SPDX-License-Identifier: Apache-2.0
// The latch, the semaphores and the barrier as namespace-scope objects: their
// constructors are constexpr, so they are constant-initialised (constinit,
// this file is compiled as C++20) and usable from any static initialiser;
// their sizes; and a refused count is still a typed error at run time.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>

#include "quorl/sync/barrier.hpp"
#include "quorl/sync/counting_semaphore.hpp"
#include "quorl/sync/latch.hpp"

namespace {

static_assert(sizeof(quorl::latch) <= 16, "a latch is its state word and its count of waiters");
static_assert(sizeof(quorl::counting_semaphore<>) <= 16,
              "a semaphore is its state word and its count of waiters");
static_assert(sizeof(quorl::binary_semaphore) <= 16,
              "a semaphore is its state word and its count of waiters");
static_assert(sizeof(quorl::barrier<>) <= 48,
              "a barrier is its state word, two counts and its count of waiters");

constinit quorl::latch opened_at_start(1);
constinit quorl::counting_semaphore<4> permits(2);
constinit quorl::binary_semaphore one(1);
constinit quorl::barrier<> meeting(1);

TEST(WaitableConstantInit, NamespaceScopeObjectsWork) {
  EXPECT_FALSE(opened_at_start.try_wait());
  opened_at_start.count_down();
  opened_at_start.wait();
  EXPECT_TRUE(permits.try_acquire());
  EXPECT_TRUE(permits.try_acquire());
  EXPECT_FALSE(permits.try_acquire());
  permits.release(2);
  one.acquire();
  one.release();
  meeting.arrive_and_wait();  // alone: completes at once
}

TEST(WaitableConstantInit, RefusedCountsAreStillTypedErrors) {
  const std::ptrdiff_t negative = -1;
  EXPECT_THROW(quorl::latch l(negative), std::invalid_argument);
  EXPECT_THROW(quorl::binary_semaphore s(2), std::invalid_argument);
  EXPECT_THROW(quorl::barrier<> b(negative), std::invalid_argument);
}

}  // namespace
