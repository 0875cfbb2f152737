// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::lock and quorl::try_lock: take several lockables at once without
/// deadlock, as std::lock and std::try_lock do, with the thread-safety
/// analysis told what they take. A lockable is anything with lock(),
/// try_lock() and unlock(): the library's mutexes, or lock objects over them
/// (unique_lock, shared_lock) deferred.
///
/// Algorithm: lock one (blocking), then try the others in turn; when one is
/// busy, give back everything taken, yield, and start again by blocking on
/// the busy one. A thread never blocks while it holds any of them, so threads
/// locking the same set in any order cannot deadlock.
///
/// Interruption: exactly as the lockables' own lock(): quorl::mutex and the
/// other plain mutexes are not interruption points, so over them neither is
/// quorl::lock; over shared_mutex, shared_timed_mutex (or a lock object over
/// one) it is. An interrupted or failed call holds nothing: what it had
/// taken is unlocked before the exception leaves it. try_lock never blocks
/// and is not an interruption point.
///
/// The analysis sees what quorl::lock takes, up to the first four lockables
/// of a call (its attributes cannot name a parameter pack): a field guarded
/// by a fifth is reported. It cannot follow try_lock's result (see there).
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "quorl/platform/yield.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

// Calls `f` on the element of `locks` at `index`.
template <class Tuple, class F, std::size_t... I>
void with_lockable(Tuple& locks, std::size_t index, F&& f, std::index_sequence<I...>) {
  ((index == I ? (void)f(std::get<I>(locks)) : (void)0), ...);
}

// The calls on the lockable that with_lockable picks. Not analysed: which
// lockable that is, is known only at run time.
struct lock_one {
  template <class L>
  void operator()(L& l) const QUORL_NO_THREAD_SAFETY_ANALYSIS {
    l.lock();
  }
};
struct unlock_one {
  template <class L>
  void operator()(L& l) const noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS {
    l.unlock();
  }
};
struct try_lock_one {
  bool& busy;  // set when the lockable was not free
  template <class L>
  void operator()(L& l) const QUORL_NO_THREAD_SAFETY_ANALYSIS {
    busy = !l.try_lock();
  }
};

// Unlocks `count` lockables of `locks`, from `first` on (wrapping around).
template <class Tuple, std::size_t... I>
void unlock_from(Tuple& locks, std::size_t first, std::size_t count, std::index_sequence<I...> all) noexcept {
  for (std::size_t k = 0; k < count; ++k) with_lockable(locks, (first + k) % sizeof...(I), unlock_one{}, all);
}

// The algorithm of the header comment over a tuple of references.
template <class... L>
void lock_all(L&... locks) {
  constexpr std::size_t n = sizeof...(L);
  constexpr auto all = std::index_sequence_for<L...>{};
  std::tuple<L&...> each(locks...);
  std::size_t first = 0;
  for (;;) {
    with_lockable(each, first, lock_one{}, all);
    std::size_t taken = 1;
    bool busy = false;
    try {
      for (; taken < n; ++taken) {
        with_lockable(each, (first + taken) % n, try_lock_one{busy}, all);
        if (busy) break;
      }
    } catch (...) {
      unlock_from(each, first, taken, all);
      throw;
    }
    if (!busy) return;
    unlock_from(each, first, taken, all);
    first = (first + taken) % n;
    this_thread::yield();
  }
}

// std::try_lock's result: -1 when all were taken, else the index of the
// first that was not (then none is held).
template <class... L>
int try_lock_all(L&... locks) {
  constexpr auto all = std::index_sequence_for<L...>{};
  std::tuple<L&...> each(locks...);
  std::size_t taken = 0;
  bool busy = false;
  try {
    for (; taken < sizeof...(L); ++taken) {
      with_lockable(each, taken, try_lock_one{busy}, all);
      if (busy) break;
    }
  } catch (...) {
    unlock_from(each, 0, taken, all);
    throw;
  }
  if (!busy) return -1;
  unlock_from(each, 0, taken, all);
  return static_cast<int>(taken);
}

}  // namespace detail

/// Locks every argument, in an order that avoids deadlock. Throws what a
/// lockable's lock() or try_lock() throws; then holds none of them.
/// Interruption point where the lockables' lock() is one (header comment).
// Not analysed: the bodies take the lockables by run-time index.
template <class L1, class L2>
void lock(L1& l1, L2& l2) QUORL_ACQUIRE(l1, l2) QUORL_NO_THREAD_SAFETY_ANALYSIS {
  detail::lock_all(l1, l2);
}
/// As lock(l1, l2), over three lockables.
template <class L1, class L2, class L3>
void lock(L1& l1, L2& l2, L3& l3) QUORL_ACQUIRE(l1, l2, l3) QUORL_NO_THREAD_SAFETY_ANALYSIS {
  detail::lock_all(l1, l2, l3);
}
/// As lock(l1, l2), over four lockables or more.
template <class L1, class L2, class L3, class L4, class... Ln>
void lock(L1& l1, L2& l2, L3& l3, L4& l4, Ln&... ln)
    QUORL_ACQUIRE(l1, l2, l3, l4) QUORL_NO_THREAD_SAFETY_ANALYSIS {
  detail::lock_all(l1, l2, l3, l4, ln...);
}

/// Calls try_lock() on each argument in order; -1 when every one succeeded
/// (then all are held), else the 0-based index of the first that failed (then
/// none is held). Throws what a try_lock() throws; then holds none. Never
/// blocks; not an interruption point. Not annotated: the analysis reads a
/// result only as true or false, and both -1 and an index are true to it.
template <class L1, class L2, class... Ln>
int try_lock(L1& l1, L2& l2, Ln&... ln) {
  return detail::try_lock_all(l1, l2, ln...);
}

}  // namespace quorl
