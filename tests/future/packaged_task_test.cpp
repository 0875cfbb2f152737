// SPDX-License-Identifier: Apache-2.0
// packaged_task: a call stores the function's result or exception for the
// task's future; reset() gives the same function a fresh state and future,
// abandoning the old one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

TEST(PackagedTask, CallOnAnotherThreadStoresTheResult) {
  quorl::packaged_task<std::string(std::string, int)> task(
      [](std::string s, int n) { return s + std::to_string(n); });
  ASSERT_TRUE(task.valid());
  quorl::future<std::string> f = task.get_future();
  quorl::thread runner(std::move(task), std::string("n="), 4);
  EXPECT_EQ(f.get(), "n=4");
  runner.join();
}

TEST(PackagedTask, ExceptionOfTheFunctionGoesIntoTheState) {
  quorl::packaged_task<int()> task([]() -> int { throw std::invalid_argument("bad"); });
  quorl::future<int> f = task.get_future();
  EXPECT_NO_THROW(task());
  EXPECT_THROW(f.get(), std::invalid_argument);
}

TEST(PackagedTask, ReferenceArgumentsAndResultsPassThrough) {
  int slot = 1;
  quorl::packaged_task<int&(int&)> task([](int& r) -> int& {
    ++r;
    return r;
  });
  quorl::future<int&> f = task.get_future();
  task(slot);
  EXPECT_EQ(&f.get(), &slot);
  EXPECT_EQ(slot, 2);
}

// reset() keeps the function (and its captured state) for another run with
// a new future; the old future keeps the first result.
TEST(PackagedTask, ResetRunsTheSameFunctionAgainWithAFreshFuture) {
  auto calls = std::make_shared<int>(0);
  quorl::packaged_task<int(int)> task([calls](int v) { return v + ++*calls * 100; });
  quorl::future<int> first = task.get_future();
  task(1);
  task.reset();
  quorl::future<int> second = task.get_future();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), quorl::future_status::timeout);
  task(2);
  EXPECT_EQ(first.get(), 101);
  EXPECT_EQ(second.get(), 202);
  EXPECT_EQ(*calls, 2);
}

TEST(PackagedTask, MovedFromTaskHasNoState) {
  quorl::packaged_task<void()> task([] {});
  quorl::packaged_task<void()> moved(std::move(task));
  EXPECT_FALSE(task.valid());
  EXPECT_TRUE(moved.valid());
  quorl::future<void> f = moved.get_future();
  moved();
  EXPECT_NO_THROW(f.get());
}

// The wrapped function's result converts to the task's result type: void
// drops it, a wider type takes it converted.
int& bump(int& r) { return ++r; }

TEST(PackagedTask, ResultOfTheFunctionConvertsToTheTasksResultType) {
  int slot = 1;
  quorl::packaged_task<void(int&)> dropping(bump);
  quorl::future<void> dropped = dropping.get_future();
  dropping(slot);
  EXPECT_NO_THROW(dropped.get());
  EXPECT_EQ(slot, 2);

  quorl::packaged_task<long(int&)> widening(&bump);
  quorl::future<long> widened = widening.get_future();
  widening(slot);
  EXPECT_EQ(widened.get(), 3L);

  quorl::packaged_task<std::string()> constructing([] { return "text"; });
  quorl::future<std::string> built = constructing.get_future();
  quorl::thread runner([&] { constructing.make_ready_at_thread_exit(); });
  EXPECT_EQ(built.get(), "text");
  runner.join();
}

// A packaged_task is never the function of another: neither constructor
// takes one (the move constructor does).
TEST(PackagedTask, ConstructorsDoNotWrapAPackagedTask) {
  using task = quorl::packaged_task<int()>;
  EXPECT_FALSE((std::is_constructible<task, std::allocator_arg_t, const std::allocator<char>&, task>::value));
  EXPECT_FALSE(
      (std::is_constructible<task, std::allocator_arg_t, const std::allocator<char>&, task&>::value));
  EXPECT_FALSE((std::is_constructible<task, task&>::value));
  EXPECT_TRUE(
      (std::is_constructible<task, std::allocator_arg_t, const std::allocator<char>&, int (*)()>::value));
}

// The deduction guides take the signature of a function pointer, and of a
// function object's one operator() whatever its qualifiers.
struct const_call {
  double operator()(int, char) const { return 0; }
};
struct noexcept_call {
  void operator()(std::string&&) noexcept {}
};
struct reference_call {
  int& operator()() & { return value; }
  int value = 0;
};
long free_function(int, const std::string&) noexcept { return 0; }

TEST(PackagedTask, DeductionGuidesTakeTheCallSignature) {
  quorl::packaged_task from_pointer(free_function);
  static_assert(
      std::is_same<decltype(from_pointer), quorl::packaged_task<long(int, const std::string&)>>::value);
  quorl::packaged_task from_const(const_call{});
  static_assert(std::is_same<decltype(from_const), quorl::packaged_task<double(int, char)>>::value);
  quorl::packaged_task from_noexcept(noexcept_call{});
  static_assert(std::is_same<decltype(from_noexcept), quorl::packaged_task<void(std::string &&)>>::value);
  quorl::packaged_task from_lambda([](int a, int b) mutable { return a * b; });
  static_assert(std::is_same<decltype(from_lambda), quorl::packaged_task<int(int, int)>>::value);
  static_assert(
      std::is_same<decltype(quorl::packaged_task(reference_call{})), quorl::packaged_task<int&()>>::value);

  quorl::future<int> f = from_lambda.get_future();
  from_lambda(6, 7);
  EXPECT_EQ(f.get(), 42);
}

// pthread_exit or a cancellation inside the wrapped function unwinds the
// calling thread through the task untouched: nothing is stored, and the
// future gets broken_promise once the task is abandoned.
class PackagedTaskUnwind : public ::testing::TestWithParam<future_test::platform_unwind> {};

TEST_P(PackagedTaskUnwind, UnwoundCallStoresNothing) {
  void (*const unwind)() = GetParam().unwind;
  auto task = std::make_unique<quorl::packaged_task<int()>>([unwind] {
    unwind();
    return 1;
  });
  quorl::future<int> result = task->get_future();
  quorl::thread caller([&task] { (*task)(); });
  caller.join();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), quorl::future_status::timeout);
  task.reset();
  future_test::expect_broken_promise(result);
}

// A task moved into a thread is destroyed on that thread as it unwinds, so
// its future gets broken_promise before anyone joins the thread.
TEST_P(PackagedTaskUnwind, TaskMovedIntoAThreadBreaksItsPromiseBeforeTheJoin) {
  void (*const unwind)() = GetParam().unwind;
  quorl::packaged_task<int()> task([unwind] {
    unwind();
    return 1;
  });
  quorl::future<int> result = task.get_future();
  quorl::thread runner(std::move(task));
  const quorl::future_status before_join = result.wait_for(future_test::hang_guard);
  runner.join();  // breaks the promise at the latest
  EXPECT_EQ(before_join, quorl::future_status::ready);
  future_test::expect_broken_promise(result);
}

INSTANTIATE_TEST_SUITE_P(PackagedTask, PackagedTaskUnwind, ::testing::ValuesIn(future_test::platform_unwinds),
                         future_test::unwind_name);

}  // namespace
