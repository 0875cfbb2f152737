// SPDX-License-Identifier: Apache-2.0
// quorl::counting_semaphore and quorl::binary_semaphore: a count of permits
// that release() adds to and acquire() takes from, with acquires that are
// interruption points.
//
// The permits live in an atomic count, so try_acquire(), an acquire that
// finds a permit, and a release() while nobody waits take no lock. Blocked
// acquirers wait on a condition variable under the semaphore's mutex and
// are counted in `waiters`; release() takes the mutex to wake them only when
// one is counted. No wake-up is lost: an acquirer counts itself before it
// tests the permits one last time (both sequentially consistent), so a
// releaser either sees the waiter or the waiter sees the permit.
//
// Interruption: an acquire that has to block is an interruption point (a
// pending request is delivered before it blocks, one arriving while it
// blocks wakes it); one that finds a permit takes it and is not. An
// interrupted acquire takes no permit, and a permit released while a waiter
// is being interrupted goes to another waiter: a waiter that leaves without
// a permit passes its wake-up on while permits are left.
//
// Thread-safety: every member may be called from any threads at once.
// Destroying a semaphore while a thread is inside one of its members is a
// precondition violation.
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
#include "quorl/sync/detail/counted_waiter.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

template <std::ptrdiff_t LeastMaxValue = std::numeric_limits<std::ptrdiff_t>::max()>
class counting_semaphore {
  static_assert(LeastMaxValue >= 0, "a semaphore's maximum is not negative");

 public:
  // The most permits the semaphore holds; a release past it is refused.
  static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

  // A semaphore holding `desired` permits. Throws std::invalid_argument when
  // `desired` is negative or above max(), thread_resource_error when its
  // mutex cannot be made.
  explicit counting_semaphore(std::ptrdiff_t desired) : permits(checked_count(desired)) {}
  counting_semaphore(const counting_semaphore&) = delete;
  counting_semaphore& operator=(const counting_semaphore&) = delete;
  // REQUIRES: no thread is inside a member.
  ~counting_semaphore() = default;

  // Adds `update` permits and wakes as many waiters. Throws
  // std::invalid_argument, changing nothing, when `update` is negative or
  // the count would pass max(). Never blocks on the permits; not an
  // interruption point.
  void release(std::ptrdiff_t update = 1) {
    if (update < 0) {
      detail::throw_invalid_argument("quorl::counting_semaphore::release: negative count");
    }
    std::ptrdiff_t held = permits.load(std::memory_order_relaxed);  // the exchange below re-checks it
    do {
      if (update > max() - held) {
        detail::throw_invalid_argument("quorl::counting_semaphore::release: past max()");
      }
    } while (!permits.compare_exchange_weak(held, held + update));
    if (update == 0 || waiters.load() == 0) return;
    lock_guard<mutex> hold(m);  // a waiter between its last test and its wait holds m
    if (update == 1) {
      cv.notify_one();
    } else {
      cv.notify_all();
    }
  }

  // Takes a permit, blocking while there is none. Interruption point when it
  // blocks; an interrupted acquire takes nothing. Throws condition_error if
  // the platform wait fails.
  void acquire() {
    if (detail::poll_briefly([this] { return try_acquire(); })) return;
    unique_lock<mutex> lock(m);
    const auto counted = count_waiter();
    cv.wait(lock, [this] { return try_acquire(); });
  }

  // Takes a permit if there is one. Never blocks; not an interruption point.
  bool try_acquire() noexcept {
    // Sequentially consistent, also when it finds no permit: a waiter's last
    // test, after it counted itself, must not miss a release that did not
    // see it counted.
    std::ptrdiff_t held = permits.load();
    while (held > 0) {
      if (permits.compare_exchange_weak(held, held - 1)) return true;
    }
    return false;
  }

  // As acquire(), but gives up after `d` (on the monotonic clock) or at `t`
  // (see condition_variable for the clocks); true when a permit was taken.
  // A timed-out or interrupted acquire takes nothing.
  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
    if (try_acquire()) return true;
    unique_lock<mutex> lock(m);
    const auto counted = count_waiter();
    return cv.wait_for(lock, d, [this] { return try_acquire(); });
  }
  template <class Clock, class Duration>
  bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& t) {
    if (try_acquire()) return true;
    unique_lock<mutex> lock(m);
    const auto counted = count_waiter();
    return cv.wait_until(lock, t, [this] { return try_acquire(); });
  }

 private:
  static std::ptrdiff_t checked_count(std::ptrdiff_t desired) {
    if (desired < 0 || desired > max()) {
      detail::throw_invalid_argument("quorl::counting_semaphore: initial count outside [0, max()]");
    }
    return desired;
  }

  auto count_waiter() {
    auto left = [this] { return permits.load() > 0; };
    return detail::counted_waiter<std::atomic<std::ptrdiff_t>, decltype(left)>(waiters, cv, left);
  }

  mutex m;
  condition_variable cv;
  std::atomic<std::ptrdiff_t> permits;
  std::atomic<std::ptrdiff_t> waiters{0};  // changed under m; read by release() without it
};

// A semaphore of at most one permit.
using binary_semaphore = counting_semaphore<1>;

}  // namespace quorl
