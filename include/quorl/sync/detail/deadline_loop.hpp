// SPDX-License-Identifier: Apache-2.0
// The wait toward a time point of any clock, written once for the timed
// waits, joins and sleeps.
#pragma once

#include <chrono>
#include <type_traits>

#include "quorl/sync/detail/chrono.hpp"

namespace quorl {
namespace detail {

// Waits toward `t` through `wait(deadline)`, which waits up to one platform
// deadline and returns true when something other than the deadline ended it
// (a wake-up, a join), false when the deadline passed. system_clock time
// points wait up to one real-time deadline (setting the clock moves it),
// steady_clock ones up to one monotonic deadline; any other clock waits on
// the monotonic clock for the time left, again while Clock's own reading
// says time is left. Returns what ended it: true for `wait`'s reason, false
// when `t` has passed.
template <class Clock, class Duration, class Wait>
bool wait_until_time_point(const std::chrono::time_point<Clock, Duration>& t, Wait wait) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    return wait(to_real_deadline(t));
  } else if constexpr (std::is_same<Clock, std::chrono::steady_clock>::value) {
    // steady_clock is CLOCK_MONOTONIC on the supported platforms.
    return wait(mono_deadline_after(time_until(t, Clock::now())));
  } else {
    for (;;) {
      if (wait(mono_deadline_after(time_until(t, Clock::now())))) return true;
      if (time_until(t, Clock::now()) == std::chrono::nanoseconds::zero()) return false;
    }
  }
}

}  // namespace detail
}  // namespace quorl
