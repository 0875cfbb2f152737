// SPDX-License-Identifier: Apache-2.0
/// \class quorl::barrier
/// quorl::barrier: a reusable meeting point for a set of threads, in phases,
/// with a completion function run once per phase, and waits that are
/// interruption points.
///
/// A phase completes when the expected number of arrivals has been made. The
/// last arriving thread then runs the completion function, under no lock and
/// before any waiter of the phase is released; the next phase starts with
/// the expected count less the threads that dropped out. An arrival made
/// while the completion runs waits for it to end and counts in the next
/// phase.
///
/// The barrier is one atomic word (the phase, detail::sleepers_bit, a bit
/// that guards the two counts for the few instructions of an arrival, and a
/// bit set while the completion runs), the two counts and a count of the
/// waiters inside it; its waits are the hand-over of
/// quorl/sync/detail/parked_wait.hpp.
///
/// Memory ordering: what every thread did before its arrival in a phase, and
/// what the completion function did, is visible to every thread after a
/// wait() or arrive_and_wait() for that phase returned; what a thread did
/// before its arrival is visible to the completion function of the phase.
///
/// Interruption: wait() and arrive_and_wait() are interruption points while
/// they block; a wait whose phase has already completed returns at once. An
/// interrupted waiter's arrival stands: the phase does not wait for it again,
/// but its thread is still expected in the next phase. An interrupted wait
/// leaves its token valid, so that a thread that ends on interruption can
/// drop out cleanly: it lets the phase it arrived in finish with
/// interruption masked, then calls arrive_and_drop() for the next one. A
/// thread interrupted before it arrived calls arrive_and_drop() at once.
///
/// \code
///   for (;;) {
///     work();  // interrupted here: catch, b.arrive_and_drop(), leave
///     auto token = b.arrive();
///     try {
///       b.wait(std::move(token));
///     } catch (const quorl::thread_interrupted&) {
///       {
///         quorl::this_thread::disable_interruption masked;
///         b.wait(std::move(token));  // the phase it arrived in completes
///       }
///       b.arrive_and_drop();  // not counted in any later phase
///       throw;
///     }
///   }
/// \endcode
///
/// arrive_and_wait() is arrive() and wait() in one call, for threads that do
/// not leave on interruption.
///
/// Lifetime: a thread whose wait for a phase returned may destroy the
/// barrier at once, also while the arrival that completed the phase and the
/// other released waiters are still on their way out: arrive() and
/// arrive_and_drop() touch nothing of the barrier after the store of the next
/// phase but a wake by address, and the destructor waits for the waiting
/// calls, which count themselves in before their first look at it. Destroying a barrier on which a thread is
/// still blocked is a precondition violation.
///
/// Thread-safety: every member may be called from any threads at once. The
/// completion function must not call the barrier.
///
/// Its refusals are std::invalid_argument: include `<stdexcept>` to catch them
/// by type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// The default completion function: does nothing.
struct empty_completion {
  void operator()() noexcept {}
};

// The counts and the waits of a barrier, whatever its completion function,
// which the counting calls through `complete(context)`. The slow paths are
// compiled into the library (src/sync/barrier_core.cpp).
class barrier_core {
 public:
  barrier_core(const barrier_core&) = delete;
  barrier_core& operator=(const barrier_core&) = delete;

 protected:
  struct arrival {
    std::uint64_t phase;  // the phase it counted in
    bool completed;       // it completed that phase
  };

  constexpr explicit barrier_core(std::ptrdiff_t count) : expected(checked_count(count)), left(count) {}
  ~barrier_core() = default;

  // The phase of the state word `s`.
  static constexpr std::uint64_t phase_of(std::uint64_t s) noexcept { return s & phase_mask; }

  // Counts `n` arrivals (one that drops out, with `drop`); an arrival made
  // while the completion function runs waits for the next phase first. The
  // arrival that completes the phase calls complete(context), under no lock.
  QUORL_API arrival count_arrival(std::ptrdiff_t n, bool drop, void (*complete)(void*) noexcept,
                                  void* context);

  // The one blocking path, for a caller counted inside: waits until the
  // phase after `arrived_in` has started; an interruption point with
  // `interruptible`.
  QUORL_API void wait_phase_end(std::uint64_t arrived_in, bool interruptible = true) const;

  mutable state_word state{0};
  std::ptrdiff_t expected;      // threads counted in each new phase; under counts_guard
  std::ptrdiff_t left;          // arrivals the current phase still needs; under counts_guard
  mutable wait_word inside{0};  // waiters from their count-in to their last touch

 private:
  // The state word: the phase in the low bits, then these two, then
  // sleepers_bit.
  static constexpr std::uint64_t counts_guard = std::uint64_t{1} << 62;  // held around an arrival's counting
  static constexpr std::uint64_t completing = std::uint64_t{1} << 61;    // the completion function runs
  static constexpr std::uint64_t phase_mask = completing - 1;

  static constexpr std::ptrdiff_t checked_count(std::ptrdiff_t expected) {
    if (expected < 0) throw_invalid_argument("quorl::barrier::barrier: negative expected count");
    return expected;
  }

  // Sets counts_guard; returns the state word as it was. The guard is held
  // for a few instructions only, never around user code or a wait.
  std::uint64_t guard_counts() noexcept;
  // Release: pairs with the next holder's acquire.
  void release_counts() noexcept { state.fetch_and(~counts_guard, std::memory_order_release); }
  // Starts `next`, releasing the waiters of the phase before it: the store
  // of the new phase is the completing arrival's last touch of the barrier,
  // but a wake by address. Waits out an arrival that holds the guard to
  // find the completion running.
  void publish(std::uint64_t next) noexcept;
};

}  // namespace detail

template <class CompletionFunction = detail::empty_completion>
class barrier : private detail::barrier_core {
  static_assert(std::is_nothrow_invocable<CompletionFunction&>::value,
                "a barrier's completion function is called without arguments and must not throw");

 public:
  /// What arrive() returns: names the barrier and the phase of the arrival.
  /// Movable, not copyable; wait() consumes it.
  class arrival_token {
   public:
    /// Takes over `other`'s arrival; `other` is then as if waited on.
    arrival_token(arrival_token&& other) noexcept : owner(other.owner), phase(other.phase) {
      other.owner = nullptr;
    }
    /// Takes over `other`'s arrival, dropping this token's (its arrival still
    /// counts); `other` is then as if waited on.
    arrival_token& operator=(arrival_token&& other) noexcept {
      owner = other.owner;
      phase = other.phase;
      other.owner = nullptr;
      return *this;
    }
    arrival_token(const arrival_token&) = delete;
    arrival_token& operator=(const arrival_token&) = delete;

   private:
    friend class barrier;
    arrival_token(const barrier* from, std::uint64_t arrived_in) noexcept : owner(from), phase(arrived_in) {}
    const barrier* owner;  // null once waited on or moved from
    std::uint64_t phase;
  };

  /// The largest expected count a barrier accepts.
  static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

  /// A barrier for `count` threads per phase. Throws std::invalid_argument
  /// for a negative count, and what moving `f` throws; makes nothing of the
  /// platform's, so a namespace-scope barrier is constant-initialised.
  constexpr explicit barrier(std::ptrdiff_t count, CompletionFunction f = CompletionFunction())
      : barrier_core(count), completion(std::move(f)) {}
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  /// REQUIRES: no thread is blocked on it. Returns once the released waiters
  /// have made their last touch.
  ~barrier() { detail::drain_parked(inside); }

  /// Counts `n` arrivals in the current phase; the arrival that completes it
  /// runs the completion function and releases the phase's waiters. Throws
  /// std::invalid_argument, changing nothing, when `n` is not positive or
  /// more than the arrivals the phase still expects. Not an interruption
  /// point; blocks only while another thread runs the completion function.
  [[nodiscard]] arrival_token arrive(std::ptrdiff_t n = 1) {
    if (n <= 0) detail::throw_invalid_argument("quorl::barrier::arrive: count not positive");
    return arrival_token(this, count(n, false).phase);
  }

  /// Blocks until the phase of `token` has completed, and consumes the token.
  /// Interruption point when it blocks; an interrupted wait leaves the token
  /// valid, and the arrival it stands for still counts. Throws
  /// std::invalid_argument, changing nothing, for a token already waited on
  /// (or moved from), one of another barrier, or one older than the phase
  /// before the current one; throws condition_error if the platform wait
  /// fails.
  void wait(arrival_token&& token) const {
    if (token.owner != this) {
      detail::throw_invalid_argument(token.owner == nullptr
                                         ? "quorl::barrier::wait: token already waited on"
                                         : "quorl::barrier::wait: token of another barrier");
    }
    const detail::counted_inside counted(inside);
    if (token.phase + 1 < phase_of(state.load())) {  // phases only grow
      detail::throw_invalid_argument("quorl::barrier::wait: token of an earlier phase");
    }
    wait_phase_end(token.phase);
    token.owner = nullptr;
  }

  /// arrive(), then wait() on its token; the arrival that completes the
  /// phase returns at once. Counted inside from before its arrival, so that
  /// the threads it released may destroy the barrier meanwhile. An
  /// interruption of the wait leaves the arrival counted.
  void arrive_and_wait() {
    const detail::counted_inside counted(inside);
    const arrival mine = count(1, false);
    if (!mine.completed) wait_phase_end(mine.phase);
  }

  /// Counts one arrival in the current phase and removes one thread from the
  /// expected count of every later phase. Not an interruption point; blocks
  /// only while another thread runs the completion function. Throws
  /// std::invalid_argument, changing nothing, when no thread is expected in
  /// the current phase.
  void arrive_and_drop() { (void)count(1, true); }

 private:
  arrival count(std::ptrdiff_t n, bool drop) {
    return count_arrival(
        n, drop, [](void* f) noexcept { (*static_cast<CompletionFunction*>(f))(); }, &completion);
  }

  CompletionFunction completion;  // run by the completing arrival, under no lock
};

}  // namespace quorl
