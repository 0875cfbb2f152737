// SPDX-License-Identifier: Apache-2.0
// Internal: the end of a thread, in two steps. Both run on the ending
// thread: a library thread's start routine calls them in this order; a
// thread the library did not start gets the teardown from the registry
// key's destructor, and the exit work of its adopted record is empty.
#pragma once

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Runs the exit functions (newest first) and storage cleanups (ascending
// key) until none is left, then clears keep_alive. An exception from one of
// them leaves the rest registered.
QUORL_LOCAL void tear_down_thread(thread_data_base* record);

// For each registered exit notification, in order: unlock its mutex, then
// notify its condition variable; afterwards mark each registered ready
// state finished, in order. Both lists are empty afterwards, also when an
// exception leaves (states not yet marked are then released unmarked).
QUORL_LOCAL void perform_exit_work(thread_data_base& record);

// Marks `state` finished under its guard_mutex: the exit work for one of
// exit_ready_states. Defined with the state, in src/future, the layer that
// knows it; the record only holds references to it.
QUORL_LOCAL void mark_ready_at_exit(shared_state_base& state);

}  // namespace detail
}  // namespace quorl
