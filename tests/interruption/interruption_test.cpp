// SPDX-License-Identifier: Apache-2.0
// Interruption requests and masks: requests through a handle (merged,
// made before the thread starts, after it finished), delivery at interruption
// points and wake-up of a blocked wait, the mask scopes and their nesting,
// and threads that never deliver (adopted records, no record at all).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;
using test_support::wait_finished;
using test_support::wait_until_waiting_on;

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;
using quorl::this_thread::disable_interruption;
using quorl::this_thread::interruption_enabled;
using quorl::this_thread::restore_interruption;

// A thread whose record already holds an interruption request when it
// starts running `f`.
template <class F>
void start_interrupted(quorl::thread& t, F f) {
  t.thread_record.reset(new quorl::detail::callable_record_for<F>(std::move(f)));
  t.interrupt();
  ASSERT_TRUE(t.interruption_requested());
  if (!t.start_thread_noexcept()) {
    t.thread_record.reset();
    FAIL() << "the thread was not started";
  }
}

TEST(Interruption, EmptyHandleIgnoresRequests) {
  quorl::thread t;
  t.interrupt();
  EXPECT_FALSE(t.interruption_requested());
}

// A request is a flag: two before a delivery are delivered once.
TEST(Interruption, RequestsMerge) {
  gate requested;
  int deliveries = 0;
  bool pending_afterwards = true;
  quorl::thread t([&] {
    requested.wait();
    for (int i = 0; i < 2; ++i) {
      try {
        quorl::this_thread::interruption_point();
      } catch (const quorl::thread_interrupted&) {
        ++deliveries;
      }
    }
    pending_afterwards = quorl::this_thread::interruption_requested();
  });
  t.interrupt();
  t.interrupt();
  EXPECT_TRUE(t.interruption_requested());
  requested.open();
  t.join();
  EXPECT_EQ(deliveries, 1);
  EXPECT_FALSE(pending_afterwards);
}

struct first_point {
  const char* name;
  void (*reach)();
};

void PrintTo(const first_point& p, std::ostream* os) { *os << p.name; }

class RequestBeforeStart : public testing::TestWithParam<first_point> {};

// A request made before the thread runs is delivered at its first
// interruption point, whichever it is.
TEST_P(RequestBeforeStart, IsDeliveredAtTheFirstInterruptionPoint) {
  bool delivered = false;
  quorl::thread t;
  start_interrupted(t, [&delivered, reach = GetParam().reach] {
    try {
      reach();
    } catch (const quorl::thread_interrupted&) {
      delivered = true;
    }
  });
  t.join();
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(t.interruption_requested());
}

INSTANTIATE_TEST_SUITE_P(Points, RequestBeforeStart,
                         testing::Values(first_point{"ExplicitPoint",
                                                     [] { quorl::this_thread::interruption_point(); }},
                                         first_point{"ConditionWait",
                                                     [] {
                                                       quorl::mutex m;
                                                       quorl::condition_variable cv;
                                                       quorl::unique_lock<quorl::mutex> lock(m);
                                                       cv.wait_for(lock, guard_timeout);
                                                     }}),
                         [](const testing::TestParamInfo<first_point>& info) { return info.param.name; });

// One nesting of mask scopes: `body` appends interruption_enabled() at each
// marked point, which must give `expected`.
struct mask_case {
  const char* name;
  std::function<void(std::vector<bool>&)> body;
  std::vector<bool> expected;
};

const mask_case mask_cases[] = {
    {"OneDisabler",
     [](std::vector<bool>& seen) {
       {
         disable_interruption d;
         seen.push_back(interruption_enabled());
       }
       seen.push_back(interruption_enabled());
     },
     {false, true}},
    {"NestedDisablers",
     [](std::vector<bool>& seen) {
       {
         disable_interruption outer;
         {
           disable_interruption inner;
           seen.push_back(interruption_enabled());
         }
         seen.push_back(interruption_enabled());
       }
       seen.push_back(interruption_enabled());
     },
     {false, false, true}},
    {"RestoreUnderTheDisablerThatFoundItEnabled",
     [](std::vector<bool>& seen) {
       disable_interruption d;
       {
         restore_interruption r(d);
         seen.push_back(interruption_enabled());
       }
       seen.push_back(interruption_enabled());
     },
     {true, false}},
    {"RestoreUnderADisablerThatFoundItDisabled",
     [](std::vector<bool>& seen) {
       disable_interruption outer;
       {
         disable_interruption inner;
         {
           restore_interruption r(inner);
           seen.push_back(interruption_enabled());
         }
         seen.push_back(interruption_enabled());
       }
       seen.push_back(interruption_enabled());
     },
     {false, false, false}},
    {"DisablerInsideARestore",
     [](std::vector<bool>& seen) {
       disable_interruption outer;
       restore_interruption r(outer);
       {
         disable_interruption inner;
         seen.push_back(interruption_enabled());
       }
       seen.push_back(interruption_enabled());
     },
     {false, true}},
};

// On a library thread every case starts and ends with delivery enabled; on
// a thread without a record every probe reads false and no record appears.
TEST(InterruptionMasks, NestAndRestore) {
  for (const mask_case& c : mask_cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> on_library_thread;
    bool enabled_after = false;
    quorl::thread t([&] {
      c.body(on_library_thread);
      enabled_after = interruption_enabled();
    });
    t.join();
    EXPECT_EQ(on_library_thread, c.expected);
    EXPECT_TRUE(enabled_after);

    std::vector<bool> without_record;
    bool record_made = true;
    std::thread plain([&] {
      c.body(without_record);
      record_made = quorl::detail::get_current_thread_data() != nullptr;
    });
    plain.join();
    EXPECT_EQ(without_record, std::vector<bool>(c.expected.size(), false));
    EXPECT_FALSE(record_made);
  }
}

// Masked, the point returns and the request stays; unmasked again by a
// restore, the next point delivers it.
TEST(InterruptionMasks, MaskedPointKeepsTheRequestPending) {
  bool masked_point_returned = false;
  bool pending_while_masked = false;
  bool delivered_under_restore = false;
  quorl::thread t;
  start_interrupted(t, [&] {
    disable_interruption d;
    quorl::this_thread::interruption_point();
    masked_point_returned = true;
    pending_while_masked = quorl::this_thread::interruption_requested();
    try {
      restore_interruption r(d);
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      delivered_under_restore = true;
    }
  });
  t.join();
  EXPECT_TRUE(masked_point_returned);
  EXPECT_TRUE(pending_while_masked);
  EXPECT_TRUE(delivered_under_restore);
}

// An adopted record starts disabled and no mask can enable it, so even a
// pending request is never delivered there.
TEST(Interruption, AdoptedThreadNeverDelivers) {
  bool enabled_seen = true;
  bool delivered = false;
  bool requested_seen = false;
  std::thread adopted([&] {
    quorl::detail::add_thread_exit_function(nullptr);  // adopts a record
    quorl::detail::thread_data_base* const record = quorl::detail::get_current_thread_data();
    {
      quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
      record->interruption_pending = true;  // as a request through a handle would
    }
    try {
      quorl::this_thread::interruption_point();
      disable_interruption d;
      restore_interruption r(d);
      enabled_seen = interruption_enabled();
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      delivered = true;
    }
    requested_seen = quorl::this_thread::interruption_requested();
  });
  adopted.join();
  EXPECT_FALSE(enabled_seen);
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(requested_seen);
}

TEST(Interruption, ThreadWithoutRecordReportsNothingAndGetsNoRecord) {
  bool enabled = true;
  bool requested = true;
  bool record_made = true;
  std::thread plain([&] {
    quorl::this_thread::interruption_point();
    enabled = interruption_enabled();
    requested = quorl::this_thread::interruption_requested();
    record_made = quorl::detail::get_current_thread_data() != nullptr;
  });
  plain.join();
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(requested);
  EXPECT_FALSE(record_made);
}

TEST(Interruption, RequestAfterTheThreadFinishedOnlySetsTheFlag) {
  quorl::thread t([] {});
  wait_finished(*t.get_thread_info());
  t.interrupt();
  EXPECT_TRUE(t.interruption_requested());
  EXPECT_TRUE(t.join_noexcept());
}

// A request wakes the target's wait, which throws with the caller's lock
// held again; another waiter on the same condition variable only sees a
// spurious wake-up and keeps waiting for its condition.
TEST(Interruption, RequestWakesABlockedConditionWait) {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool go = false;  // guarded by m; never set for the target
  bool target_interrupted = false;
  bool lock_held_at_throw = false;
  bool bystander_interrupted = false;
  bool bystander_saw_go = false;
  quorl::thread target([&] {
    quorl::unique_lock<quorl::mutex> lock(m);
    try {
      cv.wait_for(lock, guard_timeout, [&go] { return go; });
    } catch (const quorl::thread_interrupted&) {
      target_interrupted = true;
      lock_held_at_throw = lock.owns_lock();
    }
  });
  quorl::thread bystander([&] {
    quorl::unique_lock<quorl::mutex> lock(m);
    try {
      bystander_saw_go = cv.wait_for(lock, guard_timeout, [&go] { return go; });
    } catch (const quorl::thread_interrupted&) {
      bystander_interrupted = true;
    }
  });
  EXPECT_TRUE(wait_until_waiting_on(target, cv));
  EXPECT_TRUE(wait_until_waiting_on(bystander, cv));
  target.interrupt();
  target.join();
  EXPECT_TRUE(target_interrupted);
  EXPECT_TRUE(lock_held_at_throw);
  EXPECT_TRUE(wait_until_waiting_on(bystander, cv));
  {
    quorl::lock_guard<quorl::mutex> hold(m);
    go = true;
  }
  cv.notify_all();
  bystander.join();
  EXPECT_FALSE(bystander_interrupted);
  EXPECT_TRUE(bystander_saw_go);
}

}  // namespace
