// SPDX-License-Identifier: Apache-2.0
// Yielding and sleeping on the calling thread: sleep_for / sleep_until are
// interruption points; the no_interruption_point forms are not. Each call
// concerns the calling thread only.
#pragma once

#include <chrono>

#include "quorl/detail/config.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/platform_duration.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/deadline.hpp"

namespace quorl {
namespace this_thread {

// Offers the processor to other threads.
QUORL_API void yield() noexcept;

namespace no_interruption_point {
namespace hidden {
// One nanosleep of `duration` (normalised); nothing for zero or negative
// lengths. A signal may cut it short. Neither tests nor delivers interruption.
QUORL_API void sleep_for_internal(const detail::platform_duration& duration) noexcept;
}  // namespace hidden
}  // namespace no_interruption_point
}  // namespace this_thread

namespace detail {

// The slow path of the sleeps that are no interruption points: sleeps in
// lengths re-read from `until`'s clock (resuming after signals) until it
// has passed, so setting the real-time clock moves a real-time end, as for
// a timed wait. REQUIRES: !until.is_none().
inline void sleep_toward(const deadline& until) {
  const wait_note note(wait_kind::sleep, nullptr);
  for (auto left = until.remaining(); left > std::chrono::nanoseconds::zero(); left = until.remaining()) {
    this_thread::no_interruption_point::hidden::sleep_for_internal(platform_duration{to_timespec(left)});
  }
}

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
  while (cv.do_wait_until(lock, until)) {
  }
}

}  // namespace detail

namespace this_thread {
namespace no_interruption_point {

// Sleeps at least `d` (resuming after signals). Not an interruption point.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  detail::sleep_toward(detail::deadline::after(d));
}

// Sleeps until `t` of its own clock has passed. Not an interruption point.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  detail::wait_toward(t, [](const detail::deadline& until) {
    detail::sleep_toward(until);
    return false;
  });
}

}  // namespace no_interruption_point

// Sleeps for `d`, measured on the monotonic clock. Interruption point: with
// interruption enabled, a request (pending or arriving) ends the sleep at
// once by throwing thread_interrupted; with it disabled (or on a thread the
// library did not start) this is no_interruption_point::sleep_for.
// Zero and negative durations return at once (after the interruption point);
// huge ones saturate to a century. Throws condition_error if the platform
// wait fails.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  detail::sleep_interruptibly(detail::deadline::after(d));
}

// Sleeps until `t` has passed on its own clock (system_clock on the
// real-time clock, other clocks re-checked on their own reading).
// Interruption point; throws as sleep_for.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  detail::wait_toward(t, [](const detail::deadline& until) {
    detail::sleep_interruptibly(until);
    return false;
  });
}

}  // namespace this_thread
}  // namespace quorl
