// quorl::condition_variable_any: condition_variable's waits for any lock
// object with lock() and unlock() (a quorl::unique_lock or shared_lock, a
// std::unique_lock<std::mutex>, a mutex itself).
//
// It waits on a quorl::condition_variable over an inner mutex of its own:
// a wait takes the inner mutex before it gives the caller's lock up, and a
// notify takes it too, so a notify sent after the caller's lock was released
// reaches the waiter. The inner mutex is released before the caller's lock
// is taken again, so a notifier holding the caller's lock cannot deadlock
// with a waker. Waits keep the inner state alive, so the object may be
// destroyed once its waiters are notified, before they have returned.
//
// Lock order: the caller's lock, then the inner mutex.
//
// Thread-safety: every member but construction and destruction may be
// called from any threads at once. Destroying it while a thread waits on it
// without having been notified is a precondition violation.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/chrono.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {

class condition_variable_any {
 public:
  // Throws std::bad_alloc when the inner state cannot be allocated,
  // thread_resource_error when its platform objects cannot be made.
  condition_variable_any() : state(std::make_shared<inner_state>()) {}
  condition_variable_any(const condition_variable_any&) = delete;
  condition_variable_any& operator=(const condition_variable_any&) = delete;

  // Wake one waiter / every waiter. Never throw; callable with or without
  // the caller's lock held.
  void notify_one() noexcept {
    lock_guard<mutex> hold(state->inner_mutex);
    state->cond.notify_one();
  }
  void notify_all() noexcept {
    lock_guard<mutex> hold(state->inner_mutex);
    state->cond.notify_all();
  }

  // The waits. All of them:
  // REQUIRES: `lock` is held by the caller (its own unlock() reports
  // otherwise; then nothing changes). On return, also by an exception,
  // `lock` is held again, except when taking it again throws: that
  // exception propagates with `lock` not held. Interruption points: with
  // interruption enabled, a pending request is delivered before blocking
  // and an arriving one ends the wait with thread_interrupted, winning over
  // a timeout. Throw condition_error if the platform wait fails. `pred` is
  // called with the lock held; what it throws propagates. Deadlines as for
  // condition_variable: steady_clock ones and all durations on the
  // monotonic clock, system_clock ones on the real-time clock, other clocks
  // re-checked on their own reading.

  // Blocks until notified, interrupted or woken spuriously.
  template <class Lock>
  void wait(Lock& lock) {
    wait_released(lock, [](condition_variable& cv, unique_lock<mutex>& inner) {
      cv.wait(inner);
      return true;
    });
  }
  // Waits until `pred()` is true; returns at once if it already is.
  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate pred) {
    while (!pred()) wait(lock);
  }

  // Waits until notified, woken spuriously or `t` has passed on Clock.
  template <class Lock, class Clock, class Duration>
  cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return wait_released(
        lock, [&t](condition_variable& cv, unique_lock<mutex>& inner) { return cv.wait_until(inner, t); });
  }
  // Waits until `pred()` is true or `t` has passed; returns the final `pred()`.
  template <class Lock, class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& t, Predicate pred) {
    while (!pred()) {
      if (wait_until(lock, t) == cv_status::timeout) return pred();
    }
    return true;
  }

  // Waits until notified, woken spuriously or `d` has elapsed.
  template <class Lock, class Rep, class Period>
  cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, deadline_after(d));
  }
  // Waits until `pred()` is true or `d` has elapsed, against one deadline
  // fixed at the call; returns the final `pred()`.
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred) {
    return wait_until(lock, deadline_after(d), std::move(pred));
  }

 private:
  struct inner_state {
    mutex inner_mutex;
    condition_variable cond;
  };

  template <class Rep, class Period>
  static std::chrono::steady_clock::time_point deadline_after(const std::chrono::duration<Rep, Period>& d) {
    return std::chrono::steady_clock::now() + detail::clamp_to_wait(d);
  }

  // Holds the inner mutex, gives `lock` up, runs `inner_wait`, then releases
  // the inner mutex and takes `lock` back, on every way out.
  template <class Lock, class InnerWait>
  auto wait_released(Lock& lock, InnerWait inner_wait) {
    const std::shared_ptr<inner_state> keep = state;
    unique_lock<mutex> inner(keep->inner_mutex);
    lock.unlock();
    decltype(inner_wait(keep->cond, inner)) result{};
    try {
      result = inner_wait(keep->cond, inner);
    } catch (...) {
      if (inner.owns_lock()) inner.unlock();
      lock.lock();
      throw;
    }
    inner.unlock();
    lock.lock();
    return result;
  }

  std::shared_ptr<inner_state> state;
};

}  // namespace quorl
