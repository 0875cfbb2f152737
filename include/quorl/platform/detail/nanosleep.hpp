// SPDX-License-Identifier: Apache-2.0
// The platform's sleep of a length, and the sleep toward a deadline built on
// it: the sleeps that are no interruption points.
#pragma once

#include <chrono>

#include "quorl/detail/config.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/platform_duration.hpp"

namespace quorl {
namespace this_thread {
namespace no_interruption_point {
namespace hidden {
/// One nanosleep of `duration` (normalised); nothing for zero or negative
/// lengths. A signal may cut it short. Neither tests nor delivers interruption.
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
  note_wait_sleeps();
  for (auto left = until.remaining(); left > std::chrono::nanoseconds::zero(); left = until.remaining()) {
    this_thread::no_interruption_point::hidden::sleep_for_internal(platform_duration{to_timespec(left)});
  }
}

}  // namespace detail
}  // namespace quorl
