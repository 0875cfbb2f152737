// SPDX-License-Identifier: Apache-2.0
// Failures under the timed, recursive and shared mutexes and
// condition_variable_any: refused creation gives thread_resource_error with
// its code, and a lock or wait that fails inside an acquire leaves the mutex
// as if it had never been asked. None of these types allocates.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <functional>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;
using faults::expect_error;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_locks_test"));

class LockFaults : public ::testing::Test {
 protected:
  void TearDown() override { faults::disarm_all(); }
};

constexpr const char* wait_message = "quorl::condition_variable::wait failed in the platform wait";

// ---- Creating the platform objects ----------------------------------------

TEST_F(LockFaults, TimedAndRecursiveMutexConstructorsReportTheRefusal) {
  struct failure_case {
    const char* type;
    std::function<void()> make;
    const char* message;
  };
  const failure_case cases[] = {
      {"timed_mutex", [] { quorl::timed_mutex m; },
       "quorl::timed_mutex::timed_mutex: pthread_mutex_init failed"},
      {"recursive_mutex", [] { quorl::recursive_mutex m; },
       "quorl::recursive_mutex::recursive_mutex: pthread_mutex_init failed"},
      {"recursive_timed_mutex", [] { quorl::recursive_timed_mutex m; },
       "quorl::recursive_mutex::recursive_mutex: pthread_mutex_init failed"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.type);
    for (const int error : {EAGAIN, ENOMEM}) {
      faults::arm(call::pthread_mutex_init, {1, error});
      expect_error<quorl::thread_resource_error>(c.make, error, c.message);
    }
  }
}

// The shared mutexes are a state word and the parking table: no platform
// object to refuse.
TEST_F(LockFaults, SharedMutexesMakeNothingOfThePlatforms) {
  faults::arm(call::pthread_mutex_init, {1, ENOMEM});
  {
    quorl::shared_mutex m;
    quorl::shared_timed_mutex t;
    m.lock();
    t.lock_shared();
    t.unlock_shared();
    m.unlock();
  }
  EXPECT_FALSE(faults::fired(call::pthread_mutex_init));
}

// ---- Failures inside an operation -----------------------------------------

TEST_F(LockFaults, TimedMutexLockFailureIsLockErrorAndTakesNothing) {
  quorl::timed_mutex m;
  faults::arm(call::pthread_mutex_lock, {1, EAGAIN, m.native_handle()});
  expect_error<quorl::lock_error>([&] { m.lock(); }, EAGAIN,
                                  "quorl::timed_mutex::lock: pthread_mutex_lock failed");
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

// A failure where the acquire would wait (the platform wait) comes out as its typed error, and the acquire
// leaves nothing: a writer's claim is withdrawn, so readers still get in; a reader's increment is gone, so
// the writer can take the lock afterwards.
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
    {"writer_wait", true, call::futex_wait, EINVAL},
    {"reader_wait", false, call::futex_wait, EINVAL},
};
INSTANTIATE_TEST_SUITE_P(All, SharedAcquireFaults, ::testing::ValuesIn(acquire_failures),
                         [](const ::testing::TestParamInfo<acquire_failure>& info) {
                           return info.param.what;
                         });

// A failed platform wait comes out as condition_error with the caller's
// lock held again, for every kind of lock.
TEST_F(LockFaults, ConditionVariableAnyFailedWaitHoldsTheLockAgain) {
  quorl::condition_variable_any cv;
  quorl::mutex m;
  quorl::unique_lock<quorl::mutex> lock(m);
  faults::arm(call::futex_wait, {1, EINVAL});
  expect_error<quorl::condition_error>([&] { cv.wait(lock); }, EINVAL, wait_message);
  EXPECT_TRUE(lock.owns_lock());

  quorl::shared_mutex sm;
  quorl::shared_lock<quorl::shared_mutex> reading(sm);
  faults::arm(call::futex_wait, {1, EINVAL});
  expect_error<quorl::condition_error>([&] { cv.wait(reading); }, EINVAL, wait_message);
  EXPECT_TRUE(reading.owns_lock());
}

}  // namespace
