// Locking mistakes that the thread-safety analysis must report, one per
// QUORL_WRONG_* macro: each is compiled on its own and has to fail.
#include <quorl/sync/mutex.hpp>
#include <quorl/sync/unique_lock.hpp>

namespace {

quorl::mutex m;
int balance QUORL_GUARDED_BY(m) = 0;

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
#else
#error "name one mistake"
#endif
}
