// SPDX-License-Identifier: Apache-2.0
// platform_duration: a relative length of time as the platform's nanosleep
// takes it.
#pragma once

#include <time.h>

namespace quorl {
namespace detail {

// One POSIX timespec: whole seconds, then nanoseconds (0 to 999,999,999),
// handed unchanged to nanosleep. So platform_duration{ts} makes one.
struct platform_duration {
  timespec relative_time;
};

}  // namespace detail
}  // namespace quorl
