// SPDX-License-Identifier: Apache-2.0
// What a wait leaves behind once it is over: a condition variable (or a
// future's state) may be destroyed as soon as its waiters were notified,
// while woken waiters are still on their way out; a latch, a semaphore or a
// barrier may be destroyed by the thread whose wait returned, while the
// releasing call and the other released waiters are still inside; a cancelled waiter
// unwinds holding the caller's mutex; joins that wait on each other end
// when both joiners are interrupted.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/mapped_object.hpp"
#include "support/sanitizer.hpp"

namespace {

using lock_t = quorl::unique_lock<quorl::mutex>;
using test_support::guard_timeout;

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
    auto room = std::make_unique<test_support::mapped_object<quorl::condition_variable>>();
    quorl::condition_variable* const cv = room->get();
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

// ---- latch, semaphore, barrier: destroyed by the thread whose wait returned

template <class T>
using mapped = test_support::mapped_object<T>;

// One round: `waiters` library threads run `waiter`, and the first of them
// whose wait returned destroys the object, while the others may still be on
// their way out; this thread makes the releasing call once they are blocked
// (a single waiter is raced to its wait in every other round: several must
// all be inside their calls, or the one left behind would call a destroyed
// object). A touch of the object by anyone after the destructor faults.
template <class T, class Waiter, class Releaser>
void destroyed_by_waiter(int round, mapped<T>& room, Waiter waiter, Releaser releaser, int waiters = 1) {
  T& object = *room.get();
  std::atomic<bool> destroyed{false};
  std::vector<quorl::thread> waiting;
  for (int i = 0; i < waiters; ++i) {
    waiting.emplace_back([&] {
      waiter(object);
      if (!destroyed.exchange(true)) room.destroy();
    });
  }
  if (waiters > 1 || round % 2 == 0) {
    for (auto& t : waiting) ASSERT_TRUE(test_support::wait_until_blocked(t));
  }
  releaser(object);
  for (auto& t : waiting) test_support::join_or_abort(t);
}

// The same with the roles swapped: the library thread makes the releasing
// call while this thread polls a non-blocking form until it observes the
// release, then destroys the object at once.
template <class T, class Poll, class Releaser>
void destroyed_by_poller(mapped<T>& room, Poll poll, Releaser releaser) {
  T& object = *room.get();
  quorl::thread releasing([&] { releaser(object); });
  while (!poll(object)) {
  }
  room.destroy();
  test_support::join_or_abort(releasing);
}

using quorl_latch = quorl::latch;
using semaphore = quorl::counting_semaphore<>;
using quorl_barrier = quorl::barrier<>;

struct lifetime_case {
  const char* name;
  void (*round)(int round);
};

void PrintTo(const lifetime_case& c, std::ostream* os) { *os << c.name; }

const lifetime_case lifetime_cases[] = {
    {"latch_count_down_wait",
     [](int round) {
       mapped<quorl_latch> room(1);
       destroyed_by_waiter(
           round, room, [](quorl_latch& l) { l.wait(); }, [](quorl_latch& l) { l.count_down(); });
     }},
    {"latch_count_down_wait_for",
     [](int round) {
       mapped<quorl_latch> room(1);
       destroyed_by_waiter(
           round, room, [](quorl_latch& l) { EXPECT_TRUE(l.wait_for(test_support::guard_timeout)); },
           [](quorl_latch& l) { l.count_down(); });
     }},
    {"latch_count_down_try_wait",
     [](int) {
       mapped<quorl_latch> room(1);
       destroyed_by_poller(
           room, [](quorl_latch& l) { return l.try_wait(); }, [](quorl_latch& l) { l.count_down(); });
     }},
    // The arrival that opens the latch returns at once and destroys it,
    // while the thread it released is on its way out.
    {"latch_arrive_and_wait",
     [](int round) {
       mapped<quorl_latch> room(2);
       quorl_latch& l = *room.get();
       quorl::thread other([&l] { l.arrive_and_wait(); });
       if (round % 2 == 0) {
         ASSERT_TRUE(test_support::wait_until_blocked(other));
       }
       l.arrive_and_wait();
       room.destroy();
       test_support::join_or_abort(other);
     }},
    {"semaphore_release_acquire",
     [](int round) {
       mapped<semaphore> room(0);
       destroyed_by_waiter(
           round, room, [](semaphore& s) { s.acquire(); }, [](semaphore& s) { s.release(); });
     }},
    {"semaphore_release_try_acquire_for",
     [](int round) {
       mapped<semaphore> room(0);
       destroyed_by_waiter(
           round, room, [](semaphore& s) { EXPECT_TRUE(s.try_acquire_for(test_support::guard_timeout)); },
           [](semaphore& s) { s.release(); });
     }},
    {"semaphore_release_try_acquire",
     [](int) {
       mapped<semaphore> room(0);
       destroyed_by_poller(
           room, [](semaphore& s) { return s.try_acquire(); }, [](semaphore& s) { s.release(); });
     }},
    {"binary_semaphore_release_acquire",
     [](int round) {
       mapped<quorl::binary_semaphore> room(0);
       destroyed_by_waiter(
           round, room, [](quorl::binary_semaphore& s) { s.acquire(); },
           [](quorl::binary_semaphore& s) { s.release(); });
     }},
    // Two waiters released by one call: the first to return destroys the
    // object while the other is on its way out.
    {"latch_count_down_two_waiters",
     [](int round) {
       mapped<quorl_latch> room(1);
       destroyed_by_waiter(
           round, room, [](quorl_latch& l) { l.wait(); }, [](quorl_latch& l) { l.count_down(); }, 2);
     }},
    {"semaphore_release_two_acquirers",
     [](int round) {
       mapped<semaphore> room(0);
       destroyed_by_waiter(
           round, room, [](semaphore& s) { s.acquire(); }, [](semaphore& s) { s.release(2); }, 2);
     }},
    {"barrier_arrive_two_waiters",
     [](int round) {
       mapped<quorl_barrier> room(3);
       destroyed_by_waiter(
           round, room, [](quorl_barrier& b) { b.arrive_and_wait(); },
           [](quorl_barrier& b) { (void)b.arrive(); }, 2);
     }},
    {"barrier_arrive_and_drop_two_waiters",
     [](int round) {
       mapped<quorl_barrier> room(3);
       destroyed_by_waiter(
           round, room, [](quorl_barrier& b) { b.arrive_and_wait(); },
           [](quorl_barrier& b) { b.arrive_and_drop(); }, 2);
     }},
    // A poller sees the latch open and destroys it while a blocked waiter
    // it released is on its way out.
    {"latch_count_down_try_wait_with_a_waiter",
     [](int) {
       mapped<quorl_latch> room(1);
       quorl_latch& l = *room.get();
       quorl::thread waiting([&l] { l.wait(); });
       ASSERT_TRUE(test_support::wait_until_blocked(waiting));
       quorl::thread releasing([&l] { l.count_down(); });
       while (!l.try_wait()) {
       }
       room.destroy();
       test_support::join_or_abort(releasing);
       test_support::join_or_abort(waiting);
     }},
    {"barrier_arrive_wait",
     [](int round) {
       mapped<quorl_barrier> room(2);
       destroyed_by_waiter(
           round, room, [](quorl_barrier& b) { b.arrive_and_wait(); },
           [](quorl_barrier& b) { (void)b.arrive(); });
     }},
    {"barrier_arrive_and_drop_wait",
     [](int round) {
       mapped<quorl_barrier> room(2);
       destroyed_by_waiter(
           round, room, [](quorl_barrier& b) { b.arrive_and_wait(); },
           [](quorl_barrier& b) { b.arrive_and_drop(); });
     }},
    // The arrival that completes the phase returns at once and destroys the
    // barrier, while the thread it released is on its way out.
    {"barrier_arrive_and_wait",
     [](int round) {
       mapped<quorl_barrier> room(2);
       quorl_barrier& b = *room.get();
       quorl::thread other([&b] { b.arrive_and_wait(); });
       if (round % 2 == 0) {
         ASSERT_TRUE(test_support::wait_until_blocked(other));
       }
       b.arrive_and_wait();
       room.destroy();
       test_support::join_or_abort(other);
     }},
};

class DestroyedOnceItsWaitReturned : public ::testing::TestWithParam<lifetime_case> {};

// Rounds while both the count and the time allow (less time under the
// sanitizers' slower threads).
TEST_P(DestroyedOnceItsWaitReturned, NeitherTheReleaserNorOtherWaitersTouchIt) {
  const auto budget = std::chrono::milliseconds(test_support::under_thread_sanitizer ? 500 : 1500);
  const auto give_up = std::chrono::steady_clock::now() + budget;
  int round = 0;
  for (; round < 20000 && std::chrono::steady_clock::now() < give_up; ++round) {
    GetParam().round(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("[ rounds ] %d\n", round);
}

INSTANTIATE_TEST_SUITE_P(All, DestroyedOnceItsWaitReturned, ::testing::ValuesIn(lifetime_cases),
                         [](const ::testing::TestParamInfo<lifetime_case>& info) { return info.param.name; });

}  // namespace
