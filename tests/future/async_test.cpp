// SPDX-License-Identifier: Apache-2.0
// async: launch::async runs the function on a new thread and the last owner
// of its result waits for that thread; launch::deferred runs it once, in the
// first wait or get, on the waiting thread; arguments are copied at the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using future_test::gate;

TEST(Async, AsyncRunsAtOnceOnAnotherThread) {
  gate started;
  quorl::future<std::thread::id> f = quorl::async(quorl::launch::async, [&started] {
    started.open();
    return std::this_thread::get_id();
  });
  started.wait();  // runs without anybody waiting for it
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Async, DeferredRunsInTheFirstGetOnTheCallingThread) {
  bool ran = false;
  quorl::future<std::thread::id> f = quorl::async(quorl::launch::deferred, [&ran] {
    ran = true;
    return std::this_thread::get_id();
  });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), quorl::future_status::deferred);
  EXPECT_EQ(f.wait_until(std::chrono::steady_clock::now()), quorl::future_status::deferred);
  EXPECT_FALSE(ran);
  EXPECT_EQ(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(ran);
}

// Many threads wait on copies of one deferred result: one of them runs the
// function, once, and every one sees its result.
TEST(Async, DeferredRunsOnceForManyWaiters) {
  constexpr int waiters = 6;
  std::atomic<int> runs{0};
  const quorl::shared_future<int> shared = quorl::async(quorl::launch::deferred, [&runs] { return ++runs; });
  std::vector<int> seen(waiters, 0);
  gate go;
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      shared.wait();
      seen[i] = shared.get();
    });
  }
  go.open();
  for (quorl::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 1);
  EXPECT_EQ(shared.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
}

// The future's destructor waits for the async thread: the task is still
// blocked when the future goes away, and is finished when the destructor
// returns.
TEST(Async, DestroyingTheFutureWaitsForTheThread) {
  gate release;
  std::atomic<bool> finished{false};
  {
    quorl::future<void> f = quorl::async(quorl::launch::async, [&] {
      release.wait();
      finished = true;
    });
    release.open();
  }
  EXPECT_TRUE(finished.load());
}

TEST(Async, ExceptionOfTheFunctionIsRethrownByGet) {
  for (const quorl::launch policy : {quorl::launch::async, quorl::launch::deferred}) {
    quorl::future<int> f = quorl::async(policy, []() -> int { throw std::range_error("out"); });
    EXPECT_THROW(f.get(), std::range_error);
  }
}

// When the worker itself releases the last reference to its result (here
// from an exit function that outlives every other owner), the state is
// destroyed on the worker, which cannot wait for itself: it is let go.
TEST(Async, LastReferenceReleasedByTheWorkerItself) {
  // Shared with the worker, which may still run after the test body ends.
  const auto dropped = std::make_shared<gate>();
  const auto released = std::make_shared<gate>();
  struct last_owner {
    quorl::shared_future<int> result;
    std::shared_ptr<gate> dropped;
    std::shared_ptr<gate> released;
    ~last_owner() {
      result = quorl::shared_future<int>();  // the state's destructor runs here
      released->open();
    }
  };
  quorl::shared_future<int>* handoff = nullptr;
  gate handed;
  quorl::shared_future<int> result =
      quorl::async(quorl::launch::async, [&] {
        handed.wait();
        auto owner = std::make_shared<last_owner>(last_owner{*handoff, dropped, released});
        quorl::this_thread::at_thread_exit([owner] { owner->dropped->wait(); });
        return 7;
      }).share();
  handoff = &result;
  handed.open();
  EXPECT_EQ(result.get(), 7);
  result = quorl::shared_future<int>();
  dropped->open();
  EXPECT_TRUE(released->wait());
}

// launch is a bitmask type: its operators combine, mask and flip the bits,
// and a policy built from them picks how async runs.
TEST(Async, LaunchPolicyBitmaskOperators) {
  using quorl::launch;
  constexpr launch both = launch::async | launch::deferred;
  static_assert((both & launch::async) == launch::async);
  static_assert((both ^ launch::deferred) == launch::async);
  static_assert((~launch::async & both) == launch::deferred);
  static_assert((launch::async & launch::deferred) == launch{});
  launch policy = launch::async;
  EXPECT_EQ(&(policy |= launch::deferred), &policy);
  EXPECT_EQ(policy, both);
  policy &= launch::deferred;
  EXPECT_EQ(policy, launch::deferred);
  policy ^= both;
  EXPECT_EQ(policy, launch::async);

  bool ran = false;
  quorl::future<void> deferred = quorl::async(both & ~launch::async, [&ran] { ran = true; });
  EXPECT_EQ(deferred.wait_for(std::chrono::seconds(0)), quorl::future_status::deferred);
  EXPECT_FALSE(ran);
  deferred.get();
  EXPECT_TRUE(ran);
}

// A function object and an argument that count how often they are copied
// or moved.
struct copy_count {
  int copies = 0;
  int moves = 0;
};
struct counted {
  copy_count* count;
  explicit counted(copy_count* c) : count(c) {}
  counted(const counted& other) : count(other.count) { ++count->copies; }
  counted(counted&& other) noexcept : count(other.count) { ++count->moves; }
};
struct counted_function : counted {
  using counted::counted;
  int operator()(const counted&) const { return 1; }
};

// async makes one decayed copy of the function and of each argument, at the
// call, as quorl::thread does, whatever the policy (the one without a policy
// is async | deferred).
class AsyncArguments : public ::testing::TestWithParam<quorl::launch> {};

TEST_P(AsyncArguments, AreDecayCopiedOnceAtTheCall) {
  // At the call: a change the caller makes afterwards does not reach even a
  // deferred function.
  std::string text = "before";
  quorl::future<std::string> seen = quorl::async(
      GetParam(), [](const std::string& s) { return s; }, text);
  text = "after";
  EXPECT_EQ(seen.get(), "before");

  // Once: one copy of an lvalue, one move of a temporary.
  copy_count function_count, argument_count;
  const counted_function f(&function_count);
  const counted argument(&argument_count);
  quorl::future<int> result = quorl::async(GetParam(), f, argument);
  EXPECT_EQ(result.get(), 1);
  EXPECT_EQ(function_count.copies + function_count.moves, 1);
  EXPECT_EQ(argument_count.copies + argument_count.moves, 1);

  copy_count moved_count;
  quorl::future<int> from_temporaries = quorl::async(GetParam(), counted_function(&moved_count), argument);
  EXPECT_EQ(from_temporaries.get(), 1);
  EXPECT_EQ(moved_count.copies, 0);
  EXPECT_EQ(moved_count.moves, 1);
}

INSTANTIATE_TEST_SUITE_P(Policies, AsyncArguments,
                         ::testing::Values(quorl::launch::async, quorl::launch::deferred,
                                           quorl::launch::async | quorl::launch::deferred),
                         [](const ::testing::TestParamInfo<quorl::launch>& info) -> std::string {
                           if (info.param == quorl::launch::async) return "Async";
                           if (info.param == quorl::launch::deferred) return "Deferred";
                           return "AsyncOrDeferred";
                         });

// A function ended by pthread_exit or a cancellation unwinds its thread
// through async's worker (or the deferred call's waiter) untouched; the
// result, which nothing can store any more, is abandoned.
class AsyncUnwind : public ::testing::TestWithParam<future_test::platform_unwind> {};

TEST_P(AsyncUnwind, UnwoundFunctionLeavesABrokenPromise) {
  void (*const unwind)() = GetParam().unwind;
  quorl::future<int> worker_result = quorl::async(quorl::launch::async, [unwind] {
    unwind();
    return 1;
  });
  future_test::expect_broken_promise(worker_result);

  quorl::shared_future<int> deferred_result = quorl::async(quorl::launch::deferred, [unwind] {
                                                unwind();
                                                return 1;
                                              }).share();
  quorl::thread waiter([deferred_result] { deferred_result.wait(); });
  waiter.join();
  EXPECT_EQ(deferred_result.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
  future_test::expect_broken_promise(deferred_result);
}

INSTANTIATE_TEST_SUITE_P(Async, AsyncUnwind, ::testing::ValuesIn(future_test::platform_unwinds),
                         future_test::unwind_name);

}  // namespace
