// SPDX-License-Identifier: Apache-2.0
// Waits on futures are interruption points: a library thread blocked in one
// of them receives thread_interrupted when interrupted, and the future it
// waited on stays valid and still delivers the result afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

// Blocks a library thread in one kind of wait per table row, interrupts it, and checks that the
// wait threw while the future kept its state. The waiter records what it saw in locals of the test
// body, which reads them only after the join. A gate holds the waiter back until the value is
// stored, so its final get() finds a result.
struct blocking_wait {
  const char* name;
  std::function<void(quorl::future<int>&, quorl::shared_future<int>&)> wait;
};

void PrintTo(const blocking_wait& c, std::ostream* os) { *os << c.name; }

class InterruptedWait : public ::testing::TestWithParam<blocking_wait> {};

TEST_P(InterruptedWait, DeliversThreadInterruptedAndLeavesTheFutureValid) {
  quorl::promise<int> producer;
  quorl::future<int> f = producer.get_future();
  quorl::promise<int> other;
  // Its promise lives to the end of the test and is never set, so this future neither becomes
  // ready nor breaks, and wait_for_all cannot finish.
  quorl::shared_future<int> never = other.get_future().share();

  bool interrupted = false;
  bool valid_after = false;
  // Starts nonzero so that the check for 0 fails if the future lost its state and the count was
  // never taken.
  std::size_t links_after = 99;
  int value_after = 0;
  future_test::gate value_set;
  quorl::thread waiter([&] {
    try {
      GetParam().wait(f, never);
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
    valid_after = f.valid();
    if (valid_after)
      links_after = future_test::linked_waiter_count(f) + future_test::linked_waiter_count(never);
    value_set.wait();
    // In the "get" row this is the second get() on f; it can work only because the interrupted one
    // did not take the state.
    if (f.valid()) value_after = f.get();
  });
  // Interrupting only once the thread is blocked tests waking a wait in progress, not a request
  // found on entry.
  ASSERT_TRUE(future_test::wait_until_blocked(waiter));
  waiter.interrupt();
  producer.set_value(7);
  value_set.open();
  waiter.join();

  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(valid_after);
  EXPECT_EQ(links_after, 0u) << "an interrupted wait_for_any/all stays linked";
  EXPECT_EQ(value_after, 7);
}

// The timed rows return normally after hang_guard if the interruption is missed, which leaves
// interrupted false and fails the test.
const blocking_wait blocking_waits[] = {
    {"wait", [](quorl::future<int>& f, quorl::shared_future<int>&) { f.wait(); }},
    {"wait_for",
     [](quorl::future<int>& f, quorl::shared_future<int>&) { f.wait_for(future_test::hang_guard); }},
    {"wait_until",
     [](quorl::future<int>& f, quorl::shared_future<int>&) {
       f.wait_until(std::chrono::system_clock::now() + future_test::hang_guard);
     }},
    {"get", [](quorl::future<int>& f, quorl::shared_future<int>&) { f.get(); }},
    {"wait_for_any", [](quorl::future<int>& f, quorl::shared_future<int>& s) { quorl::wait_for_any(s, f); }},
    {"wait_for_all", [](quorl::future<int>& f, quorl::shared_future<int>& s) { quorl::wait_for_all(f, s); }},
};

INSTANTIATE_TEST_SUITE_P(Waits, InterruptedWait, ::testing::ValuesIn(blocking_waits),
                         [](const ::testing::TestParamInfo<blocking_wait>& info) { return info.param.name; });

}  // namespace
