// quorl::condition_variable: waits that are interruption points, with
// deadlines of any clock and predicate forms.
//
// Clocks: system_clock deadlines go to the platform as real-time deadlines;
// steady_clock deadlines and all durations wait on the monotonic clock, so
// setting the real-time clock does not move them; other clocks wait on the
// monotonic clock for the time remaining and are re-checked on their own.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <type_traits>
#include <utility>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/detail/chrono.hpp"
#include "quorl/sync/detail/condition_variable_decl.hpp"
#include "quorl/sync/detail/interruption_checker.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {

// One wait: check and register, give the caller's lock up, wait on the inner
// mutex, unregister, retake the caller's lock, then the interruption point.
// Returns the platform wait's result.
template <class Lock, class PlatformWait>
int condition_variable::wait_registered(Lock& lock, PlatformWait platform_wait) {
  detail::interruption_checker checker(&inner_mutex, &native_cond);
  lock.unlock();  // on lock_error the checker unlocks and unregisters
  const int r = platform_wait();
  checker.unlock_and_unregister();
  lock.lock();
  this_thread::interruption_point();
  return r;
}

inline void condition_variable::wait(unique_lock<mutex>& lock) { wait_releasing(lock); }

template <class Lock>
void condition_variable::wait_releasing(Lock& lock) {
  const int r = wait_registered(lock, [this] { return pthread_cond_wait(&native_cond, &inner_mutex); });
  if (r != 0 && r != EINTR) {
    throw_exception(condition_error(r, "quorl::condition_variable::wait failed in pthread_cond_wait"));
  }
}

inline bool condition_variable::do_wait_until(unique_lock<mutex>& lock,
                                              const detail::real_platform_timepoint& deadline) {
  const int r = wait_registered(lock, [this, &deadline] {
    return pthread_cond_timedwait(&native_cond, &inner_mutex, &deadline.absolute_time);
  });
  if (r == 0) return true;
  if (r == ETIMEDOUT) return false;
  throw_exception(
      condition_error(r, "quorl::condition_variable::do_wait_until failed in pthread_cond_timedwait"));
}

// The platform wait up to a monotonic deadline. Where the platform has no
// per-call clock (macOS), it waits up to the real-time equivalent of the time
// left and reports an early timeout as a wake-up, so that callers re-test and
// wait again against the unchanged monotonic deadline.
inline int condition_variable::monotonic_wait(const detail::mono_platform_timepoint& deadline) {
#if defined(__APPLE__)
  const std::chrono::nanoseconds left =
      detail::to_nanoseconds(deadline.absolute_time) - detail::clock_now(CLOCK_MONOTONIC);
  const detail::real_platform_timepoint slice =
      detail::real_deadline_after(left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero());
  const int r = pthread_cond_timedwait(&native_cond, &inner_mutex, &slice.absolute_time);
  if (r == ETIMEDOUT && detail::clock_now(CLOCK_MONOTONIC) < detail::to_nanoseconds(deadline.absolute_time)) {
    return 0;
  }
  return r;
#else
  return pthread_cond_clockwait(&native_cond, &inner_mutex, CLOCK_MONOTONIC, &deadline.absolute_time);
#endif
}

inline bool condition_variable::do_wait_until(unique_lock<mutex>& lock,
                                              const detail::mono_platform_timepoint& deadline) {
  const int r = wait_registered(lock, [this, &deadline] { return monotonic_wait(deadline); });
  if (r == 0) return true;
  if (r == ETIMEDOUT) return false;
  throw_exception(
      condition_error(r, "quorl::condition_variable::do_wait_until failed in pthread_cond_clockwait"));
}

// The caller-facing waits. All of them:
// REQUIRES: `lock` owns its mutex (else lock_error EPERM); on return, also by
// an exception, it owns it again, except when locking it again fails: that
// lock_error leaves `lock` not owning it. Interruption points: with interruption
// enabled, a pending or arriving request ends the wait with
// thread_interrupted, and wins over a timeout. Throw condition_error if the
// platform wait fails. `pred` is called with the lock held; what it throws
// propagates. Durations and time points of any representation are accepted;
// zero and negative ones time out at once (after one round trip through the
// wait), huge ones saturate to a wait of a century.

// Waits until `pred()` is true; returns at once if it already is.
template <class Predicate>
void condition_variable::wait(unique_lock<mutex>& lock, Predicate pred) {
  while (!pred()) wait(lock);
}

// Waits until notified, woken spuriously or `t` has passed on Clock;
// cv_status::timeout when `t` has passed. system_clock deadlines wait on the
// real-time clock, steady_clock ones on the monotonic clock; for any other
// clock the remaining time is waited on the monotonic clock and the result
// is decided by Clock's own reading.
template <class Clock, class Duration>
cv_status condition_variable::wait_until(unique_lock<mutex>& lock,
                                         const std::chrono::time_point<Clock, Duration>& t) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    return do_wait_until(lock, detail::to_real_deadline(t)) ? cv_status::no_timeout : cv_status::timeout;
  } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
    // steady_clock is CLOCK_MONOTONIC on the supported platforms.
    const std::chrono::nanoseconds left = detail::time_until(t, Clock::now());
    return do_wait_until(lock, detail::mono_deadline_after(left)) ? cv_status::no_timeout
                                                                  : cv_status::timeout;
  } else {
    do_wait_until(lock, detail::mono_deadline_after(detail::time_until(t, Clock::now())));
    return detail::time_until(t, Clock::now()) > std::chrono::nanoseconds::zero() ? cv_status::no_timeout
                                                                                  : cv_status::timeout;
  }
}

// Waits until `pred()` is true or `t` has passed on Clock (re-checked on
// Clock after every wake-up); returns the final `pred()`.
template <class Clock, class Duration, class Predicate>
bool condition_variable::wait_until(unique_lock<mutex>& lock,
                                    const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
  while (!pred()) {
    if (wait_until(lock, t) == cv_status::timeout) return pred();
  }
  return true;
}

// Waits until notified, woken spuriously or `d` has elapsed (measured on
// the monotonic clock, so setting the real-time clock does not move it).
template <class Rep, class Period>
cv_status condition_variable::wait_for(unique_lock<mutex>& lock,
                                       const std::chrono::duration<Rep, Period>& d) {
  return do_wait_until(lock, detail::mono_deadline_after(detail::clamp_to_wait(d))) ? cv_status::no_timeout
                                                                                    : cv_status::timeout;
}

// Waits until `pred()` is true or `d` has elapsed, against one deadline
// fixed at the call; returns the final `pred()`.
template <class Rep, class Period, class Predicate>
bool condition_variable::wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                                  Predicate pred) {
  const detail::mono_platform_timepoint deadline = detail::mono_deadline_after(detail::clamp_to_wait(d));
  while (!pred()) {
    if (!do_wait_until(lock, deadline)) return pred();
  }
  return true;
}

}  // namespace quorl
