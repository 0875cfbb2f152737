// SPDX-License-Identifier: Apache-2.0
/// \class quorl::mutex
/// quorl::mutex: the owner of one POSIX mutex of the platform's default
/// (non-recursive) kind, whose creation and locking failures are exceptions.
///
/// Thread-safety: lock(), try_lock() and unlock() may be called on one mutex
/// from any threads at once; construction and destruction may not. None of
/// the operations is an interruption point.
///
/// Memory ordering: if thread X unlocks the mutex and thread Y locks it next
/// (lock(), or a try_lock() that returns true), any action X took before
/// unlock() is visible to Y after its lock returns.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <pthread.h>

#include "quorl/detail/wait_note.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

class QUORL_CAPABILITY("mutex") mutex {
 public:
  /// The type of native_handle(): the owned POSIX mutex.
  using native_handle_type = pthread_mutex_t*;

  /// Throws thread_resource_error when the platform mutex cannot be made.
  mutex() {
    const int r = pthread_mutex_init(&native_mutex, nullptr);
    if (r != 0) {
      detail::throw_thread_resource_error(r, "quorl:: mutex constructor failed in pthread_mutex_init");
    }
  }
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  ~mutex() { pthread_mutex_destroy(&native_mutex); }

  /// Blocks until the mutex is held. Not an interruption point.
  /// Throws lock_error with the platform's result when locking fails.
  void lock() QUORL_ACQUIRE() {
#if defined(__GLIBC__)
    // Free at a first look, the usual case: locked at once, as the platform
    // locks (a trylock first would cost an atomic operation that glibc's
    // lock skips in a process of one thread). The look is a relaxed load of
    // glibc's lock word, 0 when free; the lock below decides. A mutex taken
    // between the look and the lock is waited for unpublished.
    if (__atomic_load_n(&native_mutex.__data.__lock, __ATOMIC_RELAXED) == 0) return lock_native();
#else
    if (pthread_mutex_trylock(&native_mutex) == 0) return;
#endif
    // Taken: the wait is published for the debugging views.
    const detail::wait_note note(detail::wait_kind::mutex, this, &holder_of);
    detail::note_wait_sleeps();
    lock_native();
  }
  /// True when the mutex was free and is now held by the caller.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&native_mutex) == 0; }
  /// REQUIRES: held by the calling thread. The platform's result is ignored.
  void unlock() noexcept QUORL_RELEASE() { pthread_mutex_unlock(&native_mutex); }

  /// The owned POSIX mutex, for platform calls the class does not offer.
  native_handle_type native_handle() noexcept { return &native_mutex; }

  /// Tells the thread-safety analysis that the calling thread holds the
  /// mutex, for code that runs under it where the analysis cannot see the
  /// lock (a wait's predicate). Checks nothing at run time.
  void assert_held() const noexcept QUORL_ASSERT_CAPABILITY(this) {}

  /// The POSIX mutex itself; public for the library's inline code (the
  /// condition waits hand it to the platform). Use native_handle().
  pthread_mutex_t native_mutex;

 private:
  void lock_native() QUORL_ACQUIRE() {
    const int r = pthread_mutex_lock(&native_mutex);
    if (r != 0) detail::throw_lock_error(r, "quorl: mutex lock failed in pthread_mutex_lock");
  }
  // The holder of `m` (a mutex) for a wait's description.
  static detail::wait_holder holder_of(const void* m) noexcept {
    return detail::mutex_holder(&static_cast<const mutex*>(m)->native_mutex);
  }
};

}  // namespace quorl
