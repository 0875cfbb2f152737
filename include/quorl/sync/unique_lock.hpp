// SPDX-License-Identifier: Apache-2.0
/// \class quorl::unique_lock
/// quorl::unique_lock: a movable lock object that remembers whether it holds
/// its mutex and reports its own misuse as lock_error. Works with any type
/// that has lock() and unlock() (and try_lock() for the try forms,
/// try_lock_for() and try_lock_until() for the timed ones, which are
/// instantiated only when used).
/// A lock object belongs to one thread at a time.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <cerrno>
#include <chrono>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
/// Picks the lock constructor that takes the mutex without locking it.
struct defer_lock_t {
  explicit defer_lock_t() = default;
};
/// Picks the lock constructor that tries the mutex once, without blocking.
struct try_to_lock_t {
  explicit try_to_lock_t() = default;
};
/// Picks the lock constructor that takes over a mutex the caller holds.
struct adopt_lock_t {
  explicit adopt_lock_t() = default;
};
/// The tag values the lock constructors take.
/// @{
inline constexpr defer_lock_t defer_lock{};
inline constexpr try_to_lock_t try_to_lock{};
inline constexpr adopt_lock_t adopt_lock{};
/// @}

/// Annotated as a relockable scoped capability: the analysis follows lock(),
/// unlock() and try_lock() on it and releases what it holds at its end.
template <class Mutex>
class QUORL_SCOPED_CAPABILITY unique_lock {
 public:
  /// The type of the mutex the lock refers to.
  using mutex_type = Mutex;

  /// An empty lock: refers to no mutex.
  unique_lock() noexcept = default;
  /// Locks `m`; if locking throws, the lock object does not exist.
  explicit unique_lock(Mutex& m) QUORL_ACQUIRE(m) : target_mutex(detail::address_of(m)) { lock(); }
  /// Refers to `m` without locking it.
  unique_lock(Mutex& m, defer_lock_t) noexcept QUORL_EXCLUDES(m) : target_mutex(detail::address_of(m)) {}
  /// Owns `m` when m.try_lock() takes it; never blocks.
  unique_lock(Mutex& m, try_to_lock_t) : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock()) {}
  /// REQUIRES: the calling thread holds `m`.
  unique_lock(Mutex& m, adopt_lock_t) noexcept QUORL_REQUIRES(m)
      : target_mutex(detail::address_of(m)), owns_mutex(true) {}
  /// Owns `m` when m.try_lock_for(d) (or m.try_lock_until(t)) takes it.
  /// Interruption point only where the mutex's timed lock is one.
  template <class Rep, class Period>
  unique_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d)
      : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock_for(d)) {}
  /// As the duration form, through m.try_lock_until(t).
  template <class Clock, class Duration>
  unique_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock_until(t)) {}

  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  /// Transfer leaves the source empty and not owning.
  unique_lock(unique_lock&& other) noexcept : target_mutex(other.target_mutex), owns_mutex(other.owns_mutex) {
    other.target_mutex = nullptr;
    other.owns_mutex = false;
  }
  /// Unlocks the mutex this lock owned, then takes over `other`'s.
  unique_lock& operator=(unique_lock&& other) noexcept {
    unique_lock(std::move(other)).swap(*this);
    return *this;
  }
  /// Unlocks the mutex if the lock owns it.
  ~unique_lock() QUORL_RELEASE() {
    if (owns_mutex) target_mutex->unlock();
  }

  /// Throws lock_error: EPERM "has no mutex", EDEADLK "owns already", or
  /// the mutex's own failure; the lock is unchanged when it throws.
  void lock() QUORL_ACQUIRE() {
    check_can_lock();
    target_mutex->lock();
    owns_mutex = true;
  }
  /// As lock(), but returns false at once when the mutex is held elsewhere.
  bool try_lock() QUORL_TRY_ACQUIRE(true) {
    check_can_lock();
    owns_mutex = target_mutex->try_lock();
    return owns_mutex;
  }
  /// As try_lock(), through the mutex's try_lock_for(d) or
  /// try_lock_until(t): false when the time ran out first.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE(true) {
    check_can_lock();
    owns_mutex = target_mutex->try_lock_for(d);
    return owns_mutex;
  }
  /// As try_lock_for(), through the mutex's try_lock_until(t).
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) QUORL_TRY_ACQUIRE(true) {
    check_can_lock();
    owns_mutex = target_mutex->try_lock_until(t);
    return owns_mutex;
  }
  /// Throws lock_error EPERM when there is no mutex or it is not owned.
  void unlock() QUORL_RELEASE() {
    if (target_mutex == nullptr) {
      detail::throw_lock_error(EPERM, "quorl unique_lock has no mutex");
    }
    if (!owns_mutex) {
      detail::throw_lock_error(EPERM, "quorl unique_lock doesn't own the mutex");
    }
    target_mutex->unlock();
    owns_mutex = false;
  }

  /// Gives the mutex up without unlocking it; the lock becomes empty.
  Mutex* release() noexcept {
    Mutex* const m = target_mutex;
    target_mutex = nullptr;
    owns_mutex = false;
    return m;
  }
  /// Exchanges the mutexes and ownership of the two locks.
  void swap(unique_lock& other) noexcept {
    std::swap(target_mutex, other.target_mutex);
    std::swap(owns_mutex, other.owns_mutex);
  }

  /// Whether the lock owns its mutex.
  bool owns_lock() const noexcept { return owns_mutex; }
  /// owns_lock().
  explicit operator bool() const noexcept { return owns_mutex; }
  /// The mutex referred to, or null for an empty lock.
  Mutex* mutex() const noexcept { return target_mutex; }

  /// The mutex referred to, or null. Public for the library's waits; use
  /// mutex() and owns_lock().
  Mutex* target_mutex = nullptr;  // never owned by the lock
  /// Whether target_mutex is held by this lock.
  bool owns_mutex = false;  // true only while target_mutex is not null

 private:
  void check_can_lock() const {
    if (target_mutex == nullptr) {
      detail::throw_lock_error(EPERM, "quorl unique_lock has no mutex");
    }
    if (owns_mutex) {
      detail::throw_lock_error(EDEADLK, "quorl unique_lock owns already the mutex");
    }
  }
};

/// a.swap(b).
template <class Mutex>
void swap(unique_lock<Mutex>& a, unique_lock<Mutex>& b) noexcept {
  a.swap(b);
}

/// Holds a mutex for a scope: locked on construction (throws what the mutex's
/// lock throws), unlocked unchecked on destruction, also on unwinding.
template <class Mutex>
class QUORL_SCOPED_CAPABILITY lock_guard {
 public:
  /// The type of the mutex held.
  using mutex_type = Mutex;

  /// Locks `m`.
  explicit lock_guard(Mutex& m) QUORL_ACQUIRE(m) : held(m) { held.lock(); }
  /// REQUIRES: the calling thread holds `m`.
  lock_guard(Mutex& m, adopt_lock_t) noexcept QUORL_REQUIRES(m) : held(m) {}
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  /// Unlocks the mutex.
  ~lock_guard() QUORL_RELEASE() { held.unlock(); }

 private:
  Mutex& held;
};

}  // namespace quorl
