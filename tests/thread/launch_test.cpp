// SPDX-License-Identifier: Apache-2.0
// Starting threads: the empty handle, running the callable, functions that
// end by thread_interrupted, pthread_exit or a cancellation, which record the thread sees as its own while it
// runs and tears down, attribute objects, and where the record of a detached
// thread dies.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;
using test_support::wait_finished;

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

void run_cleanup(quorl::detail::tss_data_node::cleanup_func_t function, void* value) { function(value); }

TEST(ThreadLaunch, DefaultHandleIsEmpty) {
  quorl::thread t;
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.get_thread_info());
}

// Ways for a thread's function to end, a return and others. Each ends the
// thread like a return: the teardown still runs, the thread is marked
// finished and the join returns normally. pthread_exit and a cancellation
// unwind the thread through its start routine.
struct thread_ending {
  const char* name;
  void (*end)();
  bool cancelled_by_the_test;  // `end` blocks in a wait until the test cancels it
};

void PrintTo(const thread_ending& e, std::ostream* os) { *os << e.name; }

class ThreadEndings : public testing::TestWithParam<thread_ending> {};

TEST_P(ThreadEndings, EndLikeAReturn) {
  static const char key = 0;
  bool exit_function_ran = false;
  bool cleanup_ran = false;
  const thread_ending& ending = GetParam();
  quorl::thread t([&] {
    quorl::this_thread::at_thread_exit([&] { exit_function_ran = true; });
    quorl::detail::set_tss_data(
        &key, &run_cleanup, [](void* v) { *static_cast<bool*>(v) = true; }, &cleanup_ran, false);
    ending.end();
  });
  const record_ptr record = t.get_thread_info();
  if (ending.cancelled_by_the_test) {
    ASSERT_TRUE(test_support::wait_until_blocked(t));
    ASSERT_EQ(pthread_cancel(t.native_handle()), 0);
  }
  EXPECT_TRUE(t.join_noexcept());
  EXPECT_TRUE(exit_function_ran);
  EXPECT_TRUE(cleanup_ran);
  quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
  EXPECT_TRUE(record->finished);
  EXPECT_EQ(record->waiting_word.load(), nullptr);
}

// What a thread's function object and its argument report when destroyed:
// how many were, and how many of them on the thread they ran on.
struct destruction_log {
  std::mutex m;
  std::condition_variable cv;
  quorl::thread::id runner;  // guarded by m; set by the function
  int destroyed = 0;         // guarded by m
  int on_the_runner = 0;     // guarded by m
};

// Reports its destruction to `log`; a moved-from probe reports nothing.
struct destruction_probe {
  explicit destruction_probe(destruction_log& l) : log(&l) {}
  destruction_probe(destruction_probe&& other) noexcept : log(std::exchange(other.log, nullptr)) {}
  ~destruction_probe() {
    if (log == nullptr) return;
    std::lock_guard<std::mutex> hold(log->m);
    ++log->destroyed;
    if (quorl::this_thread::get_id() == log->runner) ++log->on_the_runner;
    log->cv.notify_all();
  }
  destruction_log* log;
};

struct probed_function {
  void operator()(const destruction_probe& /*argument*/) {
    {
      std::lock_guard<std::mutex> hold(probe.log->m);
      probe.log->runner = quorl::this_thread::get_id();
    }
    end();
  }
  destruction_probe probe;
  void (*end)();
};

// However the function ends, it and its arguments are destroyed on the
// thread, before the thread ends: what they own (a packaged task's promise,
// a lock) is released without waiting for a join.
TEST_P(ThreadEndings, FunctionAndArgumentsAreDestroyedOnTheThreadBeforeTheJoin) {
  const thread_ending& ending = GetParam();
  destruction_log log;
  quorl::thread t(probed_function{destruction_probe(log), ending.end}, destruction_probe(log));
  if (ending.cancelled_by_the_test) {
    ASSERT_TRUE(test_support::wait_until_blocked(t));
    ASSERT_EQ(pthread_cancel(t.native_handle()), 0);
  }
  {
    std::unique_lock<std::mutex> lock(log.m);
    EXPECT_TRUE(log.cv.wait_for(lock, guard_timeout, [&] { return log.destroyed == 2; }));
    EXPECT_EQ(log.on_the_runner, 2);
  }
  EXPECT_TRUE(t.join_noexcept());
}

INSTANTIATE_TEST_SUITE_P(Endings, ThreadEndings,
                         testing::Values(thread_ending{"Return", [] {}, false},
                                         thread_ending{"ThreadInterrupted",
                                                       [] { throw quorl::thread_interrupted(); }, false},
                                         thread_ending{"PthreadExit", [] { pthread_exit(nullptr); }, false},
                                         thread_ending{"CancelledInAConditionWait",
                                                       [] {
                                                         quorl::mutex m;
                                                         quorl::condition_variable cv;
                                                         quorl::unique_lock<quorl::mutex> lock(m);
                                                         for (;;) cv.wait(lock);
                                                       },
                                                       true}),
                         [](const testing::TestParamInfo<thread_ending>& info) { return info.param.name; });

// Any other exception leaving the function ends the process, with the
// exception's text in the report.
TEST(ThreadLaunchDeathTest, OtherExceptionLeavingTheFunctionTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        quorl::thread t([] { throw std::runtime_error("escaped the thread function"); });
        t.join();
      },
      "escaped the thread function");
}

// The registry entry points to the record during run, the exit functions and
// the storage cleanups, and is null once the start routine has returned (seen
// from a thread_local's destructor, which the platform runs after it).
TEST(ThreadLaunch, RecordIsCurrentWhileRunningAndTearingDownOnly) {
  struct sightings {
    const void* in_run = nullptr;
    const void* in_exit_function = nullptr;
    const void* in_cleanup = nullptr;
    const void* after_start_routine = &in_run;  // anything but null
  };
  struct after_start_routine_probe {
    const void** out = nullptr;
    ~after_start_routine_probe() {
      if (out != nullptr) *out = quorl::detail::get_current_thread_data();
    }
  };
  static const char key = 0;
  sightings seen;
  quorl::thread t([&seen] {
    thread_local after_start_routine_probe probe;
    probe.out = &seen.after_start_routine;
    seen.in_run = quorl::detail::get_current_thread_data();
    quorl::this_thread::at_thread_exit(
        [&seen] { seen.in_exit_function = quorl::detail::get_current_thread_data(); });
    quorl::detail::set_tss_data(
        &key, &run_cleanup,
        [](void* v) { static_cast<sightings*>(v)->in_cleanup = quorl::detail::get_current_thread_data(); },
        &seen, false);
  });
  const record_ptr record = t.get_thread_info();
  t.join();
  EXPECT_EQ(seen.in_run, record.get());
  EXPECT_EQ(seen.in_exit_function, record.get());
  EXPECT_EQ(seen.in_cleanup, record.get());
  EXPECT_EQ(seen.after_start_routine, nullptr);
}

struct attribute_case {
  const char* name;
  int detach_state;
  bool handle_keeps_record;
};

void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.name; }

class ThreadAttributes : public testing::TestWithParam<attribute_case> {};

// A detached start empties the handle and marks the record claimed and
// completed (nobody may join it); a joinable one leaves the handle holding
// the record. Either way the thread runs with the attributes given.
TEST_P(ThreadAttributes, StartFollowsTheAttributeObject) {
  constexpr std::size_t stack_size = std::size_t{1} << 20;
  quorl::thread_attributes attributes;
  ASSERT_EQ(pthread_attr_setdetachstate(attributes.native_handle(), GetParam().detach_state), 0);
  attributes.set_stack_size(stack_size);
  EXPECT_EQ(attributes.get_stack_size(), stack_size);

  std::size_t stack_seen = 0;  // written by the thread before it finishes
  auto body = [&stack_seen] {
    pthread_attr_t own;
    if (pthread_getattr_np(pthread_self(), &own) == 0) {
      pthread_attr_getstacksize(&own, &stack_seen);
      pthread_attr_destroy(&own);
    }
  };
  quorl::thread t;
  t.thread_record.reset(new quorl::detail::callable_record_for<decltype(body)>(body));
  const record_ptr record = t.thread_record;  // taken before the start may empty the handle
  if (!t.start_thread_noexcept(attributes)) {
    t.thread_record.reset();
    FAIL() << "the thread was not started";
  }

  EXPECT_EQ(t.joinable(), GetParam().handle_keeps_record);
  {
    quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
    EXPECT_EQ(record->join_claimed, !GetParam().handle_keeps_record);
    EXPECT_EQ(record->join_completed, !GetParam().handle_keeps_record);
  }
  wait_finished(*record);
  EXPECT_GE(stack_seen, stack_size);
  EXPECT_LT(stack_seen, 2 * stack_size);
  if (t.joinable()) {
    EXPECT_TRUE(t.join_noexcept());
  }
}

INSTANTIATE_TEST_SUITE_P(DetachStates, ThreadAttributes,
                         testing::Values(attribute_case{"Detached", PTHREAD_CREATE_DETACHED, false},
                                         attribute_case{"Joinable", PTHREAD_CREATE_JOINABLE, true}),
                         [](const testing::TestParamInfo<attribute_case>& info) { return info.param.name; });

TEST(ThreadLaunch, ConstructorWithAttributesRunsTheFunction) {
  quorl::thread_attributes attributes;
  bool ran = false;
  quorl::thread t(
      attributes, [&ran](int n) { ran = n == 3; }, 3);
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(ran);
}

TEST(ThreadLaunch, RefusedStackSizeThrows) {
  quorl::thread_attributes attributes;
  try {
    attributes.set_stack_size(1);
    FAIL() << "a one-byte stack was accepted";
  } catch (const quorl::thread_resource_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
  }
}

// What a record sees when it is destroyed, reported to the test.
struct death_report {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool on_own_thread = false;
  bool finished_before = false;
};

class reporting_record final : public quorl::detail::thread_data_base {
 public:
  reporting_record(gate& go, death_report& report) : go(go), report(report) {}
  ~reporting_record() override {
    std::lock_guard<std::mutex> hold(report.m);
    report.on_own_thread = pthread_equal(pthread_self(), own_thread) != 0;
    report.finished_before = finished;  // the last owner: nobody else touches the record
    report.done = true;
    report.cv.notify_all();
  }
  void run() override {
    own_thread = pthread_self();
    go.wait();
  }

 private:
  gate& go;
  death_report& report;
  pthread_t own_thread{};
};

// Detached while it runs, the thread holds the last reference: the record
// dies on that thread, after it was marked finished.
TEST(ThreadLaunch, DetachedRecordDiesOnItsFinishedThread) {
  gate go;
  death_report report;
  quorl::thread t;
  t.thread_record.reset(new reporting_record(go, report));
  if (!t.start_thread_noexcept()) {
    t.thread_record.reset();
    FAIL() << "the thread was not started";
  }
  t.detach();
  EXPECT_FALSE(t.joinable());
  go.open();
  std::unique_lock<std::mutex> lock(report.m);
  ASSERT_TRUE(report.cv.wait_for(lock, guard_timeout, [&report] { return report.done; }));
  EXPECT_TRUE(report.on_own_thread);
  EXPECT_TRUE(report.finished_before);
}

}  // namespace
