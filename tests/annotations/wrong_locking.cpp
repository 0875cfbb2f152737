// SPDX-License-Identifier: Apache-2.0
// Locking mistakes that the thread-safety analysis must report, one per
// QUORL_WRONG_* macro: each is compiled on its own and has to fail.
#include <chrono>
#include <quorl/sync/mutex.hpp>
#include <quorl/sync/shared_lock.hpp>
#include <quorl/sync/shared_mutex.hpp>
#include <quorl/sync/timed_mutex.hpp>
#include <quorl/sync/unique_lock.hpp>

namespace {

quorl::mutex m;
int balance QUORL_GUARDED_BY(m) = 0;
quorl::shared_mutex sm;
int shared_balance QUORL_GUARDED_BY(sm) = 0;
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
#else
#error "name one mistake"
#endif
}
