// SPDX-License-Identifier: Apache-2.0
// The counting and the waits of barriers (see barrier.hpp).
#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/sync/barrier.hpp"
#include "quorl/sync/detail/brief_spin.hpp"

namespace quorl {
namespace detail {

// Counts arrivals at a barrier and ends its phases. The atomic `state` holds the phase and flag
// bits, of which `counts_guard` acts as a spin lock over `left` and `expected`. The arrival that
// brings `left` to zero runs the completion and publishes the next phase; waiters watch for the
// phase to change.
std::uint64_t barrier_core::guard_counts() noexcept {
  std::uint64_t s = state.load(std::memory_order_relaxed);
  for (int polls = 0;; ++polls) {
    // Acquire: the counts as the last holder left them.
    if ((s & counts_guard) == 0 && state.compare_exchange_weak(s, s | counts_guard, std::memory_order_acquire,
                                                               std::memory_order_relaxed)) {
      return s;
    }
    if (polls < brief_spin_polls) {
      cpu_relax();
    } else {
      this_thread::yield();
    }
    s = state.load(std::memory_order_relaxed);
  }
}

barrier_core::arrival barrier_core::count_arrival(std::ptrdiff_t n, bool drop,
                                                  void (*complete)(void*) noexcept, void* context) {
  for (;;) {
    const std::uint64_t s = guard_counts();
    const std::uint64_t phase = phase_of(s);
    // The ending phase is already full, so this arrival waits it out and then counts afresh in the
    // next.
    if ((s & completing) != 0) {
      release_counts();
      const counted_inside counted(inside);
      wait_phase_end(phase, false);
      continue;
    }
    const char* refusal = nullptr;
    if (drop && left < 1) {
      refusal = "quorl::barrier::arrive_and_drop: no thread left to drop";
    } else if (n > left) {
      refusal = "quorl::barrier::arrive: more arrivals than the phase expects";
    }
    if (refusal != nullptr) {
      release_counts();
      throw_invalid_argument(refusal);
    }
    // With `expected` and `left` at 3, a drop with n = 1 makes both 2; two more arrivals end the
    // phase and `left` restarts at 2.
    if (drop) --expected;
    left -= n;
    if (left != 0) {
      release_counts();  // the last touch: the phase cannot complete before it
      return {phase, false};
    }
    left = expected;
    // The guard is set and `completing` clear, so one xor swaps them with no gap for another
    // arrival to count in.
    state.fetch_xor(counts_guard | completing);  // released; the completion runs under no lock
    complete(context);
    publish(phase + 1);
    return {phase, true};
  }
}

void barrier_core::publish(std::uint64_t next) noexcept {
  std::uint64_t s = state.load(std::memory_order_relaxed);
  for (;;) {
    // Expecting a clear guard makes the swap fail while a late arrival holds it.
    s &= ~counts_guard;
    if (state.compare_exchange_weak(s, next & phase_mask)) break;
    cpu_relax();
  }
  // `s` still holds the word from before the swap, which cleared the sleepers' bit.
  if ((s & sleepers_bit) != 0) wake_parked(this);
}

void barrier_core::wait_phase_end(std::uint64_t arrived_in, bool interruptible) const {
  auto started = [arrived_in](std::uint64_t s) { return phase_of(s) != arrived_in; };
  if (poll_briefly([this, started] { return started(state.load()); })) return;
  const wait_note note(wait_kind::barrier, this);
  (void)wait_parked(
      this, deadline::none(), interruptible, "quorl::barrier::wait: the platform wait failed",
      [this, started] { return take_or_announce(state, started, [](std::uint64_t s) { return s; }); });
}

}  // namespace detail
}  // namespace quorl
