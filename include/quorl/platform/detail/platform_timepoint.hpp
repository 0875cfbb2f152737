// SPDX-License-Identifier: Apache-2.0
// The absolute real-time deadline that the condition's do_wait_until takes;
// every other timed path takes a detail::deadline (deadline.hpp).
#pragma once

#include <time.h>

namespace quorl {
namespace detail {

// An absolute deadline on the real-time clock (CLOCK_REALTIME), handed
// unchanged to pthread_cond_timedwait.
struct real_platform_timepoint {
  timespec absolute_time;
};

}  // namespace detail
}  // namespace quorl
