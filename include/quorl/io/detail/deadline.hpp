// SPDX-License-Identifier: Apache-2.0
// The deadline of every quorl::io call: the library's one deadline value
// (none, or an absolute point on the monotonic or the real-time clock) and,
// for any other clock, a way to ask that clock again when the point has
// passed. Every _for and _until form makes one of these and forwards to the
// call's single private path, whose wait re-asks the clock itself: a call
// cannot be restarted from outside once it has transferred bytes.
#pragma once

#include <chrono>
#include <type_traits>

#include "quorl/platform/detail/chrono.hpp"
#include "quorl/platform/detail/deadline.hpp"

namespace quorl {
namespace io_detail {

struct deadline {
  detail::deadline point;  // none, or where the wait ends
  // For clocks other than steady_clock and system_clock: called when `point`
  // has passed, with `time_point`; true with a new monotonic `*point` while
  // the clock's own reading says time is left.
  bool (*renew)(const void* time_point, detail::deadline* point) = nullptr;
  const void* time_point = nullptr;  // the caller's, alive during the call
};

inline deadline no_deadline() noexcept { return deadline{}; }

// `d` from now on the monotonic clock (saturated, rounded up).
template <class Rep, class Period>
deadline deadline_after(const std::chrono::duration<Rep, Period>& d) {
  return deadline{detail::deadline::after(d)};
}

template <class Clock, class Duration>
bool renew_deadline(const void* time_point, detail::deadline* point) {
  const auto& t = *static_cast<const std::chrono::time_point<Clock, Duration>*>(time_point);
  const std::chrono::nanoseconds left = detail::time_until(t, Clock::now());
  if (left == std::chrono::nanoseconds::zero()) return false;
  *point = detail::deadline::after(left);
  return true;
}

// `t` as a deadline: system_clock points on the real-time clock (setting the
// clock moves them), steady_clock points on the monotonic clock, any other
// clock's as the time left, asked again when it has passed. `t` must outlive
// the call that uses the deadline.
template <class Clock, class Duration>
deadline deadline_at(const std::chrono::time_point<Clock, Duration>& t) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value ||
                std::is_same<Clock, std::chrono::steady_clock>::value) {
    return deadline{detail::deadline::at(t)};
  } else {
    return deadline{detail::deadline::after(detail::time_until(t, Clock::now())),
                    &renew_deadline<Clock, Duration>, &t};
  }
}

}  // namespace io_detail
}  // namespace quorl
