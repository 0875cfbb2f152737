// The one deadline value of every quorl::io call: none, or an absolute point
// on the monotonic or the real-time clock; for any other clock, also a way to
// ask that clock again when the platform deadline passes. Every _for and
// _until form makes one of these and forwards to the call's single private
// path.
#pragma once

#include <time.h>

#include <chrono>
#include <type_traits>

#include "quorl/sync/detail/chrono.hpp"

namespace quorl {
namespace io_detail {

struct deadline {
  bool bounded = false;               // false: no deadline, the rest unused
  timespec at{};                      // absolute, on `clock`
  clockid_t clock = CLOCK_MONOTONIC;  // CLOCK_MONOTONIC or CLOCK_REALTIME
  // For clocks other than steady_clock and system_clock: called when `at`
  // has passed, with `point`; true with a new monotonic `at` while the
  // clock's own reading says time is left.
  bool (*renew)(const void* point, timespec* at) = nullptr;
  const void* point = nullptr;  // the caller's time point, alive during the call
};

inline deadline no_deadline() noexcept { return deadline{}; }

// `d` from now on the monotonic clock (saturated, rounded up).
template <class Rep, class Period>
deadline deadline_after(const std::chrono::duration<Rep, Period>& d) {
  deadline result;
  result.bounded = true;
  result.at = detail::mono_deadline_after(detail::clamp_to_wait(d)).absolute_time;
  return result;
}

template <class Clock, class Duration>
bool renew_deadline(const void* point, timespec* at) {
  const auto& t = *static_cast<const std::chrono::time_point<Clock, Duration>*>(point);
  const std::chrono::nanoseconds left = detail::time_until(t, Clock::now());
  if (left == std::chrono::nanoseconds::zero()) return false;
  *at = detail::mono_deadline_after(left).absolute_time;
  return true;
}

// `t` as a deadline: system_clock points on the real-time clock (setting the
// clock moves them), steady_clock points on the monotonic clock, any other
// clock's as the time left, asked again when it has passed. `t` must outlive
// the call that uses the deadline.
template <class Clock, class Duration>
deadline deadline_at(const std::chrono::time_point<Clock, Duration>& t) {
  deadline result;
  result.bounded = true;
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
    result.at = detail::to_real_deadline(t).absolute_time;
    result.clock = CLOCK_REALTIME;
  } else {
    result.at = detail::mono_deadline_after(detail::time_until(t, Clock::now())).absolute_time;
    if constexpr (!std::is_same<Clock, std::chrono::steady_clock>::value) {
      result.renew = &renew_deadline<Clock, Duration>;
      result.point = &t;
    }
  }
  return result;
}

}  // namespace io_detail
}  // namespace quorl
