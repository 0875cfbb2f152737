// SPDX-License-Identifier: Apache-2.0
/// \class quorl::shared_lock
/// quorl::shared_lock: a movable lock object for a shared hold, the shared
/// counterpart of unique_lock. Works with any type that has lock_shared()
/// and unlock_shared() (try_lock_shared() and the timed shared forms for the
/// try and timed members). Its misuse is reported as lock_error, and the
/// lock object is unchanged when a member throws. A lock object belongs to
/// one thread at a time. Whether a member is an interruption point is the
/// mutex's choice: for quorl's shared mutexes the blocking and timed ones are.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <cerrno>
#include <chrono>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

template <class Mutex>
class QUORL_SCOPED_CAPABILITY shared_lock {
 public:
  /// The type of the mutex the lock refers to.
  using mutex_type = Mutex;

  /// An empty lock: refers to no mutex.
  shared_lock() noexcept = default;
  /// Takes a shared hold of `m`; if that throws, the lock object does not exist.
  explicit shared_lock(Mutex& m) QUORL_ACQUIRE_SHARED(m) : target_mutex(detail::address_of(m)) { lock(); }
  /// Refers to `m` without taking a hold.
  shared_lock(Mutex& m, defer_lock_t) noexcept QUORL_EXCLUDES(m) : target_mutex(detail::address_of(m)) {}
  /// Holds `m` shared when m.try_lock_shared() takes it; never blocks.
  shared_lock(Mutex& m, try_to_lock_t)
      : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock_shared()) {}
  /// REQUIRES: the calling thread holds `m` shared.
  shared_lock(Mutex& m, adopt_lock_t) noexcept QUORL_REQUIRES_SHARED(m)
      : target_mutex(detail::address_of(m)), owns_mutex(true) {}
  /// Holds `m` shared when m.try_lock_shared_until(t) takes it.
  template <class Clock, class Duration>
  shared_lock(Mutex& m, const std::chrono::time_point<Clock, Duration>& t)
      : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock_shared_until(t)) {}
  /// Holds `m` shared when m.try_lock_shared_for(d) takes it.
  template <class Rep, class Period>
  shared_lock(Mutex& m, const std::chrono::duration<Rep, Period>& d)
      : target_mutex(detail::address_of(m)), owns_mutex(m.try_lock_shared_for(d)) {}

  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;
  /// Transfer leaves the source empty and not owning.
  shared_lock(shared_lock&& other) noexcept
      : target_mutex(std::exchange(other.target_mutex, nullptr)),
        owns_mutex(std::exchange(other.owns_mutex, false)) {}
  /// Gives up the hold this object had, then takes over `other`'s.
  shared_lock& operator=(shared_lock&& other) noexcept {
    shared_lock(std::move(other)).swap(*this);
    return *this;
  }
  /// Gives the shared hold back if the lock has one.
  ~shared_lock() QUORL_RELEASE() {
    if (owns_mutex) target_mutex->unlock_shared();
  }

  /// Throw lock_error EPERM "has no mutex", EDEADLK "owns already", or what
  /// the mutex's shared acquire throws.
  void lock() QUORL_ACQUIRE_SHARED() {
    check_can_lock("lock");
    target_mutex->lock_shared();
    owns_mutex = true;
  }
  /// As lock(), through the mutex's try_lock_shared(): false at once when
  /// it cannot take a shared hold now.
  bool try_lock() QUORL_TRY_ACQUIRE_SHARED(true) {
    check_can_lock("try_lock");
    owns_mutex = target_mutex->try_lock_shared();
    return owns_mutex;
  }
  /// As lock(), through the mutex's try_lock_shared_for(d): false when the
  /// time ran out first.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE_SHARED(true) {
    check_can_lock("try_lock_for");
    owns_mutex = target_mutex->try_lock_shared_for(d);
    return owns_mutex;
  }
  /// As try_lock_for(), through the mutex's try_lock_shared_until(t).
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) QUORL_TRY_ACQUIRE_SHARED(true) {
    check_can_lock("try_lock_until");
    owns_mutex = target_mutex->try_lock_shared_until(t);
    return owns_mutex;
  }
  /// Throws lock_error EPERM when there is no mutex or no hold.
  void unlock() QUORL_RELEASE_SHARED() {
    if (target_mutex == nullptr) detail::throw_lock_error(EPERM, "shared_lock", "unlock", "no mutex");
    if (!owns_mutex) detail::throw_lock_error(EPERM, "shared_lock", "unlock", "doesn't own the mutex");
    target_mutex->unlock_shared();
    owns_mutex = false;
  }

  /// Gives the mutex up without unlocking it; the lock becomes empty.
  Mutex* release() noexcept {
    owns_mutex = false;
    return std::exchange(target_mutex, nullptr);
  }
  /// Exchanges the mutexes and holds of the two locks.
  void swap(shared_lock& other) noexcept {
    std::swap(target_mutex, other.target_mutex);
    std::swap(owns_mutex, other.owns_mutex);
  }

  /// Whether the lock holds its mutex shared.
  bool owns_lock() const noexcept { return owns_mutex; }
  /// owns_lock().
  explicit operator bool() const noexcept { return owns_mutex; }
  /// The mutex referred to, or null for an empty lock.
  Mutex* mutex() const noexcept { return target_mutex; }

 private:
  void check_can_lock(const char* operation) const {
    if (target_mutex == nullptr) detail::throw_lock_error(EPERM, "shared_lock", operation, "no mutex");
    if (owns_mutex) detail::throw_lock_error(EDEADLK, "shared_lock", operation, "owns the mutex already");
  }

  Mutex* target_mutex = nullptr;  // never owned by the lock
  bool owns_mutex = false;        // true only while target_mutex is not null
};

/// a.swap(b).
template <class Mutex>
void swap(shared_lock<Mutex>& a, shared_lock<Mutex>& b) noexcept {
  a.swap(b);
}

}  // namespace quorl
