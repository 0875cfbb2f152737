// SPDX-License-Identifier: Apache-2.0
// The one deadline value of the library's timed paths: none, or an absolute
// point on one POSIX clock. Every timed wait converts its duration or time
// point to one of these at its door, and its single private slow path takes
// only this; the any-clock re-check loop is written once, below.
#pragma once

#include <time.h>

#include <chrono>
#include <type_traits>

#include "quorl/platform/detail/chrono.hpp"
#include "quorl/platform/detail/platform_timepoint.hpp"

namespace quorl {
namespace detail {

class deadline {
 public:
  // No deadline: the wait ends only when what it waits for happens.
  constexpr deadline() noexcept = default;
  static constexpr deadline none() noexcept { return deadline(); }

  // `d` from now on the monotonic clock; saturates at max_wait and rounds
  // up, so a wait is never shorter than asked. Zero, negative or NaN: a
  // deadline that has already passed.
  template <class Rep, class Period>
  static deadline after(const std::chrono::duration<Rep, Period>& d) {
    return deadline(to_timespec(clock_now(CLOCK_MONOTONIC) + clamp_to_wait(d)), CLOCK_MONOTONIC);
  }
  // An absolute real-time point (the clock's setting moves the wait's end).
  static constexpr deadline at(const real_platform_timepoint& t) noexcept {
    return deadline(t.absolute_time, CLOCK_REALTIME);
  }
  // A system_clock point is a real-time deadline; a steady_clock point one on
  // the monotonic clock (steady_clock is CLOCK_MONOTONIC here). Other clocks
  // have no POSIX clock of theirs: wait toward them with wait_toward below.
  template <class Duration>
  static deadline at(const std::chrono::time_point<std::chrono::system_clock, Duration>& t) {
    return at(to_real_deadline(t));
  }
  template <class Duration>
  static deadline at(const std::chrono::time_point<std::chrono::steady_clock, Duration>& t) {
    return after(time_until(t, std::chrono::steady_clock::now()));
  }

  constexpr bool is_none() const noexcept { return !set; }
  constexpr clockid_t clock() const noexcept { return on; }
  // The absolute point; REQUIRES: !is_none().
  constexpr const timespec& when() const noexcept { return point; }
  // The point as the platform's waits take it: null for none.
  constexpr const timespec* when_or_null() const noexcept { return set ? &point : nullptr; }
  // The time left on its clock, zero once the point has been reached.
  // REQUIRES: !is_none().
  std::chrono::nanoseconds remaining() const noexcept {
    const std::chrono::nanoseconds left = to_nanoseconds(point) - clock_now(on);
    return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
  }
  // True when the point has been reached on its clock (never for none).
  bool passed() const noexcept { return set && remaining() == std::chrono::nanoseconds::zero(); }

 private:
  constexpr deadline(const timespec& t, clockid_t clock) noexcept : point(t), on(clock), set(true) {}

  timespec point{};
  clockid_t on = CLOCK_MONOTONIC;
  bool set = false;
};

// Waits toward `t` through `wait(deadline)`, which waits up to one deadline
// value and returns true when something other than the deadline ended it,
// false when the deadline passed. A deadline value, and system_clock and
// steady_clock points, are one wait toward one point of a POSIX clock; any
// other clock waits on the monotonic clock for the time left, again while
// the clock's own reading says time is left. Returns true for `wait`'s
// reason, false when `t` has passed.
template <class Wait>
bool wait_toward(const deadline& t, Wait wait) {
  return wait(t);
}
template <class Clock, class Duration, class Wait>
bool wait_toward(const std::chrono::time_point<Clock, Duration>& t, Wait wait) {
  if constexpr (std::is_same<Clock, std::chrono::system_clock>::value ||
                std::is_same<Clock, std::chrono::steady_clock>::value) {
    return wait(deadline::at(t));
  } else {
    for (;;) {
      if (wait(deadline::after(time_until(t, Clock::now())))) return true;
      if (time_until(t, Clock::now()) == std::chrono::nanoseconds::zero()) return false;
    }
  }
}

}  // namespace detail
}  // namespace quorl
