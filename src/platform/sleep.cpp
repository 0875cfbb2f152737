// SPDX-License-Identifier: Apache-2.0
// Yield and the sleep that is not an interruption point.
#include <sched.h>
#include <time.h>

#include <cstdint>

#include "quorl/platform/detail/nanosleep.hpp"
#include "quorl/platform/yield.hpp"

namespace quorl {
namespace this_thread {

void yield() noexcept { sched_yield(); }

namespace no_interruption_point {
namespace hidden {

void sleep_for_internal(const detail::platform_duration& duration) noexcept {
  // The total in nanoseconds decides; seconds beyond what 64 bits of
  // nanoseconds hold are certainly positive (or, below the negative bound,
  // certainly negative), so the product cannot overflow.
  constexpr std::int64_t max_seconds = INT64_MAX / 1000000000 - 1;
  const std::int64_t seconds = duration.relative_time.tv_sec;
  if (seconds < -max_seconds) return;
  if (seconds <= max_seconds) {
    const std::int64_t total = seconds * 1000000000 + duration.relative_time.tv_nsec;
    if (total <= 0) return;
  }
  nanosleep(&duration.relative_time, nullptr);
}

}  // namespace hidden
}  // namespace no_interruption_point
}  // namespace this_thread
}  // namespace quorl
