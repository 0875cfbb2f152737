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
template <class PlatformWait>
int condition_variable::wait_registered(unique_lock<mutex>& lock, PlatformWait platform_wait) {
  detail::interruption_checker checker(&inner_mutex, &native_cond);
  lock.unlock();  // on lock_error the checker unlocks and unregisters
  const int r = platform_wait();
  checker.unlock_and_unregister();
  lock.lock();
  this_thread::interruption_point();
  return r;
}

inline void condition_variable::wait(unique_lock<mutex>& lock) {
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

inline bool condition_variable::do_wait_until(unique_lock<mutex>& lock,
                                              const detail::mono_platform_timepoint& deadline) {
  const int r = wait_registered(lock, [this, &deadline] {
    return pthread_cond_clockwait(&native_cond, &inner_mutex, CLOCK_MONOTONIC,
                                  &deadline.absolute_time);
  });
  if (r == 0) return true;
  if (r == ETIMEDOUT) return false;
  throw_exception(
      condition_error(r, "quorl::condition_variable::do_wait_until failed in pthread_cond_clockwait"));
}

template <class Predicate>
void condition_variable::wait(unique_lock<mutex>& lock, Predicate pred) {
  while (!pred()) wait(lock);
}

template <class Clock, class Duration>
cv_status condition_variable::wait_until(unique_lock<mutex>& lock,
                                         const std::chrono::time_point<Clock, Duration>& t) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    return do_wait_until(lock, detail::to_real_deadline(t)) ? cv_status::no_timeout
                                                            : cv_status::timeout;
  } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
    // steady_clock is CLOCK_MONOTONIC on the supported platforms.
    const auto left = detail::clamp_to_wait(t - Clock::now());
    return do_wait_until(lock, detail::mono_deadline_after(left)) ? cv_status::no_timeout
                                                                  : cv_status::timeout;
  } else {
    do_wait_until(lock, detail::mono_deadline_after(detail::clamp_to_wait(t - Clock::now())));
    return Clock::now() < t ? cv_status::no_timeout : cv_status::timeout;
  }
}

template <class Clock, class Duration, class Predicate>
bool condition_variable::wait_until(unique_lock<mutex>& lock,
                                    const std::chrono::time_point<Clock, Duration>& t,
                                    Predicate pred) {
  while (!pred()) {
    if (wait_until(lock, t) == cv_status::timeout) return pred();
  }
  return true;
}

template <class Rep, class Period>
cv_status condition_variable::wait_for(unique_lock<mutex>& lock,
                                       const std::chrono::duration<Rep, Period>& d) {
  return do_wait_until(lock, detail::mono_deadline_after(detail::clamp_to_wait(d)))
             ? cv_status::no_timeout
             : cv_status::timeout;
}

template <class Rep, class Period, class Predicate>
bool condition_variable::wait_for(unique_lock<mutex>& lock,
                                  const std::chrono::duration<Rep, Period>& d, Predicate pred) {
  const detail::mono_platform_timepoint deadline = detail::mono_deadline_after(detail::clamp_to_wait(d));
  while (!pred()) {
    if (!do_wait_until(lock, deadline)) return pred();
  }
  return true;
}

}  // namespace quorl
