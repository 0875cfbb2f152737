// SPDX-License-Identifier: Apache-2.0
// The crowded poll and the blocking wait of latches (see latch.hpp).
#include "quorl/sync/latch.hpp"

#include <chrono>
#include <cstdint>

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/parked_wait.hpp"

namespace quorl {

bool latch::crowded_poll() const noexcept {
  // A futex wake-up takes some 10 us where measured, a meeting met by polls
  // less.
  constexpr std::chrono::microseconds crowded_poll_time{50};
  const auto open = [this] { return try_wait(); };
  const auto start = std::chrono::steady_clock::now();
  if (detail::poll_yielding(open)) return true;
  while (std::chrono::steady_clock::now() - start < crowded_poll_time) {
    this_thread::yield();
    if (open()) return true;
  }
  return false;
}

bool latch::blocked_wait(const detail::deadline& d) const {
  const detail::wait_note note(detail::wait_kind::latch, this);
  return detail::wait_parked(this, d, true, "quorl::latch::wait: the platform wait failed", [this] {
    return detail::take_or_announce(
        state, [](std::uint64_t s) { return left(s) == 0; }, [](std::uint64_t s) { return s; });
  });
}

}  // namespace quorl
