// SPDX-License-Identifier: Apache-2.0
// The declaration of quorl::condition_variable, separate from its waits'
// templates, for the per-thread record, which holds one. Include
// quorl/sync/condition_variable.hpp.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/platform_timepoint.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {

/// What a timed wait without a predicate returns: whether it ended before
/// its deadline (notified, or woken spuriously) or because the deadline passed.
enum class cv_status { no_timeout, timeout };

class condition_variable;

namespace detail {

struct condition_variable_access;

// A non-owning view of the caller's lock object, which a condition wait
// gives up with `unlock` and takes back with `lock`; both throw what the
// object's own members throw. Made by view_of_lock.
struct lock_view {
  void* object;
  void (*unlock)(void*);
  void (*lock)(void*);
};

// The view's two calls on a `Lock`. The analysis cannot follow a lock
// reached through a void*: the wait's caller holds it, as its own
// annotation requires.
template <class Lock>
void unlock_viewed(void* lock) QUORL_NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Lock*>(lock)->unlock();
}
template <class Lock>
void lock_viewed(void* lock) QUORL_NO_THREAD_SAFETY_ANALYSIS {
  static_cast<Lock*>(lock)->lock();
}
template <class Lock>
lock_view view_of_lock(Lock& lock) noexcept {
  return lock_view{address_of(lock), &unlock_viewed<Lock>, &lock_viewed<Lock>};
}

// The one condition wait behind every wait of condition_variable and
// condition_variable_any (src/sync/condition_wait.cpp tells its protocol):
// gives up `lock` (held by the caller), sleeps on `cv` until notified,
// interrupted, woken spuriously or `until` has passed, and takes `lock`
// back on every way out but a failure of that lock itself. `woken` before
// `until` (always for none), `timed_out` when it passed, `interrupted` when
// it took a request that arrived while it slept (the caller throws
// thread_interrupted, with the lock held, so that the
// exception starts in the caller's frame rather than unwinding the
// library's). Interruption point (a pending request wins over the timeout)
// and cancellation point. Throws thread_interrupted for a request pending
// before it sleeps, condition_error when the platform wait fails, and what
// `lock`'s calls throw (an unlock that throws leaves nothing counted or
// registered).
enum class wait_outcome : int { woken, timed_out, interrupted };
QUORL_API wait_outcome condition_wait(condition_variable& cv, const lock_view& lock, const deadline& until);

}  // namespace detail

/// A condition variable whose waits are interruption points. Its state is two
/// words, `sequence` and `waiters`; the wait protocol over them (and the
/// waiting thread's record) is told in src/sync/condition_wait.cpp. The
/// condition may be destroyed once every waiter has been notified, while
/// woken waiters are still on their way out.
///
/// Lock order: the caller's mutex, then (inside the wait, with the caller's
/// mutex released) the waiting thread's state_mutex. No lock is taken while
/// both are needed.
class condition_variable {
 public:
  /// The word its waiters sleep on; for registration checks, not for
  /// platform calls of the caller's own.
  using native_handle_type = const detail::wait_word*;

  /// Never fails: there is nothing of the platform's to make.
  constexpr condition_variable() noexcept = default;
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;
  /// REQUIRES: every waiter has been notified (none is blocked). Returns once
  /// the woken ones have made their last touch; they take no lock on the
  /// way there, so this cannot deadlock with the caller's mutex held.
  QUORL_API ~condition_variable();

  /// Wakes every waiter. Never throws; callable from any thread, with or
  /// without the caller's mutex held. One load when nobody waits.
  void notify_all() noexcept { notify(INT_MAX); }
  /// Wakes at least one waiter (when there is one). Never throws.
  void notify_one() noexcept { notify(1); }

  /// Blocks until notified, interrupted or woken spuriously; `lock` owns its
  /// mutex again on return, also when it throws thread_interrupted and when
  /// the platform thread is cancelled inside the wait (but not when locking
  /// it again fails: that lock_error leaves it unowned).
  /// REQUIRES: `lock` owns its mutex (else lock_error EPERM).
  /// Interruption point and cancellation point. Throws condition_error if the
  /// platform wait fails.
  inline void wait(unique_lock<mutex>& lock) QUORL_REQUIRES(lock);

  /// The form on a platform point: as wait_until on the real-time clock;
  /// true when woken before `until`, false when it passed. Callers re-test
  /// their condition and call again with the same deadline.
  inline bool do_wait_until(unique_lock<mutex>& lock, const detail::real_platform_timepoint& until)
      QUORL_REQUIRES(lock);

  /// The caller-facing waits (predicates, durations, time points of any clock)
  /// are defined in quorl/sync/condition_variable.hpp.
  template <class Predicate>
  void wait(unique_lock<mutex>& lock, Predicate pred) QUORL_REQUIRES(lock);
  template <class Clock, class Duration>
  cv_status wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& t)
      QUORL_REQUIRES(lock);
  template <class Clock, class Duration, class Predicate>
  bool wait_until(unique_lock<mutex>& lock, const std::chrono::time_point<Clock, Duration>& t, Predicate pred)
      QUORL_REQUIRES(lock);
  template <class Rep, class Period>
  cv_status wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d)
      QUORL_REQUIRES(lock);
  template <class Rep, class Period, class Predicate>
  bool wait_for(unique_lock<mutex>& lock, const std::chrono::duration<Rep, Period>& d, Predicate pred)
      QUORL_REQUIRES(lock);

  /// The word its waiters sleep on (see native_handle_type).
  native_handle_type native_handle() const noexcept { return &sequence; }

 private:
  friend struct detail::condition_variable_access;

  detail::wait_word sequence{0};
  detail::wait_word waiters{0};

  // A waiter counts itself in under the caller's mutex, so a notifier that
  // changed the waited-for state under that mutex sees it here: relaxed
  // suffices, the mutex orders the two.
  void notify(int count) noexcept {
    if (waiters.load(std::memory_order_relaxed) == 0) return;
    sequence.fetch_add(1);
    detail::wake_word(&sequence, count);
  }
  // The one slow path of every wait, for any lock object with unlock() and
  // lock(): toward `when` (a detail::deadline, or a time point of any clock,
  // re-checked on its own reading), as wait_toward gives it. Without `pred`:
  // true when woken before `when` passed. With `pred`: waits until it holds
  // or `when` has passed, and returns the final `pred()`.
  template <class Lock, class When>
  bool wait_releasing_toward(Lock& lock, const When& when) QUORL_REQUIRES(lock);
  template <class Lock, class When, class Predicate>
  bool wait_releasing_toward(Lock& lock, const When& when, Predicate pred) QUORL_REQUIRES(lock);
};

namespace detail {

// What the library's other primitives, the wait's protocol and its tests
// reach of a condition beyond its public members.
struct condition_variable_access {
  static wait_word& sequence(condition_variable& cv) noexcept { return cv.sequence; }
  static wait_word& waiters(condition_variable& cv) noexcept { return cv.waiters; }
  // The top bit of `waiters`: the destructor waits for the count to drain.
  static constexpr std::uint32_t destroying = 0x80000000u;

  // The condition's wait for any lock object with unlock() and lock() (a
  // unique_lock, the futures' several guards, condition_variable_any's
  // locks), which it gives up and takes back as the public waits do the
  // caller's unique_lock: toward `when` (a detail::deadline or a time point
  // of any clock; detail::deadline::none() for no end), with or without a
  // predicate. Returns as wait_releasing_toward.
  template <class Lock, class When, class... Predicate>
  static bool wait_toward(condition_variable& cv, Lock& lock, const When& when, Predicate... pred)
      QUORL_REQUIRES(lock) {
    return cv.wait_releasing_toward(lock, when, std::move(pred)...);
  }

  // notify_all in two halves, for a notifier that releases the caller's
  // mutex in between, so that a woken waiter does not block on it at once:
  // under the mutex, notify_all_deferred(cv) moves the sequence when a
  // waiter is counted and returns the word to wake (null when nobody
  // waits); after the unlock, wake_deferred(word) wakes its sleepers by
  // address only, which is harmless even if the condition was destroyed
  // meanwhile. Never throw.
  static const wait_word* notify_all_deferred(condition_variable& cv) noexcept {
    if (cv.waiters.load(std::memory_order_relaxed) == 0) return nullptr;
    cv.sequence.fetch_add(1);
    return &cv.sequence;
  }
  static void wake_deferred(const wait_word* word) noexcept {
    if (word != nullptr) wake_word(word, INT_MAX);
  }

  // The wake of an interrupter, in two halves. move_registered moves
  // `sequence` of the condition a registered waiter sleeps on (a waiter on
  // its way to sleep sees the moved word and does not) and returns the word;
  // REQUIRES: the waiter is still registered (its state_mutex held), so the
  // condition still exists. After the unlock, wake_registered(word, bit)
  // wakes by address only the sleepers that share the waiter's wake bit (the
  // others stay asleep), harmless if the condition is gone; null: nothing.
  static const wait_word* move_registered(wait_word& sequence) noexcept {
    sequence.fetch_add(1);
    return &sequence;
  }
  static void wake_registered(const wait_word* word, std::uint32_t waiter_bit) noexcept {
    if (word != nullptr) wake_word(word, INT_MAX, waiter_bit);
  }
};

}  // namespace detail
}  // namespace quorl
