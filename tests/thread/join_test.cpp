// Joining and detaching: joinable through the lifecycle, timed joins on both
// clocks, the order against the thread's teardown, the claim protocol with
// several joiners and a detach (each working on its own copy of the handle:
// one handle object used from two threads at once is a data race), and
// joiners that are interrupted.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;
using test_support::wait_finished;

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
  EXPECT_FALSE(t.do_try_join_until_noexcept(quorl::detail::mono_platform_timepoint{}, joined));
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

// The timed join on both deadline clocks.
template <class Deadline>
struct deadlines;
template <>
struct deadlines<quorl::detail::real_platform_timepoint> {
  static quorl::detail::real_platform_timepoint after(std::chrono::nanoseconds d) {
    return quorl::detail::real_deadline_after(d);
  }
};
template <>
struct deadlines<quorl::detail::mono_platform_timepoint> {
  static quorl::detail::mono_platform_timepoint after(std::chrono::nanoseconds d) {
    return quorl::detail::mono_deadline_after(d);
  }
};

template <class Deadline>
class TimedJoin : public testing::Test {
 protected:
  static Deadline past() { return Deadline{timespec{0, 0}}; }
  static Deadline generous() { return deadlines<Deadline>::after(guard_timeout); }
};

using deadline_types =
    testing::Types<quorl::detail::real_platform_timepoint, quorl::detail::mono_platform_timepoint>;
struct deadline_names {
  template <class Deadline>
  static std::string GetName(int) {
    return std::is_same<Deadline, quorl::detail::real_platform_timepoint>::value ? "RealTime" : "Monotonic";
  }
};
TYPED_TEST_SUITE(TimedJoin, deadline_types, deadline_names);

TYPED_TEST(TimedJoin, PastDeadlineOnRunningThreadLeavesItJoinable) {
  gate go;
  quorl::thread t([&go] { go.wait(); });
  const record_ptr record = t.get_thread_info();
  bool joined = true;
  EXPECT_TRUE(t.do_try_join_until_noexcept(this->past(), joined));
  EXPECT_FALSE(joined);
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(flags_of(*record).claimed);
  go.open();
  t.join();
}

TYPED_TEST(TimedJoin, PastDeadlineOnFinishedThreadJoins) {
  quorl::thread t([] {});
  wait_finished(*t.get_thread_info());
  bool joined = false;
  EXPECT_TRUE(t.do_try_join_until_noexcept(this->past(), joined));
  EXPECT_TRUE(joined);
  EXPECT_FALSE(t.joinable());
}

TYPED_TEST(TimedJoin, ThreadFinishingBeforeTheDeadlineIsJoined) {
  gate go;
  quorl::thread t([&go] { go.wait(); });
  quorl::thread handle = copy_of(t);
  bool result = false;
  bool joined = false;
  quorl::thread joiner([&] { result = handle.do_try_join_until_noexcept(this->generous(), joined); });
  EXPECT_TRUE(wait_until_joining(joiner, *t.get_thread_info()));
  go.open();
  joiner.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(joined);
  EXPECT_FALSE(handle.joinable());
  t.thread_record.reset();
}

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

// A joiner interrupted while it waits for the thread's end throws, has not
// claimed the thread and leaves its handle joinable; a later join succeeds.
TEST(JoinAndDetach, InterruptedJoinerLeavesTheHandleJoinable) {
  gate go;
  quorl::thread t([&go] { go.wait(); });
  const record_ptr record = t.get_thread_info();
  quorl::thread handle = copy_of(t);
  bool interrupted = false;
  bool still_joinable = false;
  quorl::thread joiner([&] {
    try {
      handle.join_noexcept();
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
      still_joinable = handle.joinable();
    }
  });
  EXPECT_TRUE(wait_until_joining(joiner, *record));
  joiner.interrupt();
  joiner.join();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(still_joinable);
  EXPECT_FALSE(flags_of(*record).claimed);
  go.open();
  EXPECT_TRUE(handle.join_noexcept());
  t.thread_record.reset();
}

}  // namespace
