// SPDX-License-Identifier: Apache-2.0
// Absolute deadlines as the platform's timed waits take them.
#pragma once

#include <time.h>

namespace quorl {
namespace detail {

// An absolute deadline on the real-time clock (CLOCK_REALTIME), handed
// unchanged to pthread_cond_timedwait.
struct real_platform_timepoint {
  timespec absolute_time;
};

// An absolute deadline on the monotonic clock (CLOCK_MONOTONIC): it does not
// move when the real-time clock is set. Only the thread pool's idle wait
// still uses it; the library's timed paths take a detail::deadline.
struct mono_platform_timepoint {
  timespec absolute_time;
};

}  // namespace detail
}  // namespace quorl
