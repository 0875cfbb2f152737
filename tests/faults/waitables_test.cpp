// SPDX-License-Identifier: Apache-2.0
// Failures in the latch, the barrier, the semaphore and the bounded queue: a
// failed platform wait of the first three is a condition_error (or the
// timeout it reports) and leaves no wait counted or registered; a refused
// mutex of the queue comes out as thread_resource_error; a failed
// allocation of the queue's room is std::bad_alloc and undoes the mutex made
// before it; a failed copy of an item leaves no half-pushed item behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <string>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_waitables_test"));

class WaitableFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    faults::disarm_all();
    faults::watch_mutex_destroy(nullptr);
  }
};

// The queue is atomics and its ring: no platform mutex to refuse.
TEST_F(WaitableFaults, QueueMakesNothingOfThePlatforms) {
  faults::arm(call::pthread_mutex_init, {1, ENOMEM});
  quorl::bounded_queue<int> q(4);
  q.push(1);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_FALSE(faults::fired(call::pthread_mutex_init));
}

// The blocking calls of the latch, the barrier and the semaphore, each on a
// fresh object on which it has to block; its wait is on the object's
// parking word.
struct blocking_case {
  const char* name;
  // Makes the object, arms futex_wait on its parking word with `p`, and
  // makes the call: true when it returned what it waited for.
  std::function<bool(const faults::plan& p, bool timed)> call;
  const char* message;
};

template <class T, class Call>
std::function<bool(const faults::plan&, bool)> blocking_call(std::ptrdiff_t count, Call c) {
  return [count, c](const faults::plan& p, bool timed) {
    T object(count);
    faults::plan on_object = p;
    on_object.object = &quorl::detail::parking_word(&object);
    faults::arm(call::futex_wait, on_object);
    const bool returned = c(object, timed);
    EXPECT_TRUE(faults::fired(call::futex_wait));
    if (quorl::detail::thread_data_base* const self = quorl::detail::get_current_thread_data()) {
      EXPECT_EQ(self->waiting_word.load(), nullptr) << "a registration outlived the wait";
    }
    return returned;  // the destructor returns only if no wait is counted
  };
}

const auto long_wait = std::chrono::seconds(60);
const blocking_case blocking_cases[] = {
    {"latch",
     blocking_call<quorl::latch>(1,
                                 [](quorl::latch& l, bool timed) {
                                   if (timed) return l.wait_for(long_wait);
                                   l.wait();
                                   return true;
                                 }),
     "quorl::latch::wait: the platform wait failed"},
    {"semaphore",
     blocking_call<quorl::counting_semaphore<>>(0,
                                                [](quorl::counting_semaphore<>& s, bool timed) {
                                                  if (timed) return s.try_acquire_for(long_wait);
                                                  s.acquire();
                                                  return true;
                                                }),
     "quorl::counting_semaphore::acquire: the platform wait failed"},
    {"barrier",
     blocking_call<quorl::barrier<>>(2,
                                     [](quorl::barrier<>& b, bool) {
                                       b.arrive_and_wait();
                                       return true;
                                     }),
     "quorl::barrier::wait: the platform wait failed"},
};

// A failed platform wait is a condition_error; one that reports the
// deadline passed ends a timed wait with false. Either way nothing stays
// counted or registered, on a library thread (registered wait) and on one
// without a record.
TEST_F(WaitableFaults, FailedPlatformWaitsReportTheirResult) {
  auto check = [](const blocking_case& c) {
    SCOPED_TRACE(c.name);
    faults::expect_error<quorl::condition_error>([&] { c.call({1, EINVAL}, false); }, EINVAL, c.message);
    faults::expect_error<quorl::condition_error>([&] { c.call({1, EFAULT}, true); }, EFAULT, c.message);
    if (std::string(c.name) != "barrier") {
      EXPECT_FALSE(c.call({1, ETIMEDOUT}, true));
    }
  };
  for (const blocking_case& c : blocking_cases) {
    test_support::on_library_thread([&] { check(c); });
    faults::run_on_foreign_thread([&] { check(c); });
  }
}

TEST(WaitableAllocationFaults, QueueAndPushesEitherCompleteOrLeaveNothing) {
  const std::string long_text(200, 'x');  // its copies allocate
  int pushed = 0;
  const long n = faults::sweep_allocations(
      [&] {
        pushed = 0;
        quorl::bounded_queue<std::string> q(3);
        for (int i = 0; i < 3; ++i) {
          try {
            q.push(long_text);
          } catch (const std::bad_alloc&) {
            EXPECT_EQ(q.size(), static_cast<std::size_t>(pushed)) << "a failed copy left an item";
            throw;
          }
          ++pushed;
        }
        EXPECT_EQ(q.pop(), long_text);
      },
      [](bool) {});  // what a failed attempt left behind, the asan preset's leak check sees
  EXPECT_GE(n, 4);   // the queue's room and three copies
  std::printf("[ sweep  ] bounded_queue: %ld allocations, each failed once\n", n);
}

TEST(WaitableAllocationFaults, AQueueTooLargeToAllocateIsRefused) {
  const std::size_t too_many = static_cast<std::size_t>(-1) / sizeof(std::string);
  EXPECT_THROW(quorl::bounded_queue<std::string> q(too_many), std::bad_alloc);
}

}  // namespace
