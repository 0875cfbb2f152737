// SPDX-License-Identifier: Apache-2.0
// Yielding and sleeping on the calling thread: sleep_for / sleep_until are
// interruption points; the no_interruption_point forms are not. Each call
// concerns the calling thread only.
#pragma once

#include <chrono>
#include <type_traits>

#include "quorl/detail/config.hpp"
#include "quorl/platform/platform_duration.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/chrono.hpp"
#include "quorl/sync/detail/deadline_loop.hpp"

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

// Sleeps at least `d` (resuming after signals). Not an interruption point.
template <class Rep, class Period>
void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  const auto end = std::chrono::steady_clock::now() + detail::clamp_to_wait(d);
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now);
    timespec relative{};
    relative.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    relative.tv_nsec = static_cast<long>(left.count() % 1000000000);
    hidden::sleep_for_internal(detail::platform_duration{relative});
  }
}

// Sleeps until `t` of its own clock has passed. Not an interruption point.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  detail::wait_until_time_point(t, [](const auto& deadline) {
    using deadline_t = std::decay_t<decltype(deadline)>;
    const clockid_t clock =
        std::is_same<deadline_t, detail::real_platform_timepoint>::value ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    // A real-time deadline is slept toward in lengths re-read from that
    // clock, so setting it moves the end, as for a timed wait.
    for (auto left = detail::to_nanoseconds(deadline.absolute_time) - detail::clock_now(clock);
         left > std::chrono::nanoseconds::zero();
         left = detail::to_nanoseconds(deadline.absolute_time) - detail::clock_now(clock)) {
      sleep_for(left);
    }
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
  if (!interruption_enabled()) {
    no_interruption_point::sleep_for(d);
    return;
  }
  mutex m;
  condition_variable cv;
  unique_lock<mutex> lock(m);
  const detail::mono_platform_timepoint deadline = detail::mono_deadline_after(detail::clamp_to_wait(d));
  while (cv.do_wait_until(lock, deadline)) {
  }
}

// Sleeps until `t` has passed on its own clock (system_clock on the
// real-time clock, other clocks re-checked on their own reading).
// Interruption point; throws as sleep_for.
template <class Clock, class Duration>
void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  if (!interruption_enabled()) {
    no_interruption_point::sleep_until(t);
    return;
  }
  mutex m;
  condition_variable cv;
  unique_lock<mutex> lock(m);
  detail::wait_until_time_point(t, [&](const auto& deadline) {
    while (cv.do_wait_until(lock, deadline)) {
    }
    return false;
  });
}

}  // namespace this_thread
}  // namespace quorl
