// SPDX-License-Identifier: Apache-2.0
// quorl::lock, quorl::try_lock and quorl::scoped_lock: no deadlock whatever
// the order, std::try_lock's result, nothing held after a failure, and the
// zero-, one- and adopting forms of scoped_lock.
#include "quorl/sync/lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "quorl/sync/mutex.hpp"
#include "quorl/sync/scoped_lock.hpp"
#include "quorl/sync/shared_mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"

namespace {

bool is_locked(quorl::mutex& m) {
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

// A lockable that does what the test tells it: refuse a try_lock, or throw
// from lock() or try_lock().
struct scripted {
  void lock() {
    if (throw_on_lock) throw std::runtime_error("lock");
    held = true;
  }
  bool try_lock() {
    if (throw_on_try) throw std::runtime_error("try_lock");
    if (busy) return false;
    held = true;
    return true;
  }
  void unlock() { held = false; }
  bool busy = false;
  bool throw_on_lock = false;
  bool throw_on_try = false;
  bool held = false;
};

// ---------------------------------------------------------------------------
// Order independence: two threads take the same pair in opposite orders, in
// each of the ways to take several locks; both finish, and the counter each
// one guards saw every increment.

struct pair_state {
  quorl::mutex first;
  quorl::mutex second;
  long count = 0;
};
using pair_locker = void (*)(quorl::mutex&, quorl::mutex&, long&);

struct order_case {
  const char* name;
  pair_locker take_and_count;
};

const order_case order_cases[] = {
    {"lock_mutexes",
     [](quorl::mutex& a, quorl::mutex& b, long& n) {
       quorl::lock(a, b);
       ++n;
       a.unlock();
       b.unlock();
     }},
    {"lock_deferred_unique_locks",
     [](quorl::mutex& a, quorl::mutex& b, long& n) {
       quorl::unique_lock<quorl::mutex> la(a, quorl::defer_lock);
       quorl::unique_lock<quorl::mutex> lb(b, quorl::defer_lock);
       quorl::lock(la, lb);
       ++n;
     }},
    {"scoped_lock",
     [](quorl::mutex& a, quorl::mutex& b, long& n) {
       quorl::scoped_lock hold(a, b);
       ++n;
     }},
};

void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class LockOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(LockOrder, OppositeOrdersBothFinish) {
  constexpr long rounds = 20000;
  // Leaked if the threads deadlock, so that their references stay valid
  // while the test reports the hang.
  auto* state = new pair_state;
  const pair_locker take = GetParam().take_and_count;
  quorl::thread forward([state, take] {
    for (long i = 0; i < rounds; ++i) take(state->first, state->second, state->count);
  });
  quorl::thread backward([state, take] {
    for (long i = 0; i < rounds; ++i) take(state->second, state->first, state->count);
  });
  const bool finished =
      forward.try_join_for(std::chrono::seconds(60)) && backward.try_join_for(std::chrono::seconds(60));
  if (!finished) {
    forward.detach();
    backward.detach();
    FAIL() << "the two threads deadlocked";
  }
  EXPECT_EQ(state->count, 2 * rounds);
  EXPECT_FALSE(is_locked(state->first));
  EXPECT_FALSE(is_locked(state->second));
  delete state;
}

INSTANTIATE_TEST_SUITE_P(Ways, LockOrder, ::testing::ValuesIn(order_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lock, StartsAgainFromTheBusyOne) {
  // The second refuses every try_lock: lock() must block on it next rather
  // than try it for ever.
  scripted a, b, c;
  b.busy = true;
  quorl::lock(a, b, c);
  EXPECT_TRUE(a.held && b.held && c.held);
}

// ---------------------------------------------------------------------------
// try_lock's result, as std::try_lock's: -1 with everything held, else the
// index of the first refusal with nothing held.

TEST(TryLock, ReturnsMinusOneOrTheFirstRefusalHoldingNothing) {
  for (int refusing = -1; refusing < 4; ++refusing) {
    SCOPED_TRACE(refusing);
    std::vector<scripted> l(4);
    if (refusing >= 0) l[refusing].busy = true;
    if (refusing == 2) l[3].busy = true;  // only the first refusal counts
    EXPECT_EQ(quorl::try_lock(l[0], l[1], l[2], l[3]), refusing);
    for (const scripted& s : l) EXPECT_EQ(s.held, refusing == -1);
  }
}

TEST(TryLock, OverMutexesHeldElsewhere) {
  quorl::mutex a, b;
  b.lock();
  EXPECT_EQ(quorl::try_lock(a, b), 1);
  EXPECT_FALSE(is_locked(a));
  b.unlock();
  ASSERT_EQ(quorl::try_lock(a, b), -1);
  EXPECT_TRUE(is_locked(a));
  EXPECT_TRUE(is_locked(b));
  a.unlock();
  b.unlock();
}

// ---------------------------------------------------------------------------
// A lockable that throws: the exception leaves the call, and what was taken
// before it is released.

TEST(LockFailure, AThrowingLockableReleasesWhatWasTaken) {
  struct failure_case {
    const char* name;
    bool try_lock_form;
    bool second_throws_on_try;
    bool second_busy_then_throws_on_lock;
  };
  const failure_case cases[] = {
      {"lock: try_lock of the second throws", false, true, false},
      {"lock: the second is busy, then its lock throws", false, false, true},
      {"try_lock: try_lock of the second throws", true, true, false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted first, second, third;
    second.throw_on_try = c.second_throws_on_try;
    second.busy = c.second_busy_then_throws_on_lock;
    second.throw_on_lock = c.second_busy_then_throws_on_lock;
    if (c.try_lock_form) {
      EXPECT_THROW((void)quorl::try_lock(first, second, third), std::runtime_error);
    } else {
      EXPECT_THROW(quorl::lock(first, second, third), std::runtime_error);
    }
    EXPECT_FALSE(first.held || second.held || third.held);
  }
}

TEST(LockFailure, AUniqueLockThatOwnsAlreadyReportsAndReleasesTheOthers) {
  quorl::mutex a, b;
  quorl::unique_lock<quorl::mutex> la(a, quorl::defer_lock);
  quorl::unique_lock<quorl::mutex> lb(b);
  try {
    quorl::lock(la, lb);
    FAIL() << "lock() over an owning unique_lock must throw";
  } catch (const quorl::lock_error& e) {
    EXPECT_EQ(e.code().value(), EDEADLK);
  }
  EXPECT_FALSE(la.owns_lock());
  EXPECT_FALSE(is_locked(a));
  EXPECT_TRUE(lb.owns_lock());
}

// ---------------------------------------------------------------------------
// scoped_lock's forms.

TEST(ScopedLock, ZeroMutexesDoNothing) {
  quorl::scoped_lock<> none;
  quorl::scoped_lock<> adopted_none(quorl::adopt_lock);
  (void)none;
  (void)adopted_none;
}

TEST(ScopedLock, OneMutexHoldsItForTheScope) {
  quorl::mutex m;
  {
    quorl::scoped_lock hold(m);
    static_assert(std::is_same<decltype(hold)::mutex_type, quorl::mutex>::value, "");
    EXPECT_TRUE(is_locked(m));
  }
  EXPECT_FALSE(is_locked(m));
}

TEST(ScopedLock, AdoptsHeldMutexesAndReleasesThemAll) {
  quorl::mutex a, b, c;
  quorl::shared_mutex s;
  a.lock();
  b.lock();
  c.lock();
  s.lock();
  {
    quorl::scoped_lock hold(quorl::adopt_lock, a, b, c, s);
    EXPECT_TRUE(is_locked(a) && is_locked(b) && is_locked(c));
  }
  EXPECT_FALSE(is_locked(a) || is_locked(b) || is_locked(c));
  EXPECT_TRUE(s.try_lock());
  s.unlock();
}

TEST(ScopedLock, AConstructorThatThrowsHoldsNothing) {
  scripted first, second;
  second.throw_on_try = true;
  EXPECT_THROW((quorl::scoped_lock<scripted, scripted>(first, second)), std::runtime_error);
  EXPECT_FALSE(first.held || second.held);
}

}  // namespace
