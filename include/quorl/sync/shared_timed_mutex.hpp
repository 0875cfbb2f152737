// SPDX-License-Identifier: Apache-2.0
/// \class quorl::shared_timed_mutex
/// quorl::shared_timed_mutex: shared_mutex with acquires bounded by a
/// deadline, exclusive and shared. The same rules as shared_mutex: the
/// blocking and the timed acquires are interruption points when they have to
/// wait, and an acquire that is interrupted or times out holds nothing and
/// leaves the mutex as if it had never asked.
///
/// The members of shared_mutex, with the timed acquires below.
///
/// Deadlines: durations and steady_clock time points wait on the monotonic
/// clock (setting the real-time clock does not move them), system_clock ones
/// on the real-time clock; other clocks are re-checked on their own reading.
/// A deadline already past still takes the lock if it is free at once.
///
/// Memory ordering and lifetime: as shared_mutex; a timed acquire that
/// returns true orders as the untimed one.
///
/// Thread-safety: as shared_mutex.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <chrono>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/detail/shared_mutex_core.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {

namespace detail {
inline constexpr char shared_timed_mutex_name[] = "shared_timed_mutex";
}  // namespace detail

class shared_timed_mutex : public detail::shared_mutex_core<detail::shared_timed_mutex_name> {
 public:
  /// Makes nothing of the platform's; never throws.
  shared_timed_mutex() noexcept = default;

  /// As lock() / lock_shared(), but false once the deadline has passed.
  /// Interruption points when they have to wait; a pending request wins over
  /// the timeout. Throw as lock() / lock_shared().
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE(true) {
    return acquire(detail::deadline::after(d), "try_lock_for");
  }
  /// As try_lock_for(), up to `t` of its own clock.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) QUORL_TRY_ACQUIRE(true) {
    return detail::wait_toward(t, [this](const detail::deadline& d) { return acquire(d, "try_lock_until"); });
  }
  /// The shared hold, as try_lock_for() takes the exclusive one.
  template <class Rep, class Period>
  bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) QUORL_TRY_ACQUIRE_SHARED(true) {
    return acquire_shared(detail::deadline::after(d), "try_lock_shared_for");
  }
  /// The shared hold, as try_lock_until() takes the exclusive one.
  template <class Clock, class Duration>
  bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& t)
      QUORL_TRY_ACQUIRE_SHARED(true) {
    return detail::wait_toward(
        t, [this](const detail::deadline& d) { return acquire_shared(d, "try_lock_shared_until"); });
  }
};

}  // namespace quorl
