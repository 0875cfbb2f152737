// SPDX-License-Identifier: Apache-2.0
// The step of thread::interrupt() that calls the target's interruption
// callbacks.
#pragma once

#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Calls every callback registered for `record` that is not being destroyed,
// one at a time, with state_mutex released around each call.
// REQUIRES: `lock` holds record.state_mutex; held again on return.
void run_interruption_callbacks(thread_data_base& record, unique_lock<mutex>& lock) noexcept
    QUORL_REQUIRES(lock);

}  // namespace detail
}  // namespace quorl
