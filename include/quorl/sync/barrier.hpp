// SPDX-License-Identifier: Apache-2.0
// quorl::barrier: a reusable meeting point for a set of threads, in phases,
// with a completion function run once per phase, and waits that are
// interruption points.
//
// A phase completes when the expected number of arrivals has been made. The
// last arriving thread then runs the completion function, under the
// barrier's lock and before any waiter of the phase is released; the next
// phase starts with the expected count less the threads that dropped out.
//
// Interruption: wait() and arrive_and_wait() are interruption points while
// they block; a wait whose phase has already completed returns at once. An
// interrupted waiter's arrival stands: the phase does not wait for it again,
// but its thread is still expected in the next phase. An interrupted wait
// leaves its token valid, so that a thread that ends on interruption can
// drop out cleanly: it lets the phase it arrived in finish with
// interruption masked, then calls arrive_and_drop() for the next one. A
// thread interrupted before it arrived calls arrive_and_drop() at once.
//
//   for (;;) {
//     work();  // interrupted here: catch, b.arrive_and_drop(), leave
//     auto token = b.arrive();
//     try {
//       b.wait(std::move(token));
//     } catch (const quorl::thread_interrupted&) {
//       {
//         quorl::this_thread::disable_interruption masked;
//         b.wait(std::move(token));  // the phase it arrived in completes
//       }
//       b.arrive_and_drop();  // not counted in any later phase
//       throw;
//     }
//   }
//
// arrive_and_wait() is arrive() and wait() in one call, for threads that do
// not leave on interruption.
//
// Thread-safety: every member may be called from any threads at once. The
// completion function must not call the barrier. Destroying a barrier on
// which threads still wait is a precondition violation.
//
// Its refusals are std::invalid_argument: include <stdexcept> to catch them
// by type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// The default completion function: does nothing.
struct empty_completion {
  void operator()() noexcept {}
};

}  // namespace detail

template <class CompletionFunction = detail::empty_completion>
class barrier {
  static_assert(std::is_nothrow_invocable<CompletionFunction&>::value,
                "a barrier's completion function is called without arguments and must not throw");

 public:
  // What arrive() returns: names the barrier and the phase of the arrival.
  // Movable, not copyable; wait() consumes it.
  class arrival_token {
   public:
    arrival_token(arrival_token&& other) noexcept : owner(other.owner), phase(other.phase) {
      other.owner = nullptr;
    }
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

  // The largest expected count a barrier accepts.
  static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

  // A barrier for `count` threads per phase. Throws std::invalid_argument
  // for a negative count, thread_resource_error when its mutex
  // cannot be made, and what moving `f` throws.
  explicit barrier(std::ptrdiff_t count, CompletionFunction f = CompletionFunction())
      : completion(std::move(f)), expected(checked_count(count)), left(count) {}
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  // REQUIRES: no thread waits on it.
  ~barrier() = default;

  // Counts `n` arrivals in the current phase; the arrival that completes it
  // runs the completion function and releases the phase's waiters. Throws
  // std::invalid_argument, changing nothing, when `n` is not positive or
  // more than the arrivals the phase still expects. Never blocks; not an
  // interruption point.
  [[nodiscard]] arrival_token arrive(std::ptrdiff_t n = 1) {
    lock_guard<mutex> hold(m);
    return arrive_locked(n);
  }

  // Blocks until the phase of `token` has completed, and consumes the token.
  // Interruption point when it blocks; an interrupted wait leaves the token
  // valid, and the arrival it stands for still counts. Throws
  // std::invalid_argument, changing nothing, for a token already waited on
  // (or moved from), one of another barrier, or one older than the phase
  // before the current one; throws condition_error if the platform wait
  // fails.
  void wait(arrival_token&& token) const {
    if (token.owner != this) {
      detail::throw_invalid_argument(token.owner == nullptr
                                         ? "quorl::barrier::wait: token already waited on"
                                         : "quorl::barrier::wait: token of another barrier");
    }
    const std::uint64_t arrived_in = token.phase;
    // Acquire: pairs with the completion's release, so that a waiter that
    // sees the new phase without m sees what the phase's arrivals wrote.
    auto completed = [this, arrived_in] { return phase.load(std::memory_order_acquire) != arrived_in; };
    if (arrived_in + 1 < phase.load(std::memory_order_acquire)) {  // phases only grow
      detail::throw_invalid_argument("quorl::barrier::wait: token of an earlier phase");
    }
    if (!detail::poll_briefly(completed)) {
      unique_lock<mutex> lock(m);
      cv.wait(lock, completed);
    }
    token.owner = nullptr;
  }

  // arrive(), then wait() on its token. An interruption of the wait leaves
  // the arrival counted.
  void arrive_and_wait() { wait(arrive()); }

  // Counts one arrival in the current phase and removes one thread from the
  // expected count of every later phase. Never blocks; not an interruption
  // point. Throws std::invalid_argument, changing nothing, when no thread is
  // expected in the current phase.
  void arrive_and_drop() {
    lock_guard<mutex> hold(m);
    if (left < 1) {
      detail::throw_invalid_argument("quorl::barrier::arrive_and_drop: no thread left to drop");
    }
    --expected;
    (void)arrive_locked(1);
  }

 private:
  static std::ptrdiff_t checked_count(std::ptrdiff_t expected) {
    if (expected < 0) detail::throw_invalid_argument("quorl::barrier: negative expected count");
    return expected;
  }

  // Under m. Throws only for a count it refuses, before changing anything.
  arrival_token arrive_locked(std::ptrdiff_t n) QUORL_REQUIRES(m) {
    if (n <= 0) detail::throw_invalid_argument("quorl::barrier::arrive: count not positive");
    if (n > left) {
      detail::throw_invalid_argument("quorl::barrier::arrive: more arrivals than the phase expects");
    }
    arrival_token token(this, phase.load(std::memory_order_relaxed));  // written only under m
    left -= n;
    if (left == 0) {
      completion();
      left = expected;
      phase.fetch_add(1, std::memory_order_release);  // pairs with wait()'s acquire
      cv.notify_all();                                // under m: a released waiter may destroy the barrier
    }
    return token;
  }

  mutable mutex m;
  mutable condition_variable cv;
  CompletionFunction completion;                // called under m
  std::ptrdiff_t expected QUORL_GUARDED_BY(m);  // threads counted in each new phase
  std::ptrdiff_t left QUORL_GUARDED_BY(m);      // arrivals the current phase still needs
  std::atomic<std::uint64_t> phase{0};          // written under m, read by wait() without it
};

}  // namespace quorl
