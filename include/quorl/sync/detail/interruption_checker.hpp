// The scope object that registers one condition wait in the waiting thread's
// record, so that an interrupter can wake it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <exception>

#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Construction checks for a pending interruption (throwing
// thread_interrupted, with nothing locked) and registers the wait when the
// thread's interruption is enabled; it returns with `mutex` locked.
// Registration happens under the record's state_mutex, and `mutex` is locked
// before state_mutex is released, so an interrupter cannot miss the wait.
class interruption_checker {
 public:
  interruption_checker(pthread_mutex_t* mutex, pthread_cond_t* cond)
      : waiter_record(get_current_thread_data()),
        wait_mutex(mutex),
        registered(waiter_record != nullptr && waiter_record->interruption_on) {
    if (!registered) {
      pthread_mutex_lock(wait_mutex);
      return;
    }
    lock_guard<quorl::mutex> guard(waiter_record->state_mutex);
    // Under state_mutex, which every writer of the flag holds.
    if (waiter_record->interruption_pending.load(std::memory_order_relaxed)) {
      waiter_record->interruption_pending.store(false, std::memory_order_relaxed);
      throw thread_interrupted();
    }
    waiter_record->waiting_mutex = mutex;
    waiter_record->waiting_cond = cond;
    pthread_mutex_lock(wait_mutex);
  }
  interruption_checker(const interruption_checker&) = delete;
  interruption_checker& operator=(const interruption_checker&) = delete;
  ~interruption_checker() { unlock_and_unregister(); }

  // Unlocks the wait mutex and removes the registration; once only.
  // `released` is set first so the wait mutex is never unlocked twice. If
  // state_mutex cannot be locked the registration would outlive the wait,
  // so that failure ends the process (noexcept).
  void unlock_and_unregister() noexcept {
    if (released) return;
    released = true;
    pthread_mutex_unlock(wait_mutex);
    if (!registered) return;
    try {
      lock_guard<quorl::mutex> guard(waiter_record->state_mutex);
      waiter_record->waiting_cond = nullptr;
      waiter_record->waiting_mutex = nullptr;
    } catch (...) {
      std::terminate();
    }
  }

  thread_data_base* waiter_record;  // not owned
  pthread_mutex_t* wait_mutex;
  bool registered;
  bool released = false;
};

}  // namespace detail
}  // namespace quorl
