// SPDX-License-Identifier: Apache-2.0
// Platform failures: every refused creation, lock and wait comes out as its
// typed error with its code and message, and leaves the state it should.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;
using faults::expect_error;
using faults::gate;
using record_t = quorl::detail::thread_data_base;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_platform_test"));

class PlatformFaults : public ::testing::Test {
 protected:
  void TearDown() override { faults::disarm_all(); }
};

constexpr const char* mutex_init_message = "quorl:: mutex constructor failed in pthread_mutex_init";
constexpr const char* lock_message = "quorl: mutex lock failed in pthread_mutex_lock";

quorl::detail::real_platform_timepoint real_in(int seconds) {
  quorl::detail::real_platform_timepoint t{};
  clock_gettime(CLOCK_REALTIME, &t.absolute_time);
  t.absolute_time.tv_sec += seconds;
  return t;
}

// The library's own wait on a deadline value, which the monotonic deadlines take.
using cv_access = quorl::detail::condition_variable_access;

// A deadline on the monotonic clock; a negative offset is one already passed.
quorl::detail::deadline mono_in(int seconds) {
  return quorl::detail::deadline::after(std::chrono::seconds(seconds));
}

// ---- Creating the platform objects ----------------------------------------

TEST_F(PlatformFaults, MutexConstructorReportsTheRefusal) {
  for (const int error : {EAGAIN, ENOMEM, EPERM}) {
    faults::arm(call::pthread_mutex_init, {1, error});
    expect_error<quorl::thread_resource_error>([] { quorl::mutex m; }, error, mutex_init_message);
  }
}

// A record whose construction fails is never started and leaks nothing; its
// function object is destroyed with it.
TEST_F(PlatformFaults, ThreadWhoseRecordCannotBeBuiltIsNotStarted) {
  struct failure_case {
    call which;
    int nth;
    const char* message;
  };
  const failure_case cases[] = {
      {call::pthread_mutex_init, 1, mutex_init_message},  // state_mutex
  };
  for (const failure_case& c : cases) {
    auto alive = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    faults::arm(c.which, {c.nth, EAGAIN});
    faults::arm(call::pthread_create, {1, EAGAIN});  // reports a start that must not happen
    expect_error<quorl::thread_resource_error>(
        [&] {
          quorl::thread t([alive, &ran] { ran = true; });
          t.join();
        },
        EAGAIN, c.message);
    EXPECT_EQ(faults::matching_calls(call::pthread_create), 0) << c.message;
    faults::disarm_all();
    EXPECT_FALSE(ran);
    EXPECT_EQ(alive.use_count(), 1) << "the function object outlived its failed record";
  }
}

// ---- Starting a thread -----------------------------------------------------

// A record that tells when it dies.
class watched_record final : public record_t {
 public:
  explicit watched_record(bool& destroyed) : destroyed(destroyed) {}
  ~watched_record() override { destroyed = true; }
  void run() override {}

 private:
  bool& destroyed;
};

TEST_F(PlatformFaults, RefusedCreationReturnsFalseAndLeavesTheHandleHoldingTheRecord) {
  enum class form { plain, joinable_attributes, detached_attributes };
  for (const form f : {form::plain, form::joinable_attributes, form::detached_attributes}) {
    bool destroyed = false;
    quorl::thread t;
    t.thread_record.reset(new watched_record(destroyed));
    quorl::thread_attributes attributes;
    if (f == form::detached_attributes) {
      pthread_attr_setdetachstate(&attributes.native_attributes, PTHREAD_CREATE_DETACHED);
    }
    faults::arm(call::pthread_create, {1, EAGAIN});
    const bool started = f == form::plain ? t.start_thread_noexcept() : t.start_thread_noexcept(attributes);
    EXPECT_TRUE(faults::fired(call::pthread_create));
    EXPECT_FALSE(started);
    ASSERT_TRUE(t.joinable());
    EXPECT_FALSE(t.thread_record->keep_alive);
    EXPECT_EQ(t.thread_record.use_count(), 1);
    EXPECT_FALSE(t.thread_record->finished);
    EXPECT_FALSE(t.thread_record->join_claimed);
    t.thread_record.reset();
    EXPECT_TRUE(destroyed);
  }
}

TEST_F(PlatformFaults, ThreadConstructorTurnsARefusedStartIntoAResourceError) {
  auto alive = std::make_shared<int>(0);
  faults::arm(call::pthread_create, {1, EAGAIN});
  expect_error<quorl::thread_resource_error>([alive] { quorl::thread t([alive] {}); }, EAGAIN,
                                             "quorl::thread: the thread could not be started");
  EXPECT_EQ(alive.use_count(), 1);
}

// ---- Locks -----------------------------------------------------------------

TEST_F(PlatformFaults, RefusedLockThrowsAndLeavesTheMutexFree) {
  enum class how { mutex_lock, lock_constructor, deferred_lock };
  for (const how h : {how::mutex_lock, how::lock_constructor, how::deferred_lock}) {
    for (const int error : {EINVAL, EAGAIN}) {
      quorl::mutex m;
      quorl::unique_lock<quorl::mutex> deferred(m, quorl::defer_lock);
      faults::arm(call::pthread_mutex_lock, {1, error, &m.native_mutex});
      expect_error<quorl::lock_error>(
          [&] {
            if (h == how::mutex_lock) m.lock();
            if (h == how::lock_constructor) quorl::unique_lock<quorl::mutex> lock(m);
            if (h == how::deferred_lock) deferred.lock();
          },
          error, lock_message);
      EXPECT_FALSE(deferred.owns_lock());
      ASSERT_TRUE(m.try_lock()) << "a failed lock left the mutex held";
      m.unlock();
    }
  }
}

// ---- Condition waits -------------------------------------------------------

enum class wait_form { plain, real_deadline, mono_deadline };

struct wait_case {
  wait_form form;
  call platform_call;
  int error;
  enum { throws, wakes, times_out } outcome;
  const char* message;  // of the condition_error, when it throws
};

constexpr const char* wait_message = "quorl::condition_variable::wait failed in the platform wait";
constexpr const char* timed_wait_message =
    "quorl::condition_variable::do_wait_until failed in the platform wait";

// A signal or a word that moved (EINTR, EAGAIN) is a wake-up for every form.
const wait_case wait_cases[] = {
    {wait_form::plain, call::futex_wait, EINVAL, wait_case::throws, wait_message},
    {wait_form::plain, call::futex_wait, EINTR, wait_case::wakes, nullptr},
    {wait_form::plain, call::futex_wait, EAGAIN, wait_case::wakes, nullptr},
    {wait_form::real_deadline, call::futex_wait, EINVAL, wait_case::throws, timed_wait_message},
    {wait_form::real_deadline, call::futex_wait, EINTR, wait_case::wakes, nullptr},
    {wait_form::real_deadline, call::futex_wait, ETIMEDOUT, wait_case::times_out, nullptr},
    {wait_form::mono_deadline, call::futex_wait, EINVAL, wait_case::throws, timed_wait_message},
    {wait_form::mono_deadline, call::futex_wait, EFAULT, wait_case::throws, timed_wait_message},
    {wait_form::mono_deadline, call::futex_wait, ETIMEDOUT, wait_case::times_out, nullptr},
};

// Waits once on `cv` in the given form; true when woken before a deadline.
bool wait_once(wait_form form, quorl::condition_variable& cv, quorl::unique_lock<quorl::mutex>& lock) {
  switch (form) {
    case wait_form::plain:
      cv.wait(lock);
      return true;
    case wait_form::real_deadline:
      return cv.do_wait_until(lock, real_in(60));
    case wait_form::mono_deadline:
      return cv_access::wait_toward(cv, lock, mono_in(60));
  }
  return false;
}

// After a wait has ended, also by an exception: the calling thread's record
// (if it has one) holds no registration, and the condition counts no wait.
void expect_wait_left_nothing(quorl::condition_variable& cv) {
  if (record_t* const self = quorl::detail::get_current_thread_data()) {
    EXPECT_EQ(self->waiting_word.load(), nullptr);
  }
  EXPECT_EQ(quorl::detail::condition_variable_access::waiters(cv).load(), 0u) << "the wait is still counted";
}

// Each failed platform wait, on a thread with interruption enabled (the wait
// is registered) and on one without a record: the error, the wake-up or the
// timeout that the result stands for, the caller's lock held again and no
// registration left.
TEST_F(PlatformFaults, FailedPlatformWaitsReportTheirResult) {
  auto check = [](const wait_case& c) {
    quorl::mutex m;
    quorl::condition_variable cv;
    quorl::unique_lock<quorl::mutex> lock(m);
    faults::arm(c.platform_call, {1, c.error, cv.native_handle()});
    if (c.outcome == wait_case::throws) {
      expect_error<quorl::condition_error>([&] { wait_once(c.form, cv, lock); }, c.error, c.message);
    } else {
      EXPECT_EQ(wait_once(c.form, cv, lock), c.outcome == wait_case::wakes);
    }
    EXPECT_TRUE(faults::fired(c.platform_call));
    EXPECT_TRUE(lock.owns_lock());
    expect_wait_left_nothing(cv);
  };
  for (const wait_case& c : wait_cases) {
    quorl::thread t([&] {
      ASSERT_TRUE(quorl::this_thread::interruption_enabled());
      check(c);
    });
    t.join();
    faults::run_on_foreign_thread([&] { check(c); });
  }
}

// A wait that blocked, was woken by an interruption and then failed throws
// thread_interrupted: a pending interruption wins over the platform's result.
TEST_F(PlatformFaults, PendingInterruptionWinsOverAFailedWait) {
  for (const wait_form form : {wait_form::plain, wait_form::real_deadline, wait_form::mono_deadline}) {
    quorl::mutex m;
    quorl::condition_variable cv;
    const call which = call::futex_wait;
    faults::plan p{1, EINVAL, cv.native_handle()};
    p.calling_thread_only = false;
    p.after_real_call = true;
    faults::arm(which, p);
    std::atomic<int> outcome{0};  // 1 interrupted, 2 another exception, 3 returned
    quorl::thread t([&] {
      quorl::unique_lock<quorl::mutex> lock(m);
      try {
        wait_once(form, cv, lock);
        outcome = 3;
      } catch (const quorl::thread_interrupted&) {
        outcome = lock.owns_lock() ? 1 : 2;
      } catch (...) {
        outcome = 2;
      }
    });
    const auto record = t.get_thread_info();
    // In the platform wait (a request seen earlier would end the wait
    // before it; one arriving now makes the real call return at once).
    ASSERT_TRUE(faults::eventually([&] { return faults::matching_calls(which) >= 1; }));
    t.interrupt();
    t.join();
    EXPECT_TRUE(faults::fired(which));
    EXPECT_EQ(outcome, 1);
    EXPECT_FALSE(record->interruption_pending);
  }
}

// A future's wait whose deadline has already passed is answered from the
// state, without a platform wait, on either kind of thread; a pending
// interruption is still delivered first.
TEST_F(PlatformFaults, FutureWaitsWithAPassedDeadlineMakeNoPlatformWait) {
  using namespace std::chrono;
  struct poll_case {
    const char* name;
    quorl::future_status (*poll)(const quorl::shared_future<int>&);
  };
  const poll_case polls[] = {
      {"wait_for(0s)", [](const quorl::shared_future<int>& f) { return f.wait_for(seconds(0)); }},
      {"wait_for(-1s)", [](const quorl::shared_future<int>& f) { return f.wait_for(seconds(-1)); }},
      {"wait_until(steady min)",
       [](const quorl::shared_future<int>& f) { return f.wait_until(steady_clock::time_point::min()); }},
      {"wait_until(system past)",
       [](const quorl::shared_future<int>& f) { return f.wait_until(system_clock::now() - seconds(1)); }},
  };
  quorl::promise<int> unset;
  const quorl::shared_future<int> pending = unset.get_future().share();
  quorl::promise<int> set;
  set.set_value(1);
  const quorl::shared_future<int> ready = set.get_future().share();
  auto check = [&] {
    for (const poll_case& c : polls) {
      faults::arm(call::futex_wait, {1000, EINVAL});
      EXPECT_EQ(c.poll(pending), quorl::future_status::timeout) << c.name;
      EXPECT_EQ(c.poll(ready), quorl::future_status::ready) << c.name;
      EXPECT_EQ(faults::matching_calls(call::futex_wait), 0) << c.name;
      faults::disarm_all();
    }
  };
  quorl::thread library_thread(check);
  library_thread.join();
  faults::run_on_foreign_thread(check);

  gate requested;
  int delivered = 0;
  quorl::thread interrupted([&] {
    {
      const quorl::this_thread::disable_interruption not_yet;  // the gate's wait is an interruption point
      requested.wait();
    }
    for (const quorl::shared_future<int>* f : {&pending, &ready}) {
      try {
        f->wait_for(seconds(0));
      } catch (const quorl::thread_interrupted&) {
        ++delivered;
      }
    }
  });
  interrupted.interrupt();
  requested.release();
  interrupted.join();
  EXPECT_EQ(delivered, 1) << "the first poll delivers the request, the second finds none";
}

// The wait ended, but the caller's mutex cannot be taken back: the lock_error
// leaves with the caller's lock not owning its mutex (nothing else can be
// promised), the wait counted out and no registration left.
TEST_F(PlatformFaults, RefusedRelockOfTheCallersMutexLeavesNothingHeld) {
  auto check = [](bool real_clock) {
    quorl::mutex m;
    quorl::condition_variable cv;
    quorl::unique_lock<quorl::mutex> lock(m);
    faults::arm(call::pthread_mutex_lock, {1, EAGAIN, &m.native_mutex});
    expect_error<quorl::lock_error>(
        [&] {
          real_clock ? cv.do_wait_until(lock, real_in(-1)) : cv_access::wait_toward(cv, lock, mono_in(-1));
        },
        EAGAIN, lock_message);
    EXPECT_TRUE(faults::fired(call::pthread_mutex_lock));
    EXPECT_FALSE(lock.owns_lock());
    expect_wait_left_nothing(cv);
    ASSERT_TRUE(m.try_lock()) << "the caller's mutex is held although the relock failed";
    m.unlock();
  };
  for (const bool real_clock : {true, false}) {
    quorl::thread t([&] { check(real_clock); });  // registered wait
    t.join();
    faults::run_on_foreign_thread([&] { check(real_clock); });  // unregistered wait
  }
}

// ---- Interruption and handle operations with a refused state_mutex ---------

// The calling thread's queries and delivery take no lock: a refused
// state_mutex does not reach them, and the request is reported and
// delivered once.
TEST_F(PlatformFaults, CallingThreadQueriesNeedNoStateMutex) {
  quorl::thread t([] {
    record_t* const self = quorl::detail::get_current_thread_data();
    quorl::thread own;
    own.thread_record = self->shared_from_this();
    own.interrupt();
    own.thread_record.reset();
    faults::arm(call::pthread_mutex_lock, {1, EDEADLK, &self->state_mutex.native_mutex});
    EXPECT_TRUE(quorl::this_thread::interruption_requested());
    EXPECT_THROW(quorl::this_thread::interruption_point(), quorl::thread_interrupted);
    EXPECT_FALSE(quorl::this_thread::interruption_requested());
    quorl::this_thread::interruption_point();
    EXPECT_FALSE(faults::fired(call::pthread_mutex_lock));
    faults::disarm_all();
  });
  t.join();
}

// Operations through a handle whose record's state_mutex cannot be locked:
// the lock_error, and the handle and record as they were (detach excepted:
// it has emptied the handle first).
TEST_F(PlatformFaults, HandleOperationsReportARefusedStateMutex) {
  enum class op { interrupt, native_handle, join, timed_join, detach };
  for (const op o : {op::interrupt, op::native_handle, op::join, op::timed_join, op::detach}) {
    gate g;
    quorl::thread t([&g] { g.wait(); });
    const auto record = t.get_thread_info();
    const long owners = record.use_count();
    faults::arm(call::pthread_mutex_lock, {1, EAGAIN, &record->state_mutex.native_mutex});
    bool joined = true;
    expect_error<quorl::lock_error>(
        [&] {
          switch (o) {
            case op::interrupt:
              t.interrupt();
              break;
            case op::native_handle:
              t.native_handle();
              break;
            case op::join:
              t.join_noexcept();
              break;
            case op::timed_join:
              t.do_try_join_until_noexcept(real_in(60), joined);
              break;
            case op::detach:
              t.detach();
              break;
          }
        },
        EAGAIN, lock_message);
    EXPECT_TRUE(joined);
    EXPECT_EQ(record.use_count(), o == op::detach ? owners - 1 : owners) << "a copy of the record leaked";
    EXPECT_EQ(t.joinable(), o != op::detach);
    EXPECT_FALSE(t.interruption_requested());  // also: interrupt changed nothing
    EXPECT_FALSE(record->join_claimed);
    g.release();
    if (o == op::detach) {
      // Nobody claimed the thread: collect it here, as no join can any more.
      ASSERT_TRUE(faults::eventually(
          [&] { return faults::under_state_mutex(*record, [](record_t& r) { return r.finished; }); }));
      EXPECT_EQ(pthread_join(record->native_thread, nullptr), 0);
    } else {
      EXPECT_TRUE(t.join_noexcept());
    }
  }
}

// Waiting for the thread's end fails: the join throws the wait's error, has
// claimed nothing, and a later join succeeds.
TEST_F(PlatformFaults, FailedWaitForTheEndLeavesTheThreadJoinable) {
  const wait_case cases[] = {
      {wait_form::plain, call::futex_wait, EINVAL, wait_case::throws, wait_message},
      {wait_form::real_deadline, call::futex_wait, EINVAL, wait_case::throws, timed_wait_message},
      {wait_form::mono_deadline, call::futex_wait, EINVAL, wait_case::throws, timed_wait_message},
      {wait_form::real_deadline, call::futex_wait, ETIMEDOUT, wait_case::times_out, nullptr},
      {wait_form::mono_deadline, call::futex_wait, ETIMEDOUT, wait_case::times_out, nullptr},
  };
  // Joined from a library thread: an interruptible joiner waits on
  // finished_cv (one that cannot be interrupted calls the platform join).
  for (const wait_case& c : cases) {
    quorl::thread joiner([&c] {
      gate g;
      quorl::thread t([&g] { g.wait(); });
      const auto record = t.get_thread_info();
      faults::arm(c.platform_call, {1, c.error, record->finished_cv.native_handle()});
      bool joined = true;
      auto join = [&] {
        if (c.form == wait_form::plain) return t.join_noexcept();
        if (c.form == wait_form::real_deadline) return t.do_try_join_until_noexcept(real_in(60), joined);
        return t.do_try_join_until_noexcept(mono_in(60), joined);
      };
      if (c.outcome == wait_case::throws) {
        expect_error<quorl::condition_error>(join, c.error, c.message);
      } else {
        EXPECT_TRUE(join());
        EXPECT_FALSE(joined);
      }
      EXPECT_TRUE(faults::fired(c.platform_call));
      EXPECT_TRUE(t.joinable());
      EXPECT_FALSE(record->join_claimed);
      g.release();
      EXPECT_TRUE(t.join_noexcept());
      EXPECT_FALSE(t.joinable());
    });
    joiner.join();
  }
}

// The claimer cannot relock state_mutex after the operating-system join: the
// lock_error leaves its claim in place (join_completed unset) and the handle
// as it was; detaching then only empties the handle.
TEST_F(PlatformFaults, ClaimerThatCannotCompleteTheJoinKeepsItsClaim) {
  quorl::thread t([] {});
  const auto record = t.get_thread_info();
  ASSERT_TRUE(faults::eventually(
      [&] { return faults::under_state_mutex(*record, [](record_t& r) { return r.finished; }); }));
  faults::arm(call::pthread_mutex_lock, {2, EAGAIN, &record->state_mutex.native_mutex});
  expect_error<quorl::lock_error>([&] { t.join_noexcept(); }, EAGAIN, lock_message);
  EXPECT_TRUE(t.joinable());
  EXPECT_TRUE(record->join_claimed);
  EXPECT_FALSE(record->join_completed);
  t.detach();
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(record->join_completed) << "detach must not touch a claimed thread";
}

// ---- Adopting a thread -----------------------------------------------------

// A thread without a record whose adopted record cannot be built: the
// construction error, nothing registered, and a retry that works.
TEST_F(PlatformFaults, RefusedAdoptionRegistersNothing) {
  struct failure_case {
    call which;
    int nth;
    const char* message;
  };
  const failure_case cases[] = {
      {call::pthread_mutex_init, 1, mutex_init_message},
  };
  enum class op { exit_function, storage };
  static int key;
  for (const failure_case& c : cases) {
    for (const op o : {op::exit_function, op::storage}) {
      std::atomic<int> exit_runs{0};
      faults::run_on_foreign_thread([&] {
        auto store = [&] {
          if (o == op::exit_function) {
            quorl::this_thread::at_thread_exit([&exit_runs] { ++exit_runs; });
          } else {
            quorl::detail::set_tss_data(&key, nullptr, nullptr, &key, false);
          }
        };
        faults::arm(c.which, {c.nth, ENOMEM});
        expect_error<quorl::thread_resource_error>(store, ENOMEM, c.message);
        faults::disarm_all();
        EXPECT_EQ(quorl::detail::get_current_thread_data(), nullptr);
        EXPECT_EQ(quorl::detail::get_tss_data(&key), nullptr);
        store();
        record_t* const adopted = quorl::detail::get_current_thread_data();
        ASSERT_NE(adopted, nullptr);
        EXPECT_FALSE(adopted->interruption_on);
      });
      EXPECT_EQ(exit_runs, o == op::exit_function ? 1 : 0) << c.message;
    }
  }
}

// ---- What ends the process -------------------------------------------------

// Removing a wait's registration cannot fail without leaving a dangling
// registration behind, and the start routine cannot mark its thread finished
// without state_mutex: both end the process.
TEST(PlatformFaultsDeathTest, RefusedStateMutexAtTheEndOfAWaitOrOfAThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class where { unregistering_a_wait, marking_finished };
  for (const where w : {where::unregistering_a_wait, where::marking_finished}) {
    EXPECT_DEATH(
        {
          quorl::thread t([w] {
            record_t* const self = quorl::detail::get_current_thread_data();
            if (w == where::unregistering_a_wait) {
              quorl::mutex m;
              quorl::condition_variable cv;
              quorl::unique_lock<quorl::mutex> lock(m);
              faults::arm(call::pthread_mutex_lock, {1, EAGAIN, &self->state_mutex.native_mutex});
              cv_access::wait_toward(cv, lock, mono_in(-1));
            } else {
              faults::arm(call::pthread_mutex_lock, {1, EAGAIN, &self->state_mutex.native_mutex});
            }
          });
          t.join();
        },
        "");
  }
}

// While the platform refuses the registry key, queries find no record
// (without a key nobody has one), and what must register a record reports
// the refusal: adopting a thread throws, starting one fails; nothing is left
// registered, and the next call makes the key. Run in a fresh process: the
// key is made on first use only.
TEST(PlatformFaultsDeathTest, RefusedRegistryKeyIsReportedAndRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto refuse_key = [] { faults::arm(call::pthread_key_create, {1, EAGAIN}); };
        const auto code_of = [](const auto& f) {
          try {
            f();
          } catch (const quorl::thread_resource_error& e) {
            return e.code().value();
          }
          return 0;
        };
        int step = 0;
        refuse_key();
        if (quorl::detail::get_current_thread_data() != nullptr) step = 10;
        if (step == 0 && !faults::fired(call::pthread_key_create)) step = 11;
        refuse_key();
        if (step == 0 && code_of([] { quorl::this_thread::at_thread_exit([] {}); }) != EAGAIN) step = 12;
        refuse_key();
        if (step == 0 && code_of([] {
                           quorl::thread t([] {});
                           t.join();
                         }) != EAGAIN)
          step = 13;
        faults::disarm(call::pthread_key_create);
        if (step == 0 && quorl::detail::get_current_thread_data() != nullptr) step = 14;
        if (step == 0) {
          std::atomic<bool> ran{false};
          quorl::thread t([&ran] { ran = quorl::detail::get_current_thread_data() != nullptr; });
          t.join();
          if (!ran) step = 15;
        }
        std::exit(step);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
