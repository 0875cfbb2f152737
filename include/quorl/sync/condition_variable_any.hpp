// SPDX-License-Identifier: Apache-2.0
/// \class quorl::condition_variable_any
/// quorl::condition_variable_any: condition_variable's waits for any lock
/// object with lock() and unlock() (a quorl::unique_lock or shared_lock, a
/// std::unique_lock<std::mutex>, a mutex itself).
///
/// It is a quorl::condition_variable whose waits give up and take back the
/// caller's lock object instead of a unique_lock<quorl::mutex>: a waiter
/// counts itself in under the caller's lock, before it releases it, so a
/// notify sent after the lock was released reaches it. It inherits that
/// condition's lifetime rule: it may be destroyed once its waiters are
/// notified, before they have returned.
///
/// Memory ordering: the caller's lock orders. If thread X changes the
/// waited-for state while holding the lock's mutex (and then notifies), any
/// action X took before it unlocked is visible to a thread Y after Y returns
/// from a wait (with the lock held again) that finds the state changed.
///
/// Thread-safety: every member but construction and destruction may be
/// called from any threads at once. A notifier changes the waited-for state
/// while holding the caller's lock exclusively (or with the lock's mutex
/// held exclusively), as for condition_variable. Destroying it while a
/// thread waits on it without having been notified is a precondition
/// violation.
#pragma once

#include <chrono>
#include <utility>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/condition_variable.hpp"

namespace quorl {

class condition_variable_any {
 public:
  /// Never fails: there is nothing of the platform's to make.
  constexpr condition_variable_any() noexcept = default;
  condition_variable_any(const condition_variable_any&) = delete;
  condition_variable_any& operator=(const condition_variable_any&) = delete;

  ///@{
  /// Wake one waiter / every waiter. Never throw; callable with or without
  /// the caller's lock held.
  void notify_one() noexcept { cond.notify_one(); }
  void notify_all() noexcept { cond.notify_all(); }
  ///@}

  /// \name Waits
  /// REQUIRES: `lock` is held by the caller (its own unlock() reports
  /// otherwise; then nothing changes). On return, also by an exception,
  /// `lock` is held again, except when taking it again throws: that
  /// exception propagates with `lock` not held. Interruption points: with
  /// interruption enabled, a pending request is delivered before blocking
  /// (with `lock` still held) and an arriving one ends the wait with
  /// thread_interrupted, winning over a timeout. Throw condition_error if the
  /// platform wait fails. `pred` is called with the lock held; what it throws
  /// propagates. Deadlines as for condition_variable: steady_clock ones and
  /// all durations on the monotonic clock, system_clock ones on the
  /// real-time clock, other clocks re-checked on their own reading.
  ///@{

  /// Blocks until notified, interrupted or woken spuriously.
  template <class Lock>
  void wait(Lock& lock) {
    access::wait_toward(cond, lock, detail::deadline::none());
  }
  /// Waits until `pred()` is true; returns at once if it already is.
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate pred) {
    access::wait_toward(cond, lock, detail::deadline::none(), std::move(pred));
  }

  /// Waits until notified, woken spuriously or `t` has passed on Clock.
  template <class Lock, class Clock, class Duration>
  cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return access::wait_toward(cond, lock, t) ? cv_status::no_timeout : cv_status::timeout;
  }
  /// Waits until `pred()` is true or `t` has passed; returns the final `pred()`.
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
    return access::wait_toward(cond, lock, t, std::move(pred));
  }

  /// Waits until notified, woken spuriously or `d` has elapsed.
  template <class Lock, class Rep, class Period>
  cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d) {
    return access::wait_toward(cond, lock, detail::deadline::after(d)) ? cv_status::no_timeout
                                                                       : cv_status::timeout;
  }
  /// Waits until `pred()` is true or `d` has elapsed, against one deadline
  /// fixed at the call; returns the final `pred()`.
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
    return access::wait_toward(cond, lock, detail::deadline::after(d), std::move(pred));
  }
  ///@}

 private:
  using access = detail::condition_variable_access;

  condition_variable cond;
};

}  // namespace quorl
