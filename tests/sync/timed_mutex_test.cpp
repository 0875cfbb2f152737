// SPDX-License-Identifier: Apache-2.0
// timed_mutex, recursive_mutex and recursive_timed_mutex: deadlines of every
// clock, recursion, and misuse refused as lock_error with its code.
#include "quorl/sync/timed_mutex.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <type_traits>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/recursive_mutex.hpp"
#include "quorl/sync/recursive_timed_mutex.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"
#include "support/lock_checks.hpp"
#include "support/sanitizer.hpp"

// ThreadSanitizer reports an unlock of a mutex the thread does not hold
// itself, before the platform refuses it: those cases do not run under it.
constexpr bool unheld_unlock_runs = !test_support::under_thread_sanitizer;

namespace {

using namespace std::chrono_literals;

using test_support::free_for_another_thread;
using test_support::on_library_thread;

// gtest calls GetName for each type in a typed suite and puts the result in the test name, as in
// TimedLock/timed_mutex. Any type other than the first two falls through to the last name, so a
// type added to either list below needs its own branch.
struct mutex_names {
  template <class Mutex>
  static std::string GetName(int) {
    if (std::is_same<Mutex, quorl::timed_mutex>::value) return "timed_mutex";
    if (std::is_same<Mutex, quorl::recursive_mutex>::value) return "recursive_mutex";
    return "recursive_timed_mutex";
  }
};

template <class Mutex>
class TimedLock : public ::testing::Test {
 protected:
  // The minimum is counted on the half-speed clock. A wait of 2 ms of steady time shows there as 1
  // ms, while the form that asks for 2 ms on that clock itself must show the full 2 ms. A past
  // deadline need not wait, so its minimum is 0.
  struct timed_form {
    const char* name;
    // The lambdas compute their deadline when called, not when the table is built, so a form late
    // in the loop still gets its whole 2 ms.
    std::function<bool(Mutex&)> lock;
    // The least time a timeout takes, on half_speed_clock (half of steady time).
    std::chrono::microseconds least_on_half_speed;
  };
  // Each form with a short deadline.
  const timed_form forms[6] = {
      {"try_lock_for", [](Mutex& m) { return m.try_lock_for(2ms); }, 1ms},
      {"try_lock_for_float", [](Mutex& m) { return m.try_lock_for(std::chrono::duration<double>(0.002)); },
       1ms},
      {"try_lock_until_steady",
       [](Mutex& m) { return m.try_lock_until(std::chrono::steady_clock::now() + 2ms); }, 1ms},
      {"try_lock_until_system",
       [](Mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + 2ms); }, 1ms},
      {"try_lock_until_half_speed",
       [](Mutex& m) { return m.try_lock_until(test_support::half_speed_clock::now() + 2ms); }, 2ms},
      {"try_lock_until_past",
       [](Mutex& m) { return m.try_lock_until(std::chrono::steady_clock::now() - 1h); }, 0ms},
  };
};
using timed_types = ::testing::Types<quorl::timed_mutex, quorl::recursive_timed_mutex>;
TYPED_TEST_SUITE(TimedLock, timed_types, mutex_names);

TYPED_TEST(TimedLock, TakesAFreeMutexAndTimesOutOnAHeldOne) {
  for (const auto& form : this->forms) {
    SCOPED_TRACE(form.name);
    TypeParam m;
    // The flags start at the opposite of what is expected, so a body that did not run could not
    // pass.
    bool free_taken = false;
    bool held_taken = true;
    bool deadline_passed = false;
    on_library_thread([&] {
      free_taken = form.lock(m);
      // Ownership belongs to the thread, so the one that took the mutex has to give it back before
      // m.lock() below.
      if (free_taken) m.unlock();
    });
    m.lock();
    // The attempt needs a second thread: the owner would take a recursive mutex again, and
    // timed_mutex refuses its owner with EDEADLK instead of timing out.
    on_library_thread([&] {
      // The start is read before the form computes its deadline, so the measured span covers the
      // whole wait.
      const auto start = test_support::half_speed_clock::now();
      held_taken = form.lock(m);
      // No slice of another clock's wait ends it early.
      deadline_passed = test_support::half_speed_clock::now() - start >= form.least_on_half_speed;
    });
    m.unlock();
    EXPECT_TRUE(free_taken);
    EXPECT_FALSE(held_taken);
    EXPECT_TRUE(deadline_passed);
    EXPECT_TRUE(free_for_another_thread(m));
  }
}

// The timed lock waits for the holder, and is no interruption point: a
// pending request neither stops it nor is consumed.
TYPED_TEST(TimedLock, WaitsForTheHolderAndLeavesARequestPending) {
  TypeParam m;
  m.lock();
  test_support::gate calling;
  bool taken = false;
  bool still_requested = false;
  quorl::thread t([&] {
    calling.open();
    taken = m.try_lock_for(60s);
    still_requested = quorl::this_thread::interruption_requested();
    if (taken) m.unlock();
  });
  // The request is made while this thread still holds m, so it is pending before t can possibly
  // get the lock, however late t starts.
  t.interrupt();
  ASSERT_TRUE(calling.wait());
  // The gate opens just before the timed lock, so this unlock may come before t blocks; the
  // expectations hold either way. The 60 s is only an upper bound.
  m.unlock();
  // The flags are plain bools written by t, so they may be read only after the join.
  test_support::join_or_abort(t);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(still_requested);
}

template <class Mutex>
class RecursiveLock : public ::testing::Test {};
using recursive_types = ::testing::Types<quorl::recursive_mutex, quorl::recursive_timed_mutex>;
TYPED_TEST_SUITE(RecursiveLock, recursive_types, mutex_names);

TYPED_TEST(RecursiveLock, IsFreeOnceUnlockedAsOftenAsLocked) {
  TypeParam m;
  m.lock();
  EXPECT_TRUE(m.try_lock());
  m.lock();
  // lock, try_lock and lock again make three holds. The loop sees the mutex taken at 3, 2 and 1,
  // and only the third unlock frees it.
  for (int held = 3; held > 0; --held) {
    EXPECT_FALSE(free_for_another_thread(m));
    m.unlock();
  }
  EXPECT_TRUE(free_for_another_thread(m));
}

// Each refusal names its cause and leaves the mutex as it was.
template <class Mutex>
struct misuse_case {
  const char* what;
  bool unlocks_unheld;  // unlocks a mutex the thread does not hold
  bool hold_first;      // the calling thread holds it before the misuse
  std::function<void(Mutex&)> misuse;
  int code;
  const char* message;
};

// Every case gets a fresh mutex, so no hold carries over from one misuse to the next.
template <class Mutex>
void expect_refusals(const std::initializer_list<misuse_case<Mutex>>& cases) {
  for (const misuse_case<Mutex>& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unlocks_unheld && !unheld_unlock_runs) continue;
    Mutex m;
    if (c.hold_first) m.lock();
    test_support::expect_lock_error([&] { c.misuse(m); }, c.code, c.message);
    // A refused relock must keep the first hold and a refused unlock must not drop it, so the
    // mutex is free here exactly when nothing was held first.
    EXPECT_EQ(free_for_another_thread(m), !c.hold_first);
    // One unlock has to be enough: a refused second lock must not have added a hold.
    if (c.hold_first) m.unlock();
    EXPECT_TRUE(free_for_another_thread(m));
  }
}

TEST(TimedMutex, MisuseIsRefused) {
  using m_t = quorl::timed_mutex;
  // The refusal happens on another thread but is checked on this one, so it is caught there,
  // copied out and thrown again here.
  const auto unlock_elsewhere = [](m_t& m) {
    // The initial value only provides an object to assign to; threw tells whether a real refusal
    // replaced it.
    quorl::lock_error refused(0, "");
    bool threw = false;
    on_library_thread([&] {
      try {
        m.unlock();
      } catch (const quorl::lock_error& e) {
        refused = e;
        threw = true;
      }
    });
    if (threw) throw refused;
  };
  expect_refusals<m_t>({
      {"lock again", false, true, [](m_t& m) { m.lock(); }, EDEADLK,
       "quorl::timed_mutex::lock: pthread_mutex_lock failed"},
      {"timed lock again", false, true, [](m_t& m) { m.try_lock_for(1s); }, EDEADLK,
       "quorl::timed_mutex::try_lock_until: the timed lock failed"},
      {"unlock unheld", true, false, [](m_t& m) { m.unlock(); }, EPERM,
       "quorl::timed_mutex::unlock: not held by this thread"},
      {"unlock by another thread", true, true, unlock_elsewhere, EPERM,
       "quorl::timed_mutex::unlock: not held by this thread"},
  });
}

TEST(TimedMutex, TryLockByTheOwnerIsFalse) {
  quorl::timed_mutex m;
  m.lock();
  // For the owner, try_lock reports false, while lock and the timed lock throw EDEADLK.
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

TEST(RecursiveMutex, UnlockWithoutAHoldIsRefused) {
  // Both recursive types are expected to report with the same text, which names recursive_mutex.
  const char* const message = "quorl::recursive_mutex::unlock: not held by this thread";
  expect_refusals<quorl::recursive_mutex>(
      {{"unlock unheld", true, false, [](quorl::recursive_mutex& m) { m.unlock(); }, EPERM, message}});
  expect_refusals<quorl::recursive_timed_mutex>(
      {{"unlock unheld", true, false, [](quorl::recursive_timed_mutex& m) { m.unlock(); }, EPERM, message}});
}

}  // namespace
