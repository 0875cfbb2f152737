// SPDX-License-Identifier: Apache-2.0
/// \class quorl::condition_variable
/// quorl::condition_variable: waits that are interruption points, with
/// deadlines of any clock and predicate forms.
///
/// Clocks: system_clock deadlines go to the platform as real-time deadlines;
/// steady_clock deadlines and all durations wait on the monotonic clock, so
/// setting the real-time clock does not move them; other clocks wait on the
/// monotonic clock for the time remaining and are re-checked on their own.
///
/// Memory ordering: the mutex orders, as for any condition variable. If
/// thread X changes the waited-for state while holding the mutex (and then
/// notifies), any action X took before it unlocked is visible to a thread Y
/// after Y returns from a wait (with the mutex held again) that finds the
/// state changed.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <chrono>
#include <utility>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/detail/condition_variable_decl.hpp"
#include "quorl/system/thread_interrupted.hpp"

namespace quorl {

template <class Lock, class When>
bool condition_variable::wait_releasing_toward(Lock& lock, const When& when) {
  const detail::lock_view view = detail::view_of_lock(lock);
  return detail::wait_toward(when, [&](const detail::deadline& until) {
    const detail::wait_outcome outcome = detail::condition_wait(*this, view, until);
    // Thrown here, inline in the caller, with the lock held again.
    if (outcome == detail::wait_outcome::interrupted) throw thread_interrupted();
    return outcome == detail::wait_outcome::woken;
  });
}

template <class Lock, class When, class Predicate>
bool condition_variable::wait_releasing_toward(Lock& lock, const When& when, Predicate pred) {
  while (!pred()) {
    if (!wait_releasing_toward(lock, when)) return pred();
  }
  return true;
}

inline void condition_variable::wait(unique_lock<mutex>& lock) {
  wait_releasing_toward(lock, detail::deadline::none());
}

inline bool condition_variable::do_wait_until(unique_lock<mutex>& lock,
                                              const detail::real_platform_timepoint& until) {
  return wait_releasing_toward(lock, detail::deadline::at(until));
}

// The caller-facing waits, each a forward to wait_releasing_toward. All of
// them:
// REQUIRES: `lock` owns its mutex (else lock_error EPERM); on return, also by
// an exception, it owns it again, except when locking it again fails: that
// lock_error leaves `lock` not owning it. Interruption points: with interruption
// enabled, a pending or arriving request ends the wait with
// thread_interrupted, and wins over a timeout. Throw condition_error if the
// platform wait fails. `pred` is called with the lock held; what it throws
// propagates. Durations and time points of any representation are accepted;
// zero and negative ones time out at once (after one round trip through the
// wait, which delivers a pending request), huge ones saturate to a wait of a century.

/// Waits until `pred()` is true; returns at once if it already is.
template <class Predicate>
void condition_variable::wait(unique_lock<mutex>& lock, Predicate pred) {
  wait_releasing_toward(lock, detail::deadline::none(), std::move(pred));
}

/// Waits until notified, woken spuriously or `t` has passed on Clock;
/// cv_status::timeout when `t` has passed. system_clock deadlines wait on the
/// real-time clock, steady_clock ones on the monotonic clock; for any other
/// clock the remaining time is waited on the monotonic clock, again while
/// Clock's own reading says time is left.
template <class Clock, class Duration>
cv_status condition_variable::wait_until(unique_lock<mutex>& lock,
                                         const std::chrono::time_point<Clock, Duration>& t) {
  return wait_releasing_toward(lock, t) ? cv_status::no_timeout : cv_status::timeout;
}

/// Waits until `pred()` is true or `t` has passed on Clock (re-checked on
/// Clock after every wake-up); returns the final `pred()`.
template <class Clock, class Duration, class Predicate>
bool condition_variable::wait_until(unique_lock<mutex>& lock,
                                    const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
  return wait_releasing_toward(lock, t, std::move(pred));
}

/// Waits until notified, woken spuriously or `d` has elapsed (measured on
/// the monotonic clock, so setting the real-time clock does not move it).
template <class Rep, class Period>
cv_status condition_variable::wait_for(unique_lock<mutex>& lock,
                                       const std::chrono::duration<Rep, Period>& d) {
  return wait_releasing_toward(lock, detail::deadline::after(d)) ? cv_status::no_timeout : cv_status::timeout;
}

/// Waits until `pred()` is true or `d` has elapsed, against one deadline
/// fixed at the call; returns the final `pred()`.
template <class Rep, class Period, class Predicate>
bool condition_variable::wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                                  Predicate pred) {
  return wait_releasing_toward(lock, detail::deadline::after(d), std::move(pred));
}

}  // namespace quorl
