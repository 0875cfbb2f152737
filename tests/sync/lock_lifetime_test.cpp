// SPDX-License-Identifier: Apache-2.0
// What an unlock leaves behind: a thread whose lock call returned may
// release its hold and destroy the mutex at once, while the thread whose
// unlock let it in is still inside that unlock, and while other threads let
// in by the same unlock are on their way out. Each mutex lives alone in a
// page unmapped right after its destructor, so a late touch faults.
#include <gtest/gtest.h>

#include <chrono>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/lifetime_rounds.hpp"

namespace {

using test_support::guard_timeout;

// One way to take and give back a hold.
template <class Mutex>
struct way {
  bool (*acquire)(Mutex&);
  void (*release)(Mutex&);
  bool registers;  // a blocked acquire shows as an interruptible wait
};

template <class Mutex>
way<Mutex> exclusive_lock() {
  return {[](Mutex& m) {
            m.lock();
            return true;
          },
          [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> exclusive_lock_for() {
  return {[](Mutex& m) { return m.try_lock_for(guard_timeout); }, [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> exclusive_lock_until() {
  return {[](Mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + guard_timeout); },
          [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> shared_lock() {
  return {[](Mutex& m) {
            m.lock_shared();
            return true;
          },
          [](Mutex& m) { m.unlock_shared(); }, true};
}
template <class Mutex>
way<Mutex> shared_lock_for() {
  return {[](Mutex& m) { return m.try_lock_shared_for(guard_timeout); }, [](Mutex& m) { m.unlock_shared(); },
          true};
}
template <class Mutex>
way<Mutex> shared_lock_until() {
  return {[](Mutex& m) { return m.try_lock_shared_until(std::chrono::steady_clock::now() + guard_timeout); },
          [](Mutex& m) { m.unlock_shared(); }, true};
}
// The shared mutexes' waits register; the POSIX-backed mutexes' do not.
template <class Mutex>
way<Mutex> registering(way<Mutex> w) {
  w.registers = true;
  return w;
}

// Each round, the main thread holds a fresh mutex `holder`'s way and
// `waiters` threads acquire it `waiter`'s way. The main thread releases it;
// each waiter gives its hold back, and the last one destroys the mutex,
// while the main thread may still be inside its release.
template <class Mutex>
void release_to_destroyer(way<Mutex> holder, way<Mutex> waiter, int waiters) {
  const int failed = test_support::run_lifetime_rounds<Mutex>(
      test_support::lifetime_rounds(), waiters, test_support::destroyer::last, waiter.registers,
      [&](Mutex& m) { ASSERT_TRUE(holder.acquire(m)); },
      [&](Mutex& m) {
        if (!waiter.acquire(m)) return false;
        waiter.release(m);
        return true;
      },
      [&](Mutex& m) { holder.release(m); });
  EXPECT_EQ(failed, 0);
}

struct lifetime_case {
  const char* name;
  void (*run)();
};

void PrintTo(const lifetime_case& c, std::ostream* os) { *os << c.name; }

const lifetime_case cases[] = {
    {"shared_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), exclusive_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_mutex_unlock_to_lock_shared",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), shared_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_mutex_unlock_to_two_lock_shared",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), shared_lock<quorl::shared_mutex>(), 2);
     }},
    {"shared_mutex_unlock_shared_to_lock",
     [] {
       release_to_destroyer(shared_lock<quorl::shared_mutex>(), exclusive_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_timed_mutex_unlock_to_try_lock_for",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_timed_mutex>(),
                            registering(exclusive_lock_for<quorl::shared_timed_mutex>()), 1);
     }},
    {"shared_timed_mutex_unlock_to_try_lock_shared_until",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_timed_mutex>(),
                            shared_lock_until<quorl::shared_timed_mutex>(), 2);
     }},
    {"shared_timed_mutex_unlock_shared_to_try_lock_until",
     [] {
       release_to_destroyer(shared_lock_for<quorl::shared_timed_mutex>(),
                            registering(exclusive_lock_until<quorl::shared_timed_mutex>()), 1);
     }},
    {"timed_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::timed_mutex>(), exclusive_lock<quorl::timed_mutex>(), 1);
     }},
    {"timed_mutex_unlock_to_try_lock_for",
     [] {
       release_to_destroyer(exclusive_lock<quorl::timed_mutex>(), exclusive_lock_for<quorl::timed_mutex>(),
                            1);
     }},
    {"recursive_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::recursive_mutex>(),
                            exclusive_lock<quorl::recursive_mutex>(), 1);
     }},
    {"recursive_timed_mutex_unlock_to_try_lock_until",
     [] {
       release_to_destroyer(exclusive_lock<quorl::recursive_timed_mutex>(),
                            exclusive_lock_until<quorl::recursive_timed_mutex>(), 1);
     }},
};

class DestroyedOnceLocked : public ::testing::TestWithParam<lifetime_case> {};

TEST_P(DestroyedOnceLocked, ReleasingCallTouchesNothingAfterTheHandOver) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(All, DestroyedOnceLocked, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<lifetime_case>& info) { return info.param.name; });

}  // namespace
