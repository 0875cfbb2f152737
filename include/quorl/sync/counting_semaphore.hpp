// SPDX-License-Identifier: Apache-2.0
/// \class quorl::counting_semaphore
/// quorl::counting_semaphore and quorl::binary_semaphore: a count of permits
/// that release() adds to and acquire() takes from, with acquires that are
/// interruption points.
///
/// A semaphore is its permits in one atomic word and a count of the
/// acquirers inside it, with no mutex: try_acquire(), an acquire that finds a
/// permit and a release() while nobody sleeps are one compare-exchange, and
/// the blocked acquires are the hand-over of
/// quorl/sync/detail/parked_wait.hpp. A release() that finds sleepers wakes
/// them all, after the store of its permits and touching nothing of the
/// semaphore but a wake by address; those that find no permit sleep again.
///
/// Memory ordering: what a thread did before a release() is visible to the
/// thread whose acquire(), try_acquire(), try_acquire_for() or
/// try_acquire_until() took one of the permits it added.
///
/// Interruption: an acquire that has to block is an interruption point (a
/// pending request is delivered before it blocks, one arriving while it
/// blocks wakes it); one that finds a permit takes it and is not. An
/// interrupted acquire takes no permit, and takes none from the others: a
/// permit released meanwhile stays for the acquirers its release woke.
///
/// Lifetime: a thread whose acquire returned may destroy the semaphore at
/// once, also while the release() that added its permit and other woken
/// acquirers are still on their way out: release() touches nothing of the
/// semaphore after the store of its permits but a wake by address, and the
/// destructor waits for the blocking acquires, which count themselves in
/// before their first look at it. Destroying a semaphore on which a thread is still blocked is a
/// precondition violation.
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
namespace detail {

// The blocking path of counting_semaphore<any>::acquire on `semaphore`,
// whose count is `state` (the permits in its low 63 bits, and
// sleepers_bit): takes a permit, sleeping until one is released or `d`
// passes; true when it took one. Interruption point.
QUORL_API bool acquire_parked(state_word& state, const void* semaphore, const deadline& d);

}  // namespace detail

template <std::ptrdiff_t LeastMaxValue = std::numeric_limits<std::ptrdiff_t>::max()>
class counting_semaphore {
  static_assert(LeastMaxValue >= 0, "a semaphore's maximum is not negative");

 public:
  /// The most permits the semaphore holds; a release past it is refused.
  static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

  /// A semaphore holding `desired` permits. Throws std::invalid_argument when
  /// `desired` is negative or above max(); makes nothing of the platform's,
  /// so a namespace-scope semaphore is constant-initialised.
  constexpr explicit counting_semaphore(std::ptrdiff_t desired) : state(checked_count(desired)) {}
  counting_semaphore(const counting_semaphore&) = delete;
  counting_semaphore& operator=(const counting_semaphore&) = delete;
  /// REQUIRES: no thread is blocked on it. Returns once the woken acquirers
  /// have made their last touch.
  ~counting_semaphore() { detail::drain_parked(inside); }

  /// Adds `update` permits and wakes the blocked acquirers. Throws
  /// std::invalid_argument, changing nothing, when `update` is negative or
  /// the count would pass max(). Never blocks; not an interruption point.
  void release(std::ptrdiff_t update = 1) {
    if (update < 0) {
      detail::throw_invalid_argument("quorl::counting_semaphore::release: negative count");
    }
    std::uint64_t s = state.load(std::memory_order_relaxed);  // the exchange re-checks it
    std::uint64_t next = 0;
    do {
      if (update > max() - held(s)) {
        detail::throw_invalid_argument("quorl::counting_semaphore::release: past max()");
      }
      if (update == 0) return;
      next = s + static_cast<std::uint64_t>(update);
      // With nobody inside, the bit is stale: a later sleeper sets it again
      // (and this release still wakes, for one that looked meanwhile).
      if ((next & detail::sleepers_bit) != 0 && (inside.load() & ~detail::inside_draining) == 0) {
        next &= ~detail::sleepers_bit;
      }
    } while (!state.compare_exchange_weak(s, next));
    if ((s & detail::sleepers_bit) != 0) detail::wake_parked(this);  // by address only
  }

  /// Takes a permit, blocking while there is none. Interruption point when it
  /// blocks; an interrupted acquire takes nothing. Throws condition_error if
  /// the platform wait fails.
  void acquire() {
    const detail::counted_inside counted(inside);
    if (detail::poll_briefly([this] { return try_acquire(); })) return;
    (void)blocked_acquire(detail::deadline::none());
  }

  /// Takes a permit if there is one. Never blocks; not an interruption point.
  bool try_acquire() noexcept {
    std::uint64_t s = state.load();
    while (held(s) > 0) {
      if (state.compare_exchange_weak(s, s - 1)) return true;
    }
    return false;
  }

  /// As acquire(), but gives up after `d` (on the monotonic clock) or at `t`
  /// (see condition_variable for the clocks); true when a permit was taken.
  /// A timed-out or interrupted acquire takes nothing.
  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
    const detail::counted_inside counted(inside);
    return try_acquire() || blocked_acquire(detail::deadline::after(d));
  }
  /// As try_acquire_for(), up to `t` of its own clock.
  template <class Clock, class Duration>
  bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& t) {
    const detail::counted_inside counted(inside);
    return try_acquire() ||
           detail::wait_toward(t, [this](const detail::deadline& d) { return blocked_acquire(d); });
  }

 private:
  static constexpr std::ptrdiff_t checked_count(std::ptrdiff_t desired) {
    if (desired < 0 || desired > max()) {
      detail::throw_invalid_argument(
          "quorl::counting_semaphore::counting_semaphore: initial count outside [0, max()]");
    }
    return desired;
  }
  static constexpr std::ptrdiff_t held(std::uint64_t s) noexcept {
    return static_cast<std::ptrdiff_t>(detail::count_of(s));
  }

  // The one blocking path of every acquire, for a caller counted inside;
  // true when a permit was taken.
  bool blocked_acquire(const detail::deadline& d) { return detail::acquire_parked(state, this, d); }

  // The permits in its low 63 bits, and detail::sleepers_bit.
  detail::state_word state;
  detail::wait_word inside{0};  // acquirers from their count-in to their last touch
};

/// A semaphore of at most one permit.
using binary_semaphore = counting_semaphore<1>;

}  // namespace quorl
