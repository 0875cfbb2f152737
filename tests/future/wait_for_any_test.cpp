// SPDX-License-Identifier: Apache-2.0
// wait_for_any and wait_for_all: woken by whichever state becomes ready,
// over futures and shared_futures of different types, running deferred
// functions, and leaving no trace in the states once they return.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

TEST(WaitForAny, ReturnsTheIndexOfTheFutureMadeReadyWhileBlocked) {
  for (std::size_t target = 0; target < 3; ++target) {
    quorl::promise<int> p0;
    quorl::promise<std::string> p1;
    quorl::promise<void> p2;
    quorl::future<int> f0 = p0.get_future();
    quorl::shared_future<std::string> f1 = p1.get_future();
    quorl::future<void> f2 = p2.get_future();
    std::size_t index = 99;
    quorl::thread waiter([&] { index = quorl::wait_for_any(f0, f1, f2); });
    ASSERT_TRUE(future_test::wait_until_blocked(waiter));
    if (target == 0) p0.set_value(1);
    if (target == 1) p1.set_exception(std::make_exception_ptr(std::string("failed")));
    if (target == 2) p2.set_value();
    waiter.join();
    EXPECT_EQ(index, target);
    EXPECT_TRUE(f0.valid() && f1.valid() && f2.valid());
  }
}

TEST(WaitForAny, ReadyOneIsReturnedWithoutBlockingAndTheLowestWins) {
  quorl::promise<int> pending;
  quorl::promise<int> a;
  quorl::promise<int> b;
  quorl::future<int> f0 = pending.get_future();
  quorl::shared_future<int> f1 = a.get_future();
  quorl::future<int> f2 = b.get_future();
  b.set_value(2);
  a.set_value(1);
  EXPECT_EQ(quorl::wait_for_any(f0, f1, f2), 1u);
  EXPECT_EQ(quorl::wait_for_any(f1, f1), 0u) << "the same state twice";
}

// While it sleeps the waiter is linked into every state; when it returns it
// must be unlinked from all of them, or a state made ready later would
// notify a condition variable that no longer exists.
TEST(WaitForAny, UnlinksItselfFromEveryStateWhenItReturns) {
  quorl::promise<int> first;
  quorl::promise<int> later;
  quorl::future<int> f0 = first.get_future();
  quorl::future<int> f1 = later.get_future();
  std::size_t index = 99;
  quorl::thread waiter([&] { index = quorl::wait_for_any(f0, f1); });
  ASSERT_TRUE(future_test::wait_until_blocked(waiter));
  EXPECT_EQ(future_test::linked_waiter_count(f0), 1u);
  EXPECT_EQ(future_test::linked_waiter_count(f1), 1u);
  first.set_value(1);
  waiter.join();
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(future_test::linked_waiter_count(f0), 0u);
  EXPECT_EQ(future_test::linked_waiter_count(f1), 0u);
  later.set_value(2);
  EXPECT_EQ(f1.get(), 2);
}

TEST(WaitForAny, RunsADeferredFunctionWhenNothingIsReady) {
  quorl::promise<int> pending;
  quorl::future<int> f0 = pending.get_future();
  quorl::future<int> f1 = quorl::async(quorl::launch::deferred, [] { return 5; });
  EXPECT_EQ(quorl::wait_for_any(f0, f1), 1u);
  EXPECT_EQ(f1.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
  EXPECT_EQ(f1.get(), 5);
}

TEST(WaitForAll, ReturnsOnceEveryFutureIsReady) {
  quorl::promise<int> p0;
  quorl::promise<void> p1;
  quorl::future<int> f0 = p0.get_future();
  quorl::shared_future<void> f1 = p1.get_future();
  quorl::future<int> f2 = quorl::async(quorl::launch::deferred, [] { return 3; });
  bool returned = false;
  quorl::thread waiter([&] {
    quorl::wait_for_all(f0, f1, f2, f1);
    returned = true;
  });
  ASSERT_TRUE(future_test::wait_until_blocked(waiter));
  p1.set_value();
  p0.set_value(1);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(f2.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
}

}  // namespace
