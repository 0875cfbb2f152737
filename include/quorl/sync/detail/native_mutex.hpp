// SPDX-License-Identifier: Apache-2.0
// The one owner of the POSIX mutexes behind timed_mutex, recursive_mutex and
// recursive_timed_mutex, and the members those types share: creation of the
// chosen kind, locking with and without a deadline of any clock, unlocking
// checked by the platform. Every platform call of the three types is here;
// their refusals become typed errors.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/detail/throw_errors.hpp"

// ThreadSanitizer's runtime does not intercept pthread_mutex_clocklock in
// every release; the lock that call takes is announced to it by hand.
#if defined(__SANITIZE_THREAD__)
#define QUORL_ANNOUNCE_CLOCKLOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORL_ANNOUNCE_CLOCKLOCK 1
#endif
#endif
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
#include <sanitizer/tsan_interface.h>
#endif

namespace quorl {
namespace detail {

// `Type` names the public type in messages ("timed_mutex"). `Kind` is
// PTHREAD_MUTEX_ERRORCHECK (a second lock by the owner and an
// unlock by another thread are refused) or PTHREAD_MUTEX_RECURSIVE (the
// owner may lock again; an unlock by another thread is refused).
//
// Thread-safety: every member but construction and destruction may be
// called from any threads at once. None is an interruption point.
template <int Kind, const char* Type>
class QUORL_CAPABILITY("mutex") native_mutex {
 public:
  using native_handle_type = pthread_mutex_t*;
  static constexpr bool recursive = Kind == PTHREAD_MUTEX_RECURSIVE;

  // Throws thread_resource_error with the platform's result when the
  // attributes or the mutex cannot be made; nothing is left behind.
  native_mutex() {
    pthread_mutexattr_t attributes;
    int r = pthread_mutexattr_init(&attributes);
    if (r != 0) detail::throw_thread_resource_error(r, Type, Type, "pthread_mutexattr_init failed");
    r = pthread_mutexattr_settype(&attributes, Kind);
    const char* const failed = r != 0 ? "pthread_mutexattr_settype failed" : "pthread_mutex_init failed";
    if (r == 0) r = pthread_mutex_init(&native, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (r != 0) detail::throw_thread_resource_error(r, Type, Type, failed);
  }
  native_mutex(const native_mutex&) = delete;
  native_mutex& operator=(const native_mutex&) = delete;
  // REQUIRES: not held.
  ~native_mutex() { pthread_mutex_destroy(&native); }

  // Blocks until held; a recursive mutex at once when the caller holds it.
  // Throws lock_error with the platform's result: EDEADLK when an
  // error-checking mutex is held by the caller already, EAGAIN when a
  // recursive one is held as often as the platform counts.
  void lock() QUORL_ACQUIRE() {
    const int r = pthread_mutex_lock(&native);
    if (r != 0) detail::throw_lock_error(r, Type, "lock", "pthread_mutex_lock failed");
  }
  // Never blocks: false when held by another thread (for the error-checking
  // kind also by the caller) or when the recursion count is exhausted.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&native) == 0; }
  // Undoes one lock. Throws lock_error EPERM when the caller does not hold
  // it; then nothing changes.
  void unlock() QUORL_RELEASE() {
    const int r = pthread_mutex_unlock(&native);
    if (r != 0) detail::throw_lock_error(r, Type, "unlock", "not held by this thread");
  }

  // The owned POSIX mutex, for platform calls the class does not offer.
  native_handle_type native_handle() noexcept { return &native; }

  // Tells the thread-safety analysis that the calling thread holds the
  // mutex, for code that runs under it where the analysis cannot see the
  // lock (a wait's predicate). Checks nothing at run time.
  void assert_held() const noexcept QUORL_ASSERT_CAPABILITY(this) {}

 protected:
  // Blocks until held (true) or `until` has passed (false); throws as
  // lock(). A deadline already past still takes a free mutex.
  // `operation` names the caller in messages. REQUIRES: !until.is_none().
  bool lock_until(const deadline& until, const char* operation) {
#if defined(__APPLE__)
    return poll_until(until, operation);
#else
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
    __tsan_mutex_pre_lock(&native, 0);
#endif
    const int r = pthread_mutex_clocklock(&native, until.clock(), &until.when());
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
    __tsan_mutex_post_lock(&native, r == 0 ? 0 : __tsan_mutex_try_lock_failed, 0);
#endif
    return timed_result(r, operation);
#endif
  }

 private:
  static bool timed_result(int r, const char* operation) {
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    detail::throw_lock_error(r, Type, operation, "the timed lock failed");
  }

#if defined(__APPLE__)
  // macOS has no timed mutex lock: tries in short sleeps until the deadline.
  bool poll_until(const deadline& until, const char* operation) {
    const timespec pause{0, 50000};
    for (;;) {
      const int r = pthread_mutex_trylock(&native);
      if (r == 0) return true;
      if (r != EBUSY) detail::throw_lock_error(r, Type, operation, "the timed lock failed");
      if (until.passed()) return false;
      nanosleep(&pause, nullptr);
    }
  }
#endif

  pthread_mutex_t native;
};

// native_mutex with the timed locks. Not interruption points.
template <int Kind, const char* Type>
class timed_native_mutex : public native_mutex<Kind, Type> {
 public:
  // Blocks until held (true) or `d` has elapsed on the monotonic clock
  // (false). A free mutex is taken even for a zero or negative `d`. Throws
  // as lock().
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE(true) {
    return this->lock_until(deadline::after(d), "try_lock_for");
  }
  // Blocks until held (true) or `t` has passed on Clock (false): steady
  // deadlines on the monotonic clock, system_clock ones on the real-time
  // clock (setting the real-time clock moves only those). For any other
  // clock the time left is waited on the monotonic clock, again while
  // Clock's own reading says time is left. A deadline already past still
  // takes a free mutex. Throws as lock().
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) QUORL_TRY_ACQUIRE(true) {
    return wait_toward(t,
                       [this](const deadline& until) { return this->lock_until(until, "try_lock_until"); });
  }
};

}  // namespace detail
}  // namespace quorl
