// SPDX-License-Identifier: Apache-2.0
// The one owner of the POSIX mutexes behind timed_mutex, recursive_mutex and
// recursive_timed_mutex, and the members those types share: creation of the
// chosen kind, locking with and without a deadline of any clock, unlocking
// checked by the platform. Every platform call of the three types is here or
// in its out-of-line parts below; their refusals become typed errors.
#pragma once

#include <pthread.h>

#include <chrono>

#include "quorl/detail/config.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

// The out-of-line parts of native_mutex (src/sync/native_mutex.cpp and the
// timed lock of the platform, src/sync/timed_lock_*.cpp). `type_name`
// ("timed_mutex") names the type in every message.
//
// Makes `native` a mutex of `kind`; throws thread_resource_error with the
// platform's result when the attributes or the mutex cannot be made, and
// leaves nothing behind.
QUORL_API void init_native_mutex(pthread_mutex_t& native, int kind, const char* type_name);
// Throws lock_error(number, "quorl::<type_name>::<failure>"), `failure`
// being "<operation>: <reason>".
[[noreturn]] QUORL_API void throw_native_mutex_error(int number, const char* type_name, const char* failure);
// Blocks until `native` is held (true) or `until` has passed (false). A
// deadline already past still takes a free mutex. Throws lock_error with
// the platform's result. REQUIRES: !until.is_none().
QUORL_API bool lock_native_until(pthread_mutex_t& native, const deadline& until, const char* type_name);

// `Kind` is PTHREAD_MUTEX_ERRORCHECK (a second lock by the owner and an
// unlock by another thread are refused) or PTHREAD_MUTEX_RECURSIVE (the
// owner may lock again; an unlock by another thread is refused).
//
// Thread-safety: every member but construction and destruction may be
// called from any threads at once. None is an interruption point.
template <int Kind>
class QUORL_CAPABILITY("mutex") native_mutex {
 public:
  using native_handle_type = pthread_mutex_t*;
  static constexpr bool recursive = Kind == PTHREAD_MUTEX_RECURSIVE;

  // Throws thread_resource_error with the platform's result when the
  // attributes or the mutex cannot be made; nothing is left behind.
  native_mutex() { init_native_mutex(native, Kind, type_name); }
  native_mutex(const native_mutex&) = delete;
  native_mutex& operator=(const native_mutex&) = delete;
  // REQUIRES: not held.
  ~native_mutex() { pthread_mutex_destroy(&native); }

  // Blocks until held; a recursive mutex at once when the caller holds it.
  // Throws lock_error with the platform's result: EDEADLK when an
  // error-checking mutex is held by the caller already, EAGAIN when a
  // recursive one is held as often as the platform counts.
  void lock() QUORL_ACQUIRE() {
    if (pthread_mutex_trylock(&native) == 0) return;
    const wait_note note(wait_kind::mutex, this, &holder_of);
    note_wait_sleeps();
    const int r = pthread_mutex_lock(&native);
    if (r != 0) throw_native_mutex_error(r, type_name, "lock: pthread_mutex_lock failed");
  }
  // Never blocks: false when held by another thread (for the error-checking
  // kind also by the caller) or when the recursion count is exhausted.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&native) == 0; }
  // Undoes one lock. Throws lock_error EPERM when the caller does not hold
  // it; then nothing changes.
  void unlock() QUORL_RELEASE() {
    const int r = pthread_mutex_unlock(&native);
    if (r != 0) throw_native_mutex_error(r, type_name, "unlock: not held by this thread");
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
  // REQUIRES: !until.is_none().
  bool lock_until(const deadline& until) {
    const wait_note note(wait_kind::mutex, this, &holder_of);
    note_wait_sleeps();
    return lock_native_until(native, until, type_name);
  }

 private:
  // The type its error messages name ("quorl::<type>::<operation>: ...").
  static constexpr const char* type_name = recursive ? "recursive_mutex" : "timed_mutex";

  // The holder of `m` (a native_mutex) for a wait's description.
  static wait_holder holder_of(const void* m) noexcept {
    return mutex_holder(&static_cast<const native_mutex*>(m)->native);
  }

  pthread_mutex_t native;
};

// native_mutex with the timed locks. Not interruption points.
template <int Kind>
class timed_native_mutex : public native_mutex<Kind> {
 public:
  // Blocks until held (true) or `d` has elapsed on the monotonic clock
  // (false). A free mutex is taken even for a zero or negative `d`. Throws
  // as lock().
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE(true) {
    return this->lock_until(deadline::after(d));
  }
  // Blocks until held (true) or `t` has passed on Clock (false): steady
  // deadlines on the monotonic clock, system_clock ones on the real-time
  // clock (setting the real-time clock moves only those). For any other
  // clock the time left is waited on the monotonic clock, again while
  // Clock's own reading says time is left. A deadline already past still
  // takes a free mutex. Throws as lock().
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) QUORL_TRY_ACQUIRE(true) {
    return wait_toward(t, [this](const deadline& until) { return this->lock_until(until); });
  }
};

}  // namespace detail
}  // namespace quorl
