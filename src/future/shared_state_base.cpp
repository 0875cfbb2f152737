// SPDX-License-Identifier: Apache-2.0
// The ready-at-exit work of a thread's end for one asynchronous state,
// defined here, beside the state, for the teardown of the thread layer,
// which holds only references to it.
#include "quorl/future/detail/shared_state_base.hpp"

#include "thread/teardown.hpp"

namespace quorl {
namespace detail {

void mark_ready_at_exit(shared_state_base& state) {
  unique_lock<mutex> lock(state.guard_mutex, defer_lock);
  lock.lock();
  state.mark_finished_internal(lock);
}

}  // namespace detail
}  // namespace quorl
