// SPDX-License-Identifier: Apache-2.0
// The condition wait of the primitives' slow paths toward one deadline
// value: the one place where a deadline meets the condition variable.
#pragma once

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

// Waits on `cv` until notified, interrupted, woken spuriously or `d` has
// passed: false only when it passed. Interruption point; throws as the
// condition's waits. REQUIRES: `lock` owns its mutex. A template so that
// the attribute is checked where unique_lock<mutex> is complete.
template <class Lock>
bool wait_until_deadline(condition_variable& cv, Lock& lock, const deadline& d) QUORL_REQUIRES(lock) {
  return condition_variable_access::wait_toward(cv, lock, d);
}

}  // namespace detail
}  // namespace quorl
