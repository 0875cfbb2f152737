// SPDX-License-Identifier: Apache-2.0
// then: where a continuation runs (at once on a ready result, else on the
// thread that makes the result ready, outside the state's locks), what its
// future holds (value, reference, nothing, exception, the result of a
// returned future), the misuse errors, and chains long enough to overflow
// the stack if continuations recursed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

// Expects `call()` to throw future_error with code `expected`.
template <class Call>
void expect_future_errc(Call call, quorl::future_errc expected) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const quorl::future_error& e) {
    EXPECT_EQ(e.code(), quorl::make_error_code(expected));
  }
}

TEST(Then, OnAReadyResultRunsAtOnceOnTheCallingThread) {
  std::thread::id ran_on;
  quorl::future<int> next = quorl::make_ready_future(20).then([&](quorl::future<int> f) {
    ran_on = std::this_thread::get_id();
    return f.get() + 1;
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(next.is_ready());
  EXPECT_EQ(next.get(), 21);
}

// The continuation runs on the setting thread, right after the result is
// ready: it finds its future ready and can take its state's lock (get(),
// is_ready()), so no lock of the state is held around it.
TEST(Then, OnAPendingResultRunsOnTheThreadThatMakesItReady) {
  quorl::promise<std::string> p;
  std::thread::id ran_on;
  quorl::future<std::size_t> next = p.get_future().then([&](quorl::future<std::string> f) {
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(f.is_ready());
    return f.get().size();
  });
  EXPECT_FALSE(next.is_ready());
  std::thread::id setter;
  std::thread t([&] {
    setter = std::this_thread::get_id();
    p.set_value("four");
  });
  t.join();
  EXPECT_EQ(ran_on, setter);
  EXPECT_TRUE(next.is_ready());
  EXPECT_EQ(next.get(), 4u);
}

TEST(Then, ResultKinds) {
  int target = 7;
  quorl::future<int&> ref =
      quorl::make_ready_future(0).then([&](quorl::future<int>) -> int& { return target; });
  EXPECT_EQ(&ref.get(), &target);

  bool ran = false;
  quorl::future<void> nothing = quorl::make_ready_future().then([&](quorl::future<void> f) {
    f.get();
    ran = true;
  });
  nothing.get();
  EXPECT_TRUE(ran);

  auto moved =
      quorl::make_ready_future(std::make_unique<int>(5)).then([](quorl::future<std::unique_ptr<int>> f) {
        return f.get();
      });
  EXPECT_EQ(*moved.get(), 5);
}

TEST(Then, ExceptionsReachTheReturnedFuture) {
  quorl::future<int> thrown = quorl::make_ready_future(1).then(
      [](quorl::future<int>) -> int { throw std::runtime_error("in the continuation"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);

  // An exception of the parent reaches the continuation through get().
  quorl::future<bool> saw =
      quorl::make_exceptional_future<int>(std::make_exception_ptr(std::out_of_range("x")))
          .then([](quorl::future<int> f) {
            try {
              f.get();
            } catch (const std::out_of_range&) {
              return true;
            }
            return false;
          });
  EXPECT_TRUE(saw.get());

  // A promise dropped without a result runs the continuation with
  // broken_promise.
  quorl::future<int> after_broken;
  {
    quorl::promise<int> p;
    after_broken = p.get_future().then([](quorl::future<int> f) { return f.get(); });
  }
  expect_future_errc([&] { after_broken.get(); }, quorl::future_errc::broken_promise);
}

// A continuation returning future<U> gives future<U>, ready with the inner
// result: one ready at once, one made ready later by another producer, and
// an invalid one, which breaks the promise.
TEST(Then, UnwrapsAReturnedFuture) {
  quorl::future<int> ready_inner = quorl::make_ready_future(2).then(
      [](quorl::future<int> f) { return quorl::make_ready_future(f.get() * 10); });
  EXPECT_EQ(ready_inner.get(), 20);

  quorl::promise<std::string> inner;
  quorl::future<std::string> later =
      quorl::make_ready_future().then([&](quorl::future<void>) { return inner.get_future(); });
  EXPECT_FALSE(later.is_ready());
  inner.set_value("inner");
  EXPECT_EQ(later.get(), "inner");

  quorl::future<int> invalid =
      quorl::make_ready_future().then([](quorl::future<void>) { return quorl::future<int>(); });
  expect_future_errc([&] { invalid.get(); }, quorl::future_errc::broken_promise);
}

TEST(Then, MisuseAndValidity) {
  quorl::future<int> none;
  quorl::shared_future<int> none_shared;
  for (auto call : std::vector<std::function<void()>>{
           [&] { none.then([](quorl::future<int>) {}); },
           [&] { none_shared.then([](quorl::shared_future<int>) {}); },
           [&] { none.is_ready(); },
           [&] { none.cancel(); },
           [&] { none_shared.cancel(); },
       }) {
    expect_future_errc(call, quorl::future_errc::no_state);
  }

  quorl::future<int> f = quorl::make_ready_future(3);
  quorl::future<void> next = f.then([](quorl::future<int>) {});
  EXPECT_FALSE(f.valid());  // moved into the continuation
  next.get();
}

// A shared_future stays valid; each continuation gets its own copy, and
// they run in the order they were added.
TEST(Then, SharedFutureStaysValidAndRunsEveryContinuationInOrder) {
  quorl::promise<int> p;
  const quorl::shared_future<int> shared = p.get_future().share();
  std::vector<int> order;
  std::vector<quorl::future<int>> nexts;
  for (int i = 0; i < 3; ++i) {
    nexts.push_back(shared.then([&order, i](quorl::shared_future<int> s) {
      order.push_back(i);
      return s.get() + i;
    }));
  }
  EXPECT_TRUE(shared.valid());
  p.set_value(10);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nexts[i].get(), 10 + i);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(shared.get(), 10);
}

TEST(Then, DeferredParentRunsOnTheCallingThreadFirst) {
  std::thread::id ran_on;
  quorl::future<int> deferred = quorl::async(quorl::launch::deferred, [&] {
    ran_on = std::this_thread::get_id();
    return 4;
  });
  quorl::future<int> next = deferred.then([](quorl::future<int> f) { return f.get() + 1; });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(next.get(), 5);
}

// 10,000 steps chained: once on a ready start (each then runs at once),
// once on a pending one made ready at the end (the setting thread, with a
// small stack, runs the whole chain), and once abandoned (broken_promise
// runs down the chain). Recursing once per step would overflow that stack;
// asan and valgrind see a state that is not released.
TEST(Then, LongChainsRunInBoundedStackAndReleaseEveryState) {
  constexpr int steps = 10000;
  const auto add_one = [](quorl::future<int> f) { return f.get() + 1; };

  quorl::future<int> ready = quorl::make_ready_future(0);
  for (int i = 0; i < steps; ++i) ready = ready.then(add_one);
  EXPECT_EQ(ready.get(), steps);

  quorl::promise<int> start;
  quorl::future<int> pending = start.get_future();
  for (int i = 0; i < steps; ++i) pending = pending.then(add_one);
  quorl::thread_attributes small_stack;
  small_stack.set_stack_size(256 * 1024);
  quorl::thread setter(small_stack, [&] { start.set_value(0); });
  setter.join();
  EXPECT_EQ(pending.get(), steps);

  quorl::future<int> abandoned;
  {
    quorl::promise<int> dropped;
    abandoned = dropped.get_future();
    for (int i = 0; i < steps; ++i) abandoned = abandoned.then(add_one);
  }
  EXPECT_THROW(abandoned.get(), quorl::future_error);
}

// Given an executor, the step is posted once the parent is ready and runs
// where the executor runs it; an executor that refuses the job leaves its
// exception as the result.
TEST(Then, OnAnExecutorRunsAsAPostedJob) {
  future_test::manual_executor executor;
  quorl::promise<int> p;
  std::thread::id ran_on;
  quorl::future<int> next = p.get_future().then(executor, [&](quorl::future<int> f) {
    ran_on = std::this_thread::get_id();
    return f.get() + 1;
  });
  EXPECT_EQ(executor.queued(), 0u);
  p.set_value(1);
  EXPECT_EQ(executor.queued(), 1u);
  EXPECT_FALSE(next.is_ready());
  std::thread::id runner;
  std::thread t([&] {
    runner = std::this_thread::get_id();
    executor.run_all();
  });
  t.join();
  EXPECT_EQ(ran_on, runner);
  EXPECT_EQ(next.get(), 2);

  executor.close();
  quorl::future<void> refused =
      quorl::make_ready_future(0).share().then(executor, [](quorl::shared_future<int>) {});
  EXPECT_THROW(refused.get(), std::runtime_error);
}

// A step that waits for the result of a step it made ready itself: the
// nearby step runs inline, before the waiting step resumes.
TEST(Then, AStepMayWaitForAStepItMadeReady) {
  quorl::promise<int> inner;
  quorl::future<int> inner_next = inner.get_future().then([](quorl::future<int> f) { return f.get() * 2; });
  quorl::future<int> outer = quorl::make_ready_future().then([&](quorl::future<void>) {
    inner.set_value(21);
    return inner_next.get();
  });
  EXPECT_EQ(outer.get(), 42);
}

}  // namespace

namespace {

// A continuation unwound by the platform on the thread that made its parent
// ready: the unwinding passes through (the thread ends) and the
// continuation's result is broken_promise.
class ThenUnwind : public ::testing::TestWithParam<future_test::platform_unwind> {};

TEST_P(ThenUnwind, UnwoundContinuationLeavesABrokenPromise) {
  void (*const unwind)() = GetParam().unwind;
  quorl::promise<int> p;
  quorl::future<int> next = p.get_future().then([unwind](quorl::future<int>) {
    unwind();
    return 1;
  });
  quorl::thread setter([&p] { p.set_value(1); });
  setter.join();
  future_test::expect_broken_promise(next);
}

INSTANTIATE_TEST_SUITE_P(Then, ThenUnwind, ::testing::ValuesIn(future_test::platform_unwinds),
                         future_test::unwind_name);

}  // namespace
