// Failures under the timed, recursive and shared mutexes and
// condition_variable_any: refused creation gives thread_resource_error with
// its code, a refused allocation std::bad_alloc, and a lock or wait that
// fails inside an acquire leaves the mutex as if it had never been asked.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <functional>
#include <new>

#include "fault_support.hpp"
#include "interpose.hpp"
#include "quorl/quorl.hpp"

namespace {

using faults::call;
using faults::expect_error;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_locks_test"));

class LockFaults : public ::testing::Test {
 protected:
  void TearDown() override { faults::disarm_all(); }
};

constexpr const char* mutex_init_message = "quorl:: mutex constructor failed in pthread_mutex_init";
constexpr const char* cv_mutex_message =
    "quorl::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
constexpr const char* cv_cond_message =
    "quorl::condition_variable::condition_variable() constructor failed in pthread::cond_init";

// ---- Creating the platform objects ----------------------------------------

TEST_F(LockFaults, TimedAndRecursiveMutexConstructorsReportTheRefusal) {
  struct failure_case {
    const char* type;
    std::function<void()> make;
    const char* message;
  };
  const failure_case cases[] = {
      {"timed_mutex", [] { quorl::timed_mutex m; },
       "quorl::timed_mutex constructor failed in pthread_mutex_init"},
      {"recursive_mutex", [] { quorl::recursive_mutex m; },
       "quorl: recursive mutex constructor failed in pthread_mutex_init"},
      {"recursive_timed_mutex", [] { quorl::recursive_timed_mutex m; },
       "quorl: recursive mutex constructor failed in pthread_mutex_init"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.type);
    for (const int error : {EAGAIN, ENOMEM}) {
      faults::arm(call::pthread_mutex_init, {1, error});
      expect_error<quorl::thread_resource_error>(c.make, error, c.message);
    }
  }
}

// Each platform object the shared mutexes and condition_variable_any make
// can be refused; the members made before it are destroyed again (the C++
// member rules; asan sees anything left behind).
TEST_F(LockFaults, SharedMutexAndConditionVariableAnyConstructorsReportEachRefusal) {
  struct failure_case {
    call which;
    int nth;
    const char* message;
  };
  // The shared mutexes: the gate, then two condition variables.
  const failure_case shared_cases[] = {
      {call::pthread_mutex_init, 1, mutex_init_message}, {call::pthread_mutex_init, 2, cv_mutex_message},
      {call::pthread_cond_init, 1, cv_cond_message},     {call::pthread_mutex_init, 3, cv_mutex_message},
      {call::pthread_cond_init, 2, cv_cond_message},
  };
  // condition_variable_any: its inner mutex, then its condition variable.
  const failure_case any_cases[] = {
      {call::pthread_mutex_init, 1, mutex_init_message},
      {call::pthread_mutex_init, 2, cv_mutex_message},
      {call::pthread_cond_init, 1, cv_cond_message},
  };
  for (const failure_case& c : shared_cases) {
    SCOPED_TRACE(c.nth);
    faults::arm(c.which, {c.nth, ENOMEM});
    expect_error<quorl::thread_resource_error>([] { quorl::shared_mutex m; }, ENOMEM, c.message);
    faults::arm(c.which, {c.nth, EAGAIN});
    expect_error<quorl::thread_resource_error>([] { quorl::shared_timed_mutex m; }, EAGAIN, c.message);
  }
  for (const failure_case& c : any_cases) {
    SCOPED_TRACE(c.nth);
    faults::arm(c.which, {c.nth, EAGAIN});
    expect_error<quorl::thread_resource_error>([] { quorl::condition_variable_any cv; }, EAGAIN, c.message);
  }
}

TEST_F(LockFaults, ConditionVariableAnyAllocationFailureIsBadAlloc) {
  const long n = faults::sweep_allocations([] { quorl::condition_variable_any cv; }, [](bool) {});
  EXPECT_EQ(n, 1);
}

// ---- Failures inside an operation -----------------------------------------

TEST_F(LockFaults, TimedMutexLockFailureIsLockErrorAndTakesNothing) {
  quorl::timed_mutex m;
  faults::arm(call::pthread_mutex_lock, {1, EAGAIN, m.native_handle()});
  expect_error<quorl::lock_error>([&] { m.lock(); }, EAGAIN,
                                  "quorl::timed_mutex lock failed in pthread_mutex_lock");
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// The blocker's hold that makes the acquire wait, and what fails there.
struct acquire_failure {
  const char* what;
  bool exclusive;  // the acquire; the blocker holds the other kind
  call which;      // the first such call of the acquiring thread fails
  int error;
};

class SharedAcquireFaults : public LockFaults, public ::testing::WithParamInterface<acquire_failure> {};

// A failure where the acquire would wait (taking the mutex's own gate, or the
// wait itself) comes out as its typed error, and the acquire leaves nothing:
// a writer's claim is withdrawn, so readers still get in; a reader's
// increment is gone, so the writer can take the lock afterwards.
TEST_P(SharedAcquireFaults, FailureLeavesTheMutexAsItWas) {
  const acquire_failure& f = GetParam();
  quorl::shared_timed_mutex m;
  if (f.exclusive) {
    m.lock_shared();
  } else {
    m.lock();
  }
  int code = 0;
  faults::run_on_foreign_thread([&] {
    faults::arm(f.which, {1, f.error});
    try {
      if (f.exclusive) {
        m.lock();
      } else {
        m.lock_shared();
      }
      ADD_FAILURE() << "acquired";
    } catch (const quorl::lock_error& e) {
      code = e.code().value();
    } catch (const quorl::condition_error& e) {
      code = e.code().value();
    }
    EXPECT_TRUE(faults::fired(f.which));
    faults::disarm_all();
  });
  EXPECT_EQ(code, f.error);
  if (f.exclusive) {
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    m.unlock_shared();
  } else {
    m.unlock();
  }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

const acquire_failure acquire_failures[] = {
    {"writer_gate_lock", true, call::pthread_mutex_lock, EAGAIN},
    {"writer_wait", true, call::pthread_cond_wait, EINVAL},
    {"reader_gate_lock", false, call::pthread_mutex_lock, EAGAIN},
    {"reader_wait", false, call::pthread_cond_wait, EINVAL},
};
INSTANTIATE_TEST_SUITE_P(all, SharedAcquireFaults, ::testing::ValuesIn(acquire_failures),
                         [](const ::testing::TestParamInfo<acquire_failure>& info) {
                           return info.param.what;
                         });

// A wait whose inner mutex cannot be taken fails before the caller's lock is
// given up: the caller still holds it.
TEST_F(LockFaults, ConditionVariableAnyInnerLockFailureKeepsTheCallersLock) {
  quorl::condition_variable_any cv;
  quorl::mutex m;
  quorl::unique_lock<quorl::mutex> lock(m);
  faults::arm(call::pthread_mutex_lock, {1, EAGAIN});
  expect_error<quorl::lock_error>([&] { cv.wait(lock); }, EAGAIN,
                                  "quorl: mutex lock failed in pthread_mutex_lock");
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
