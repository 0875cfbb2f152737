// SPDX-License-Identifier: Apache-2.0
// Latches, semaphores and barriers made, waited on, released and destroyed
// round after round, with interruptions landing at random moments. In each
// round three waiters block on a fresh object on the heap while this thread
// makes the releasing call; the first waiter whose wait returned destroys
// the object at once, while the others are still on their way out
// (returned or interrupted: an interrupted waiter leaves and touches the
// object no more). A touch after the destruction shows under the
// sanitizers, a lost wake-up or interrupt as a waiter that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"
#include "support/handshake.hpp"

namespace {

constexpr int waiters = 3;

// One kind of object: how to make it, wait on it, release the waiters and
// destroy it. The release lets every waiter's wait return.
struct waitable_kind {
  const char* name;
  std::function<void*()> make;
  std::function<void(void*)> wait;
  std::function<void(void*)> release;
  std::function<void(void*)> destroy;
};

void PrintTo(const waitable_kind& k, std::ostream* os) { *os << k.name; }

template <class T>
std::function<void(void*)> destroyer() {
  return [](void* p) { delete static_cast<T*>(p); };
}

using semaphore = quorl::counting_semaphore<>;
const waitable_kind kinds[] = {
    {"latch", [] { return static_cast<void*>(new quorl::latch(1)); },
     [](void* p) { static_cast<quorl::latch*>(p)->wait(); },
     [](void* p) { static_cast<quorl::latch*>(p)->count_down(); }, destroyer<quorl::latch>()},
    {"semaphore", [] { return static_cast<void*>(new semaphore(0)); },
     [](void* p) { static_cast<semaphore*>(p)->acquire(); },
     [](void* p) { static_cast<semaphore*>(p)->release(waiters); }, destroyer<semaphore>()},
    // The waiters' arrivals stand when they are interrupted, so this
    // thread's arrival always completes the phase.
    {"barrier", [] { return static_cast<void*>(new quorl::barrier<>(waiters + 1)); },
     [](void* p) { static_cast<quorl::barrier<>*>(p)->arrive_and_wait(); },
     [](void* p) { (void)static_cast<quorl::barrier<>*>(p)->arrive(); }, destroyer<quorl::barrier<>>()},
};

class WaitablesStress : public ::testing::TestWithParam<waitable_kind> {};

TEST_P(WaitablesStress, DestroyedByTheFirstReturnedWaiterWhileInterruptsLand) {
  const waitable_kind& kind = GetParam();
  stress::budget budget(3000);
  auto g = stress::generator(0x57);
  long rounds = 0;
  long interrupted_total = 0;
  for (; budget.another_round(rounds); ++rounds) {
    void* const object = kind.make();
    std::atomic<bool> destroyed{false};
    std::atomic<int> interrupted{0};
    std::vector<quorl::thread> pool;
    for (int i = 0; i < waiters; ++i) {
      pool.emplace_back([&] {
        try {
          kind.wait(object);
        } catch (const quorl::thread_interrupted&) {
          ++interrupted;
          return;  // leaves: touches the object no more
        }
        if (!destroyed.exchange(true)) kind.destroy(object);
      });
    }
    // Every waiter inside its call before anything can release it (one left
    // behind would call a destroyed object); then the interrupts and the
    // release race.
    for (auto& t : pool) ASSERT_TRUE(test_support::wait_until_blocked(t));
    std::atomic<bool> stop{false};
    quorl::thread interrupter([&, seed = g()] {
      auto mine = stress::generator(seed);
      while (!stop.load()) {
        if (stress::pick(mine, 4) == 0)
          pool[static_cast<std::size_t>(stress::pick(mine, waiters))].interrupt();
        quorl::this_thread::yield();
      }
    });
    for (int spin = stress::pick(g, 200); spin > 0; --spin) quorl::this_thread::yield();
    kind.release(object);
    for (auto& t : pool) test_support::join_or_abort(t);
    stop = true;
    interrupter.join();
    if (!destroyed.load()) kind.destroy(object);  // every waiter was interrupted
    interrupted_total += interrupted.load();
  }
  stress::report(kind.name, rounds, waiters + 2, rounds * waiters, budget.elapsed());
  std::printf("[ stress ] %ld waits interrupted\n", interrupted_total);
}

INSTANTIATE_TEST_SUITE_P(All, WaitablesStress, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<waitable_kind>& info) { return info.param.name; });

}  // namespace
