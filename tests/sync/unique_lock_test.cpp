// SPDX-License-Identifier: Apache-2.0
// unique_lock and lock_guard: misuse reporting, ownership through release,
// transfer and destruction, and the deferred, try and adopting forms.
#include "quorl/sync/unique_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quorl/sync/mutex.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/system/exceptions.hpp"

namespace {

// Whether someone holds `m`. The platform's default mutex reports a held
// mutex as busy to every thread, the holder included.
bool is_locked(quorl::mutex& m) {
  // A try_lock that succeeds has taken the mutex, so it is undone at once and the check leaves m
  // as it found it. The answer stays true only while no other thread uses m, and these tests start
  // none.
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

// A mutex that counts what a lock object does to it, so that "unlocked
// exactly once" and "left alone" can be seen.
struct counting_mutex {
  // lock neither blocks nor looks at held, so a second lock of a held mutex would show up only in
  // the count. The plain members suit use from a single thread.
  void lock() {
    ++locks;
    held = true;
  }
  // A successful try goes through lock and is counted there; a failed one changes no count.
  bool try_lock() {
    if (held) return false;
    lock();
    return true;
  }
  void unlock() {
    ++unlocks;
    held = false;
  }
  int locks = 0;
  int unlocks = 0;
  bool held = false;
};

// ---------------------------------------------------------------------------
// Misuse: each misuse reports its code and message and changes nothing.

enum class start { empty, deferred, owning, released };
enum class action { lock, unlock, try_lock };

struct misuse_case {
  // The name becomes the suffix of the generated test name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  start state;
  action act;
  int code;
  // This is the text given to the exception, without the description of the error code that what()
  // appends.
  const char* message;
};

// A missing mutex is reported ahead of missing ownership: unlocking an empty lock gives "has no
// mutex", although it does not own one either. After release the lock counts as empty, so it
// reports the same way.
const misuse_case misuse_cases[] = {
    {"lock_without_mutex", start::empty, action::lock, EPERM, "quorl unique_lock has no mutex"},
    {"unlock_without_mutex", start::empty, action::unlock, EPERM, "quorl unique_lock has no mutex"},
    {"try_lock_without_mutex", start::empty, action::try_lock, EPERM, "quorl unique_lock has no mutex"},
    {"lock_twice", start::owning, action::lock, EDEADLK, "quorl unique_lock owns already the mutex"},
    {"try_lock_twice", start::owning, action::try_lock, EDEADLK, "quorl unique_lock owns already the mutex"},
    {"unlock_not_owned", start::deferred, action::unlock, EPERM, "quorl unique_lock doesn't own the mutex"},
    {"lock_after_release", start::released, action::lock, EPERM, "quorl unique_lock has no mutex"},
    {"unlock_after_release", start::released, action::unlock, EPERM, "quorl unique_lock has no mutex"},
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const misuse_case& c, std::ostream* os) { *os << c.name; }

class UniqueLockMisuse : public ::testing::TestWithParam<misuse_case> {};

TEST_P(UniqueLockMisuse, ReportsCodeAndMessageAndChangesNothing) {
  const misuse_case& c = GetParam();
  quorl::mutex m;
  // Each state is reached from this deferred lock, so m exists and can be checked even when the
  // lock under test no longer refers to it.
  quorl::unique_lock<quorl::mutex> lock(m, quorl::defer_lock);
  switch (c.state) {
    case start::empty:
      // The deferred lock owns nothing, so assigning over it drops the reference and leaves m
      // unlocked.
      lock = quorl::unique_lock<quorl::mutex>();
      break;
    case start::deferred:
      break;
    case start::owning:
      lock.lock();
      break;
    case start::released:
      lock.lock();
      // release gives up the mutex without unlocking it, so m stays locked with no lock object
      // responsible for it.
      ASSERT_EQ(lock.release(), &m);
      break;
  }
  // The state is recorded after the setup and compared after the misuse, which shows that the
  // refusal changed neither the lock object nor the mutex.
  quorl::mutex* const mutex_before = lock.mutex();
  const bool owned_before = lock.owns_lock();
  const bool locked_before = is_locked(m);

  try {
    switch (c.act) {
      case action::lock:
        lock.lock();
        break;
      case action::unlock:
        lock.unlock();
        break;
      case action::try_lock:
        lock.try_lock();
        break;
    }
    ADD_FAILURE() << "no lock_error";
  } catch (const quorl::lock_error& e) {
    EXPECT_EQ(e.code().value(), c.code);
    EXPECT_TRUE(e.code().category() == quorl::system::generic_category());
    // The qualified call bypasses the override of what() and yields the bare message. The virtual
    // call on the next line must add ": " and the strerror text of the code, such as the one for
    // EPERM.
    EXPECT_STREQ(static_cast<const std::runtime_error&>(e).std::runtime_error::what(), c.message);
    EXPECT_EQ(std::string(e.what()), std::string(c.message) + ": " + std::strerror(c.code));
  }

  EXPECT_EQ(lock.mutex(), mutex_before);
  EXPECT_EQ(lock.owns_lock(), owned_before);
  EXPECT_EQ(is_locked(m), locked_before);
  if (c.state == start::released) m.unlock();  // the caller took the mutex over
}

INSTANTIATE_TEST_SUITE_P(All, UniqueLockMisuse, ::testing::ValuesIn(misuse_cases),
                         [](const ::testing::TestParamInfo<misuse_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Ownership over a lock object's life.

TEST(UniqueLock, LocksOnConstructionAndRelocksAfterUnlock) {
  quorl::mutex m;
  quorl::unique_lock<quorl::mutex> lock(m);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(static_cast<bool>(lock));
  EXPECT_EQ(lock.mutex(), &m);
  EXPECT_TRUE(is_locked(m));

  // Unlocking gives up ownership but keeps the association with m, which is why lock() works again
  // further down.
  lock.unlock();
  EXPECT_FALSE(lock.owns_lock());
  EXPECT_FALSE(static_cast<bool>(lock));
  EXPECT_FALSE(is_locked(m));

  lock.lock();
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(is_locked(m));
}

TEST(UniqueLock, DestructionUnlocksOnlyWhatItOwns) {
  counting_mutex m;
  { quorl::unique_lock<counting_mutex> owning(m); }
  EXPECT_EQ(m.locks, 1);
  EXPECT_EQ(m.unlocks, 1);

  { quorl::unique_lock<counting_mutex> deferred(m, quorl::defer_lock); }
  {
    quorl::unique_lock<counting_mutex> unlocked(m);
    unlocked.unlock();
  }
  // The deferred lock adds nothing and the one unlocked by hand adds one to each count. A
  // destructor that unlocked again would bring unlocks to 3.
  EXPECT_EQ(m.locks, 2);
  EXPECT_EQ(m.unlocks, 2);
  { quorl::unique_lock<counting_mutex> empty; }
}

TEST(UniqueLock, ReleaseHandsTheHeldMutexToTheCaller) {
  quorl::mutex m;
  {
    quorl::unique_lock<quorl::mutex> lock(m);
    EXPECT_EQ(lock.release(), &m);
    EXPECT_EQ(lock.mutex(), nullptr);
    EXPECT_FALSE(lock.owns_lock());
  }
  EXPECT_TRUE(is_locked(m));  // destroying the emptied lock left it locked
  m.unlock();

  quorl::unique_lock<quorl::mutex> deferred(m, quorl::defer_lock);
  // release returns the mutex whether or not it was held, so a caller has to know from elsewhere
  // whether an unlock is due.
  EXPECT_EQ(deferred.release(), &m);
  EXPECT_FALSE(is_locked(m));
}

TEST(UniqueLock, MoveLeavesTheSourceEmpty) {
  counting_mutex m;
  quorl::unique_lock<counting_mutex> source(m);
  quorl::unique_lock<counting_mutex> target(std::move(source));
  // Reading the source after the move is intended: a moved-from lock is expected to have no mutex
  // and own nothing.
  EXPECT_EQ(source.mutex(), nullptr);
  EXPECT_FALSE(source.owns_lock());
  EXPECT_EQ(target.mutex(), &m);
  EXPECT_TRUE(target.owns_lock());

  // Assigning over an owning lock unlocks what it held.
  counting_mutex other;
  quorl::unique_lock<counting_mutex> assigned(other);
  assigned = std::move(target);
  // assigned held other when it was overwritten, so other has to be unlocked exactly once, or it
  // would stay locked with no owner.
  EXPECT_EQ(other.unlocks, 1);
  EXPECT_EQ(target.mutex(), nullptr);
  EXPECT_FALSE(target.owns_lock());
  EXPECT_EQ(assigned.mutex(), &m);
  EXPECT_TRUE(assigned.owns_lock());

  // A moved-from lock is empty, so its misuse reports "has no mutex".
  EXPECT_THROW(source.lock(), quorl::lock_error);
  // Ownership of m went from source to target to assigned without touching the mutex: one lock
  // from the first constructor, and no unlock until assigned is destroyed.
  EXPECT_EQ(m.locks, 1);
  EXPECT_EQ(m.unlocks, 0);
}

TEST(UniqueLock, TransferThroughAByValueParameter) {
  quorl::mutex m;
  quorl::unique_lock<quorl::mutex> lock(m);
  // The parameter is built by moving from the argument and owns the mutex for the length of the
  // call. Its destruction unlocks m, so m is free once take has returned.
  auto take = [](quorl::unique_lock<quorl::mutex> taken) { EXPECT_TRUE(taken.owns_lock()); };
  take(std::move(lock));
  EXPECT_FALSE(lock.owns_lock());
  EXPECT_FALSE(is_locked(m));
}

// ---------------------------------------------------------------------------
// Deferred, try and adopting forms.

TEST(UniqueLock, TryFormsFailOnAHeldMutexWithoutChangingIt) {
  quorl::mutex m;
  {
    quorl::unique_lock<quorl::mutex> holder(m);
    quorl::unique_lock<quorl::mutex> attempt(m, quorl::try_to_lock);
    EXPECT_FALSE(attempt.owns_lock());
    // A failed try still leaves the lock associated with m, so it can be tried again later.
    EXPECT_EQ(attempt.mutex(), &m);

    quorl::unique_lock<quorl::mutex> deferred(m, quorl::defer_lock);
    // This returns false and does not throw: EDEADLK is for a lock object that owns the mutex
    // itself, and here holder owns it.
    EXPECT_FALSE(deferred.try_lock());
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(holder.owns_lock());
  }
  EXPECT_FALSE(is_locked(m));  // only the holder unlocked, once

  quorl::unique_lock<quorl::mutex> attempt(m, quorl::try_to_lock);
  EXPECT_TRUE(attempt.owns_lock());
  attempt.unlock();
  EXPECT_TRUE(attempt.try_lock());
  EXPECT_TRUE(attempt.owns_lock());
  EXPECT_TRUE(is_locked(m));
}

TEST(UniqueLock, DeferredAndAdoptedForms) {
  quorl::mutex m;
  {
    quorl::unique_lock<quorl::mutex> deferred(m, quorl::defer_lock);
    EXPECT_EQ(deferred.mutex(), &m);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_FALSE(is_locked(m));
    deferred.lock();
    EXPECT_TRUE(is_locked(m));
  }
  EXPECT_FALSE(is_locked(m));

  // adopt_lock takes over a hold without locking, so the mutex must already be held by the caller;
  // the adopting lock then does the unlock.
  m.lock();
  {
    quorl::unique_lock<quorl::mutex> adopted(m, quorl::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
    EXPECT_EQ(adopted.mutex(), &m);
  }
  EXPECT_FALSE(is_locked(m));
}

TEST(LockGuard, HoldsForItsScopeAlsoWhenLeavingByException) {
  quorl::mutex m;
  {
    quorl::lock_guard<quorl::mutex> guard(m);
    EXPECT_TRUE(is_locked(m));
  }
  EXPECT_FALSE(is_locked(m));

  // The guard is destroyed while the exception leaves the block, so m must already be free when
  // the check below runs.
  EXPECT_THROW(
      {
        quorl::lock_guard<quorl::mutex> guard(m);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_FALSE(is_locked(m));

  m.lock();
  { quorl::lock_guard<quorl::mutex> adopted(m, quorl::adopt_lock); }
  EXPECT_FALSE(is_locked(m));
}

// ---------------------------------------------------------------------------
// The standard's interface for other mutex types.

static_assert(std::is_same<quorl::unique_lock<quorl::mutex>::mutex_type, quorl::mutex>::value);
static_assert(std::is_same<quorl::lock_guard<quorl::mutex>::mutex_type, quorl::mutex>::value);

// A timed mutex whose operator& is deleted: the lock objects must take its
// address some other way. Its timed locks record what they were given and
// take the mutex when it is free, without waiting.
struct addressless_timed_mutex {
  void operator&() const = delete;
  void lock() { held = true; }
  // exchange sets held in either case and returns the old value, so the try succeeds only if the
  // mutex was free, and a held one stays held.
  bool try_lock() { return std::exchange(held, true) == false; }
  void unlock() { held = false; }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    // Any representation is stored as nanoseconds, so a double of 0.25 s can be compared with
    // 250ms.
    last_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    return try_lock();
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) {
    // Only a steady_clock deadline fits last_deadline. For other clocks the assignment is
    // discarded at compile time, so they still compile but leave the record as it was.
    if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) last_deadline = t;
    return try_lock();
  }
  bool held = false;
  std::chrono::nanoseconds last_duration{};
  std::chrono::steady_clock::time_point last_deadline{};
};

TEST(UniqueLock, TakesAMutexWhoseAddressOperatorIsDeleted) {
  addressless_timed_mutex m;
  {
    quorl::unique_lock<addressless_timed_mutex> lock(m);
    EXPECT_EQ(lock.mutex(), std::addressof(m));
    EXPECT_TRUE(m.held);
  }
  EXPECT_FALSE(m.held);
  quorl::unique_lock<addressless_timed_mutex> deferred(m, quorl::defer_lock);
  quorl::unique_lock<addressless_timed_mutex> tried(m, quorl::try_to_lock);
  EXPECT_EQ(deferred.mutex(), std::addressof(m));
  EXPECT_TRUE(tried.owns_lock());
  tried.unlock();
  // deferred and tried own nothing by now, so m can be taken by hand for the adopting lock. That
  // hold then passes through release() to the guard, which is the one that unlocks it.
  m.lock();
  quorl::unique_lock<addressless_timed_mutex> adopted(m, quorl::adopt_lock);
  EXPECT_EQ(adopted.mutex(), std::addressof(m));
  { quorl::lock_guard<addressless_timed_mutex> guard(*adopted.release(), quorl::adopt_lock); }
  EXPECT_FALSE(m.held);
}

// The timed constructors and members hand the duration or time point to the
// mutex unchanged and own what it gave.
TEST(UniqueLock, TimedFormsPassTheTimeToTheMutex) {
  using namespace std::chrono_literals;
  addressless_timed_mutex m;
  // The hour is never waited for, because this mutex answers at once; it only makes a recognisable
  // value.
  const auto deadline = std::chrono::steady_clock::now() + 1h;
  {
    quorl::unique_lock<addressless_timed_mutex> by_duration(m, 5ms);
    EXPECT_TRUE(by_duration.owns_lock());
    EXPECT_EQ(m.last_duration, 5ms);
    // by_duration still holds m, so this attempt fails, yet the deadline must have reached the
    // mutex and the association must remain.
    quorl::unique_lock<addressless_timed_mutex> while_held(m, deadline);
    EXPECT_FALSE(while_held.owns_lock());
    EXPECT_EQ(m.last_deadline, deadline);
    EXPECT_EQ(while_held.mutex(), std::addressof(m));
  }
  EXPECT_FALSE(m.held);

  quorl::unique_lock<addressless_timed_mutex> lock(m, quorl::defer_lock);
  EXPECT_TRUE(lock.try_lock_for(std::chrono::duration<double>(0.25)));
  EXPECT_EQ(m.last_duration, 250ms);
  lock.unlock();
  // The extra second makes this deadline differ from the one recorded above, so a stale value
  // could not pass.
  EXPECT_TRUE(lock.try_lock_until(deadline + 1s));
  EXPECT_EQ(m.last_deadline, deadline + 1s);
  lock.unlock();
  // The mutex is held directly here, not through lock, so the try must fail and the unlock has to
  // be done by hand.
  m.lock();
  EXPECT_FALSE(lock.try_lock_for(0s));
  EXPECT_FALSE(lock.owns_lock());
  m.unlock();
}

// Misuse of the timed members reports as the untimed ones do.
TEST(UniqueLock, TimedMembersReportMisuse) {
  using namespace std::chrono_literals;
  addressless_timed_mutex m;
  quorl::unique_lock<addressless_timed_mutex> owning(m);
  quorl::unique_lock<addressless_timed_mutex> empty;
  // Returns the code of the lock_error, or 0 if the attempt threw none. 0 is neither EDEADLK nor
  // EPERM, so an accepted misuse fails the comparison.
  const auto code_of = [](auto attempt) {
    try {
      attempt();
    } catch (const quorl::lock_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(code_of([&] { owning.try_lock_for(1ms); }), EDEADLK);
  // Had the call reached the held mutex, it would simply have returned false and code_of would
  // give 0. EDEADLK therefore shows that ownership is checked first.
  EXPECT_EQ(code_of([&] { owning.try_lock_until(std::chrono::system_clock::now()); }), EDEADLK);
  EXPECT_EQ(code_of([&] { empty.try_lock_for(1ms); }), EPERM);
  EXPECT_EQ(code_of([&] { empty.try_lock_until(std::chrono::steady_clock::now()); }), EPERM);
  EXPECT_TRUE(owning.owns_lock());
  EXPECT_EQ(empty.mutex(), nullptr);
}

}  // namespace
