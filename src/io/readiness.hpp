// SPDX-License-Identifier: Apache-2.0
// Internal: waiting for descriptors to become ready, interruptibly, and the
// failures of quorl::io calls.
#pragma once

#include <poll.h>

#include "quorl/io/detail/deadline.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace io_detail {

// A failure of one call: the error number, and what failed ("read failed",
// "deadline passed").
struct failure {
  int error = 0;
  const char* what = "";
};

// Reports a call's outcome: with `ec`, stores it there (cleared when
// nothing failed); without, throws system::system_error for a failure,
// whose message is "quorl::io::<call>: <what>".
void report(const failure& f, const char* call, system::error_code* ec);

// The calling thread's record when interruption reaches it (a record, not
// masked), else null.
detail::thread_data_base* interruptible_record() noexcept;

// Delivers a request pending for `record` (may be null): throws
// thread_interrupted and takes it.
void deliver_pending(detail::thread_data_base* record);

enum class readiness { ready, interrupted, timed_out, failed };

// Waits until an entry of `fds` is ready, a request for `record` (null: not
// interruptible) is pending, or `until` passes. With a record, `fds` has
// room for count + 1 entries: the last is the thread's wake descriptor. On
// `failed`, `f` says why. EINTR is retried with the time left.
readiness wait_ready(pollfd* fds, nfds_t count, detail::thread_data_base* record, deadline& until,
                     failure& f) noexcept;

}  // namespace io_detail
}  // namespace quorl
