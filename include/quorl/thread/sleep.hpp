// SPDX-License-Identifier: Apache-2.0
// Sleeping on the calling thread: sleep_for / sleep_until are interruption
// points; the no_interruption_point forms are not. Each call concerns the
// calling thread only. this_thread::yield is in quorl/platform/yield.hpp.
#pragma once

#include <chrono>

#include "quorl/detail/wait_note.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/nanosleep.hpp"
#include "quorl/sync/condition_variable.hpp"

namespace quorl {
namespace detail {

// The slow path of the interruptible sleeps: waits on a condition nobody
// notifies until `until` has passed; sleeps as sleep_toward when
// interruption is disabled (or on a thread the library did not start).
inline void sleep_interruptibly(const deadline& until) {
  if (!this_thread::interruption_enabled()) {
    sleep_toward(until);
    return;
  }
  mutex m;
  condition_variable cv;
  unique_lock<mutex> lock(m);
  const wait_note note(wait_kind::sleep, nullptr);
  while (condition_variable_access::wait_toward(cv, lock, until)) {
  }
}

}  // namespace detail

namespace this_thread {
namespace no_interruption_point {

/// Sleeps at least `d` (resuming after signals). Not an interruption point.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  detail::sleep_toward(detail::deadline::after(d));
}

/// Sleeps until `t` of its own clock has passed. Not an interruption point.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  detail::wait_toward(t, [](const detail::deadline& until) {
    detail::sleep_toward(until);
    return false;
  });
}

}  // namespace no_interruption_point

/// Sleeps for `d`, measured on the monotonic clock. Interruption point: with
/// interruption enabled, a request (pending or arriving) ends the sleep at
/// once by throwing thread_interrupted; with it disabled (or on a thread the
/// library did not start) this is no_interruption_point::sleep_for.
/// Zero and negative durations return at once (after the interruption point);
/// huge ones saturate to a century. Throws condition_error if the platform
/// wait fails.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  detail::sleep_interruptibly(detail::deadline::after(d));
}

/// Sleeps until `t` has passed on its own clock (system_clock on the
/// real-time clock, other clocks re-checked on their own reading).
/// Interruption point; throws as sleep_for.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  detail::wait_toward(t, [](const detail::deadline& until) {
    detail::sleep_interruptibly(until);
    return false;
  });
}

}  // namespace this_thread
}  // namespace quorl
