// SPDX-License-Identifier: Apache-2.0
// The declaration of quorl::condition_variable, separate from its waits so
// that the per-thread record (which holds one) and the waits (which use the
// record) can include each other. Include quorl/sync/condition_variable.hpp.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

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

// One wait in progress, from begin_wait to end_wait or abandon_wait.
struct wait_ticket {
  condition_variable* cv;
  class thread_data_base* record;  // the waiter's record when registered, else null
  std::uint32_t seen;              // `sequence` as read under the caller's lock
};

// The steps of one condition wait; the caller's lock is held around
// begin_wait and released around sleep_wait.
// Counts the waiter in, reads the sequence and, when interruption is enabled,
// registers the wait in the calling thread's record. A pending request is
// taken instead (nothing left registered or counted): throws
// thread_interrupted.
QUORL_API wait_ticket begin_wait(condition_variable& cv);
// Sleeps until the sequence moves, a deadline passes or a signal; 0,
// ETIMEDOUT or the platform's error. A cancellation point.
QUORL_API int sleep_wait(const wait_ticket& ticket, const deadline& until);
// Unregisters, then counts the waiter out: the wait's last touch of the
// condition. Returns whether an interruption request was taken (one is
// taken when the wait was registered and one is pending).
QUORL_API bool end_wait(const wait_ticket& ticket) noexcept;
// As end_wait, but leaves a pending request pending.
QUORL_API void abandon_wait(const wait_ticket& ticket) noexcept;

}  // namespace detail

/// A condition variable whose waits are interruption points.
///
/// Its state is two words. `sequence` moves on every notification that finds
/// a waiter, and on an interrupter's wake of a registered waiter; a waiter
/// reads it under the caller's lock and sleeps only while it is unchanged.
/// `waiters` counts the waiters from before that read to their last touch of
/// the condition; notifications that find it zero do nothing more, and the
/// destructor waits until it is zero. A waiter touches nothing of the
/// condition after it is woken but that count, and a notifier nothing after
/// its notify returns, so the condition may be destroyed once every waiter
/// has been notified, while woken waiters are still on their way out.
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

  /// The internal waits the library's other primitives build on: as wait(),
  /// for any lock object with unlock() and lock() (the futures' wait over
  /// several states' mutexes, condition_variable_any), which the wait gives
  /// up and takes back as it does the caller's unique_lock. The timed form
  /// gives up at `until`: true when woken before it (always for none), false
  /// when it passed; callers re-test their condition and call again with the
  /// same deadline. Interruption points; a pending interruption wins over the
  /// timeout.
  template <class Lock>
  void wait_releasing(Lock& lock) QUORL_REQUIRES(lock);
  /// The timed form of wait_releasing().
  template <class Lock>
  bool wait_releasing_until(Lock& lock, const detail::deadline& until) QUORL_REQUIRES(lock);
  /// The one slow path of every timed and predicate wait: toward `when` (a
  /// detail::deadline, or a time point of any clock, re-checked on its own
  /// reading), as wait_toward gives it. Without `pred`: true when woken
  /// before `when` passed. With `pred`: waits until it holds or `when` has
  /// passed, and returns the final `pred()`.
  template <class Lock, class When>
  bool wait_releasing_toward(Lock& lock, const When& when) QUORL_REQUIRES(lock);
  /// The predicate form of wait_releasing_toward().
  template <class Lock, class When, class Predicate>
  bool wait_releasing_toward(Lock& lock, const When& when, Predicate pred) QUORL_REQUIRES(lock);

  /// wait_releasing_until for the caller's unique_lock; the forms on a
  /// platform point forward to the first.
  inline bool do_wait_until(unique_lock<mutex>& lock, const detail::deadline& until) QUORL_REQUIRES(lock);
  /// do_wait_until() toward a point of the real-time clock.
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

  /// notify_all in two halves, for a notifier that releases the caller's
  /// mutex in between, so that a woken waiter does not block on it at once:
  /// under the mutex, notify_all_deferred() moves the sequence when a waiter
  /// is counted and returns the word to wake (null when nobody waits); after
  /// the unlock, wake_deferred(word) wakes its sleepers by address only, which
  /// is harmless even if the condition was destroyed meanwhile. Never throw.
  const detail::wait_word* notify_all_deferred() noexcept {
    if (waiters.load(std::memory_order_relaxed) == 0) return nullptr;
    sequence.fetch_add(1);
    return &sequence;
  }
  /// The second half of notify_all_deferred(): wakes the sleepers of `word`
  /// (nothing for null) by address only.
  static void wake_deferred(const detail::wait_word* word) noexcept {
    if (word != nullptr) detail::wake_word(word, INT_MAX);
  }

  /// The wake of an interrupter, in two halves. move_registered moves
  /// `sequence` of the condition a registered waiter sleeps on (a waiter on
  /// its way to sleep sees the moved word and does not) and returns the word;
  /// REQUIRES: the waiter is still registered (its state_mutex held), so the
  /// condition still exists. After the unlock, wake_registered(word, bit)
  /// wakes by address only the sleepers that share the waiter's wake bit (the
  /// others stay asleep), harmless if the condition is gone; null: nothing.
  static const detail::wait_word* move_registered(detail::wait_word& sequence) noexcept {
    sequence.fetch_add(1);
    return &sequence;
  }
  /// The second half of move_registered(): wakes the sleepers of `word` that
  /// share `waiter_bit`, by address only (nothing for null).
  static void wake_registered(const detail::wait_word* word, std::uint32_t waiter_bit) noexcept {
    if (word != nullptr) detail::wake_word(word, INT_MAX, waiter_bit);
  }

  /// The top bit of `waiters`: the destructor waits for the count to drain.
  static constexpr std::uint32_t destroying = 0x80000000u;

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
  template <class Lock>
  int wait_registered(Lock& lock, const detail::deadline& until) QUORL_REQUIRES(lock);
};

namespace detail {

// How the steps of a wait (begin_wait ... end_wait) and the tests of the
// protocol reach a condition's two words.
struct condition_variable_access {
  static wait_word& sequence(condition_variable& cv) noexcept { return cv.sequence; }
  static wait_word& waiters(condition_variable& cv) noexcept { return cv.waiters; }
};

}  // namespace detail
}  // namespace quorl
