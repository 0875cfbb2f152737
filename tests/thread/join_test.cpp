// SPDX-License-Identifier: Apache-2.0
// Joining and detaching: joinable through the lifecycle, the errors of every
// join form, timed joins (durations, deadlines of several clocks, passed and
// saturated times), the order against the thread's teardown, the claim
// protocol with several joiners and a detach (each working on its own copy
// of the handle: one handle object used from two threads at once is a data
// race), and joiners that are interrupted.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::clock_names;
using test_support::gate;
using test_support::half_speed_clock;
using test_support::join_or_abort;
using test_support::wait_finished;
using test_support::wait_until_blocked;

using namespace std::chrono_literals;

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

// True once the thread of `waiter` is blocked in a condition wait on
// `target`'s finished_cv (its registration is visible under its state_mutex).
bool wait_until_joining(const quorl::thread& waiter, quorl::detail::thread_data_base& target) {
  return test_support::wait_until_waiting_on(waiter, target.finished_cv.native_handle());
}

// A second handle on the same record, for the claim protocol.
quorl::thread copy_of(const quorl::thread& t) {
  quorl::thread copy;
  copy.thread_record = t.get_thread_info();
  return copy;
}

struct claim_flags {
  bool finished;
  bool claimed;
  bool completed;
};

claim_flags flags_of(quorl::detail::thread_data_base& record) {
  quorl::lock_guard<quorl::mutex> hold(record.state_mutex);
  return {record.finished, record.join_claimed, record.join_completed};
}

TEST(JoinAndDetach, EmptyHandleOperationsReportNothing) {
  quorl::thread t;
  bool joined = true;
  EXPECT_FALSE(t.join_noexcept());
  EXPECT_FALSE(t.do_try_join_until_noexcept(quorl::detail::real_platform_timepoint{}, joined));
  EXPECT_FALSE(t.do_try_join_until_noexcept(quorl::detail::deadline::after(std::chrono::seconds(0)), joined));
  EXPECT_TRUE(joined);  // left untouched
  t.detach();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.native_handle(), pthread_t{});
}

TEST(JoinAndDetach, JoinableFromStartUntilJoined) {
  quorl::thread t([] {});
  EXPECT_TRUE(t.joinable());
  const record_ptr record = t.get_thread_info();
  wait_finished(*record);
  EXPECT_TRUE(t.joinable());  // finished, not yet joined
  EXPECT_TRUE(t.join_noexcept());
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.join_noexcept());  // the first join emptied the handle
  const claim_flags flags = flags_of(*record);
  EXPECT_TRUE(flags.claimed);
  EXPECT_TRUE(flags.completed);
}

// When a join returns, every exit function and storage cleanup of the
// thread has run and both lists are empty.
TEST(JoinAndDetach, JoinReturnsAfterTheTeardown) {
  static const char key = 0;
  bool exit_function_ran = false;
  bool cleanup_ran = false;
  quorl::thread t([&] {
    quorl::this_thread::at_thread_exit([&] { exit_function_ran = true; });
    quorl::detail::set_tss_data(
        &key, [](quorl::detail::tss_data_node::cleanup_func_t f, void* v) { f(v); },
        [](void* v) { *static_cast<bool*>(v) = true; }, &cleanup_ran, false);
  });
  const record_ptr record = t.get_thread_info();
  t.join();
  EXPECT_TRUE(exit_function_ran);
  EXPECT_TRUE(cleanup_ran);
  EXPECT_EQ(record->exit_callbacks, nullptr);
  EXPECT_TRUE(record->storage_slots.empty());
}

TEST(JoinAndDetach, NativeHandleIsTheThreadsOwnUntilDetached) {
  gate started;
  pthread_t own{};
  quorl::thread t([&] {
    own = pthread_self();
    started.open();
  });
  ASSERT_TRUE(started.wait());
  EXPECT_NE(pthread_equal(t.native_handle(), own), 0);
  t.detach();
  EXPECT_EQ(t.native_handle(), pthread_t{});
}

// ---------------------------------------------------------------------------
// Misuse, the same for every join form.

// The error number of the thread_exception that `f` throws, if its dynamic
// type is `Expected`; -1 for anything else.
template <class Expected>
int thrown_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorl::thread_exception& e) {
    return dynamic_cast<const Expected*>(&e) != nullptr ? e.code().value() : -1;
  }
  return -1;
}

// One way of joining through a handle; true when it joined.
struct join_call {
  const char* name;
  std::function<bool(quorl::thread&)> join;
};

const join_call checked_joins[] = {
    {"join", [](quorl::thread& t) { return t.join(), true; }},
    {"try_join_for", [](quorl::thread& t) { return t.try_join_for(1ms); }},
    {"try_join_until",
     [](quorl::thread& t) { return t.try_join_until(std::chrono::steady_clock::now() + 1ms); }},
};

TEST(ThreadJoin, EmptyHandleThrowsInvalidArgument) {
  for (const join_call& form : checked_joins) {
    SCOPED_TRACE(form.name);
    quorl::thread empty;
    EXPECT_EQ(thrown_error<quorl::invalid_thread_argument>([&] { form.join(empty); }), EINVAL);
    // The same for a handle emptied by a successful join.
    quorl::thread joined([] {});
    joined.join();
    EXPECT_EQ(thrown_error<quorl::invalid_thread_argument>([&] { form.join(joined); }), EINVAL);
  }
}

TEST(ThreadJoin, SelfJoinThrowsDeadlockAndLeavesTheHandleJoinable) {
  for (const join_call& form : checked_joins) {
    SCOPED_TRACE(form.name);
    gate started;
    quorl::thread self;
    int error = 0;
    bool still_joinable = false;
    self = quorl::thread([&] {
      started.wait();  // until `self` refers to this thread
      error = thrown_error<quorl::thread_resource_error>([&] { form.join(self); });
      still_joinable = self.joinable();
    });
    started.open();
    self.join();
    EXPECT_EQ(error, EDEADLK);
    EXPECT_TRUE(still_joinable);
  }
}

TEST(ThreadJoin, JoinErrorsAreSystemErrors) {
  quorl::thread empty;
  try {
    empty.join();
    FAIL() << "no exception";
  } catch (const quorl::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
    EXPECT_NE(std::string(e.what()).find("join"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Timed joins. Durations and steady_clock deadlines wait on the monotonic
// clock, system_clock deadlines on the real-time clock, other clocks in
// slices checked against their own reading.

// Runs `join` from a library thread against a target that keeps running
// until the joiner is seen blocked, then lets the target end. Returns what
// `join` returned; the target must be joined by then.
bool joined_after_blocking(const std::function<bool(quorl::thread&)>& join) {
  gate release;
  quorl::thread target([&] { release.wait(); });
  std::atomic<bool> finished{false};
  bool result = false;
  quorl::thread joiner([&] {
    result = join(target);
    finished = true;
  });
  EXPECT_TRUE(wait_until_blocked(joiner, &finished)) << "the join returned without waiting";
  release.open();
  join_or_abort(joiner);
  EXPECT_FALSE(target.joinable());
  if (target.joinable()) target.join();
  return result;
}

// Runs each timed join whose time has passed against one running thread: it
// only checks, so the thread stays joinable and unclaimed (a claim left
// behind would make every later join wait for a join that never comes).
void expect_passed_joins_leave_a_running_thread_unclaimed(const std::vector<join_call>& joins) {
  gate release;
  quorl::thread running([&] { release.wait(); });
  const record_ptr record = running.get_thread_info();
  for (const join_call& c : joins) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.join(running));
    EXPECT_TRUE(running.joinable());
    EXPECT_FALSE(flags_of(*record).claimed);
  }
  release.open();
  running.join();
}

// A timed join whose time has passed still joins a thread that has finished.
void expect_passed_join_joins_a_finished_thread(const join_call& c) {
  SCOPED_TRACE(c.name);
  quorl::thread t([] {});
  wait_finished(*t.get_thread_info());
  EXPECT_TRUE(c.join(t));
  EXPECT_FALSE(t.joinable());
  if (t.joinable()) t.join();
}

TEST(TimedJoin, ZeroAndNegativeTimeoutsReturnAtOnceOnARunningThread) {
  expect_passed_joins_leave_a_running_thread_unclaimed({
      {"zero", [](quorl::thread& t) { return t.try_join_for(0ns); }},
      {"minus one second", [](quorl::thread& t) { return t.try_join_for(-1s); }},
      {"nanoseconds::min", [](quorl::thread& t) { return t.try_join_for(std::chrono::nanoseconds::min()); }},
      {"hours::min", [](quorl::thread& t) { return t.try_join_for(std::chrono::hours::min()); }},
      {"negative double seconds",
       [](quorl::thread& t) { return t.try_join_for(std::chrono::duration<double>(-0.5)); }},
  });
}

TEST(TimedJoin, ZeroAndNegativeTimeoutsJoinAThreadThatHasFinished) {
  expect_passed_join_joins_a_finished_thread({"zero", [](quorl::thread& t) { return t.try_join_for(0ms); }});
  expect_passed_join_joins_a_finished_thread(
      {"minus one second", [](quorl::thread& t) { return t.try_join_for(-1s); }});
}

// Ordinary and huge timeouts alike (saturated, never overflowing into the
// past) wait for the thread and join it.
TEST(TimedJoin, TimeoutsUpToTheLargestJoinAThreadEndingInTime) {
  const join_call cases[] = {
      {"one minute", [](quorl::thread& t) { return t.try_join_for(60s); }},
      {"hours::max", [](quorl::thread& t) { return t.try_join_for(std::chrono::hours::max()); }},
      {"nanoseconds::max", [](quorl::thread& t) { return t.try_join_for(std::chrono::nanoseconds::max()); }},
      {"double seconds max",
       [](quorl::thread& t) {
         return t.try_join_for(std::chrono::duration<double>(std::numeric_limits<double>::max()));
       }},
      {"double infinity",
       [](quorl::thread& t) {
         return t.try_join_for(std::chrono::duration<double>(std::numeric_limits<double>::infinity()));
       }},
  };
  for (const join_call& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(joined_after_blocking(c.join));
  }
}

TEST(TimedJoin, ElapsedTimeoutReturnsFalseOnlyAfterTheDuration) {
  gate release;
  quorl::thread running([&] { release.wait(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(running.try_join_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  release.open();
  EXPECT_TRUE(running.try_join_for(1h));
}

template <class Clock>
class TimedJoinUntil : public ::testing::Test {};
using deadline_clocks =
    ::testing::Types<std::chrono::system_clock, std::chrono::steady_clock, half_speed_clock>;
TYPED_TEST_SUITE(TimedJoinUntil, deadline_clocks, clock_names);

TYPED_TEST(TimedJoinUntil, PassedDeadlinesReturnAtOnceOnARunningThread) {
  using clock = TypeParam;
  expect_passed_joins_leave_a_running_thread_unclaimed({
      {"now", [](quorl::thread& t) { return t.try_join_until(clock::now()); }},
      {"an hour ago", [](quorl::thread& t) { return t.try_join_until(clock::now() - 1h); }},
      {"time_point::min", [](quorl::thread& t) { return t.try_join_until(clock::time_point::min()); }},
      {"hours time_point::min",
       [](quorl::thread& t) {
         return t.try_join_until(std::chrono::time_point<clock, std::chrono::hours>::min());
       }},
  });
}

TYPED_TEST(TimedJoinUntil, PassedDeadlineJoinsAThreadThatHasFinished) {
  using clock = TypeParam;
  expect_passed_join_joins_a_finished_thread(
      {"an hour ago", [](quorl::thread& t) { return t.try_join_until(clock::now() - 1h); }});
}

TYPED_TEST(TimedJoinUntil, TimesOutOnlyOnceTheDeadlineHasPassedOnItsClock) {
  using clock = TypeParam;
  gate release;
  quorl::thread running([&] { release.wait(); });
  const auto deadline = clock::now() + 20ms;
  EXPECT_FALSE(running.try_join_until(deadline));
  EXPECT_GE(clock::now(), deadline);
  release.open();
  running.join();
}

TYPED_TEST(TimedJoinUntil, DeadlinesUpToTheLargestJoinAThreadEndingInTime) {
  using clock = TypeParam;
  EXPECT_TRUE(joined_after_blocking([](quorl::thread& t) { return t.try_join_until(clock::now() + 60s); }));
  EXPECT_TRUE(
      joined_after_blocking([](quorl::thread& t) { return t.try_join_until(clock::time_point::max()); }));
  EXPECT_TRUE(joined_after_blocking([](quorl::thread& t) {
    return t.try_join_until(std::chrono::time_point<clock, std::chrono::hours>::max());
  }));
}

// ---------------------------------------------------------------------------
// Several joiners and a detach, through copies of one handle.

// Two joiners on copies of one handle: both return true, each only after the
// join has been completed; the claim makes exactly one of them join (a second
// pthread_join of the same thread would be undefined).
TEST(JoinAndDetach, TwoJoinersBothReturnAfterTheJoinCompleted) {
  struct outcome {
    bool returned_true = false;
    bool saw_completed = false;
    bool handle_emptied = false;
  };
  gate go;
  quorl::thread t([&go] { go.wait(); });
  const record_ptr record = t.get_thread_info();
  quorl::thread handles[2] = {copy_of(t), copy_of(t)};
  outcome outcomes[2];
  auto join_through = [&](int i) {
    outcomes[i].returned_true = handles[i].join_noexcept();
    outcomes[i].saw_completed = flags_of(*record).completed;
    outcomes[i].handle_emptied = !handles[i].joinable();
  };
  quorl::thread joiners[2] = {quorl::thread(join_through, 0), quorl::thread(join_through, 1)};
  EXPECT_TRUE(wait_until_joining(joiners[0], *record));
  EXPECT_TRUE(wait_until_joining(joiners[1], *record));
  go.open();
  for (quorl::thread& j : joiners) j.join();
  for (const outcome& o : outcomes) {
    EXPECT_TRUE(o.returned_true);
    EXPECT_TRUE(o.saw_completed);
    EXPECT_TRUE(o.handle_emptied);
  }
  t.thread_record.reset();
}

// A detach while a join through another copy is blocked: the detaching handle
// is empty at once and claims the thread; the joiner, once the thread has
// finished, finds the claim completed and returns true without joining.
TEST(JoinAndDetach, DetachWhileAJoinIsBlocked) {
  gate go;
  quorl::thread t([&go] { go.wait(); });
  const record_ptr record = t.get_thread_info();
  quorl::thread joining = copy_of(t);
  quorl::thread detaching = copy_of(t);
  bool result = false;
  quorl::thread joiner([&] { result = joining.join_noexcept(); });
  EXPECT_TRUE(wait_until_joining(joiner, *record));
  detaching.detach();
  EXPECT_FALSE(detaching.joinable());
  const claim_flags flags = flags_of(*record);
  EXPECT_FALSE(flags.finished);
  EXPECT_TRUE(flags.claimed);
  EXPECT_TRUE(flags.completed);
  go.open();
  joiner.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(joining.joinable());
  EXPECT_TRUE(flags_of(*record).finished);
  t.thread_record.reset();
}

// A join and a detach released together, repeatedly: whichever claims first,
// both return, and the thread ends claimed and completed.
TEST(JoinAndDetach, DetachRacingAJoin) {
  for (int round = 0; round < 50; ++round) {
    quorl::thread t([] {});
    const record_ptr record = t.get_thread_info();
    quorl::thread joining = copy_of(t);
    quorl::thread detaching = copy_of(t);
    t.thread_record.reset();
    gate go;
    bool result = false;
    std::thread joiner([&] {
      go.wait();
      result = joining.join_noexcept();
    });
    std::thread detacher([&] {
      go.wait();
      detaching.detach();
    });
    go.open();
    joiner.join();
    detacher.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(joining.joinable());
    EXPECT_FALSE(detaching.joinable());
    const claim_flags flags = flags_of(*record);
    EXPECT_TRUE(flags.finished);
    EXPECT_TRUE(flags.claimed);
    EXPECT_TRUE(flags.completed);
  }
}

// ---------------------------------------------------------------------------
// Interrupted joins.

// A joiner interrupted while it waits for the thread's end throws, has not
// claimed the thread and leaves its handle joinable; a later join succeeds.
TEST(InterruptedJoin, LeavesTheHandleJoinableAndTheThreadUnclaimed) {
  const join_call joins[] = {
      {"join_noexcept", [](quorl::thread& t) { return t.join_noexcept(); }},
      {"join", [](quorl::thread& t) { return t.join(), true; }},
      {"try_join_for", [](quorl::thread& t) { return t.try_join_for(1h); }},
      {"try_join_until system_clock",
       [](quorl::thread& t) { return t.try_join_until(std::chrono::system_clock::now() + 1h); }},
      {"try_join_until half_speed_clock",
       [](quorl::thread& t) { return t.try_join_until(half_speed_clock::now() + 1h); }},
  };
  for (const join_call& c : joins) {
    SCOPED_TRACE(c.name);
    gate go;
    quorl::thread t([&go] { go.wait(); });
    const record_ptr record = t.get_thread_info();
    quorl::thread handle = copy_of(t);
    bool interrupted = false;
    bool still_joinable = false;
    quorl::thread joiner([&] {
      try {
        c.join(handle);
      } catch (const quorl::thread_interrupted&) {
        interrupted = true;
        still_joinable = handle.joinable();
      }
    });
    EXPECT_TRUE(wait_until_joining(joiner, *record));
    joiner.interrupt();
    join_or_abort(joiner);
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(still_joinable);
    EXPECT_FALSE(flags_of(*record).claimed);
    go.open();
    EXPECT_TRUE(handle.join_noexcept());
    t.thread_record.reset();
  }
}

}  // namespace
