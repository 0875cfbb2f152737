// SPDX-License-Identifier: Apache-2.0
// What the inline interruption point reads and calls: the calling thread's
// pending-request flag and the out-of-line delivery. Kept apart from
// interruption.hpp so that the library's exported out-of-line
// this_thread::interruption_point() can be defined without seeing the
// inline one (see interruption.hpp).
#pragma once

#include <atomic>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

// The calling thread's pending-request flag while its record is the
// registry's cached one, else null. Initial-exec: read without a call (the
// library is loaded with the program, or early enough for static TLS).
extern QUORL_API __attribute__((tls_model("initial-exec"))) __thread std::atomic<bool>* current_pending_flag;

// The out-of-line half of interruption_point(): looks the record up and
// delivers a pending request when interruption is enabled.
QUORL_API void deliver_pending_interruption();

}  // namespace detail
}  // namespace quorl
