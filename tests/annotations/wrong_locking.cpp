// SPDX-License-Identifier: Apache-2.0
// Locking mistakes that the thread-safety analysis must report, one per
// QUORL_WRONG_* macro: each is compiled on its own and has to fail.
#include <chrono>
#include <quorl/sync/condition_variable.hpp>
#include <quorl/sync/lock.hpp>
#include <quorl/sync/mutex.hpp>
#include <quorl/sync/scoped_lock.hpp>
#include <quorl/sync/shared_lock.hpp>
#include <quorl/sync/shared_mutex.hpp>
#include <quorl/sync/timed_mutex.hpp>
#include <quorl/sync/unique_lock.hpp>

namespace {

quorl::mutex m;
int balance QUORL_GUARDED_BY(m) = 0;
quorl::mutex other;
int other_balance QUORL_GUARDED_BY(other) = 0;
quorl::shared_mutex sm;
int shared_balance QUORL_GUARDED_BY(sm) = 0;
quorl::condition_variable changed;
quorl::timed_mutex timed;
int timed_balance QUORL_GUARDED_BY(timed) = 0;

}  // namespace

void mistake() {
#if defined(QUORL_WRONG_UNLOCKED_WRITE)
  balance = 1;
#elif defined(QUORL_WRONG_WRITE_AFTER_UNLOCK)
  quorl::unique_lock<quorl::mutex> lock(m);
  lock.unlock();
  balance = 1;
#elif defined(QUORL_WRONG_DEFERRED_NEVER_LOCKED)
  quorl::unique_lock<quorl::mutex> lock(m, quorl::defer_lock);
  balance = 1;
#elif defined(QUORL_WRONG_GUARD_ENDED)
  { quorl::lock_guard<quorl::mutex> hold(m); }
  balance = 1;
#elif defined(QUORL_WRONG_LOCKED_TWICE)
  quorl::lock_guard<quorl::mutex> hold(m);
  m.lock();
#elif defined(QUORL_WRONG_NOT_RELEASED)
  m.lock();
#elif defined(QUORL_WRONG_WRITE_UNDER_SHARED_HOLD)
  quorl::shared_lock<quorl::shared_mutex> hold(sm);
  shared_balance = 1;
#elif defined(QUORL_WRONG_READ_WITHOUT_SHARED_HOLD)
  quorl::lock_guard<quorl::mutex> hold(m);
  balance = shared_balance;
#elif defined(QUORL_WRONG_TIMED_LOCK_UNCHECKED)
  (void)timed.try_lock_for(std::chrono::milliseconds(1));
  timed_balance = 1;
#elif defined(QUORL_WRONG_PREDICATE_WITHOUT_ASSERT)
  // Correct at run time, but the analysis checks the lambda on its own: the
  // predicate must say that it runs under the lock (m.assert_held()).
  quorl::unique_lock<quorl::mutex> lock(m);
  changed.wait(lock, [] { return balance > 0; });
#elif defined(QUORL_WRONG_SHARED_ASSERT_THEN_WRITE)
  sm.assert_shared_held();
  shared_balance = 1;
#elif defined(QUORL_WRONG_SCOPED_LOCK_ENDED)
  { quorl::scoped_lock hold(m, sm); }
  balance = 1;
#elif defined(QUORL_WRONG_SCOPED_LOCK_OF_OTHERS)
  quorl::scoped_lock hold(m, sm);
  other_balance = 1;
#elif defined(QUORL_WRONG_MULTI_LOCK_NOT_RELEASED)
  quorl::lock(m, other);
  m.unlock();
#else
#error "name one mistake"
#endif
}
