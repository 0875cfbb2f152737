// SPDX-License-Identifier: Apache-2.0
// The waits of latches (see latch.hpp).
#include "quorl/sync/latch.hpp"

#include <chrono>
#include <cstdint>

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/parked_wait.hpp"

namespace quorl {
namespace {

// As detail::poll_yielding, then on between yields until
// crowded_poll_time has passed (a futex wake-up takes some 10 us where
// measured, a meeting met by polls less); true once `open()` returns true.
template <class Open>
bool crowded_poll(Open open) noexcept {
  constexpr std::chrono::microseconds crowded_poll_time{50};
  const auto start = std::chrono::steady_clock::now();
  if (detail::poll_yielding(open)) return true;
  while (std::chrono::steady_clock::now() - start < crowded_poll_time) {
    this_thread::yield();
    if (open()) return true;
  }
  return false;
}

}  // namespace

void latch::polled_wait() const {
  const auto open = [this] { return try_wait(); };
  const std::uint64_t meeting = static_cast<std::uint64_t>(left(state.load(std::memory_order_relaxed))) +
                                (inside.load(std::memory_order_relaxed) & ~detail::inside_draining);
  const bool crowded = meeting > detail::spinning_processors();
  if (!(crowded ? crowded_poll(open) : detail::poll_briefly(open)))
    (void)blocked_wait(detail::deadline::none());
}

bool latch::blocked_wait(const detail::deadline& d) const {
  const detail::wait_note note(detail::wait_kind::latch, this);
  return detail::wait_parked(this, d, true, "quorl::latch::wait: the platform wait failed", [this] {
    return detail::take_or_announce(
        state, [](std::uint64_t s) { return left(s) == 0; }, [](std::uint64_t s) { return s; });
  });
}

}  // namespace quorl
