// SPDX-License-Identifier: Apache-2.0
// Internal: how the waits of this layer find the calling thread's record.
// The registry, in the thread layer above, defines the lookup
// (src/thread/registry.cpp); the waits see only the record's waiting_thread
// part.
#pragma once

#include "quorl/sync/detail/waiting_thread.hpp"

namespace quorl {
namespace detail {

// The calling thread's record, or null. Never creates one.
QUORL_LOCAL waiting_thread* current_waiting_thread();

// The calling thread's record when interruption is enabled for it, else
// null: the thread whose waits register and take requests.
inline waiting_thread* interruptible_waiting_thread() {
  waiting_thread* const thread = current_waiting_thread();
  return thread != nullptr && thread->interruption_on ? thread : nullptr;
}

}  // namespace detail
}  // namespace quorl
