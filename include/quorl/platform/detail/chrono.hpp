// SPDX-License-Identifier: Apache-2.0
// Conversions from std::chrono to the platform's deadlines and durations,
// saturating instead of overflowing for huge values.
#pragma once

#include <time.h>

#include <chrono>

#include "quorl/platform/detail/platform_timepoint.hpp"

namespace quorl {
namespace detail {

// Far enough to mean "never" and small enough that adding it to any clock's
// present reading cannot overflow a 64-bit count of nanoseconds.
constexpr std::chrono::nanoseconds max_wait = std::chrono::hours(24 * 365 * 100);

// `d` as nanoseconds, clamped to [0, max_wait]; rounds up so that a wait is
// never shorter than asked. Works for any representation, floating included.
template <class Rep, class Period>
std::chrono::nanoseconds clamp_to_wait(const std::chrono::duration<Rep, Period>& d) {
  using fp_ns = std::chrono::duration<long double, std::nano>;
  const fp_ns wanted = std::chrono::duration_cast<fp_ns>(d);
  if (!(wanted.count() > 0)) return std::chrono::nanoseconds::zero();  // also NaN
  if (wanted >= fp_ns(max_wait)) return max_wait;
  const auto whole = std::chrono::duration_cast<std::chrono::nanoseconds>(wanted);
  return fp_ns(whole) < wanted ? whole + std::chrono::nanoseconds(1) : whole;
}

inline timespec to_timespec(std::chrono::nanoseconds since_epoch) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((since_epoch - secs).count());
  return ts;
}

inline std::chrono::nanoseconds to_nanoseconds(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return to_nanoseconds(now);
}

// A real-time deadline `d` from now. The timed waits take a
// detail::deadline (deadline.hpp).
inline real_platform_timepoint real_deadline_after(std::chrono::nanoseconds d) {
  return real_platform_timepoint{to_timespec(clock_now(CLOCK_REALTIME) + d)};
}

// `d` in nanoseconds, rounded up: its whole seconds, then the part beyond
// them. Exact for every representation and period: no large count is
// multiplied by a period's ratio or rounded to a floating mantissa.
// REQUIRES: `d` in nanoseconds fits.
template <class Rep, class Period>
std::chrono::nanoseconds nanoseconds_up(const std::chrono::duration<Rep, Period>& d) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(d);
  return std::chrono::nanoseconds(seconds) + std::chrono::ceil<std::chrono::nanoseconds>(d - seconds);
}

// The time from `now` until `t` of one clock, clamped to [0, max_wait] and
// rounded up. The range is told in floating point first (no exact
// subtraction in the points' common type, which overflows for extreme
// points, time_point::min() and ::max(), and for ticks that are no whole
// number of nanoseconds, 1/90 s); within it the time left is counted
// exactly, never short: long double is only a double on some platforms,
// whose rounding at present-day counts of nanoseconds is hundreds of them.
template <class Clock, class Duration1, class Duration2>
std::chrono::nanoseconds time_until(const std::chrono::time_point<Clock, Duration1>& t,
                                    const std::chrono::time_point<Clock, Duration2>& now) {
  using fp_ns = std::chrono::duration<long double, std::nano>;
  const fp_ns roughly = std::chrono::duration_cast<fp_ns>(t.time_since_epoch()) -
                        std::chrono::duration_cast<fp_ns>(now.time_since_epoch());
  constexpr fp_ns margin = std::chrono::seconds(2);  // far beyond the rounding of either reading
  if (!(roughly > -margin)) return std::chrono::nanoseconds::zero();  // also NaN
  if (roughly > fp_ns(max_wait) + margin) return max_wait;
  // Whole seconds apart, then the parts beyond them (each under a second,
  // so floating point holds them to a fraction of a nanosecond, also for
  // unsigned counts).
  const auto t_seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  const fp_ns parts = std::chrono::duration_cast<fp_ns>(t.time_since_epoch() - t_seconds) -
                      std::chrono::duration_cast<fp_ns>(now.time_since_epoch() - now_seconds);
  return clamp_to_wait(std::chrono::nanoseconds(t_seconds - now_seconds) +
                       std::chrono::ceil<std::chrono::nanoseconds>(parts));
}

// A system_clock time point as the real-time deadline it is (system_clock
// counts from the epoch of CLOCK_REALTIME), clamped to [now, now + max_wait]
// and rounded up, so the deadline is never early.
template <class Duration>
real_platform_timepoint to_real_deadline(
    const std::chrono::time_point<std::chrono::system_clock, Duration>& t) {
  const std::chrono::nanoseconds left = time_until(t, std::chrono::system_clock::now());
  if (left == std::chrono::nanoseconds::zero() || left == max_wait) return real_deadline_after(left);
  // `t` lies within max_wait of now, so its count of nanoseconds fits.
  return real_platform_timepoint{to_timespec(nanoseconds_up(t.time_since_epoch()))};
}

}  // namespace detail
}  // namespace quorl
