// SPDX-License-Identifier: Apache-2.0
// Internal: waiting for descriptors to become ready, interruptibly, and the
// failures of quorl::io calls.
#pragma once

#include <poll.h>

#include "quorl/io/detail/deadline.hpp"
#include "quorl/io/detail/delivery.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace io_detail {

// A failure of one call: the error number, and what failed ("read failed",
// "deadline passed"); or `interrupted`, the call took a pending request.
struct failure {
  int error = 0;
  const char* what = "";
  bool interrupted = false;
};

// Reports a call's outcome: with `ec`, stores it there (cleared when
// nothing failed); without, throws system::system_error for a failure,
// whose message is "quorl::io::<call>: <what>". A taken request is not
// reported: the call's inline form throws it.
void report(const failure& f, const char* call, system::error_code* ec);

// The calling thread's record when interruption reaches it (a record, not
// masked), else null. Inline, as take_pending: they come before a call's
// first attempt, which one that finds its data makes at once.
inline detail::thread_data_base* interruptible_record() noexcept {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  return record != nullptr && record->interruption_on ? record : nullptr;
}

// Takes a request pending for `record` (may be null) and notes it in `f`:
// true when there was one, and the call returns at once.
inline bool take_pending(detail::thread_data_base* record, failure& f) noexcept {
  f.interrupted = record != nullptr && record->take_interruption();
  return f.interrupted;
}

// What a call that ended with `f` returns besides its result `r`: r, or the
// value that tells its inline form to throw thread_interrupted.
inline int result_or_interrupted(int r, const failure& f) noexcept {
  return f.interrupted ? interrupted_result : r;
}

enum class readiness { ready, interrupted, timed_out, failed };

// Waits until an entry of `fds` is ready, a request for `record` (null: not
// interruptible) is pending, or `until` passes. With a record, `fds` has
// room for count + 1 entries: the last is the thread's wake descriptor. On
// `failed`, `f` says why. EINTR is retried with the time left.
readiness wait_ready(pollfd* fds, nfds_t count, detail::thread_data_base* record, deadline& until,
                     failure& f) noexcept;

}  // namespace io_detail
}  // namespace quorl
