// SPDX-License-Identifier: Apache-2.0
// What a wait leaves behind once it is over: a condition variable (or a
// future's state) may be destroyed as soon as its waiters were notified,
// while woken waiters are still on their way out; a cancelled waiter
// unwinds holding the caller's mutex; joins that wait on each other end
// when both joiners are interrupted.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using lock_t = quorl::unique_lock<quorl::mutex>;
using test_support::guard_timeout;

// A condition variable alone in its own page, unmapped as soon as it is
// destroyed: any later touch by a waiter or notifier faults.
class mapped_condition {
 public:
  mapped_condition()
      : size(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        page(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (page == MAP_FAILED) throw std::bad_alloc();
    cv = new (page) quorl::condition_variable();
  }
  mapped_condition(const mapped_condition&) = delete;
  mapped_condition& operator=(const mapped_condition&) = delete;
  ~mapped_condition() { destroy(); }
  void destroy() {
    if (cv == nullptr) return;
    cv->~condition_variable();
    cv = nullptr;
    munmap(page, size);
  }
  quorl::condition_variable* cv;

 private:
  std::size_t size;
  void* page;
};

struct destroy_case {
  const char* name;
  bool notify_inside_mutex;
  bool interrupt_meanwhile;
};

void PrintTo(const destroy_case& c, std::ostream* os) { *os << c.name; }

class DestroyedOnceNotified : public ::testing::TestWithParam<destroy_case> {};

// The notifier sets the flag, notifies and destroys the condition at once,
// the way a hand-off on the stack does; the woken waiter must not touch it.
TEST_P(DestroyedOnceNotified, WaitersOnTheirWayOutTouchNothing) {
  const destroy_case& c = GetParam();
  for (int round = 0; round < 200; ++round) {
    quorl::mutex m;
    bool flag = false;
    auto room = std::make_unique<mapped_condition>();
    quorl::condition_variable* const cv = room->cv;
    bool interrupted = false;
    quorl::thread waiter([&] {
      lock_t lock(m);
      try {
        cv->wait(lock, [&] { return flag; });
      } catch (const quorl::thread_interrupted&) {
        interrupted = true;
      }
    });
    // Blocked, or on the way to it; both orders are worth covering.
    if (round % 2 == 0) {
      ASSERT_TRUE(test_support::wait_until_waiting_on(waiter, cv->native_handle()));
    }
    std::unique_ptr<quorl::thread> interrupter;
    if (c.interrupt_meanwhile) {
      interrupter = std::make_unique<quorl::thread>([&waiter] { waiter.interrupt(); });
    }
    {
      lock_t lock(m);
      flag = true;
      if (c.notify_inside_mutex) cv->notify_all();
    }
    if (!c.notify_inside_mutex) cv->notify_all();
    room->destroy();
    if (interrupter) interrupter->join();
    waiter.join();
    (void)interrupted;  // either ending is fine
  }
}

INSTANTIATE_TEST_SUITE_P(All, DestroyedOnceNotified,
                         ::testing::Values(destroy_case{"inside", true, false},
                                           destroy_case{"outside", false, false},
                                           destroy_case{"inside_interrupted", true, true},
                                           destroy_case{"outside_interrupted", false, true}),
                         [](const ::testing::TestParamInfo<destroy_case>& info) { return info.param.name; });

// A waiter may destroy the promise and the state as soon as its wait on the
// future returned, while the producer is still inside set_value (shows under
// the sanitizers as a touch of freed memory).
TEST(WaitLifetime, FutureStateDestroyedOnceWaitReturned) {
  for (int round = 0; round < 300; ++round) {
    auto p = std::make_unique<quorl::promise<int>>();
    quorl::promise<int>* const producer = p.get();
    auto f = std::make_unique<quorl::future<int>>(p->get_future());
    quorl::thread t([producer] { producer->set_value(7); });
    f->wait();
    p.reset();
    EXPECT_EQ(f->get(), 7);
    f.reset();
    t.join();
  }
}

// A thread cancelled inside a condition wait unwinds with the caller's
// mutex held, as on every other way out; the lock's destructor releases it.
TEST(WaitLifetime, CancelledWaiterUnwindsHoldingTheLock) {
  quorl::mutex m;
  quorl::condition_variable cv;
  std::atomic<int> owned_in_unwind{-1};
  std::atomic<int> locked_in_unwind{-1};
  quorl::thread t([&] {
    lock_t lock(m);
    struct probe {
      lock_t& lock;
      quorl::mutex& m;
      std::atomic<int>& owned;
      std::atomic<int>& locked;
      ~probe() {
        owned = lock.owns_lock() ? 1 : 0;
        const bool free = m.try_lock();
        if (free) m.unlock();
        locked = free ? 0 : 1;
      }
    } watch{lock, m, owned_in_unwind, locked_in_unwind};
    for (;;) cv.wait(lock);
  });
  ASSERT_TRUE(test_support::wait_until_waiting_on(t, cv.native_handle()));
  ASSERT_EQ(pthread_cancel(t.native_handle()), 0);
  ASSERT_TRUE(t.try_join_for(guard_timeout));
  EXPECT_EQ(owned_in_unwind, 1);
  EXPECT_EQ(locked_in_unwind, 1);
  ASSERT_TRUE(m.try_lock()) << "the unwinding left the mutex locked";
  m.unlock();
  EXPECT_EQ(quorl::detail::condition_variable_access::waiters(cv).load(), 0u);
}

// A joins B while B joins A; interrupting both ends both joins (one by the
// request; the other by it, or by joining the first once it ended).
TEST(WaitLifetime, JoinCycleEndsWhenBothAreInterrupted) {
  for (int round = 0; round < 200; ++round) {
    quorl::thread a, b;
    test_support::gate start;
    std::atomic<int> interrupted{0};
    std::atomic<int> ended{0};
    auto join_other = [&](quorl::thread& other) {
      return [&] {
        if (!start.wait()) return;
        try {
          other.join();
        } catch (const quorl::thread_interrupted&) {
          ++interrupted;
        }
        ++ended;
      };
    };
    a = quorl::thread(join_other(b));
    b = quorl::thread(join_other(a));
    start.open();
    ASSERT_TRUE(test_support::wait_until_blocked(a));
    ASSERT_TRUE(test_support::wait_until_blocked(b));
    a.interrupt();
    b.interrupt();
    // Both joins must end before the handles are joined here (two joiners
    // of one handle are another matter).
    const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
    while (ended < 2 && std::chrono::steady_clock::now() < give_up) quorl::this_thread::yield();
    if (ended < 2) {
      std::fprintf(stderr, "round %d: a join cycle did not end on interruption\n", round);
      std::abort();  // the threads still use this frame
    }
    EXPECT_GE(interrupted, 1);
    if (a.joinable()) a.join();
    if (b.joinable()) b.join();
  }
}

}  // namespace
