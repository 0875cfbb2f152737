// SPDX-License-Identifier: Apache-2.0
// The bookkeeping of a caller blocked in one of the counting primitives
// (semaphore, bounded queue): it is counted as a waiter while it waits, and
// a wake-up it received but did not use is passed on when it leaves.
#pragma once

#include "quorl/sync/condition_variable.hpp"

namespace quorl {
namespace detail {

// Counts one waiter in `waiters` for its scope. When the scope ends (taken,
// timed out, interrupted, or a predicate threw) while `available()` still
// holds and another waiter is counted, it wakes one of them: a notify_one
// that woke this caller is never lost because the caller left without the
// permit or item it was woken for.
//
// REQUIRES: created and destroyed under the primitive's mutex (the waits
// hold it again on every way out), with `waiters` guarded by it or atomic.
template <class Counter, class Available>
class counted_waiter {
 public:
  counted_waiter(Counter& counter, condition_variable& condition, Available still_available)
      : waiters(counter), cv(condition), available(still_available) {
    ++waiters;
  }
  counted_waiter(const counted_waiter&) = delete;
  counted_waiter& operator=(const counted_waiter&) = delete;
  ~counted_waiter() {
    --waiters;
    if (waiters > 0 && available()) cv.notify_one();
  }

 private:
  Counter& waiters;
  condition_variable& cv;
  Available available;
};

}  // namespace detail
}  // namespace quorl
