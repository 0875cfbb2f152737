// SPDX-License-Identifier: Apache-2.0
// quorl::latch: a single-use downward counter that threads wait on until it
// reaches zero, with waits that are interruption points.
//
// Interruption: a wait that has to block is an interruption point (a pending
// request is delivered before it blocks, one arriving while it blocks wakes
// it); a wait on a latch already at zero returns at once and is not one.
// An interrupted waiter leaves the latch as it was: an arrival it made
// before waiting (arrive_and_wait) stands.
//
// Thread-safety: every member may be called from any threads at once.
// Destroying a latch on which threads still wait is a precondition
// violation.
//
// Its refusals are std::invalid_argument: include <stdexcept> to catch them
// by type.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

class latch {
 public:
  // The largest count a latch accepts.
  static constexpr std::ptrdiff_t max() noexcept { return std::numeric_limits<std::ptrdiff_t>::max(); }

  // A latch that opens after `expected` arrivals. Throws std::invalid_argument
  // for a negative count, thread_resource_error when its mutex
  // cannot be made.
  explicit latch(std::ptrdiff_t expected) : count(checked_count(expected)) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;
  // REQUIRES: no thread waits on it.
  ~latch() = default;

  // Counts `n` arrivals down; wakes every waiter when the count reaches
  // zero. Throws std::invalid_argument, changing nothing, when `n` is
  // negative or larger than the count left. Never blocks; not an
  // interruption point.
  void count_down(std::ptrdiff_t n = 1) {
    lock_guard<mutex> hold(m);
    const std::ptrdiff_t left = count.load(std::memory_order_relaxed);  // written only under m
    if (n < 0) detail::throw_invalid_argument("quorl::latch::count_down: negative count");
    if (n > left) detail::throw_invalid_argument("quorl::latch::count_down: below zero");
    count.store(left - n, std::memory_order_release);  // pairs with try_wait's acquire
    if (left == n) cv.notify_all();                    // under m: a woken waiter may destroy the latch
  }

  // True when the count is zero. Never blocks; takes no lock.
  bool try_wait() const noexcept { return count.load(std::memory_order_acquire) == 0; }

  // Blocks until the count is zero. Interruption point when it blocks.
  // Throws condition_error if the platform wait fails.
  void wait() const {
    if (detail::poll_briefly([this] { return try_wait(); })) return;
    unique_lock<mutex> lock(m);
    cv.wait(lock, [this] { return try_wait(); });
  }

  // As wait(), but gives up after `d` (on the monotonic clock) or at `t`
  // (see condition_variable for the clocks); true when the count is zero.
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& d) const {
    if (try_wait()) return true;
    unique_lock<mutex> lock(m);
    return cv.wait_for(lock, d, [this] { return try_wait(); });
  }
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    if (try_wait()) return true;
    unique_lock<mutex> lock(m);
    return cv.wait_until(lock, t, [this] { return try_wait(); });
  }

  // count_down(n), then wait(). An interruption of the wait leaves the
  // arrival counted. Throws as count_down (then nothing was counted) and as
  // wait.
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  static std::ptrdiff_t checked_count(std::ptrdiff_t expected) {
    if (expected < 0) detail::throw_invalid_argument("quorl::latch: negative expected count");
    return expected;
  }

  mutable mutex m;
  mutable condition_variable cv;
  std::atomic<std::ptrdiff_t> count;  // written under m; read anywhere
};

}  // namespace quorl
