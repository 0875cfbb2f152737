// Yield and the sleep that is not an interruption point.
#include <sched.h>
#include <time.h>

#include <cstdint>

#include "quorl/platform/sleep.hpp"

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
  if (duration.seconds < -max_seconds) return;
  if (duration.seconds <= max_seconds) {
    const std::int64_t total = duration.seconds * 1000000000 + duration.nanoseconds;
    if (total <= 0) return;
  }
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration.seconds);
  request.tv_nsec = static_cast<long>(duration.nanoseconds);
  nanosleep(&request, nullptr);
}

}  // namespace hidden
}  // namespace no_interruption_point
}  // namespace this_thread
}  // namespace quorl
