// SPDX-License-Identifier: Apache-2.0
/// \class quorl::latch
/// quorl::latch: a single-use downward counter that threads wait on until it
/// reaches zero, with waits that are interruption points.
///
/// A latch is its count in one atomic word and a count of the waiters inside
/// it, with no mutex: the waits are the hand-over of
/// quorl/sync/detail/parked_wait.hpp.
///
/// Memory ordering: what a thread did before its count_down() (or the count
/// given to the constructor) is visible to every thread after a wait(),
/// wait_for(), wait_until(), try_wait() or arrive_and_wait() that saw the
/// latch open.
///
/// Interruption: a wait that has to block is an interruption point (a pending
/// request is delivered before it blocks, one arriving while it blocks wakes
/// it); a wait on a latch already at zero returns at once and is not one.
/// An interrupted waiter leaves the latch as it was: an arrival it made
/// before waiting (arrive_and_wait) stands.
///
/// Lifetime: a thread whose wait saw the latch open may destroy it at once,
/// also while the count_down() that opened it and the other released waiters
/// are still on their way out: count_down() touches nothing of the latch
/// after the store of the zero but a wake by address, and the destructor
/// waits for the waiting calls, which count themselves in before their first
/// look at it.
/// Destroying a latch on which a thread is still blocked is a precondition
/// violation.
///
/// Thread-safety: every member may be called from any threads at once.
///
/// Its refusals are std::invalid_argument: include `<stdexcept>` to catch them
/// by type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

class latch {
 public:
  /// The largest count a latch accepts.
  static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

  /// A latch that opens after `expected` arrivals. Throws std::invalid_argument
  /// for a negative count; makes nothing of the platform's, so a
  /// namespace-scope latch is constant-initialised.
  constexpr explicit latch(std::ptrdiff_t expected)
      : state(static_cast<std::uint64_t>(checked_count(expected))) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;
  /// REQUIRES: no thread is blocked on it. Returns once the released waiters
  /// have made their last touch.
  ~latch() { detail::drain_parked(inside); }

  /// Counts `n` arrivals down; wakes every waiter when the count reaches
  /// zero. Throws std::invalid_argument, changing nothing, when `n` is
  /// negative or larger than the count left. Never blocks; not an
  /// interruption point.
  void count_down(std::ptrdiff_t n = 1) { (void)count_down_opens(n); }

  /// True when the count is zero. Never blocks.
  bool try_wait() const noexcept { return left(state.load(std::memory_order_acquire)) == 0; }

  /// Blocks until the count is zero. Interruption point when it blocks.
  /// Throws condition_error if the platform wait fails.
  void wait() const {
    const detail::counted_inside counted(inside);
    polled_wait();
  }

  /// As wait(), but gives up after `d` (on the monotonic clock) or at `t`
  /// (see condition_variable for the clocks); true when the count is zero.
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& d) const {
    const detail::counted_inside counted(inside);
    return try_wait() || blocked_wait(detail::deadline::after(d));
  }
  /// As wait_for(), up to `t` of its own clock.
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    const detail::counted_inside counted(inside);
    return try_wait() ||
           detail::wait_toward(t, [this](const detail::deadline& d) { return blocked_wait(d); });
  }

  /// count_down(n), then wait(); the arrival that opens the latch returns at
  /// once. Counted inside from before its arrival, so that the threads it
  /// released may destroy the latch meanwhile. An interruption of the wait
  /// leaves the arrival counted. Throws as count_down (then nothing was
  /// counted) and as wait.
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    const detail::counted_inside counted(inside);
    if (!count_down_opens(n)) polled_wait();
  }

 private:
  static constexpr std::ptrdiff_t checked_count(std::ptrdiff_t expected) {
    if (expected < 0) detail::throw_invalid_argument("quorl::latch::latch: negative expected count");
    return expected;
  }
  static constexpr std::ptrdiff_t left(std::uint64_t s) noexcept {
    return static_cast<std::ptrdiff_t>(detail::count_of(s));
  }

  // count_down; true when this arrival opened the latch (it must not touch
  // the latch again).
  bool count_down_opens(std::ptrdiff_t n) {
    if (n < 0) detail::throw_invalid_argument("quorl::latch::count_down: negative count");
    std::uint64_t s = state.load(std::memory_order_relaxed);  // the exchange re-checks it
    do {
      if (n > left(s))
        detail::throw_invalid_argument("quorl::latch::count_down: the count would go below zero");
      if (n == 0) return false;
    } while (!state.compare_exchange_weak(s, s - static_cast<std::uint64_t>(n)));
    if (left(s) != n) return false;
    if ((s & detail::sleepers_bit) != 0) detail::wake_parked(this);  // by address only
    return true;
  }

  // wait() for a caller counted inside: a brief poll, then the block. When
  // the threads still to arrive and those inside outnumber the processors
  // (detail::spinning_processors), a busy poll would keep a thread yet to
  // arrive off a processor, so the poll yields instead, and for longer:
  // several times a sleep and its wake-up (crowded_poll). A waiter that
  // sleeps arrives late at the next meeting by its wake-up; when the others'
  // polls are shorter than that, they sleep too, and every meeting after it
  // waits for wake-ups (a regime that lasts once begun, at several times the
  // cost of a meeting met by polls).
  void polled_wait() const {
    const auto open = [this] { return try_wait(); };
    const std::uint64_t meeting = static_cast<std::uint64_t>(left(state.load(std::memory_order_relaxed))) +
                                  (inside.load(std::memory_order_relaxed) & ~detail::inside_draining);
    const bool crowded = meeting > detail::spinning_processors();
    if (!(crowded ? crowded_poll() : detail::poll_briefly(open)))
      (void)blocked_wait(detail::deadline::none());
  }

  // As detail::poll_yielding, then on between yields for some tens of
  // microseconds (several times a futex wake-up); true once the latch is
  // open.
  QUORL_API bool crowded_poll() const noexcept;

  // The one blocking path of every wait, for a caller counted inside; true
  // when the count is zero.
  QUORL_API bool blocked_wait(const detail::deadline& d) const;

  // The count left in its low 63 bits, and detail::sleepers_bit.
  mutable detail::state_word state;
  mutable detail::wait_word inside{0};  // waiters from their count-in to their last touch
};

}  // namespace quorl
