// SPDX-License-Identifier: Apache-2.0
// future_status: what a timed wait on a future reports.
#pragma once

namespace quorl {

/// ready: the result is there. timeout: the time ran out first. deferred: the
/// result comes from a deferred function that has not been started, which a
/// timed wait does not start.
enum class future_status { ready, timeout, deferred };

}  // namespace quorl
