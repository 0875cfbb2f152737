// The declaration of quorl::condition_variable, separate from its waits so
// that the per-thread record (which holds one) and the waits (which use the
// record) can include each other. Include quorl/sync/condition_variable.hpp.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <chrono>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/sync/detail/platform_timepoint.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"

namespace quorl {

enum class cv_status { no_timeout, timeout };

// A condition variable whose waits are interruption points. It never waits
// on the caller's mutex: every platform wait uses `inner_mutex`, which the
// waiter registers in its record so that an interrupter can wake it.
//
// Lock order: the caller's mutex, then the waiting thread's state_mutex,
// then inner_mutex. inner_mutex is released before state_mutex is taken
// again, and before the caller's mutex is retaken.
class condition_variable {
 public:
  using native_handle_type = pthread_cond_t*;

  // Throws thread_resource_error when the platform objects cannot be made.
  condition_variable() {
    int r = pthread_mutex_init(&inner_mutex, nullptr);
    if (r != 0) {
      throw_exception(thread_resource_error(
          r, "quorl::condition_variable::condition_variable() constructor failed in pthread_mutex_init"));
    }
    r = pthread_cond_init(&native_cond, nullptr);
    if (r != 0) {
      pthread_mutex_destroy(&inner_mutex);
      throw_exception(thread_resource_error(
          r, "quorl::condition_variable::condition_variable() constructor failed in pthread::cond_init"));
    }
  }
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;
  // REQUIRES: no thread waits on it.
  ~condition_variable() {
    int r;
    do {
      r = pthread_mutex_destroy(&inner_mutex);
    } while (r == EINTR);
    do {
      r = pthread_cond_destroy(&native_cond);
    } while (r == EINTR);
  }

  // Wakes every waiter. Never throws; callable from any thread, with or
  // without the caller's mutex held.
  void notify_all() noexcept {
    pthread_mutex_lock(&inner_mutex);
    pthread_cond_broadcast(&native_cond);
    pthread_mutex_unlock(&inner_mutex);
  }
  // Wakes at least one waiter. Never throws.
  void notify_one() noexcept {
    pthread_mutex_lock(&inner_mutex);
    pthread_cond_signal(&native_cond);
    pthread_mutex_unlock(&inner_mutex);
  }
  // As notify_all, but broadcasts with no mutex held, so that a waiter woken
  // on this processor does not block at once on inner_mutex. Taking and
  // releasing inner_mutex first waits out every waiter that is registered
  // but not yet inside the platform wait (it holds inner_mutex until that
  // wait releases it), so none misses the broadcast. REQUIRES: the condition
  // variable outlives the call even if a woken waiter returns at once (the
  // notifier owns it or a reference to its owner).
  void notify_all_unlocked() noexcept {
    pthread_mutex_lock(&inner_mutex);
    pthread_mutex_unlock(&inner_mutex);
    pthread_cond_broadcast(&native_cond);
  }

  // Blocks until notified, interrupted or woken spuriously; `lock` owns its
  // mutex again on return, also when it throws thread_interrupted (but not
  // when locking it again fails: that lock_error leaves it unowned).
  // REQUIRES: `lock` owns its mutex (else lock_error EPERM).
  // Interruption point. Throws condition_error if the platform wait fails.
  inline void wait(unique_lock<mutex>& lock) QUORL_REQUIRES(lock);
  // As wait(lock), for any lock object with unlock() and lock(): the wait
  // gives it up and takes it back as it does the caller's unique_lock (the
  // futures' wait over several states' mutexes uses it).
  template <class Lock>
  void wait_releasing(Lock& lock) QUORL_REQUIRES(lock);

  // As wait(), but gives up at `deadline`: true when woken before it, false
  // when it passed. Callers re-test their condition and call again with the
  // same deadline. Interruption point; a pending interruption wins over the
  // timeout.
  inline bool do_wait_until(unique_lock<mutex>& lock, const detail::real_platform_timepoint& deadline)
      QUORL_REQUIRES(lock);
  // The same on the monotonic clock.
  inline bool do_wait_until(unique_lock<mutex>& lock, const detail::mono_platform_timepoint& deadline)
      QUORL_REQUIRES(lock);

  // The caller-facing waits (predicates, durations, time points of any clock)
  // are defined in quorl/sync/condition_variable.hpp.
  template <class Predicate>
  void wait(unique_lock<mutex>& lock, Predicate pred) QUORL_REQUIRES(lock);
  template <class Clock, class Duration>
  cv_status wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& t)
      QUORL_REQUIRES(lock);
  template <class Clock, class Duration, class Predicate>
  bool wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& t,
                  Predicate pred) QUORL_REQUIRES(lock);
  template <class Rep, class Period>
  cv_status wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d)
      QUORL_REQUIRES(lock);
  template <class Rep, class Period, class Predicate>
  bool wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred)
      QUORL_REQUIRES(lock);

  native_handle_type native_handle() noexcept { return &native_cond; }

  pthread_mutex_t inner_mutex;
  pthread_cond_t native_cond;

 private:
  template <class Lock, class PlatformWait>
  int wait_registered(Lock& lock, PlatformWait platform_wait) QUORL_REQUIRES(lock);
  inline int monotonic_wait(const detail::mono_platform_timepoint& deadline);
};

}  // namespace quorl
