// SPDX-License-Identifier: Apache-2.0
// Conversions from std::chrono to the platform's deadlines and durations,
// saturating instead of overflowing for huge values.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

#include "quorl/sync/detail/platform_timepoint.hpp"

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

// Deadlines `d` from now on each platform clock.
inline real_platform_timepoint real_deadline_after(std::chrono::nanoseconds d) {
  return real_platform_timepoint{to_timespec(clock_now(CLOCK_REALTIME) + d)};
}
inline mono_platform_timepoint mono_deadline_after(std::chrono::nanoseconds d) {
  return mono_platform_timepoint{to_timespec(clock_now(CLOCK_MONOTONIC) + d)};
}

// The time from `now` until `t` of one clock, clamped to [0, max_wait] and
// rounded up. Measured in floating point (a 64-bit mantissa, so present-day
// counts of nanoseconds are exact): no exact subtraction in the points'
// common type, which overflows for extreme points (time_point::min(),
// ::max()) and for ticks that are no whole number of nanoseconds (1/90 s).
template <class Clock, class Duration1, class Duration2>
std::chrono::nanoseconds time_until(const std::chrono::time_point<Clock, Duration1>& t,
                                    const std::chrono::time_point<Clock, Duration2>& now) {
  using fp_ns = std::chrono::duration<long double, std::nano>;
  return clamp_to_wait(std::chrono::duration_cast<fp_ns>(t.time_since_epoch()) -
                       std::chrono::duration_cast<fp_ns>(now.time_since_epoch()));
}

// A system_clock time point as the real-time deadline it is (system_clock
// counts from the epoch of CLOCK_REALTIME), clamped to [now, now + max_wait].
template <class Duration>
real_platform_timepoint to_real_deadline(
    const std::chrono::time_point<std::chrono::system_clock, Duration>& t) {
  const std::chrono::nanoseconds left = time_until(t, std::chrono::system_clock::now());
  if (left == std::chrono::nanoseconds::zero() || left == max_wait) return real_deadline_after(left);
  // `t` lies within max_wait of now, so its count of nanoseconds fits. Whole
  // nanosecond ticks convert exactly; others go through floating point,
  // rounded up with one nanosecond to spare for its rounding, so the
  // deadline is never early.
  using period_in_ns = std::ratio_divide<typename Duration::period, std::nano>;
  if constexpr (std::is_integral<typename Duration::rep>::value && period_in_ns::den == 1) {
    return real_platform_timepoint{
        to_timespec(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()))};
  } else {
    using fp_ns = std::chrono::duration<long double, std::nano>;
    const long double since_epoch = std::chrono::duration_cast<fp_ns>(t.time_since_epoch()).count();
    // Rounded up in integers: the truncation, plus one if it dropped a part.
    std::int64_t whole = static_cast<std::int64_t>(since_epoch);
    if (static_cast<long double>(whole) < since_epoch) ++whole;
    return real_platform_timepoint{to_timespec(std::chrono::nanoseconds(whole + 1))};
  }
}

}  // namespace detail
}  // namespace quorl
